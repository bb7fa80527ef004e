// The negotiate request: one GET on a fresh libcurl handle, run on a thread of
// its own so that the runtime's workers never block on it.
//
// The response head (redirects included) must arrive within the head limit,
// the whole exchange within the negotiation limit, and the body must not
// exceed the body limit. libcurl ignores OpenSSL's
// SSL_CERT_FILE/SSL_CERT_DIR and the upper-case HTTP_PROXY, so the trust
// store and the proxies of the settings are passed on explicitly, and
// libcurl's own reading of the proxy variables is switched off: the request
// trusts the same store as the WebSocket.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "client/negotiate_response.hpp"
#include "client/proxy.hpp"
#include "client_internal.hpp"
#include "log/log.hpp"
#include "negotiate_redirect.hpp"

namespace client {
namespace {

constexpr std::string_view target = "client";

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The value, when there is one and it is not empty.
const std::string* usable(const std::optional<std::string>& value) {
    return value && !value->empty() ? &*value : nullptr;
}

// What the libcurl callbacks collect: the response as it arrives, and why
// they stopped the transfer, if they did.
struct Exchange {
    explicit Exchange(std::string url) : redirects(std::move(url)) {}

    NegotiateResponse response;
    detail::RedirectGuard redirects;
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

Result<Negotiation> negotiate_blocking(const UpstreamSettings& settings) {
    LIVE_LOG_TRACE(target, "negotiating");
    std::string text = (settings.secure ? "https://" : "http://") + settings.base + "/negotiate";
    std::optional<Url> url = parse_url(text);
    if (!url) {
        return result::fail(Error(Error::Kind::url, "invalid URL", text));
    }
    url->query =
        form_urlencode({{"clientProtocol", client_protocol}, {"connectionData", connection_data}});
    const std::string url_text = url->href();

    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        return result::fail(Error(Error::Kind::http, "cannot create an HTTP client"));
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "accept: */*"));
    Exchange exchange(url_text);
    exchange.body_limit = settings.negotiate_body_limit;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The header callback refuses a redirect from https to http before
    // libcurl follows it; for a request that starts on https, libcurl is told
    // so as well.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     url->scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A proxy's answer to CONNECT is not the response head the limit waits for.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Like the WebSocket client: a certificate in the store is no trust anchor
    // unless its chain ends at a root there.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    if (const std::string* file = usable(settings.trust.ca_file)) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
    }
    if (const std::string* dir = usable(settings.trust.ca_dir)) {
        curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());
    }
    const Proxies& proxies = settings.proxies;
    const std::string* proxy = usable(url->scheme == "https" ? proxies.https : proxies.http);
    if (proxy == nullptr) {
        proxy = usable(proxies.all);
    }
    const std::string* no_proxy = usable(proxies.no_proxy);
    // The credentials go through their own options, never inside the URL:
    // libcurl's error messages quote the proxy URL.
    const ProxyCredentials proxy_parts = split_proxy_credentials(proxy != nullptr ? *proxy : "");
    if (proxy_parts.has_credentials) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy_parts.username.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy_parts.password.c_str());
    }
    // Empty strings switch off libcurl's own reading of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_parts.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy != nullptr ? no_proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    curl_multi_add_handle(multi.get(), h);
    using clock = std::chrono::steady_clock;
    const clock::time_point started = clock::now();
    const clock::time_point deadline = started + settings.negotiate_head_limit;
    const clock::time_point overall_deadline = started + settings.negotiate_limit;
    clock::time_point last_progress = clock::now();
    std::size_t body_seen = 0;
    CURLcode outcome = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), h);
            return result::fail(Error(
                Error::Kind::http, mask_secrets(curl_multi_strerror(code), proxy_parts.secrets)));
        }
        if (!exchange.response.head_done && clock::now() >= deadline) {
            curl_multi_remove_handle(multi.get(), h);
            return result::fail(Error(Error::Kind::timeout, "negotiation HTTP request timed out"));
        }
        if (clock::now() >= overall_deadline) {
            curl_multi_remove_handle(multi.get(), h);
            return result::fail(Error(Error::Kind::timeout, "negotiation timed out"));
        }
        if (!exchange.response.head_done || exchange.response.body.size() != body_seen) {
            body_seen = exchange.response.body.size();
            last_progress = clock::now();
        } else if (clock::now() - last_progress >= settings.negotiate_body_stall_limit) {
            curl_multi_remove_handle(multi.get(), h);
            return result::fail(
                Error(Error::Kind::timeout, "negotiation HTTP response body stalled"));
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    outcome = msg->data.result;
                }
            }
            break;
        }
        const clock::time_point wake =
            std::min(overall_deadline, exchange.response.head_done
                                           ? last_progress + settings.negotiate_body_stall_limit
                                           : deadline);
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(wake - clock::now());
        const int wait_ms = static_cast<int>(std::clamp<long long>(remaining.count(), 0, 1000));
        curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(multi.get(), h);
    if (exchange.refused_redirect) {
        return result::fail(Error(Error::Kind::http, std::move(*exchange.refused_redirect)));
    }
    if (exchange.body_too_large) {
        return result::fail(
            Error(Error::Kind::http, "negotiation HTTP response body too large",
                  "limit " + std::to_string(settings.negotiate_body_limit) + " bytes"));
    }
    if (exchange.out_of_memory) {
        return result::fail(Error(Error::Kind::http, "out of memory while reading the response"));
    }
    if (outcome != CURLE_OK) {
        return result::fail(curl_error(outcome, error_buffer, proxy_parts.secrets));
    }

    return read_negotiation(exchange.response);
}

// Where the negotiation thread leaves its result.
struct Handoff {
    std::mutex mutex;
    std::optional<Result<Negotiation>> result;
};

}  // namespace

boost::asio::awaitable<Result<Negotiation>> negotiate(UpstreamSettings settings) {
    // The exchange runs on a thread of its own. It reports back through an
    // eventfd and never touches an executor: copies of strand executors made
    // and released on a foreign thread are what sanitizers cannot follow.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        co_return result::fail(Error(Error::Kind::http, "cannot create an event descriptor"));
    }
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor done(executor, fd);
    const int thread_fd = ::dup(fd);  // the thread's own, closed by the thread
    if (thread_fd < 0) {
        co_return result::fail(Error(Error::Kind::http, "cannot create an event descriptor"));
    }
    auto handoff = std::make_shared<Handoff>();
    std::thread([handoff, settings = std::move(settings), thread_fd] {
        Result<Negotiation> result = negotiate_blocking(settings);
        // The TLS library's per-thread state goes now, not in the thread's
        // exit handlers: a process that ends right after the handoff would
        // otherwise lose it half freed.
        OPENSSL_thread_stop();
        {
            std::lock_guard lock(handoff->mutex);
            handoff->result.emplace(std::move(result));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(thread_fd, &one, sizeof one);
        ::close(thread_fd);
    }).detach();

    co_await done.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(handoff->mutex);
    if (!handoff->result) {
        co_return result::fail(Error(Error::Kind::http, "negotiation cancelled"));
    }
    co_return std::move(*handoff->result);
}

}  // namespace client
