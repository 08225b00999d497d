/*
 * Runs a program with its stdin and stdout on pipes and its stderr appended to a file. The child
 * leads its own process group, so stopping it also reaches the processes it started there. Output
 * is collected in a buffer and handed out by line, and the exit status is stored once reaped,
 * which lets waiting, polling and stopping be mixed in any order.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace av::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<std::string> merge_env(std::vector<std::string> base, const std::vector<std::string>& overrides) {
    for (const auto& entry : overrides) {
        // The name keeps its '=', so "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=1" alone. If
        // overrides repeat a name, the last one wins.
        auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(base, [&](const std::string& e) { return e.starts_with(name); });
        base.push_back(entry);
    }
    return base;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::filesystem::path& stderr_file) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other programs; an inherited write end would hold back
    // end of file. dup2 clears the flag on the child's 0, 1 and 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("cannot open " + stderr_file.string());

    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err, 2);
        // The program is looked up in this process's PATH, not the one in envp.
        execvpe(args[0], args.data(), envp.data());
        dprintf(2, "cannot start %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first; stop()
    // signals it by number.
    setpgid(pid_, pid_);
    close(in[0]);
    // While the parent held this write end, read_line could never see the end of the output.
    close(out[1]);
    close(err);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
    stop();
    close_input();
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

// Gives a line without its newline, or nothing on timeout or end of output. Buffered lines come
// first, even with a zero timeout or a closed pipe; a last piece without a newline is not
// returned.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (stdout_fd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{stdout_fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
        if (n <= 0) {
            close(stdout_fd_);
            stdout_fd_ = -1;
            continue;
        }
        buffer_.append(chunk, std::size_t(n));
    }
}

bool ChildProcess::write(const std::string& text) {
    // A pipe may accept only part of the text, so the loop resumes after the bytes already taken.
    for (std::size_t done = 0; done < text.size();) {
        if (stdin_fd_ < 0) return false;
        ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

void ChildProcess::close_input() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

// A child can be reaped only once, so status_ keeps the result for later calls. Death by signal is
// reported as 128 plus its number: SIGTERM, 15, gives 143. A zero timeout checks once without
// sleeping.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else if (Clock::now() >= deadline)
            return std::nullopt;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

bool ChildProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

void ChildProcess::stop() {
    // Without a child there is no group to signal, and kill with 0 would hit the caller's own.
    if (pid_ <= 0) return;
    if (running()) {
        kill(-pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(5))) {
            kill(-pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
    }
    // Whatever the child left in its group (Xvfb under xvfb-run, a bus daemon) goes too.
    kill(-pid_, SIGKILL);
}

}  // namespace av::test
