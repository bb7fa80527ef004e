#include "report.hpp"

#include <cstdio>

#include <fmt/core.h>

namespace abuse {

namespace {

double megabytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::string memory(const Report& r) {
    return fmt::format("{:.1f} → {:.1f} → {:.1f} MB", megabytes(r.before.resident),
                       megabytes(r.peak.resident), megabytes(r.after.resident));
}

std::string descriptors(const Report& r) {
    return fmt::format("{} → {} → {}", r.before.descriptors, r.peak.descriptors,
                       r.after.descriptors);
}

std::string tcp(const Report& r) {
    return fmt::format("{:.1f} → {:.1f} → {:.1f} MB", megabytes(r.before.tcp_memory),
                       megabytes(r.peak.tcp_memory), megabytes(r.after.tcp_memory));
}

std::string joined(const Observations& seen, const char* separator) {
    std::string text;
    for (const std::string& s : seen) {
        text += (text.empty() ? "" : separator) + s;
    }
    return text;
}

}  // namespace

void print(const Report& r) {
    fmt::print("abuse: {} against {}{}\n", r.what, r.live,
               r.label.empty() ? "" : " (" + r.label + ")");
    fmt::print("  relay survived: {}\n", r.survived ? "yes" : "NO");
    fmt::print("  relay resident memory before → peak → after: {}\n", memory(r));
    fmt::print("  relay open descriptors before → peak → after: {}\n", descriptors(r));
    fmt::print("  host TCP memory before → peak → after: {}\n", tcp(r));
    fmt::print("  fresh GET /api/health from {} (the attacker's): {}\n", r.attacker_address,
               r.fresh_from_attacker);
    fmt::print("  fresh GET /api/health from {}: {}\n", r.bystander, r.fresh_from_bystander);
    for (const std::string& s : r.seen) {
        fmt::print("  {}\n", s);
    }
    fmt::print(
        "\n| what was tried | build | survived | resident memory | descriptors | host TCP memory "
        "| fresh client (attacker's / other address) | observations |\n"
        "|---|---|---|---|---|---|---|---|\n");
    fmt::print("| {} | {} | {} | {} | {} | {} | {} / {} | {} |\n", r.what, r.label,
               r.survived ? "yes" : "no", memory(r), descriptors(r), tcp(r), r.fresh_from_attacker,
               r.fresh_from_bystander, joined(r.seen, "; "));
    std::fflush(stdout);
}

}  // namespace abuse
