// The response head (redirects included) must arrive within the head limit,
// the whole exchange within the negotiation limit, and the body must not
// exceed the body limit nor stall. libcurl ignores OpenSSL's
// SSL_CERT_FILE/SSL_CERT_DIR and the upper-case HTTP_PROXY, so the trust
// store and the proxies of the settings are passed on explicitly, and
// libcurl's own reading of the proxy variables is switched off: the request
// trusts the same store as the WebSocket.
#include "negotiate_transfer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "client/negotiate_response.hpp"
#include "client/proxy.hpp"
#include "log/log.hpp"
#include "negotiate_redirect.hpp"

namespace client::detail {
namespace {

constexpr std::string_view target = "client";

using Clock = std::chrono::steady_clock;

// The longest wait for the transfer's sockets: a stop that cannot wake the
// wait (curl_multi_wakeup failing) is seen at least this often.
constexpr std::chrono::milliseconds longest_wait{100};

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// The value, when there is one and it is not empty.
const std::string* usable(const std::optional<std::string>& value) {
    return value && !value->empty() ? &*value : nullptr;
}

// What the libcurl callbacks collect: the response as it arrives, and why
// they stopped the transfer, if they did.
struct Exchange {
    explicit Exchange(std::string url) : redirects(std::move(url)) {}

    NegotiateResponse response;
    RedirectGuard redirects;
    bool out_of_memory = false;
    std::size_t body_limit = 0;
    bool body_too_large = false;
    // Why a redirect was not followed: the transfer ended there.
    std::optional<std::string> refused_redirect;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    try {
        NegotiateResponse& response = exchange->response;
        if (response.on_line(std::string_view(data, size * count))) {
            if (const std::string* location = response.redirect_location()) {
                exchange->refused_redirect = exchange->redirects.refuse(*location);
                if (exchange->refused_redirect) {
                    return 0;  // libcurl ends the transfer before it follows
                }
            }
        }
    } catch (...) {
        exchange->out_of_memory = true;
        return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    try {
        NegotiateResponse& response = exchange->response;
        response.head_done = true;
        if (size * count > exchange->body_limit - response.body.size()) {
            exchange->body_too_large = true;
            return 0;  // libcurl ends the transfer
        }
        response.body.append(data, size * count);
    } catch (...) {
        exchange->out_of_memory = true;
        return 0;
    }
    return size * count;
}

// libcurl's error, with any proxy credential that its text might quote masked.
Error curl_error(CURLcode code, const char* detail, const std::vector<std::string>& secrets) {
    std::string message = curl_easy_strerror(code);
    if (detail != nullptr && *detail != '\0') {
        message += ": ";
        message += detail;
    }
    return Error(Error::Kind::http, mask_secrets(std::move(message), secrets),
                 "curl error " + std::to_string(static_cast<int>(code)));
}

// One request: the easy handle and everything its options point to, which
// must stay where it is while the handle lives.
struct Request {
    explicit Request(std::string negotiate_url)
        : url(std::move(negotiate_url)), easy(curl_easy_init()), exchange(url) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    std::string url;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    ProxyCredentials proxy;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    Exchange exchange;
};

// The negotiate URL of the settings, with its query.
Result<Url> negotiate_url(const UpstreamSettings& settings) {
    std::string text = (settings.secure ? "https://" : "http://") + settings.base + "/negotiate";
    std::optional<Url> url = parse_url(text);
    if (!url) {
        return result::fail(Error(Error::Kind::url, "invalid URL", text));
    }
    url->query =
        form_urlencode({{"clientProtocol", client_protocol}, {"connectionData", connection_data}});
    return std::move(*url);
}

// TLS as the WebSocket client has it, with the trust store of the settings.
void configure_tls(CURL* h, const TrustStore& trust) {
    curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A certificate in the store is no trust anchor unless its chain ends at
    // a root there.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    if (const std::string* file = usable(trust.ca_file)) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
    }
    if (const std::string* dir = usable(trust.ca_dir)) {
        curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());
    }
}

// The proxy of the settings for the URL's scheme, or none.
void configure_proxy(Request& request, const Proxies& proxies, const std::string& scheme) {
    CURL* h = request.easy.get();
    const std::string* proxy = usable(scheme == "https" ? proxies.https : proxies.http);
    if (proxy == nullptr) {
        proxy = usable(proxies.all);
    }
    // The credentials go through their own options, never inside the URL:
    // libcurl's error messages quote the proxy URL.
    request.proxy = split_proxy_credentials(proxy != nullptr ? *proxy : "");
    if (request.proxy.has_credentials) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, request.proxy.username.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, request.proxy.password.c_str());
    }
    // Empty strings switch off libcurl's own reading of the environment.
    const std::string* no_proxy = usable(proxies.no_proxy);
    curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy != nullptr ? no_proxy->c_str() : "");
    // A proxy's answer to CONNECT is not the response head the limit waits for.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// configure: the easy handle's options for one GET of the negotiate URL.
void configure(Request& request, const UpstreamSettings& settings, const std::string& scheme) {
    CURL* h = request.easy.get();
    request.headers.reset(curl_slist_append(nullptr, "accept: */*"));
    request.exchange.body_limit = settings.negotiate_body_limit;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, request.headers.get());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The header callback refuses a redirect from https to http before
    // libcurl follows it; for a request that starts on https, libcurl is told
    // so as well.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A stop does not wait for a name lookup still under way: libcurl leaves
    // its resolver thread to finish on its own.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    configure_tls(h, settings.trust);
    configure_proxy(request, settings.proxies, scheme);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &request.exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &request.exchange);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, request.error_buffer.data());
}

