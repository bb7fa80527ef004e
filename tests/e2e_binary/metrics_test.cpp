// The executable's metrics listener: its text as Prometheus's own tools read
// it (promtool's lint, and a Prometheus server that scrapes it and answers
// queries about it), all on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "data/json.hpp"
#include "data/value.hpp"
#include "http_clients.hpp"
#include "live_process.hpp"
#include "promql_names.hpp"

namespace e2e {
namespace {

// Prometheus starts, loads its configuration and scrapes its first time
// within this on a loaded machine; a passing test never waits it out.
constexpr std::chrono::milliseconds prometheus_patience = 90s;

// A program found when the tests were built; nothing when it was missing.
std::optional<std::string> program(std::string_view path) {
    // CMake's find_program marks a failed search with a value ending in NOTFOUND, so such a path
    // counts as missing just like an empty one.
    if (path.empty() || path.ends_with("NOTFOUND")) {
        return std::nullopt;
    }
    return std::string(path);
}

// Two different free loopback ports.
std::pair<std::uint16_t, std::uint16_t> two_ports() {
    const std::uint16_t first = free_loopback_port();
    std::uint16_t second = free_loopback_port();
    // Two draws may give the same number, so the second is repeated, at most 100 times, until it
    // differs from the first.
    for (int tries = 0; second == first && tries < 100; ++tries) {
        second = free_loopback_port();
    }
    return {first, second};
}

// The service with its metrics listener, serving.
class MeteredLive {
  public:
    // `fleet`: a member of a fleet whose NATS server is out of reach (port
    // 1 on loopback refuses at once), which exports the fleet's series too.
    explicit MeteredLive(bool fleet = false) {
        // Both ports are chosen before the launch: the process opens two listeners, and the tests
        // must know which port belongs to which.
        std::tie(port_, metrics_port_) = two_ports();
        Environment environment = service_environment();
        environment.set("LIVE_ADDRESS", "127.0.0.1:" + std::to_string(port_))
            .set("METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port_))
            .set("LIVE_LOG", "info");
        if (fleet) {
            environment.set("LIVE_NATS_URL", "nats://127.0.0.1:1");
        }
        process_ = std::make_unique<LiveProcess>(environment);
    }

    // Hands over the known port, so that LiveProcess does not look one up by process id and
    // perhaps take the metrics listener for the service.
    [[nodiscard]] bool wait_serving() { return process_->wait_serving_on(port_); }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::uint16_t metrics_port() const noexcept { return metrics_port_; }
    [[nodiscard]] LiveProcess& process() noexcept { return *process_; }

  private:
    std::uint16_t port_ = 0;
    std::uint16_t metrics_port_ = 0;
    std::unique_ptr<LiveProcess> process_;
};

TEST(Metrics, TheExecutableServesThemOnMetricsAddressAloneAndLogsWhere) {
    Environment environment = service_environment();
    environment.set("LIVE_LOG", "info");
    {
        SCOPED_TRACE("METRICS_ADDRESS unset: one listener, the service's");
        LiveProcess unset(environment);
        ASSERT_TRUE(unset.wait_serving()) << unset.errors();
        EXPECT_EQ(fetch(Client::curl_http1, unset.port(), {"GET", "/metrics", {}}).status, 404);
        // LIVE_LOG is info here, so the missing line means that no metrics listener was announced,
        // not that the filter hid the announcement.
        EXPECT_EQ(unset.log().find("serving metrics"), std::string::npos);
    }
    MeteredLive live;
    ASSERT_TRUE(live.wait_serving()) << live.process().errors();
    // The closing quote and the newline pin the whole port: without them, port 4000 would also be
    // found inside 40001.
    EXPECT_NE(live.process().log().find("INFO live: serving metrics addr=\"127.0.0.1:" +
                                        std::to_string(live.metrics_port()) + "\"\n"),
              std::string::npos)
        << live.process().log();
    for (Client client : {Client::curl_http1, Client::curl_http2}) {
        SCOPED_TRACE(to_string(client));
        const Reply scraped = fetch(client, live.metrics_port(), {"GET", "/metrics", {}});
        EXPECT_EQ(scraped.status, 200) << scraped.failure;
        EXPECT_EQ(scraped.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        // The newline before the name and the space after it select the sample line itself; in the
        // HELP and TYPE lines the name follows a space.
        EXPECT_NE(scraped.body.find("\nprocess_open_fds "), std::string::npos) << scraped.body;
        const Reply head = fetch(client, live.metrics_port(), {"HEAD", "/metrics", {}});
        EXPECT_EQ(head.status, 200);
        // HEAD gets the status of the GET above but no body.
        EXPECT_EQ(head.body, "");
        // The two listeners share no path: health is unknown on the metrics port, and the metrics
        // are unknown on the service's port.
        EXPECT_EQ(fetch(client, live.metrics_port(), {"GET", "/api/health", {}}).status, 404);
        EXPECT_EQ(fetch(client, live.port(), {"GET", "/metrics", {}}).status, 404);
    }
}

TEST(Metrics, PromtoolFindsNothingToLintInAScrape) {
    const std::optional<std::string> promtool = program(LIVE_PROMTOOL_PROGRAM);
    if (!promtool) {
        GTEST_SKIP() << "promtool is missing (scripts/setup installs the prometheus package)";
    }
    MeteredLive live;
    ASSERT_TRUE(live.wait_serving()) << live.process().errors();
    const Reply scraped = fetch(Client::curl_http1, live.metrics_port(), {"GET", "/metrics", {}});
    ASSERT_EQ(scraped.status, 200) << scraped.failure;
    TempDir files;
    write_file(files.path() / "scrape.txt", scraped.body);

    // promtool reads the scrape from standard input, so a shell does the redirection. The two
    // paths arrive as $0 and $1 and not as part of the command text, so spaces in them need no
    // further quoting, and exec turns the shell into promtool instead of leaving it a grandchild.
    const Finished checked = run_program({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"",
                                          *promtool, (files.path() / "scrape.txt").string()},
                                         Environment::inherited(), patience);

    ASSERT_FALSE(checked.timed_out);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err << scraped.body;
    // Status 0 alone is not enough: any message, on either stream, fails the test too.
    EXPECT_EQ(checked.out + checked.err, "") << scraped.body;
}

TEST(Metrics, TheProbesAnswerOnTheMetricsPortWithoutALogLine) {
    std::uint16_t port = 0;
    std::uint16_t metrics_port = 0;
    // MeteredLive fixes the log filter to info. This test needs trace, so it builds the same pair
    // of listeners by hand.
    std::tie(port, metrics_port) = two_ports();
    Environment environment = service_environment();
    // Everything but the upstream client's attempts, which fail on their own
    // every few seconds.
    environment.set("LIVE_ADDRESS", "127.0.0.1:" + std::to_string(port))
        .set("METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port))
        .set("LIVE_LOG", "trace,client=off");
    LiveProcess live(environment);
    ASSERT_TRUE(live.wait_serving_on(port)) << live.errors();
    // The snapshot below is compared whole at the end. The announcement of the metrics listener
    // must be in it already, or its late arrival would look like a line logged by a probe.
    ASSERT_TRUE(live.wait_for_log("serving metrics"));
    const std::string before = live.log();

    // One request to the metrics port and its whole expected reply. A HEAD row expects the status
    // of the matching GET and an empty body.
    struct Row {
        Client client;
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // The upstream is unreachable: no state.
    const Row rows[] = {
        {Client::curl_http1, "GET", "/ready", 503, "no state yet\n"},
        {Client::curl_http2, "GET", "/ready", 503, "no state yet\n"},
        {Client::curl_http1, "HEAD", "/ready", 503, ""},
        {Client::curl_http1, "GET", "/live", 200, "live\n"},
        {Client::curl_http2, "HEAD", "/live", 200, ""},
        {Client::curl_http1, "POST", "/ready", 405, ""},
        {Client::curl_http1, "GET", "/readyz", 404, ""},
    };
    // Five rounds of seven rows make 35 requests to one process, so a reply that changes on
    // repetition, or a line logged only now and then, has more chances to show.
    for (int round = 0; round < 5; ++round) {
        for (const Row& row : rows) {
            SCOPED_TRACE(to_string(row.client) + " " + row.method + " " + row.path);
            const Reply reply = fetch(row.client, metrics_port, {row.method, row.path, {}});
            EXPECT_EQ(reply.status, row.status) << reply.failure;
            EXPECT_EQ(reply.body, row.body);
            // The 404 and 405 rows expect an empty body, so no content type is asked of them.
            if (row.status != 405 && row.status != 404) {
                EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
            }
        }
    }
    // On the service's own port they are unknown paths.
    EXPECT_EQ(fetch(Client::curl_http1, port, {"GET", "/ready", {}}).status, 404);
    EXPECT_EQ(fetch(Client::curl_http1, port, {"GET", "/live", {}}).status, 404);
    // Equality covers everything since the snapshot, so the two 404 replies on the service's port
    // must not have logged a line either, even at trace.
    EXPECT_EQ(live.log(), before);
}

// A Prometheus server run by the test: a generated configuration that
// scrapes one target every second, its storage in a temporary folder, its
// web API on a loopback port.
class PrometheusServer {
  public:
    // Writes the configuration before the launch, because the server reads it when it starts. The
    // constructor does not wait for the server to answer; callers poll query until it does.
    PrometheusServer(const std::string& binary, std::uint16_t target)
        : port_(free_loopback_port()) {
        write_file(files_.path() / "prometheus.yml",
                   "global:\n"
                   "  scrape_interval: 1s\n"
                   "  scrape_timeout: 1s\n"
                   "  evaluation_interval: 1s\n"
                   "scrape_configs:\n"
                   "  - job_name: live\n"
                   "    static_configs:\n"
                   "      - targets: ['127.0.0.1:" +
                       std::to_string(target) + "']\n");
        Child::Launch launch;
        launch.argv = {binary, "--config.file=" + (files_.path() / "prometheus.yml").string(),
                       "--storage.tsdb.path=" + (files_.path() / "data").string(),
                       "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                       "--log.level=warn"};
        launch.environment = Environment().inherit("PATH");
        launch.working_directory = files_.path();
        launch.out_file = files_.path() / "prometheus.log";
        launch.stop_grace = 5s;
        child_ = std::make_unique<Child>(launch);
    }

    [[nodiscard]] std::string log() const { return child_->out(); }

    // The samples of an instant query's vector result; nothing when the
    // query failed or the server does not answer yet.
    [[nodiscard]] std::optional<data::Array> query(const std::string& encoded_query) const {
        // The query goes into the request path as it stands, so the caller must have
        // percent-encoded it: "{" is passed as %7B and "=" as %3D.
        const Reply reply =
            fetch(Client::curl_http1, port_, {"GET", "/api/v1/query?query=" + encoded_query, {}});
        if (reply.status != 200) {
            return std::nullopt;
        }
        auto parsed = data::read_json(reply.body);
        if (!parsed) {
            return std::nullopt;
        }
        const data::Value* result = data::find_pointer(*parsed, "/data/result");
        // Only a missing or differently shaped result gives nothing. An empty array is passed on
        // as one, since it means that the query worked and matched no series.
        if (result == nullptr || result->if_array() == nullptr) {
            return std::nullopt;
        }
        // Returned by value, because parsed owns the tree and ends with this call.
        return *result->if_array();
    }

    // The one sample's value as Prometheus writes it ("1", "0.25").
    static std::optional<std::string> only_value(const std::optional<data::Array>& samples) {
        // Several samples give nothing, just like none: a query meant to name one series must not
        // quietly take the first of many.
        if (!samples || samples->size() != 1) {
            return std::nullopt;
        }
        // Prometheus writes a sample's value as a pair of time and text, such as [12.5, "1"], so
        // index 1 is the value, and it is a string even for a number.
        const data::Value* value = data::find_pointer((*samples)[0], "/value/1");
        if (value == nullptr || value->if_string() == nullptr) {
            return std::nullopt;
        }
        return *value->if_string();
    }

  private:
    // Declared before child_ and so destroyed after it: the server is let go before the folder
    // with its configuration and storage.
    TempDir files_;
    std::uint16_t port_;
    std::unique_ptr<Child> child_;
};

// Polls until the condition holds; false after the limit.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    // The condition is tried before the clock is read, so it runs at least once even with a limit
    // of zero. The limit is checked only between tries, so one slow try can overrun it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

TEST(Metrics, APrometheusServerScrapesThemAndAnswersQueriesAboutThem) {
    const std::optional<std::string> binary = program(LIVE_PROMETHEUS_PROGRAM);
    if (!binary) {
        GTEST_SKIP() << "prometheus is missing (scripts/setup installs the prometheus package)";
    }
    MeteredLive live;
    ASSERT_TRUE(live.wait_serving()) << live.process().errors();
    // Declared after live, so it is destroyed first and the target it scrapes outlives it.
    PrometheusServer prometheus(*binary, live.metrics_port());

    // up{job="live"}: the target was scraped, and the scrape succeeded.
    ASSERT_TRUE(within(prometheus_patience, [&] {
        // A server that does not answer yet, a result still empty before the first scrape, and "0"
        // after a failed scrape all compare unequal to "1" and keep the poll going.
        return PrometheusServer::only_value(prometheus.query("up%7Bjob%3D%22live%22%7D")) == "1";
    })) << prometheus.log();

    // The upstream is unreachable: the relay is not connected to it.
    EXPECT_EQ(PrometheusServer::only_value(prometheus.query("live_upstream_connected")), "0");
    // One series per protocol and encoding, none open.
    const std::optional<data::Array> streams = prometheus.query("live_event_streams_open");
    // Stops the test when the query failed, since the next line dereferences the result.
    ASSERT_TRUE(streams);
    // This test opens no event stream, so the four samples show that the series exist from the
    // start and are not made by the first stream.
    EXPECT_EQ(streams->size(), 4U);
    const std::optional<std::string> descriptors =
        PrometheusServer::only_value(prometheus.query("process_open_fds"));
    ASSERT_TRUE(descriptors);
    // The number of open descriptors varies from run to run, so only its sign is checked; the
    // sample is text and has to be converted first.
    EXPECT_GT(std::stod(*descriptors), 0.0);
}

// Compares sets, so a metric named twice counts once: "time() - live_t > 30 and live_t > 0" gives
// just live_t.
TEST(PromqlNames, TheMetricNamesOfAnExpression) {
    using Names = std::set<std::string>;
    struct Row {
        const char* expression;
        Names names;
    };
    // In "sum by (instance, cause) (rate(live_b_total[1m]))", for example, sum is a keyword, by
    // takes its labels with it, rate is followed by a parenthesis and [1m] is skipped, which
    // leaves live_b_total.
    const Row rows[] = {
        {"live_up", {"live_up"}},
        {"live_up == 0", {"live_up"}},
        {R"(live_up{instance=~"$instance", job!="x{y}"})", {"live_up"}},
        {"rate(live_a_total[5m])", {"live_a_total"}},
        {"rate(live_a_total[$__rate_interval]) offset 1h", {"live_a_total"}},
        {"sum by (instance, cause) (rate(live_b_total[1m]))", {"live_b_total"}},
        {"sum(live_b) without(protocol)", {"live_b"}},
        {"live_a / on(instance) group_left(version) live_info", {"live_a", "live_info"}},
        {"live_a / ignoring (cause) live_b", {"live_a", "live_b"}},
        {"time() - live_t > 30 and live_t > 0", {"live_t"}},
        {"live_a > bool 1 or live_b unless live_c", {"live_a", "live_b", "live_c"}},
        {"live_open / (live_max > 0) > 0.9", {"live_open", "live_max"}},
        {"histogram_quantile(0.99, sum by (le) (rate(live_h_bucket[5m])))", {"live_h_bucket"}},
        {R"x(label_replace(live_a, "dst", "$1", "src", "(.*)"))x", {"live_a"}},
        {"1.5e3 * live_a + Inf + NaN", {"live_a"}},
        {"max_over_time(live_a[10m:1m])", {"live_a"}},
        {"vector(1)", {}},
        {"", {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(metric_names(row.expression), row.names) << row.expression;
    }
}

TEST(PromqlNames, TheExpressionsOfARulesFile) {
    // Holds each form that rule_expressions tells apart: a plain value, a quoted one, a folded
    // block with an empty line in it, and a literal block that ends with the text.
    const std::string yaml =
        "groups:\n"
        "  - name: g\n"
        "    rules:\n"
        "      - alert: One\n"
        "        expr: live_a == 0\n"
        "        for: 1m\n"
        "      - alert: Two\n"
        "        expr: \"live_b > 1\"\n"
        "      - alert: Three\n"
        "        expr: >-\n"
        "          time() - live_c > 30\n"
        "\n"
        "          and live_c > 0\n"
        "        labels:\n"
        "          severity: critical\n"
        "      - record: four\n"
        "        expr: |\n"
        "          sum(live_d)\n";
    // Each line of a block is trimmed and gets one space after it. The empty line therefore adds a
    // second space, which gives the two before "and"; the space after the last line is trimmed
    // away.
    const std::vector<std::string> expected = {
        "live_a == 0", "live_b > 1", "time() - live_c > 30  and live_c > 0", "sum(live_d)"};
    EXPECT_EQ(rule_expressions(yaml), expected);
}

// The metric families of a scrape: the names of its TYPE lines.
std::set<std::string> families(const std::string& scrape) {
    std::set<std::string> names;
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# TYPE ")) {
            // The name starts at 7, the length of "# TYPE ", and ends before the next space: in "#
            // TYPE live_x gauge" that space is at 13, so 13 - 7 = 6 characters are taken, live_x.
            // A histogram is listed by its base name, not by its _bucket series.
            names.insert(line.substr(7, line.find(' ', 7) - 7));
        }
    }
    return names;
}

// Reduces the expressions of both files to metric names and looks each one up in a scrape of the
// running service, so renaming a metric on one side only fails here.
TEST(Metrics, EveryMetricTheAlertRulesAndTheDashboardNameIsExported) {
    const std::filesystem::path deploy = LIVE_DEPLOY_DIR;
    const std::string rules_text = read_file(deploy / "prometheus" / "live.rules.yml");
    const std::vector<std::string> rules = rule_expressions(rules_text);
    // One expression per alert, each found.
    std::size_t alerts = 0;
    // Counts the alerts without the parser under test, so an expression it misses shows as a
    // difference. Each search starts one past the last hit, or it would find the same one forever.
    for (std::size_t at = rules_text.find("- alert:"); at != std::string::npos;
         at = rules_text.find("- alert:", at + 1)) {
        ++alerts;
    }
    // Without this, a file with no alerts would pass the comparison below as 0 == 0.
    ASSERT_GT(alerts, 0U);
    EXPECT_EQ(rules.size(), alerts);
    auto dashboard = data::read_json(read_file(deploy / "grafana" / "live.json"));
    ASSERT_TRUE(dashboard) << "deploy/grafana/live.json is not JSON";
    const std::vector<std::string> panels = dashboard_expressions(*dashboard);
    // Guards the loop below, which would check nothing if the walk through the dashboard found no
    // expressions.
    ASSERT_GT(panels.size(), 10U);

    // In a fleet: the fleet's series as well as every other.
    MeteredLive live(true);
    ASSERT_TRUE(live.wait_serving()) << live.process().errors();
    // Families that are made on first use: a request answered.
    ASSERT_EQ(fetch(Client::curl_http1, live.port(), {"GET", "/api/health", {}}).status, 200);
    // Scraped only after the request above has been answered, so that the families it creates are
    // included.
    const Reply scraped = fetch(Client::curl_http1, live.metrics_port(), {"GET", "/metrics", {}});
    ASSERT_EQ(scraped.status, 200) << scraped.failure;
    const std::set<std::string> exported = families(scraped.body);

    std::set<std::string> used;
    for (const auto& [file, expressions] :
         {std::pair{"live.rules.yml", rules}, std::pair{"live.json", panels}}) {
        for (const std::string& expression : expressions) {
            const std::set<std::string> names = metric_names(expression);
            // An expression that yields no name would go through the inner loop unchecked, so it
            // counts as a failure itself.
            EXPECT_FALSE(names.empty()) << file << ": " << expression;
            for (const std::string& name : names) {
                EXPECT_TRUE(exported.contains(name))
                    << file << " names " << name << " in " << expression
                    << ", which the service does not export";
                used.insert(name);
            }
        }
    }
    // What the alerts are about is all there.
    for (const char* name :
         {"live_upstream_connected", "live_upstream_last_message_timestamp_seconds",
          "live_state_loaded", "live_connections_open", "live_max_connections",
          "live_write_timeouts_total", "live_lagged_clients_total"}) {
        // Looks at the names used by the two files together, so a metric that only the dashboard
        // names is enough.
        EXPECT_TRUE(used.contains(name)) << name;
    }
}

}  // namespace
}  // namespace e2e
