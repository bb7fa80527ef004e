// A loopback server that answers every request with one redirect to a fixed
// location, over HTTP, or HTTPS when given a certificate: the first hop of a
// negotiation that a test sends elsewhere. It runs on a thread of its own;
// destroying it stops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace client_test {

class Redirector {
  public:
    struct Options {
        std::string location;  // the Location header's value, as sent
        // PEM files; HTTPS when both are set.
        std::string cert_file;
        std::string key_file;
    };

    explicit Redirector(Options options);
    ~Redirector();
    Redirector(const Redirector&) = delete;
    Redirector& operator=(const Redirector&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "127.0.0.1:<port>/signalr", a base for the negotiate URL.
    [[nodiscard]] std::string base() const;
    // Request heads read so far.
    [[nodiscard]] std::size_t requests() const noexcept;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace client_test
