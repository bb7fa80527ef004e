/*
 * Makes a short-lived certificate authority and a server certificate signed by it, and writes them
 * as PEM files into a fresh temporary folder that the destructor removes. The constructor
 * generates both keys, builds each certificate with make_cert, adds its extensions, and signs
 * last, because the signature covers all that was set before. The authority's private key is not
 * written out. A step that fails a check throws a runtime_error.
 */
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "harness.hpp"

namespace client_test {
namespace {

// With these deleters, keys and certificates are freed even when a check throws halfway.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificates: ") + what);
    }
}

// The certificate's public key must be set already, since the "hash" key identifier is computed
// from it. For the authority, issuer and cert are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // Adds a copy at the end of the list, so the original is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns a certificate without issuer, extensions or signature; the caller adds them in that
// order.
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Versions count from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Backdated by an hour, so a slightly different clock does not make it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return cert;
}

// Writes the certificate if one is given, otherwise the key, unencrypted.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open output");
    bool ok = cert ? PEM_write_X509(file, cert) == 1
                   : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closed before the check, which may throw.
    std::fclose(file);
    check(ok, "write PEM");
}

}  // namespace

TestCertificates::TestCertificates() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "upstream-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real folder name only after this
    // call.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    folder = pattern;
    ca_file = (folder / "ca.pem").string();
    cert_file = (folder / "cert.pem").string();
    key_file = (folder / "key.pem").string();

    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "key generation");

    Cert ca = make_cert(ca_key.get(), "replay test CA", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    Cert server = make_cert(server_key.get(), "127.0.0.1", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_extension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    // The names a client may connect by: the loopback address or localhost.
    add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

    write_pem(ca_file, ca.get(), nullptr);
    write_pem(cert_file, server.get(), nullptr);
    write_pem(key_file, nullptr, server_key.get());
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, as a destructor should.
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace client_test
