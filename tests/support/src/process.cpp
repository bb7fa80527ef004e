/*
 * Starts programs with posix_spawn under an explicit environment and collects their output and
 * exit codes. run_program waits for the end and captures both output streams through pipes; Child
 * lets the program run on, sends its output to files and stops it on destruction. Both set up file
 * actions and hand them to spawn, which adds the closing of other descriptors and resets the
 * signals. In Child, exit_code_ also records that the process has been reaped, after which its pid
 * must not be used again.
 */
#include "test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace live::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Environment Environment::inherited() {
    Environment environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Splits at the first '=', so a value may contain more of them: A=b=c gives A and b=c.
        const std::size_t eq = text.find('=');
        if (eq != std::string_view::npos) {
            environment.values_[std::string(text.substr(0, eq))] = text.substr(eq + 1);
        }
    }
    return environment;
}

Environment& Environment::set(const std::string& name, const std::string& value) {
    values_[name] = value;
    return *this;
}

Environment& Environment::unset(const std::string& name) {
    values_.erase(name);
    return *this;
}

Environment& Environment::inherit(const std::string& name) {
    // A variable this process lacks is left alone, so a value set earlier under that name stays.
    if (const char* value = std::getenv(name.c_str())) {
        values_[name] = value;
    }
    return *this;
}

Environment& Environment::inherit_sanitizer_options() {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        inherit(name);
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
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    // The closing null is how posix_spawn finds the end of the array.
    out.push_back(nullptr);
    return out;
}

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

// argv must not be empty. Its first entry is used as a path, without a search through PATH. The
// vector is taken by value because pointers needs writable strings.
pid_t spawn(std::vector<std::string> argv, const Environment& environment,
            posix_spawn_file_actions_t* actions) {
    std::vector<std::string> env = environment.entries();
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> env_pointers = pointers(env);
    // The child gets none of this process's other descriptors, such as the
    // sockets of a server that runs in process.
    posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    // Nor this process's ignored signals: the child starts as from a shell,
    // with SIGPIPE and the others at their defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set has an effect only with this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno.
    const int rc = posix_spawn(&pid, argv_pointers[0], actions, &attributes, argv_pointers.data(),
                               env_pointers.data());
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
    }
    return pid;
}

int exit_code_of(int status) {
    // A process killed by a signal has no exit code and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe whose ends close with it.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        std::array<int, 2> fds{};
        // Close-on-exec keeps these ends out of other programs. The copies dup2 makes in the child
        // lack the flag, so they survive the exec.
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_end(read);
        close_end(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // Resets the caller's variable, so an end closed early is not closed again by the destructor.
    static void close_end(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

}  // namespace

Finished run_program(const std::vector<std::string>& argv, const Environment& environment,
                     std::chrono::milliseconds limit, const fs::path& working_directory) {
    Pipe out;
    Pipe err;
    FileActions actions;
    if (!working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str());
    }
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write, STDERR_FILENO);
    const pid_t pid = spawn(argv, environment, actions.get());
    // The parent gives up its write ends; while it held them, the reads below would not see end of
    // file even after the program had exited.
    Pipe::close_end(out.write);
    Pipe::close_end(err.write);

    Finished finished;
    const auto deadline = Clock::now() + limit;
    // Both pipes are watched together: reading one to its end first could leave the program
    // blocked on the other once that is full.
    std::array<pollfd, 2> fds{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&finished.out, &finished.err};
    int open = 2;
    while (open > 0) {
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
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 8192> buffer{};
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the finished stream drops out while the
                // indexes still match the sinks. The Pipe keeps its own copy and closes it.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Output read before the deadline is kept; the kill makes the exit code -1 unless the program
    // had already ended.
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
    std::string pattern = (fs::temp_directory_path() / "live-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so the string has to be writable and holds the
    // real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw.
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Child::Child(const Launch& launch)
    : out_file_(launch.out_file),
      err_file_(launch.err_file.empty() ? launch.out_file : launch.err_file),
      stop_grace_(launch.stop_grace) {
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, out_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (launch.err_file.empty()) {
        // Duplicating the descriptor gives both streams one file offset. Opening the file twice
        // would make them overwrite each other.
        posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, err_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // File actions run in order, so relative output paths are opened in the parent's directory
    // before the child changes to its own.
    if (!launch.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), launch.working_directory.c_str());
    }
    pid_ = spawn(launch.argv, launch.environment, actions.get());
}

Child::~Child() {
    if (exit_code_) {
        return;
    }
    // With a grace of zero the process gets no SIGTERM and is killed at once.
    if (stop_grace_ > 0ms) {
        ::kill(pid_, SIGTERM);
        // Tests whether there is an exit code, not its value, so an exit with 0 counts as stopped.
        if (wait_exit(stop_grace_)) {
            return;
        }
    }
    ::kill(pid_, SIGKILL);
    // Options of 0 make this wait block until the killed process is collected, so no zombie
    // remains.
    reap(0);
}

bool Child::reap(int options) {
    int status = 0;
    pid_t rc = 0;
    do {
        rc = ::waitpid(pid_, &status, options);
    } while (rc < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the process still runs, which gives false.
    if (rc == pid_) {
        exit_code_ = exit_code_of(status);
        return true;
    }
    return false;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The stored code is checked first, so a reaped pid is not waited for again. Even a limit of
    // zero polls once before giving up.
    while (!exit_code_ && !reap(WNOHANG) && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return exit_code_;
}

bool Child::running() {
    // Asking can itself reap the process and store its exit code.
    return !exit_code_ && !reap(WNOHANG);
}

}  // namespace live::test