// The easy handle attached to the multi handle while this lives: however the
// transfer ends, the handle is detached.
class Attachment {
  public:
    Attachment(CURLM* multi, CURL* easy) noexcept
        : multi_(multi), easy_(easy), code_(curl_multi_add_handle(multi, easy)) {}
    ~Attachment() {
        if (code_ == CURLM_OK) {
            curl_multi_remove_handle(multi_, easy_);
        }
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    [[nodiscard]] CURLMcode code() const noexcept { return code_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    CURLMcode code_;
};

// The time limits of one transfer, told of its progress.
class Limits {
  public:
    Limits(const UpstreamSettings& settings, Clock::time_point started)
        : head_deadline_(started + settings.negotiate_head_limit),
          deadline_(started + settings.negotiate_limit),
          stall_limit_(settings.negotiate_body_stall_limit),
          last_progress_(started) {}

    // The limit that the transfer has passed by now, if any.
    std::optional<Error> passed(const NegotiateResponse& response, Clock::time_point now) {
        if (!response.head_done && now >= head_deadline_) {
            return Error(Error::Kind::timeout, "negotiation HTTP request timed out");
        }
        if (now >= deadline_) {
            return Error(Error::Kind::timeout, "negotiation timed out");
        }
        if (!response.head_done || response.body.size() != body_seen_) {
            body_seen_ = response.body.size();
            last_progress_ = now;
        } else if (now - last_progress_ >= stall_limit_) {
            return Error(Error::Kind::timeout, "negotiation HTTP response body stalled");
        }
        return std::nullopt;
    }

    // How long the next wait may last: until the nearest limit, at most
    // longest_wait.
    [[nodiscard]] int wait_ms(const NegotiateResponse& response, Clock::time_point now) const {
        const Clock::time_point wake = std::min(
            deadline_, response.head_done ? last_progress_ + stall_limit_ : head_deadline_);
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        return static_cast<int>(std::clamp<long long>(remaining.count(), 0, longest_wait.count()));
    }

  private:
    Clock::time_point head_deadline_;
    Clock::time_point deadline_;
    Clock::duration stall_limit_;
    Clock::time_point last_progress_;
    std::size_t body_seen_ = 0;
};

// The outcome of the finished transfer.
CURLcode outcome_of(CURLM* multi) {
    CURLcode outcome = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            outcome = msg->data.result;
        }
    }
    return outcome;
}

// perform: runs the transfer until libcurl finishes it (its outcome), a
// limit passes, a stop is asked for or the multi handle fails.
Result<CURLcode> perform(CURLM* multi, Request& request, const UpstreamSettings& settings,
                         const std::atomic<bool>& stop) {
    const Attachment attached(multi, request.easy.get());
    if (attached.code() != CURLM_OK) {
        return result::fail(Error(Error::Kind::http, curl_multi_strerror(attached.code())));
    }
    const NegotiateResponse& response = request.exchange.response;
    Limits limits(settings, Clock::now());
    for (;;) {
        if (stop.load(std::memory_order_acquire)) {
            return result::fail(Error(Error::Kind::http, "negotiation cancelled"));
        }
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
            return result::fail(Error(
                Error::Kind::http, mask_secrets(curl_multi_strerror(code), request.proxy.secrets)));
        }
        const Clock::time_point now = Clock::now();
        if (std::optional<Error> passed = limits.passed(response, now)) {
            return result::fail(std::move(*passed));
        }
        if (running == 0) {
            return outcome_of(multi);
        }
        curl_multi_poll(multi, nullptr, 0, limits.wait_ms(response, now), nullptr);
    }
}

// interpret: the credentials of a finished transfer, or why there are none.
Result<Negotiation> interpret(Request& request, CURLcode outcome) {
    Exchange& exchange = request.exchange;
    if (exchange.refused_redirect) {
        return result::fail(Error(Error::Kind::http, std::move(*exchange.refused_redirect)));
    }
    if (exchange.body_too_large) {
        return result::fail(Error(Error::Kind::http, "negotiation HTTP response body too large",
                                  "limit " + std::to_string(exchange.body_limit) + " bytes"));
    }
    if (exchange.out_of_memory) {
        return result::fail(Error(Error::Kind::http, "out of memory while reading the response"));
    }
    if (outcome != CURLE_OK) {
        return result::fail(
            curl_error(outcome, request.error_buffer.data(), request.proxy.secrets));
    }
    return read_negotiation(exchange.response);
}

}  // namespace

void prepare_libcurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Negotiation> negotiate_blocking(const UpstreamSettings& settings, CURLM* multi,
                                       const std::atomic<bool>& stop) {
    LIVE_LOG_TRACE(target, "negotiating");
    Result<Url> url = negotiate_url(settings);
    if (!url) {
        return result::fail(std::move(url).error());
    }
    Request request(url->href());
    if (!request.easy) {
        return result::fail(Error(Error::Kind::http, "cannot create an HTTP client"));
    }
    configure(request, settings, url->scheme);
    Result<CURLcode> outcome = perform(multi, request, settings, stop);
    if (!outcome) {
        return result::fail(std::move(outcome).error());
    }
    return interpret(request, *outcome);
}

}  // namespace client::detail
