#include "env_settings.hpp"

#include <charconv>

#include "http/bind.hpp"
#include "text/quote.hpp"

namespace live {

namespace {

// The value of a whole-number variable within [low, high]; nothing when it is
// unset; the reason when it is anything else.
result::Result<std::optional<std::uint64_t>, std::string> whole_number(const env::Lookup& lookup,
                                                                       std::string_view name,
                                                                       std::uint64_t low,
                                                                       std::uint64_t high,
                                                                       std::string_view unit) {
    const std::optional<std::string> text = lookup(name);
    if (!text) {
        return std::optional<std::uint64_t>();
    }
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc() || stop != end || value < low || value > high) {
        return result::fail(std::string(name) + " must be a whole number of " + std::string(unit) +
                            " from " + std::to_string(low) + " to " + std::to_string(high) +
                            ", not " + text::quoted(*text));
    }
    return std::optional<std::uint64_t>(value);
}

}  // namespace

result::Result<ConnectionLimits, std::string> connection_limits(const env::Lookup& lookup,
                                                                std::uint64_t descriptor_limit) {
    const std::uint64_t most =
        descriptor_limit > reserved_descriptors ? descriptor_limit - reserved_descriptors : 1;
    ConnectionLimits limits;
    auto timeout = whole_number(lookup, "LIVE_WRITE_TIMEOUT", 1, 86400, "seconds");
    if (!timeout) {
        return result::fail(std::move(timeout).error());
    }
    if (*timeout) {
        limits.write_timeout = std::chrono::seconds(**timeout);
    }
    auto total = whole_number(lookup, "LIVE_MAX_CONNECTIONS", 1, most, "connections");
    if (!total) {
        return result::fail(std::move(total).error());
    }
    limits.max_connections = static_cast<std::size_t>(total->value_or(most));
    auto per_address =
        whole_number(lookup, "LIVE_MAX_CONNECTIONS_PER_ADDRESS", 1, most, "connections");
    if (!per_address) {
        return result::fail(std::move(per_address).error());
    }
    limits.max_connections_per_address = static_cast<std::size_t>(per_address->value_or(0));
    return limits;
}

result::Result<std::chrono::seconds, std::string> ready_max_age(const env::Lookup& lookup) {
    auto age = whole_number(lookup, "LIVE_READY_MAX_AGE", 1, 86400, "seconds");
    if (!age) {
        return result::fail(std::move(age).error());
    }
    return std::chrono::seconds(age->value_or(15));
}

result::Result<std::optional<std::string>, std::string> metrics_address(const env::Lookup& lookup) {
    std::optional<std::string> text = lookup("METRICS_ADDRESS");
    if (!text || text->empty()) {
        return std::optional<std::string>();
    }
    if (!http::parse_listen_address(*text)) {
        return result::fail(
            "METRICS_ADDRESS must be host:port (an IPv6 host in brackets) with a "
            "port from 0 to 65535, not " +
            text::quoted(*text));
    }
    return std::optional<std::string>(std::move(*text));
}

}  // namespace live
