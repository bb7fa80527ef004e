/*
 * Reads start-up settings through a lookup and turns each into a checked value, a default, or an
 * error text naming the variable. Numeric settings go through whole_number, whose result has two
 * layers: the outer one tells failure from success, the inner one tells a set variable from an
 * unset one. Callers therefore test for the error first, then apply their default to the inner
 * value.
 */
#include "env_settings.hpp"

#include <charconv>

#include "data/json.hpp"
#include "http/bind.hpp"
#include "text/quote.hpp"

namespace live {

// Compares before subtracting, since the unsigned difference would wrap around: a limit of 1024
// leaves 960, and a limit of 64 or less gives 1.
std::uint64_t most_connections(std::uint64_t descriptor_limit) noexcept {
    return descriptor_limit > reserved_descriptors ? descriptor_limit - reserved_descriptors : 1;
}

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
    // All the text must be consumed: "60s" parses as 60 but stops at the "s", so it fails. Empty
    // text, a sign, leading spaces and values too large for 64 bits are refused as well.
    if (error != std::errc() || stop != end || value < low || value > high) {
        return result::fail(std::string(name) + " must be a whole number of " + std::string(unit) +
                            " from " + std::to_string(low) + " to " + std::to_string(high) +
                            ", not " + text::quoted(*text));
    }
    return std::optional<std::uint64_t>(value);
}

result::Result<ConnectionLimits, std::string> connection_limits(const env::Lookup& lookup,
                                                                std::uint64_t descriptor_limit) {
    // Serves as both the upper bound and the default for the total, and as the upper bound per
    // address.
    const std::uint64_t most = most_connections(descriptor_limit);
    ConnectionLimits limits;
    auto timeout = whole_number(lookup, "LIVE_WRITE_TIMEOUT", 1, 86400, "seconds");
    if (!timeout) {
        return result::fail(std::move(timeout).error());
    }
    // When the variable is unset, the default from ConnectionLimits stays in place.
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
    // Zero, meaning off, comes only from leaving the variable unset: an explicit "0" is below the
    // range and fails.
    limits.max_connections_per_address = static_cast<std::size_t>(per_address->value_or(0));
    auto send_buffer = whole_number(lookup, "LIVE_SEND_BUFFER", 4096, 64 * 1024 * 1024, "bytes");
    if (!send_buffer) {
        return result::fail(std::move(send_buffer).error());
    }
    if (*send_buffer) {
        limits.send_buffer = static_cast<std::size_t>(**send_buffer);
    }
    return limits;
}

result::Result<std::size_t, std::string> max_message_values(const env::Lookup& lookup) {
    constexpr std::string_view name = "LIVE_MAX_MESSAGE_VALUES";
    // Empty text has to be caught here, because whole_number treats it as an error rather than as
    // unset.
    if (const std::optional<std::string> text = lookup(name); !text || text->empty()) {
        return data::default_max_values;
    }
    auto values = whole_number(lookup, name, 1, 100'000'000, "values");
    if (!values) {
        return result::fail(std::move(values).error());
    }
    // The inner value is read without a check: the test above found the variable set, which relies
    // on the lookup answering the same way twice.
    return static_cast<std::size_t>(**values);
}

result::Result<bool, std::string> resume_setting(const env::Lookup& lookup) {
    const std::optional<std::string> text = lookup("LIVE_RESUME");
    if (!text || text->empty()) {
        return false;
    }
    std::string lower;
    // Folds only A to Z, independent of the locale, so "On" and "OFF" match; the original spelling
    // is kept for the error message.
    for (const char c : *text) {
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (lower == "on" || lower == "off") {
        return lower == "on";
    }
    return result::fail("LIVE_RESUME must be \"on\" or \"off\", not " + text::quoted(*text));
}

// Unlike the settings that take empty text as unset, an empty value fails here, since whole_number
// cannot parse it.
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
    // The parsed address is used only as a check; the caller receives the text as it was given.
    if (!http::parse_listen_address(*text)) {
        return result::fail(
            "METRICS_ADDRESS must be host:port (an IPv6 host in brackets) with a "
            "port from 0 to 65535, not " +
            text::quoted(*text));
    }
    return std::optional<std::string>(std::move(*text));
}

}  // namespace live
