// A child program for the window tests: its own process group, an exact environment, standard
// output read line by line with a time limit, standard error into a file.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace av::test {

// `base` ("NAME=value" entries) with each entry of `overrides` replacing the one of the same name.
std::vector<std::string> merge_env(std::vector<std::string> base, const std::vector<std::string>& overrides);

class ChildProcess {
public:
    // `env` holds "NAME=value" entries: the child's whole environment.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& stderr_file);
    ~ChildProcess();  // ends the whole process group if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output; nothing when the time passes or the output ended first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Writes `text` to the child's standard input; false when it is closed.
    bool write(const std::string& text);
    // Closes the child's standard input.
    void close_input();
    // The exit status (128 + signal for a signal); nothing while it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM to the group, SIGKILL after a grace time.
    void stop();
    bool running();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace av::test
