#include "fault_support.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "client/supervisor.hpp"

namespace live::e2e::faults {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// --- the certificate ---------------------------------------------------------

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

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("self-signed certificate: ") + what);
    }
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

void write_file(const std::string& path, const std::function<bool(std::FILE*)>& write) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
    require(file != nullptr, "open output");
    require(write(file.get()), "write PEM");
}

}  // namespace

SelfSignedCertificate::SelfSignedCertificate() {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    std::unique_ptr<X509, CertDeleter> cert(X509_new());
    require(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Right for the address in every respect but one: no trusted issuer.
    add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    write_file(cert_file_, [&](std::FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
    write_file(key_file_, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

// --- the service and its two upstreams -----------------------------------------

struct FaultService::Route {
    std::atomic<bool> open{false};
    std::atomic<bool> healthy_open{false};
    std::atomic<std::size_t> begun{0};
    std::size_t faulty_attempts = 0;
    client::UpstreamSettings faulty;
    client::UpstreamSettings healthy;
};

namespace {

using Route = FaultService::Route;

class StreamSource final : public client::supervisor::MessageSource {
  public:
    explicit StreamSource(client::MessageStream stream) : stream_(std::move(stream)) {}
    asio::awaitable<std::optional<client::Message>> next() override { return stream_.next(); }

  private:
    client::MessageStream stream_;
};

// Waits (polling) until the test opens the way; false when it never does.
asio::awaitable<bool> held_until_open(std::shared_ptr<Route> route, bool healthy) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!(healthy ? route->healthy_open : route->open).load()) {
        if (std::chrono::steady_clock::now() > give_up) {
            co_return false;
        }
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

asio::awaitable<client::supervisor::ConnectResult> attempt_by_route(std::shared_ptr<Route> route) {
    using client::supervisor::ConnectResult;
    if (!co_await held_until_open(route, false)) {
        co_return result::fail(std::string("held back by the test"));
    }
    const bool faulty = route->begun.fetch_add(1) < route->faulty_attempts;
    if (!faulty) {
        if (!co_await held_until_open(route, true)) {
            co_return result::fail(std::string("held back by the test"));
        }
    }
    client::UpstreamSettings settings = faulty ? route->faulty : route->healthy;
    client::Result<client::Connection> connection = co_await client::init(std::move(settings));
    if (!connection) {
        co_return result::fail(connection.error().debug());
    }
    client::MessageStream stream = client::parse_stream(std::move(connection).value());
    co_return std::make_unique<StreamSource>(std::move(stream));
}

}  // namespace

FaultService::FaultService(replay::Options faulty, replay::Options healthy, FaultSettings settings)
    : faulty_(std::move(faulty)), healthy_(std::move(healthy)), route_(std::make_shared<Route>()) {
    route_->faulty_attempts = settings.faulty_attempts;
    route_->faulty.base = faulty_.base();
    route_->faulty.secure = settings.faulty_tls;
    route_->faulty.negotiate_head_limit = settings.negotiate_head_limit;
    route_->faulty.connect_limit = settings.connect_limit;
    route_->healthy.base = healthy_.base();
    route_->healthy.secure = false;
    if (settings.reach == Reach::ws_url) {
        route_->faulty.ws_url = [url = (settings.faulty_tls ? "wss://" : "ws://") + faulty_.base() +
                                       "/connect"] { return std::optional<std::string>(url); };
    }

    ServiceOptions options;
    options.cors.origins = {"http://localhost:8080"};
    options.keep_alive = settings.keep_alive;
    options.supervisor.pause = settings.pause;
    options.supervisor.silence_limit = settings.silence_limit;
    options.supervisor.connect = [route = route_] { return attempt_by_route(route); };
    service_ = std::make_unique<test::RunningService>(std::move(options));
}

void FaultService::open_upstream() {
    route_->open.store(true);
}

void FaultService::release_healthy() {
    route_->healthy_open.store(true);
}

std::size_t FaultService::attempts() const {
    return route_->begun.load();
}

data::Value FaultService::state() const {
    return service_->state();
}

bool FaultService::wait_receivers(std::size_t count) const {
    return service_->wait_readers(count);
}

// --- event streams ---------------------------------------------------------------

Watchers::Watchers(std::uint16_t port, const std::vector<Kind>& kinds) : kinds_(kinds) {
    for (const Kind& kind : kinds_) {
        HeaderList headers;
        if (kind.gzip) {
            headers.emplace_back("accept-encoding", "gzip");
        }
        clients_.push_back(Client::get(kind.protocol, port, "/api/sse", std::move(headers)));
        readers_.push_back(std::make_unique<EventReader>(*clients_.back(), kind.gzip));
    }
}

bool Watchers::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto& reader : readers_) {
            reader->wait_items(std::numeric_limits<std::size_t>::max(), 2ms);
        }
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
    }
}

}  // namespace live::e2e::faults
