/*
 * Runs programs as child processes and gathers what they print, how they end and which port they
 * listen on. Both ways to start one go through spawn(), which passes on the given environment and
 * the standard streams but no other descriptor. run() reads the output through pipes until it ends
 * or the time is up, while Child sends it to files and leaves the waiting to its owner. In a
 * Child, exit_code_ is set once the process has been reaped, and from then on pid_ must not be
 * signalled. listening_port() relies on Linux's /proc.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Environment& Environment::set(const std::string& name, const std::string& value) {
    values_[name] = value;
    return *this;
}

Environment& Environment::unset(const std::string& name) {
    values_.erase(name);
    return *this;
}

// A variable that this process lacks changes nothing, so a value set earlier stays.
Environment& Environment::inherit(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) {
        values_[name] = value;
    }
    return *this;
}

std::vector<std::string> Environment::entries() const {
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [name, value] : values_) {
        out.push_back(name + "=" + value);
    }
    return out;
}

namespace {

// NULL-terminated pointer arrays over strings that outlive the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    // The pointers lead into the strings' own buffers: the strings must not change or move while
    // the result is in use. The extra slot is for the closing null.
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Ties the init and destroy calls of the spawn actions to a scope, so that they are released when
// spawn() throws too. A copy would destroy them twice.
class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Adds the closing of descriptors as the last action, so a caller must have added its own dup2
// calls before; they need the pipe ends still open. argv must not be empty, and its first entry is
// used as a path, without a search through PATH.
pid_t spawn(std::vector<std::string> argv, const Environment& environment,
            posix_spawn_file_actions_t* actions) {
    // Held in a variable because env_pointers leads into these strings until posix_spawn returns.
    std::vector<std::string> env = environment.entries();
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> env_pointers = pointers(env);
    // The child gets none of this process's other descriptors, such as the
    // sockets of a server that a test runs in process.
    posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    // Nor this process's ignored signals: the child starts as from a shell,
    // with SIGPIPE and the others at their defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv_pointers[0], actions, &attributes, argv_pointers.data(),
                               env_pointers.data());
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
    }
    return pid;
}

// WEXITSTATUS has a meaning only after a normal exit. A process ended by a signal gives -1, which
// no exit status from 0 to 255 can equal.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns both ends of a pipe. An end set to -1 counts as closed, so closing early and then running
// the destructor does not close a number that may belong to another file by then.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        std::array<int, 2> fds{};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_read() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void close_write() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

}  // namespace

Finished run(const std::vector<std::string>& argv, const Environment& environment,
             std::chrono::milliseconds limit, const fs::path& working_directory) {
    Pipe out;
    Pipe err;
    FileActions actions;
    if (!working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str());
    }
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry O_CLOEXEC, so they survive the start of the program
    // while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(actions.get(), out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write, STDERR_FILENO);
    const pid_t pid = spawn(argv, environment, actions.get());
    // As long as this process held a write end, the reads below would not reach the end of the
    // output, even after the child had gone.
    out.close_write();
    err.close_write();

    Finished finished;
    const auto deadline = Clock::now() + limit;
    std::array<pollfd, 2> fds{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&finished.out, &finished.err};
    int open = 2;
    while (open > 0) {
        // Worked out anew in each round, because poll returns whenever output arrives. The cast
        // drops fractions, so less than one millisecond left counts as time up.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            finished.timed_out = true;
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a closed writer can show up as POLLHUP
            // alone, and it takes a read that returns 0 to finish the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 8192> buffer{};
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            // One read takes at most 8192 bytes; what is left makes the next poll return at once.
            // Reading both streams in turn keeps the child from blocking on a full pipe.
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the finished stream stays in its slot and
                // the indexes still match sinks.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Has to come before waitpid, which would otherwise wait for a program that is still running.
    // Its exit code is then normally -1, and timed_out gives the reason.
    if (finished.timed_out) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    finished.exit_code = exit_code_of(status);
    return finished;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string of its own to
    // change.
    std::string pattern = (fs::temp_directory_path() / "live-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code a failed removal is passed over; an exception leaving a destructor would
    // end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& file, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // when the function returns.
    std::ofstream(file, std::ios::binary) << content;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    text << in.rdbuf();
    return text.str();
}

Child::Child(const Launch& launch) : out_file_(launch.out_file), err_file_(launch.err_file) {
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, out_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, err_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order they were added. The output files are opened before the change of
    // directory, so relative paths for them start from this process's directory.
    if (!launch.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), launch.working_directory.c_str());
    }
    pid_ = spawn(launch.argv, launch.environment, actions.get());
}

// Once the exit code is known the process has been reaped, and its number may belong to another
// one. Otherwise the blocking reap after the kill leaves no zombie behind.
Child::~Child() {
    if (!exit_code_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
}

// With options 0 this blocks until the process ends. With WNOHANG, waitpid returns 0 for a process
// still running, and the result is false.
bool Child::reap(int options) {
    int status = 0;
    pid_t rc = 0;
    do {
        rc = ::waitpid(pid_, &status, options);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid_) {
        exit_code_ = exit_code_of(status);
        return true;
    }
    return false;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The process is checked before the clock, so even a limit of zero notices one that has
    // already ended.
    while (!exit_code_ && !reap(WNOHANG) && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return exit_code_;
}

// May reap the process on the way; wait_exit() then returns the stored code without waiting.
bool Child::running() {
    return !exit_code_ && !reap(WNOHANG);
}

namespace {

// The inodes of the sockets that process pid holds open.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code link_error;
        const std::string target = fs::read_symlink(entry.path(), link_error).string();
        if (!link_error && target.starts_with("socket:[") && target.ends_with("]")) {
            // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8:
            // "12345".
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

}  // namespace

// The tables under /proc list the sockets of the whole network namespace, so a row counts only if
// its inode is among those the process holds open. Nothing is returned while it listens nowhere,
// or when it listens on several ports.
std::optional<std::uint16_t> listening_port(pid_t pid) {
    const std::set<std::string> inodes = socket_inodes(pid);
    std::set<std::uint16_t> ports;
    constexpr std::string_view listen_state = "0A";
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (state != listen_state || colon == std::string::npos || !inodes.contains(inode)) {
                continue;
            }
            // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080. The set counts
            // a port once if it is open for both IPv4 and IPv6.
            ports.insert(
                static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
        }
    }
    if (ports.size() != 1) {
        return std::nullopt;
    }
    return *ports.begin();
}

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, which lets the kernel choose one; getsockname then writes the
    // choice into address.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    // Checked after the close, so that the descriptor is released on failure as well.
    if (!ok) {
        throw std::runtime_error("cannot find a free loopback port");
    }
    return ntohs(address.sin_port);
}

}  // namespace e2e
