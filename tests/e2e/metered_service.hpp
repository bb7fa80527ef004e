// The service in process with its metrics listener on a free loopback port,
// and the values of series in its scrapes.
#pragma once

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "live_fixture.hpp"
#include "metrics/metrics.hpp"
#include "sse_client.hpp"
#include "test_support/generated_session.hpp"

namespace live::e2e {

// The default session goes through held_open so that the upstream stays connected after its last
// frame; a bare recording ends with the upstream closing.
inline replay::Recording small_session() {
    return held_open(test::generated_session(11, std::chrono::seconds(1)));
}

// Each scrape is a new HTTP/1.1 request to the metrics port, so two sample calls can see different
// moments. To compare series with one another, scrape once and pass that text to value_of.
class MeteredService {
  public:
    explicit MeteredService(replay::Recording recording = small_session(),
                            LiveSettings settings = one_connection())
        : live_(upstream_for(std::move(recording)), counting(std::move(settings))) {
        // Port 0 lets the system pick a free port; the result carries the port actually bound.
        auto bound = live_.service().serve_metrics("127.0.0.1:0");
        if (!bound) {
            throw std::runtime_error("metrics listener: " + bound.error());
        }
        metrics_port_ = *bound;
    }

    [[nodiscard]] LiveService& live() noexcept { return live_; }
    [[nodiscard]] std::uint16_t metrics_port() const noexcept { return metrics_port_; }

    // One scrape's text; empty when it failed.
    [[nodiscard]] std::string scrape() const {
        auto client = Client::get(Protocol::http1, metrics_port_, "/metrics");
        if (!client->wait_complete() || client->head().status != 200) {
            return {};
        }
        return client->body();
    }

    // The value of one series ("name" or "name{labels}") in a fresh scrape.
    [[nodiscard]] std::optional<double> sample(const std::string& series) const {
        return value_of(scrape(), series);
    }

    static std::optional<double> value_of(const std::string& text, const std::string& series) {
        // The trailing space ends the name: "live_ready" does not match a longer name or the same
        // name with labels. Labels must be spelled and ordered as in the scrape.
        const std::string start = series + " ";
        // The newline pins the match to the start of a line, which passes over "# TYPE" lines. A
        // series on the very first line has no newline before it, hence the starts_with check.
        std::size_t at = text.rfind("\n" + start);
        if (at == std::string::npos) {
            if (!text.starts_with(start)) {
                return std::nullopt;
            }
            at = 0;
        } else {
            // Steps over the newline: for "up", a match at 10 makes the line start 11 and the
            // value start 14.
            ++at;
        }
        const std::size_t from = at + start.size();
        const std::size_t end = text.find('\n', from);
        double value = 0;
        const auto [stop, error] =
            std::from_chars(text.data() + from,
                            text.data() + (end == std::string::npos ? text.size() : end), value);
        if (error != std::errc()) {
            return std::nullopt;
        }
        return value;
    }

    // The upstream let through once.
    static LiveSettings one_connection() {
        LiveSettings settings;
        settings.connections = 1;
        return settings;
    }

  private:
    // The settings, with the service counting.
    static LiveSettings counting(LiveSettings settings) {
        // The caller's hook is moved into the capture before the member is overwritten, so the new
        // hook wraps the old one.
        settings.adjust = [adjust = std::move(settings.adjust)](ServiceOptions& options) {
            // Set before the caller's hook runs, which therefore sees the metrics and has the last
            // word on the options.
            options.metrics = std::make_shared<metrics::Metrics>();
            if (adjust) {
                adjust(options);
            }
        };
        return settings;
    }

    LiveService live_;
    std::uint16_t metrics_port_ = 0;
};

}  // namespace live::e2e
