// Certificates for TLS tests, made with OpenSSL at test time and written as
// PEM files in a temporary folder that goes with the object: a test CA, and a
// server certificate for 127.0.0.1 and localhost that it signed. A client that
// does not trust the CA meets a certificate right in every respect but one.
#pragma once

#include <filesystem>
#include <string>

#include "test_support/process.hpp"

namespace live::test {

class TestCertificates {
  public:
    TestCertificates();

    // The folder that holds the three files.
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_.path(); }
    [[nodiscard]] const std::string& ca_file() const noexcept { return ca_file_; }
    // The server's certificate and its key.
    [[nodiscard]] const std::string& cert_file() const noexcept { return cert_file_; }
    [[nodiscard]] const std::string& key_file() const noexcept { return key_file_; }

  private:
    TempDir folder_;
    std::string ca_file_ = (folder_.path() / "ca.pem").string();
    std::string cert_file_ = (folder_.path() / "cert.pem").string();
    std::string key_file_ = (folder_.path() / "key.pem").string();
};

}  // namespace live::test
