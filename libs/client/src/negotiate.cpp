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
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "client/proxy.hpp"
#include "client_internal.hpp"
#include "data/json.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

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
struct ConverterDeleter {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The value, when there is one and it is not empty.
const std::string* usable(const std::optional<std::string>& value) {
    return value && !value->empty() ? &*value : nullptr;
}

// What the libcurl callbacks collect: the headers of the latest response head,
// whether the final head is complete, and the body.
struct Exchange {
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    long status = 0;
    bool head_done = false;
    bool out_of_memory = false;
    std::size_t body_limit = 0;
    bool body_too_large = false;
    std::string body;

    [[nodiscard]] const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) {
                return &v;
            }
        }
        return nullptr;
    }

    // One header line (CRLF included), or the status line, or the blank line
    // that ends a head.
    void on_line(std::string_view line) {
        if (line.substr(0, 5) == "HTTP/") {
            headers.clear();
            head_done = false;
            std::size_t space = line.find(' ');
            status = space == std::string_view::npos
                         ? 0
                         : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
            return;
        }
        std::string_view content = trim(line);
        if (content.empty()) {
            // 1xx heads are followed by the real one; redirects by the next request.
            bool informational = status >= 100 && status < 200;
            bool redirect =
                status >= 300 && status < 400 && status != 304 && header("location") != nullptr;
            head_done = !informational && !redirect;
            return;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        headers.emplace_back(lower(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    try {
        exchange->on_line(std::string_view(data, size * count));
    } catch (...) {
        exchange->out_of_memory = true;
        return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    try {
        exchange->head_done = true;
        if (size * count > exchange->body_limit - exchange->body.size()) {
            exchange->body_too_large = true;
            return 0;  // libcurl ends the transfer
        }
        exchange->body.append(data, size * count);
    } catch (...) {
        exchange->out_of_memory = true;
        return 0;
    }
    return size * count;
}

// Undecodable input becomes U+FFFD whatever the converter's own substitute is.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) noexcept {
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    *error = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

std::string charset_of(const std::string* content_type) {
    if (content_type == nullptr) {
        return {};
    }
    std::string lowered = lower(*content_type);
    std::size_t at = lowered.find("charset=");
    if (at == std::string::npos) {
        return {};
    }
    std::string_view value = std::string_view(*content_type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// The body as UTF-8: decoded by its charset (UTF-8 when none is named or the
// name is unknown), undecodable sequences replaced by U+FFFD.
std::string decode_body(const std::string& body, const std::string& charset) {
    std::string name = lower(charset);
    if ((name.empty() || name == "utf-8" || name == "utf8") && text::is_valid_utf8(body)) {
        return body;
    }
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterDeleter> converter(
        ucnv_open(name.empty() ? "UTF-8" : charset.c_str(), &error));
    if (U_FAILURE(error)) {
        error = U_ZERO_ERROR;
        converter.reset(ucnv_open("UTF-8", &error));
        if (U_FAILURE(error)) {
            return body;
        }
    }
    ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
    std::u16string wide(body.size() + 1, u'\0');
    error = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                                   body.data(), static_cast<int32_t>(body.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        wide.assign(static_cast<std::size_t>(length) + 1, u'\0');
        error = U_ZERO_ERROR;
        length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                               body.data(), static_cast<int32_t>(body.size()), &error);
    }
    if (U_FAILURE(error)) {
        return body;
    }
    wide.resize(static_cast<std::size_t>(length));
    std::string out(wide.size() * 3, '\0');
    int32_t written = 0;
    error = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(),
                       static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &error);
    if (U_FAILURE(error)) {
        return body;
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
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

// The cookie is kept only when every byte is a tab or visible ASCII (or space).
std::string usable_cookie(const std::string* value) {
    if (value == nullptr) {
        return {};
    }
    for (char ch : *value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) {
            return {};
        }
    }
    return *value;
}

// The document for the log, with the connection token masked.
std::string masked_document(data::Value document) {
    if (data::Object* object = document.if_object()) {
        if (data::Value* token = object->find("ConnectionToken")) {
            *token = data::Value(std::string(logging::mask));
        }
    }
    return data::to_json(document);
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
    Exchange exchange;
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
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
        if (!exchange.head_done && clock::now() >= deadline) {
            curl_multi_remove_handle(multi.get(), h);
            return result::fail(Error(Error::Kind::timeout, "negotiation HTTP request timed out"));
        }
        if (clock::now() >= overall_deadline) {
            curl_multi_remove_handle(multi.get(), h);
            return result::fail(Error(Error::Kind::timeout, "negotiation timed out"));
        }
        if (!exchange.head_done || exchange.body.size() != body_seen) {
            body_seen = exchange.body.size();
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
        const clock::time_point wake = std::min(
            overall_deadline,
            exchange.head_done ? last_progress + settings.negotiate_body_stall_limit : deadline);
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(wake - clock::now());
        const int wait_ms = static_cast<int>(std::clamp<long long>(remaining.count(), 0, 1000));
        curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(multi.get(), h);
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

    std::string body = decode_body(exchange.body, charset_of(exchange.header("content-type")));
    result::Result<data::Value, data::ReadError> document = data::read_json(body);
    if (!document) {
        return result::fail(Error(Error::Kind::json, document.error().message()));
    }
    if (logging::enabled(logging::Level::trace, target)) {
        logging::write(logging::Level::trace, target, "negotiation response",
                       {logging::raw("json", masked_document(*document))});
    }

    Negotiation negotiation;
    if (const data::Object* object = document->if_object()) {
        if (const data::Value* token = object->find("ConnectionToken")) {
            if (const std::string* s = token->if_string()) {
                negotiation.token = *s;
            }
        }
    }
    negotiation.cookie = usable_cookie(exchange.header("set-cookie"));
    return negotiation;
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
