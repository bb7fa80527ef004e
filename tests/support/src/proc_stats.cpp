/*
 * Reads figures about a process from Linux's /proc: open descriptors, resident memory, CPU time
 * and the port it listens on. The helpers take an optional pid, and none means the calling
 * process. Entries that cannot be opened yield zero, an empty result or nullopt, since a process
 * may end while it is being read. describe_descriptors and listening_port join two sources by
 * socket inode: the descriptor links and the TCP tables.
 */
#include "test_support/proc_stats.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace live::test {

namespace fs = std::filesystem;

namespace {

std::string proc_path(std::optional<pid_t> pid, std::string_view entry) {
    return (pid ? "/proc/" + std::to_string(*pid) : std::string("/proc/self")) + "/" +
           std::string(entry);
}

// The file is read to its end as a stream because files in /proc report a size of zero. One that
// cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_descriptors(std::optional<pid_t> pid) {
    std::error_code ec;
    std::size_t count = 0;
    // The error_code forms keep a vanished process from throwing; an error ends the loop with the
    // count so far.
    for (fs::directory_iterator it(proc_path(pid, "fd"), ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    // Listing its own descriptors, the process holds one more: the listing's.
    return !pid && count > 0 ? count - 1 : count;
}

std::size_t statm_resident(std::optional<pid_t> pid) {
    std::ifstream statm(proc_path(pid, "statm"));
    std::size_t size = 0;
    std::size_t resident = 0;
    if (!(statm >> size >> resident)) {
        return 0;
    }
    // statm counts in pages: 25 resident pages of 4096 bytes make 102400.
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One row of /proc/<pid>/net/tcp or tcp6.
struct TcpSocket {
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::string state;  // hexadecimal, "0A" for LISTEN
    std::string inode;
};

// The tables list the sockets of the whole network namespace, not just those of the process, so
// callers match rows by inode.
std::vector<TcpSocket> tcp_sockets(std::optional<pid_t> pid) {
    std::vector<TcpSocket> sockets;
    const auto port_of = [](const std::string& address) {
        const std::size_t colon = address.rfind(':');
        return colon == std::string::npos
                   ? std::uint16_t{0}
                   : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(proc_path(pid, table));
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Pairs joined by a colon, such as the two queues, hold no blank and so count as one
            // field.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            sockets.push_back({port_of(local), port_of(remote), state, inode});
        }
    }
    return sockets;
}

// Descriptor number and link target of every open descriptor.
std::map<int, std::string> descriptor_targets(std::optional<pid_t> pid) {
    std::map<int, std::string> targets;
    std::error_code ec;
    for (fs::directory_iterator it(proc_path(pid, "fd"), ec), end; !ec && it != end;
         it.increment(ec)) {
        // A separate error code, so that a descriptor closed in the meantime shows as "?" and does
        // not end the listing.
        std::error_code link_error;
        const std::string target = fs::read_symlink(it->path(), link_error).string();
        targets[std::stoi(it->path().filename().string())] = link_error ? "?" : target;
    }
    return targets;
}

// "socket:[inode]" -> inode
std::optional<std::string> socket_inode(const std::string& target) {
    if (!target.starts_with("socket:[") || !target.ends_with("]")) {
        return std::nullopt;
    }
    // The prefix has 8 characters and the bracket makes 9: "socket:[123]" has 12, so 3 are taken
    // from position 8, giving "123".
    return target.substr(8, target.size() - 9);
}

// utime + stime of /proc/<pid>/stat in nanoseconds.
std::int64_t stat_cpu_ns(pid_t pid) {
    const std::string stat = read_text(proc_path(pid, "stat"));
    const std::size_t close = stat.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) {
        return 0;
    }
    // Skips the parenthesis and the blank after it, so reading starts at field 3. Eleven fields
    // are then dropped, which leaves utime and stime, fields 14 and 15, next.
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) {  // fields 3..13
        fields >> skip;
    }
    long long utime = 0;
    long long stime = 0;
    fields >> utime >> stime;
    // At 100 ticks a second, one tick is 10,000,000 ns and 250 ticks make 2.5 s.
    return (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::size_t open_descriptors(pid_t pid) {
    return count_descriptors(pid);
}

std::size_t open_descriptors() {
    return count_descriptors(std::nullopt);
}

std::string describe_descriptors() {
    std::map<std::string, std::string> sockets;  // inode -> "local->remote state"
    for (const TcpSocket& s : tcp_sockets(std::nullopt)) {
        sockets[s.inode] =
            std::to_string(s.local_port) + "->" + std::to_string(s.remote_port) + " st" + s.state;
    }
    std::string out;
    for (const auto& [fd, target] : descriptor_targets(std::nullopt)) {
        std::string what = target;
        if (const auto inode = socket_inode(target)) {
            // Sockets that are not TCP, such as Unix ones, have no row here and keep the bare link
            // target.
            if (auto it = sockets.find(*inode); it != sockets.end()) {
                what += " " + it->second;
            }
        }
        out += std::to_string(fd) + ": " + what + "\n";
    }
    return out;
}

std::size_t resident_bytes(pid_t pid) {
    return statm_resident(pid);
}

std::size_t resident_bytes() {
    return statm_resident(std::nullopt);
}

// Adds up the run time of each thread from schedstat, which counts nanoseconds and so is finer
// than the clock ticks of stat.
std::int64_t cpu_time_ns(pid_t pid) {
    std::error_code ec;
    std::int64_t total = 0;
    bool any = false;
    for (fs::directory_iterator it(proc_path(pid, "task"), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::istringstream fields(read_text(it->path().string() + "/schedstat"));
        long long run_ns = -1;
        fields >> run_ns;
        // run_ns stays at -1 when the file is missing or empty. The sum so far is then dropped and
        // stat answers for the whole process, so the two sources are not mixed.
        if (run_ns < 0) {
            return stat_cpu_ns(pid);
        }
        total += run_ns;
        any = true;
    }
    return any ? total : stat_cpu_ns(pid);
}

std::optional<std::uint16_t> listening_port(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& [fd, target] : descriptor_targets(pid)) {
        if (const auto inode = socket_inode(target)) {
            inodes.insert(*inode);
        }
    }
    // A set, so that an IPv4 and an IPv6 listener on the same port count once. No port, or two
    // different ones, gives nullopt.
    std::set<std::uint16_t> ports;
    for (const TcpSocket& s : tcp_sockets(pid)) {
        if (s.state == "0A" && inodes.contains(s.inode)) {
            ports.insert(s.local_port);
        }
    }
    if (ports.size() != 1) {
        return std::nullopt;
    }
    return *ports.begin();
}

}  // namespace live::test
