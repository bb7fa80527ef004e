/*
 * Reads the process's CPU time, memory, start time and descriptor counts from the kernel and
 * shapes them as metric families. Nothing is kept between calls: process_families() gathers
 * everything anew through small readers that return nullopt when their source cannot be read. Such
 * a figure is then left out of the result, so that a scrape does not show it as a false 0.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace live::metrics {

namespace {

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    // Reads until the end of the stream and does not ask for a size first, as files under /proc
    // commonly report a size of 0.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a family with a single sample and no labels. The value has to go into the member that
// matches the type, because the serializer picks the member by type; any type but Counter is
// stored as a gauge, so pass only Counter or Gauge.
prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(metric)}};
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses.
struct Stat {
    double start_ticks = 0;  // since boot
    double virtual_bytes = 0;
    // In pages, unlike virtual_bytes; process_families() multiplies by the page size.
    double resident_pages = 0;
};

// Returns a value only once field 24 is reached, so a line that ends early gives nullopt and not a
// half-filled Stat.
std::optional<Stat> read_stat() {
    std::optional<std::string> text = read_file("/proc/self/stat");
    if (!text) {
        return std::nullopt;
    }
    // Searching from the end finds the parenthesis that closes the name, even for a command called
    // "a) b"; the fields after it contain none.
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // Field 3 (the state) comes first after the name.
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    Stat stat;
    for (int number = 3; fields >> field; ++number) {
        double value = 0;
        // The state is a letter and fails to parse, which leaves the value at 0; the switch
        // ignores that field anyway.
        std::from_chars(field.data(), field.data() + field.size(), value);
        switch (number) {
            case 22:
                stat.start_ticks = value;
                break;
            case 23:
                stat.virtual_bytes = value;
                break;
            case 24:
                stat.resident_pages = value;
                return stat;
            default:
                break;
        }
    }
    return std::nullopt;
}

// Seconds since the epoch at boot, from /proc/stat's "btime".
std::optional<double> boot_time() {
    std::optional<std::string> text = read_file("/proc/stat");
    if (!text) {
        return std::nullopt;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // With position 0, rfind tests only the start of the line. The 6 below is the length of
        // "btime ", so parsing begins at the first digit.
        if (line.rfind("btime ", 0) == 0) {
            double value = 0;
            const auto [end, error] =
                std::from_chars(line.data() + 6, line.data() + line.size(), value);
            if (error == std::errc()) {
                return value;
            }
        }
    }
    return std::nullopt;
}

// User and system time of every thread, to the nanosecond: /proc's ticks
// would show a process that has run for less than one tick as idle.
std::optional<double> cpu_seconds() {
    timespec used{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) {
        return std::nullopt;
    }
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Counts the entries of the process's descriptor directory. Opening that directory takes a
// descriptor of its own, which is listed too: with 0, 1 and 2 open the loop counts 4 and the
// result is 3.
std::optional<double> open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return std::nullopt;
    }
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Descriptors are listed by number, so a leading dot marks only the "." and ".." entries.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1;  // the directory being read
}

}  // namespace

std::vector<prometheus::MetricFamily> process_families() {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> families;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf() returns -1 on failure, so both units are checked before they are used to convert
    // ticks and pages.
    if (std::optional<Stat> stat = read_stat(); stat && ticks > 0 && page > 0) {
        const auto per_second = static_cast<double>(ticks);
        if (std::optional<double> cpu = cpu_seconds()) {
            families.push_back(family("process_cpu_seconds_total",
                                      "Total user and system CPU time spent in seconds.",
                                      MetricType::Counter, *cpu));
        }
        families.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                                  MetricType::Gauge,
                                  stat->resident_pages * static_cast<double>(page)));
        families.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                  MetricType::Gauge, stat->virtual_bytes));
        // The kernel gives the start in ticks since boot, so the boot time is added. At 100 ticks
        // a second, a start at tick 250000 is 2500 seconds after boot.
        if (std::optional<double> boot = boot_time()) {
            families.push_back(family("process_start_time_seconds",
                                      "Start time of the process since unix epoch in seconds.",
                                      MetricType::Gauge, *boot + stat->start_ticks / per_second));
        }
    }
    if (std::optional<double> open = open_descriptors()) {
        families.push_back(family("process_open_fds", "Number of open file descriptors.",
                                  MetricType::Gauge, *open));
    }
    rlimit limit{};
    // This is the soft limit, the one that opening a descriptor runs into. Without a limit there
    // is no number to report, and the family is left out.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        families.push_back(family("process_max_fds", "Maximum number of open file descriptors.",
                                  MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
    }
    return families;
}

}  // namespace live::metrics
