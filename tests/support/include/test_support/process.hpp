// Child processes for tests, benchmarks and tools that run executables: a
// program run to its end with its output collected, and a long-running child
// whose output goes to files and which is stopped when its owner goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace live::test {

// A child's environment. Built from nothing, only the variables set here
// reach the child; inherited() starts from this process's own. Values are
// bytes, so a test can hand over text that is not UTF-8.
class Environment {
  public:
    [[nodiscard]] static Environment inherited();

    Environment& set(const std::string& name, const std::string& value);
    Environment& unset(const std::string& name);
    // Copies name from this process's environment, when it is set there.
    Environment& inherit(const std::string& name);
    // Copies the sanitizers' settings (ASAN_OPTIONS and the like), so that a
    // child of a sanitized test runs as its parent was told to.
    Environment& inherit_sanitizer_options();
    [[nodiscard]] std::vector<std::string> entries() const;  // "NAME=value"

  private:
    std::map<std::string, std::string> values_;
};

struct Finished {
    // The exit status, or -1 when the program was ended by a signal or did
    // not start.
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the given environment, in working_directory
// when one is given, until it ends, collecting standard output and standard
// error. At the limit it is killed and timed_out is set.
Finished run_program(const std::vector<std::string>& argv, const Environment& environment,
                     std::chrono::milliseconds limit,
                     const std::filesystem::path& working_directory = {});

// A fresh directory under the system's temporary directory, removed with
// everything in it when this goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& file, const std::string& content);
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

// A child that runs until it ends or its owner goes. Its standard input is
// /dev/null, its standard output and error go to files (the same one when no
// error file is named), and it gets none of this process's other descriptors.
class Child {
  public:
    struct Launch {
        std::vector<std::string> argv;
        Environment environment;
        std::filesystem::path working_directory;  // empty: this process's
        std::filesystem::path out_file;
        std::filesystem::path err_file;  // empty: standard error goes to out_file
        // When the owner goes: SIGTERM, and SIGKILL if the child still runs
        // after this long; zero sends SIGKILL at once.
        std::chrono::milliseconds stop_grace{0};
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit Child(const Launch& launch);
    // Stops the child as Launch::stop_grace says, if it still runs, and reaps it.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // The exit status once the child has ended within limit (-1 after a
    // signal); nothing while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    [[nodiscard]] bool running();

    [[nodiscard]] std::string out() const { return read_file(out_file_); }
    [[nodiscard]] std::string err() const { return read_file(err_file_); }

  private:
    bool reap(int options);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::filesystem::path out_file_;
    std::filesystem::path err_file_;
    std::chrono::milliseconds stop_grace_;
};

}  // namespace live::test
