/*
 * Builds a two-level certificate chain in memory and writes three PEM files: the CA certificate,
 * the server certificate and the server's private key. The constructor works in a fixed order:
 * keys, the CA signed with its own key, the server certificate signed with the CA key, then the
 * files. Each certificate goes through make_cert, which fills in the plain fields, and then issue,
 * which adds issuer and extensions and signs. The CA key is not written out, so it is gone once
 * the constructor returns.
 */
#include "test_support/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>

namespace live::test {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificates: ") + what);
    }
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // The context names the two certificates a value may refer to; "hash", for one, is computed
    // from the public key already set in cert.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    // X509_add_ext appends a copy (-1 means at the end), so the original is still ours to free.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial) {
    Cert cert(X509_new());
    require(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return cert;
}

// Makes issuer (nullptr: the certificate itself) the issuer of cert, adds the
// extensions, each a NID and its value, and signs cert with issuer_key.
void issue(X509* cert, X509* issuer, EVP_PKEY* issuer_key,
           std::initializer_list<std::pair<int, const char*>> extensions, const char* what) {
    X509* const signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    for (const auto& [nid, value] : extensions) {
        add_extension(cert, signer, nid, value);
    }
    // Signing comes last because the signature covers the issuer name and the extensions; changing
    // either afterwards would invalidate it.
    require(X509_sign(cert, issuer_key, EVP_sha256()) > 0, what);
}

void write_file(const std::string& path, const std::function<bool(std::FILE*)>& write) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
    require(file != nullptr, "open output");
    require(write(file.get()), "write PEM");
}

}  // namespace

TestCertificates::TestCertificates() {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    require(ca_key && server_key, "key generation");

    Cert ca = make_cert(ca_key.get(), "replay test CA", 1);
    issue(ca.get(), nullptr, ca_key.get(),
          {{NID_basic_constraints, "critical,CA:TRUE"},
           {NID_key_usage, "critical,keyCertSign,cRLSign"},
           {NID_subject_key_identifier, "hash"}},
          "sign CA");

    Cert server = make_cert(server_key.get(), "127.0.0.1", 2);
    issue(server.get(), ca.get(), ca_key.get(),
          {{NID_basic_constraints, "CA:FALSE"},
           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
           {NID_ext_key_usage, "serverAuth"}},
          "sign server");

    write_file(ca_file_, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
    write_file(cert_file_, [&](std::FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
    // No cipher and no passphrase: the key is stored unencrypted, so loading it needs no prompt.
    write_file(key_file_, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
               1;
    });
}

}  // namespace live::test
