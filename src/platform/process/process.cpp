#include "platform/process/process.hpp"

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "platform/runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace av::process {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Pipe {
    UniqueFd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw AppError::from_errno(errno);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> child_environment(const Environment& env) {
    std::vector<std::string> entries;
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    if (!env.clear)
        for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    std::erase_if(entries, [&](const std::string& entry) {
        auto name = name_of(entry);
        for (const auto& u : env.unset)
            if (name == u) return true;
        for (const auto& [n, _] : env.set)
            if (name == n) return true;
        return false;
    });
    for (const auto& [name, value] : env.set) entries.push_back(name + "=" + value);
    return entries;
}

// Writes to a closed pipe must fail with EPIPE rather than end this process.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus exit_status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

constexpr auto kExitPoll = std::chrono::milliseconds(250);
constexpr int kGatheredPipeBytes = 256 * 1024;

std::mutex stray_mutex;
std::function<rt::awaitable<void>()> stray_exit_wake;

std::function<rt::awaitable<void>()> stray_wake_source() {
    std::lock_guard lock(stray_mutex);
    return stray_exit_wake;
}

// What the child does between its start and its program, prepared before it starts: the child
// shares this process's memory until it execs, so it may only make system calls.
struct SpawnPlan {
    const char* program = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    int stdin_fd = -1;  // -1: the null device
    int stdout_fd = -1;
    int stderr_fd = -1;
    const char* working_dir = nullptr;
    bool use_mask = false;
    mode_t mask = 0;
};

// The program as a PATH search finds it: the first folder holding an executable of that name.
std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/bin:/usr/bin";
    for (;;) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

bool move_to(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;  // keep it open across exec
    return ::dup2(fd, target) == target;
}

