// The WebSocket's trust store, built as OpenSSL builds its default one
// (SSL_CTX_set_default_verify_paths), with the file and folder taken from the
// settings instead of from SSL_CERT_FILE and SSL_CERT_DIR.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "client_internal.hpp"

namespace client {

bool detail::use_trust_store(SSL_CTX* context, const TrustStore& trust) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    X509_LOOKUP* folder_store = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (file == nullptr || folder == nullptr || folder_store == nullptr) {
        return false;
    }
    const std::string ca_file = trust.ca_file.value_or(X509_get_default_cert_file());
    const std::string ca_dir = trust.ca_dir.value_or(X509_get_default_cert_dir());
    // As with OpenSSL's defaults, a file or folder that cannot be read adds
    // nothing and is no error: verification then fails for want of a root.
    X509_LOOKUP_load_file(file, ca_file.c_str(), X509_FILETYPE_PEM);
    X509_LOOKUP_add_dir(folder, ca_dir.c_str(), X509_FILETYPE_PEM);
    X509_LOOKUP_add_store(folder_store, ca_dir.c_str());
    ERR_clear_error();
    return true;
}

}  // namespace client
