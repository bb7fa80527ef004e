/*
 * Registers the service's counters and gauges in one registry, keeps pointers to them for quick
 * updates, and turns everything into text for a scrape. The constructor makes the series whose
 * labels are known beforehand, so most accessors only index an array by an enum or a flag. Request
 * counts differ: their series are made on first use and then found through a table of atomic
 * pointers. The fleet's series exist only after add_fleet(), and the process's own figures are
 * read at each scrape without entering the registry.
 */
#include "metrics/metrics.hpp"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "build_info/build_info.hpp"
#include "metrics/process.hpp"

namespace live::metrics {

namespace {

// The registry owns the family, so the reference is good for as long as the registry lives.
prometheus::Family<prometheus::Counter>& counters(prometheus::Registry& registry,
                                                  const std::string& name,
                                                  const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

// The same as counters(), for values that can also go down or be set.
prometheus::Family<prometheus::Gauge>& gauges(prometheus::Registry& registry,
                                              const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// A counter or gauge without labels.
prometheus::Counter* counter(prometheus::Registry& registry, const std::string& name,
                             const std::string& help) {
    return &counters(registry, name, help).Add({});
}

// The family owns the gauge, so the caller keeps the pointer but must not delete it.
prometheus::Gauge* gauge(prometheus::Registry& registry, const std::string& name,
                         const std::string& help) {
    return &gauges(registry, name, help).Add({});
}

}  // namespace

// Every series pointer filled in here points into registry_, so none of them may be used once this
// object is gone.
Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
    prometheus::Registry& r = *registry_;

    auto& streams = gauges(r, "live_event_streams_open",
                           "Event streams being sent, by protocol and content coding.");
    // The order of both lists is fixed by the accessors: streams_open() takes index 1 for HTTP/2
    // and 1 for gzip, and the byte counters use the same positions for the encodings.
    const char* const protocols[] = {"http/1.1", "h2"};
    const char* const encodings[] = {"identity", "gzip"};
    // Making all four combinations now lets a scrape show each of them at 0 before the first
    // stream opens.
    for (int p = 0; p < 2; ++p) {
        for (int e = 0; e < 2; ++e) {
            streams_open_[p][e] =
                &streams.Add({{"protocol", protocols[p]}, {"encoding", encodings[e]}});
        }
    }

    messages_received =
        counter(r, "live_upstream_messages_received_total", "Messages received from the upstream.");
    events_published =
        counter(r, "live_events_published_total", "Events published to the event streams.");
    upstream_connected =
        gauge(r, "live_upstream_connected", "1 while the upstream connection is open, else 0.");
    upstream_attempts = counter(r, "live_upstream_connection_attempts_total",
                                "Attempts to open the upstream connection.");
    // The enum's value is the index into the array. A new cause needs a larger upstream_failures_
    // and a series added here, because upstream_failures() dereferences its slot without a null
    // check.
    auto& failures = counters(r, "live_upstream_connection_failures_total",
                              "Upstream connections that failed to open (cause \"connect\"), fell "
                              "silent (\"silence\") or were ended by the upstream (\"closed\").");
    upstream_failures_[static_cast<int>(UpstreamFailure::connect)] =
        &failures.Add({{"cause", "connect"}});
    upstream_failures_[static_cast<int>(UpstreamFailure::silence)] =
        &failures.Add({{"cause", "silence"}});
    upstream_failures_[static_cast<int>(UpstreamFailure::closed)] =
        &failures.Add({{"cause", "closed"}});
    lagged_clients = counter(r, "live_lagged_clients_total",
                             "Times an event stream fell behind the events held for it.");
    fresh_initials = counter(r, "live_fresh_initial_events_total",
                             "Fresh \"initial\" events sent to event streams that fell behind.");
    auto& text = counters(r, "live_event_stream_text_bytes_total",
                          "Event stream text handed to the streams, by content coding.");
    auto& written = counters(r, "live_event_stream_written_bytes_total",
                             "Bytes written to the event streams for their text, by content "
                             "coding: the gzip bytes of compressed streams, the text of the "
                             "others.");
    // Slot 0 is identity and slot 1 is gzip, as event_text_bytes() and event_written_bytes()
    // expect.
    for (int e = 0; e < 2; ++e) {
        text_bytes_[e] = &text.Add({{"encoding", encodings[e]}});
        written_bytes_[e] = &written.Add({{"encoding", encodings[e]}});
    }
    auto& resumes =
        counters(r, "live_event_stream_resumes_total",
                 "Event streams asked for with the id of a last event, by what they "
                 "got: the missed events (\"resumed\") or a fresh state (\"initial\").");
    // Both outcomes must be filled in, as resumes() dereferences the slot unchecked.
    resumes_[static_cast<int>(ResumeOutcome::resumed)] = &resumes.Add({{"outcome", "resumed"}});
    resumes_[static_cast<int>(ResumeOutcome::initial)] = &resumes.Add({{"outcome", "initial"}});
    auto& refused = counters(r, "live_event_streams_refused_total",
                             "Event streams answered with a retry field for a limit, by the "
                             "limit.");
    // Indexed by RefusalCause in the same way; the label values repeat the enumerators' names, so
    // renaming a label here changes the series that queries see.
    refused_[static_cast<int>(RefusalCause::connections)] =
        &refused.Add({{"cause", "connections"}});
    refused_[static_cast<int>(RefusalCause::connections_per_address)] =
        &refused.Add({{"cause", "connections_per_address"}});
    refused_[static_cast<int>(RefusalCause::topic_sets)] = &refused.Add({{"cause", "topic_sets"}});
    topic_sets = gauge(r, "live_topic_sets", "Topic selections in use (?topics=).");
    history_events =
        gauge(r, "live_history_events", "Published events held for streams that resume.");
    history_bytes = gauge(r, "live_history_bytes", "Bytes of the events held for resuming.");
    connections_refused = counter(r, "live_connections_refused_total",
                                  "Connections refused by the connection limits (503).");
    write_timeouts = counter(r, "live_write_timeouts_total",
                             "Connections closed because a write made no progress for the "
                             "write timeout (or the kernel's TCP_USER_TIMEOUT gave up).");
    // The build as an info series: its labels carry the text, its value is
    // always 1, so that a query can join it to the service's other series.
    gauges(r, "live_build_info", "The version and git revision of the running build; always 1.")
        .Add({{"version", std::string(build_info::version())},
              {"revision", std::string(build_info::revision())}})
        .Set(1);
    upstream_last_message =
        gauge(r, "live_upstream_last_message_timestamp_seconds",
              "Unix time of the last message received from the upstream; 0 before the first.");
    max_connections = gauge(r, "live_max_connections",
                            "Connections the service's port serves at once (0: no limit).");
    connections_open = gauge(r, "live_connections_open", "Connections open on the service's port.");
    state_loaded = gauge(r, "live_state_loaded",
                         "1 while the instance holds a state from the upstream, else 0.");
    ready = gauge(r, "live_ready",
                  "1 while the instance is ready for clients (what /ready answers 200 to), "
                  "else 0.");
    // Only the family is made here. Its series wait for the first request with their route and
    // status, so a scrape lists the pairs that have occurred and not every possible one.
    http_requests_family_ = &counters(
        r, "live_http_requests_total",
        "Requests answered on the service's port, by route (sse, drivers, health, preflight, "
        "other) and status code.");
    // One slot for each route and status: 5 routes times 800 statuses (200 to 999) makes 4000
    // pointers. make_unique value-initializes them, so each starts as null, which http_requests()
    // reads as a series not made yet.
    http_requests_ = std::make_unique<std::atomic<prometheus::Counter*>[]>(
        static_cast<std::size_t>(route_count) * statuses);
}

Metrics::~Metrics() = default;

// Until this runs, the fleet's series are missing from a scrape and their pointers are null. The
// pointers are plain, not atomic, so the call has to come before other threads can read them.
void Metrics::add_fleet() {
    prometheus::Registry& r = *registry_;
    fleet_holder = gauge(r, "live_fleet_holder",
                         "1 while this instance holds the fleet's upstream connection (the "
                         "lease), 0 while it follows.");
    fleet_lease_changes = counter(r, "live_fleet_lease_changes_total",
                                  "Times this instance took or lost the fleet's lease.");
    fleet_connected =
        gauge(r, "live_fleet_connected", "1 while connected to the fleet's NATS servers, else 0.");
    fleet_behind_messages =
        gauge(r, "live_fleet_behind_messages",
              "Messages of the fleet's stream not yet taken by this instance, at the last check.");
    fleet_behind_seconds = gauge(r, "live_fleet_behind_seconds",
                                 "How long the oldest message of the fleet's stream that this "
                                 "instance has not taken yet has been waiting; 0 when none is.");
    fleet_publish_failures =
        counter(r, "live_fleet_publish_failures_total",
                "Appends of an upstream message to the fleet's stream that failed and were "
                "tried again (the holder's).");
}

// An h2 stream with gzip uses slot [1][1], an HTTP/1.1 stream without it [0][0]. The constructor
// fills all four, so the dereference never meets a null.
prometheus::Gauge& Metrics::streams_open(Protocol protocol, bool gzip) const noexcept {
    return *streams_open_[protocol == Protocol::http2 ? 1 : 0][gzip ? 1 : 0];
}

prometheus::Counter& Metrics::resumes(ResumeOutcome outcome) const noexcept {
    return *resumes_[static_cast<int>(outcome)];
}

prometheus::Counter& Metrics::streams_refused(RefusalCause cause) const noexcept {
    return *refused_[static_cast<int>(cause)];
}

// Returns a pointer and not a reference, which suits ByteTally, whose constructor takes pointers.
// After construction it is never null.
prometheus::Counter* Metrics::event_text_bytes(Encoding encoding) const noexcept {
    return text_bytes_[encoding == Encoding::gzip ? 1 : 0];
}

prometheus::Counter* Metrics::event_written_bytes(Encoding encoding) const noexcept {
    return written_bytes_[encoding == Encoding::gzip ? 1 : 0];
}

prometheus::Counter& Metrics::upstream_failures(UpstreamFailure cause) const noexcept {
    return *upstream_failures_[static_cast<int>(cause)];
}

// After the first request of a kind this costs one atomic load and no lock. The first one goes
// through the family, which allocates and may throw, so the method is not noexcept.
prometheus::Counter& Metrics::http_requests(Route route, unsigned status) const {
    // The clamp also keeps the index below inside the table: a status of 199 would otherwise wrap
    // around in the unsigned subtraction.
    if (status < lowest_status || status > highest_status) {
        status = 500;  // what the connection answers for a status out of range
    }
    // The table is laid out route by route. For example, drivers (1) with status 404 gives 1 * 800
    // + 204, slot 1004.
    std::atomic<prometheus::Counter*>& slot =
        http_requests_[static_cast<std::size_t>(route) * statuses + (status - lowest_status)];
    // Acquire pairs with the release store below: a thread that sees the pointer also sees the
    // counter it points to fully built.
    prometheus::Counter* counter = slot.load(std::memory_order_acquire);
    if (counter == nullptr) {
        // In the order of Route's enumerators, since the route's value is the index. A new route
        // needs a name here and a higher route_count, which also sizes the table of slots.
        static constexpr const char* names[route_count] = {"sse", "drivers", "health", "preflight",
                                                           "other"};
        // Two first requests at once get the same series: the family keeps
        // one per set of labels.
        counter = &http_requests_family_->Add(
            {{"route", names[static_cast<int>(route)]}, {"code", std::to_string(status)}});
        slot.store(counter, std::memory_order_release);
    }
    return *counter;
}

std::string Metrics::scrape() const {
    // Collect() returns a snapshot by value, so the families appended below go into this scrape
    // only and the registry stays as it was.
    std::vector<prometheus::MetricFamily> families = registry_->Collect();
    // Read anew on each scrape. A process figure that could not be read is absent from the text.
    for (prometheus::MetricFamily& family : process_families()) {
        families.push_back(std::move(family));
    }
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace live::metrics