// Starts the child: its own process group, default signal handling, killed when the thread that
// started it ends (runtime threads live as long as the program), the given streams, folder and
// mask. 0 or the error that kept it from starting.
int spawn_child(const SpawnPlan& plan, pid_t& pid) {
    const pid_t parent = ::getpid();
    volatile int child_error = 0;
    sigset_t all, old;
    sigfillset(&all);
    // No handler of this process may run in the child while it shares this memory.
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::vfork();
    if (pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        auto fail = [&child_error] {
            child_error = errno;
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        if (::getppid() != parent) ::_exit(127);  // the program died before the signal was armed
        if (::setpgid(0, 0) != 0) fail();
        if (plan.use_mask) ::umask(plan.mask);
        int in = plan.stdin_fd;
        if (in < 0 && (in = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) fail();
        if (!move_to(in, STDIN_FILENO) || !move_to(plan.stdout_fd, STDOUT_FILENO) ||
            !move_to(plan.stderr_fd, STDERR_FILENO))
            fail();
        if (plan.working_dir && ::chdir(plan.working_dir) != 0) fail();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(plan.program, plan.argv, plan.envp);
        fail();
    }
    const int spawn_error = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (spawn_error != 0) return spawn_error;
    if (child_error != 0) {
        ::waitpid(pid, nullptr, 0);
        return child_error;
    }
    return 0;
}

// A started child with its pipes. It stays unreaped (a zombie once it exits) until destruction, so
// its pid, and with it the process group id, cannot be reused while the group may still be killed.
class Child {
public:
    Child(const Command& command, const asio::any_io_executor& ex) : pidfd_(ex) {
        ignore_sigpipe();
        Pipe out = make_pipe();
        Pipe err = make_pipe();
        if (command.gather_lines) {
            // Room for what a fast child writes while the reader pauses; the default 64 KiB would
            // hold a listing back to that much per pause. No more: the kernel counts every pipe's
            // buffer against its user's quota. Best effort: a user over that quota keeps the default.
            for (const auto* pipe : {&out, &err}) ::fcntl(pipe->read.get(), F_SETPIPE_SZ, kGatheredPipeBytes);
        }
        std::optional<Pipe> in;
        if (command.input) in = make_pipe();

        std::vector<std::string> env_entries = child_environment(command.env);
        std::vector<char*> envp;
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> arg_strings{command.program};
        arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
        std::vector<char*> argv;
        for (auto& a : arg_strings) argv.push_back(a.data());
        argv.push_back(nullptr);

        SpawnPlan plan;
        std::string program;
        int rc = 0;
        if (command.program.find('/') == std::string::npos) {
            auto found = find_on_path(command.program);
            if (found)
                program = std::move(*found);
            else
                rc = ENOENT;
        } else {
            program = command.program;
        }
        if (rc == 0) {
            plan.program = program.c_str();
            plan.argv = argv.data();
            plan.envp = envp.data();
            plan.stdin_fd = in ? in->read.get() : -1;
            plan.stdout_fd = out.write.get();
            plan.stderr_fd = err.write.get();
            plan.working_dir = command.working_dir ? command.working_dir->c_str() : nullptr;
            plan.use_mask = command.file_mode_mask.has_value();
            plan.mask = static_cast<mode_t>(command.file_mode_mask.value_or(0));
            rc = spawn_child(plan, pid_);
        }
        if (rc != 0) {
            pid_ = -1;
            throw AppError::io("Could not start " + command.program + ": " + os_error_text(rc));
        }

        // The glibc 2.36 wrapper lacks C linkage in C++; the system call is the same.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) {
            int e = errno;
            kill_group();
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw AppError::io("Could not watch " + command.program + ": " + os_error_text(e));
        }
        pidfd_.assign(pidfd);
        stdout_.emplace(ex, out.read.release());
        stderr_.emplace(ex, err.read.release());
        if (in) stdin_.emplace(ex, in->write.release());
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        if (pid_ < 0) return;
        if (exited_) {
            ::waitpid(pid_, nullptr, 0);  // already exited: returns at once
            return;
        }
        // Dropped while running: end the group and reap the child off the runtime.
        kill_group();
        asio::post(rt::blocking_pool(), [pid = pid_] { ::waitpid(pid, nullptr, 0); });
    }

    void kill_group(int signal = SIGKILL) { ::kill(-pid_, signal); }

    // Waits until the child has exited, leaving it unreaped. The strand is never blocked on the
    // exit: the same strand drains the pipes the child may be writing to. A wake-up of the watch
    // alone proves nothing: with several threads on the reactor, an event fetched for a descriptor
    // that another thread is closing can reach the registration that takes its place. So the exit is
    // confirmed without waiting, and the watch is backed by a slow timer, as its wake-up is lost when
    // the exit falls between two waits.
    rt::awaitable<ExitStatus> wait_exit() {
        for (;;) {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
                if (errno != EINTR) throw AppError::from_errno(errno);
            }
            if (info.si_pid != 0) {
                exited_ = true;
                co_return exit_status_of(info);
            }
            asio::steady_timer backstop(pidfd_.get_executor(), kExitPoll);
            auto watch = pidfd_.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
            if (auto stray = stray_wake_source())
                co_await (std::move(watch) || backstop.async_wait(asio::use_awaitable) || stray());
            else
                co_await (std::move(watch) || backstop.async_wait(asio::use_awaitable));
        }
    }

    rt::awaitable<void> write_input(std::string_view input) {
        if (!stdin_) co_return;
        auto [ec, n] = co_await asio::async_write(*stdin_, asio::buffer(input.data(), input.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        stdin_->close();
        // A child that stops reading its input early is its own business.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec && ec != asio::error::broken_pipe)
            throw AppError::io("Could not write to the child's input: " + ec.message());
    }

    stream_descriptor& stream(bool err) { return err ? *stderr_ : *stdout_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    stream_descriptor pidfd_;
    std::optional<stream_descriptor> stdin_, stdout_, stderr_;
};

void keep_tail(std::string& sink, std::size_t keep) {
    if (keep != 0 && sink.size() > 2 * keep) sink.erase(0, sink.size() - keep);
}

// What is already in a pipe, without waiting for more.
void drain_stream(stream_descriptor& stream, std::string& sink, std::size_t keep) {
    boost::system::error_code ec;
    stream.non_blocking(true, ec);
    if (ec) return;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        std::size_t n = stream.read_some(asio::buffer(chunk), ec);
        if (ec || n == 0) break;
        sink.append(chunk.data(), n);
        keep_tail(sink, keep);
    }
}

// Keeps a pipe out of the reactor while it lives. A pipe wakes its waiters on every write, even
// when it already holds data: a child writing its lines one by one would wake the reactor for each
// line it writes during a pause, which is the very cost the pause is there to save.
class OutOfReactor {
public:
    explicit OutOfReactor(stream_descriptor& stream) : stream_(stream), fd_(stream.release()) {}
    OutOfReactor(const OutOfReactor&) = delete;
    OutOfReactor& operator=(const OutOfReactor&) = delete;
    ~OutOfReactor() {
        boost::system::error_code ec;
        stream_.assign(fd_, ec);
        if (ec) ::close(fd_);  // the next read then fails as on a closed pipe
    }

private:
    stream_descriptor& stream_;
    int fd_;
};

// Reads one stream to its end, into `sink` or line by line into `on_line`.
rt::awaitable<void> read_stream(stream_descriptor& stream, std::string& sink, const LineHandler& on_line,
                                std::size_t keep, const std::optional<std::chrono::steady_clock::duration>& gather,
                                const std::function<void(std::string_view)>& on_data = {}) {
    std::array<char, 64 * 1024> chunk;
    std::string pending;
    bool cutting = false;  // the rest of an overlong line, up to its line break, is dropped
    auto deliver = [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        on_line(line);
    };
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) break;
        if (ec) throw boost::system::system_error(ec);
        if (on_data) {
            on_data(std::string_view(chunk.data(), n));
            continue;
        }
        if (!on_line) {
            sink.append(chunk.data(), n);
            keep_tail(sink, keep);
        } else {
            std::string_view data(chunk.data(), n);
            while (!data.empty()) {
                auto nl = data.find('\n');
                auto piece = data.substr(0, nl);
                if (!cutting) {
                    // Only the part of an overlong line that fits is kept.
                    pending.append(piece.substr(0, kMaxLineBytes - std::min(pending.size(), kMaxLineBytes)));
                    if (nl == std::string_view::npos && pending.size() >= kMaxLineBytes) {
                        deliver(pending);
                        pending.clear();
                        cutting = true;
                    }
                }
                if (nl == std::string_view::npos) break;
                if (!cutting) deliver(pending);
                pending.clear();
                cutting = false;
                data.remove_prefix(nl + 1);
            }
        }
        if (gather && n < chunk.size()) {
            OutOfReactor paused(stream);
            asio::steady_timer pause(stream.get_executor(), *gather);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    if (on_line && !pending.empty()) deliver(pending);
}

// The streams and the wait run as one group: cancelled together, they all fail, and the group
// reports the first failure wrapped once per level of grouping.
std::exception_ptr first_failure(std::exception_ptr error) {
    for (;;) {
        try {
            std::rethrow_exception(error);
        } catch (const asio::multiple_exceptions& e) {
            error = e.first_exception();
        } catch (...) {
            return error;
        }
    }
}

rt::awaitable<Output> run_here(Command command) {
    auto ex = co_await asio::this_coro::executor;
    Child child(command, ex);
    Output out;
    std::string input = command.input.value_or(std::string());

    const std::size_t keep = command.keep_last_bytes;
    auto streams = [&]() -> rt::awaitable<void> {
        co_await (child.write_input(input) &&
                  read_stream(child.stream(false), out.stdout_text, command.on_stdout_line, keep, command.gather_lines,
                              command.on_stdout_data) &&
                  read_stream(child.stream(true), out.stderr_text, command.on_stderr_line, keep, command.gather_lines));
    };
    auto everything = [&]() -> rt::awaitable<ExitStatus> {
        if (!command.stop_reading_at_exit) co_return co_await (streams() && child.wait_exit());
        auto first = co_await (streams() || child.wait_exit());
        if (first.index() == 0) co_return co_await child.wait_exit();
        if (!command.on_stdout_line && !command.on_stdout_data)
            drain_stream(child.stream(false), out.stdout_text, keep);
        if (!command.on_stderr_line) drain_stream(child.stream(true), out.stderr_text, keep);
        co_return std::get<1>(first);
    };

    std::exception_ptr failure;
    try {
        if (command.time_limit) {
            // Whichever ends first, a failed stream included (operator|| would wait for the limit).
            asio::steady_timer deadline(ex, *command.time_limit);
            auto [order, error, status, timer_error] =
                co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, everything(), asio::deferred),
                                                                 deadline.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::deferred);
            if (order[0] != 0) {
                // The deadline's wait also ends when the caller cancels the run: that is no time-out.
                if (timer_error) throw boost::system::system_error(timer_error);
                out.timed_out = true;
            } else if (error)
                std::rethrow_exception(error);
            else
                out.status = status;
        } else {
            out.status = co_await everything();
        }
    } catch (...) {
        failure = first_failure(std::current_exception());
    }
    if (!failure && !out.timed_out) co_return out;

    // Time-out, cancellation or a failed stream: end the whole group and wait for the child.
    co_await asio::this_coro::reset_cancellation_state();
    if (command.terminate_grace) {
        child.kill_group(SIGTERM);
        asio::steady_timer grace(ex, *command.terminate_grace);
        auto first = co_await (child.wait_exit() || grace.async_wait(asio::use_awaitable));
        if (first.index() == 0) {
            // The child is gone; what it started in its group may not be.
            child.kill_group();
            out.status = std::get<0>(first);
            if (failure) std::rethrow_exception(failure);
            co_return out;
        }
    }
    child.kill_group();
    out.status = co_await child.wait_exit();
    if (failure) std::rethrow_exception(failure);
    co_return out;
}

}  // namespace

void testing::set_stray_exit_wake(std::function<rt::awaitable<void>()> stray) {
    std::lock_guard lock(stray_mutex);
    stray_exit_wake = std::move(stray);
}

rt::awaitable<Output> run(Command command) {
    // One strand per run: the line handlers never run at the same time.
    co_return co_await rt::await_on(rt::task_executor(), run_here(std::move(command)));
}

}  // namespace av::process
