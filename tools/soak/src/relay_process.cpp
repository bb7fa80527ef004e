/*
 * Spawns a child process with its output sent to a log file, reads its memory and descriptor use
 * from /proc, and stops it on destruction. The process id set by the constructor serves the other
 * methods. Both running() and the destructor may collect the exit status, so a flag records when
 * running() has already done so.
 */
#include "relay_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace soak {

RelayProcess::RelayProcess(const std::string& path, const std::vector<std::string>& environment,
                           const std::string& log_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Must follow the open action: descriptor 2 becomes a copy of descriptor 1, which by then is
    // the log file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    // Both arrays only borrow the strings' characters, and each must end in a null pointer.
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + path);
    }
}

RelayProcess::~RelayProcess() {
    // Once running() has reaped the child, the system may give its id to another process, so no
    // signal may be sent to it.
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {  // up to 5 s
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool RelayProcess::running() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}

std::size_t RelayProcess::resident_bytes() const {
    std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    if (!(statm >> size >> resident)) {
        return 0;
    }
    // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760 bytes.
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t RelayProcess::open_descriptors() const {
    std::error_code ec;
    std::size_t count = 0;
    // With the error_code overloads a directory that cannot be opened sets ec and leaves the count
    // at 0, where the others would throw.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The port in addr is still 0, which makes the kernel choose one; getsockname() then reads the
    // choice back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace soak
