/*
 * Sends batches of S3 calls to a Python child process over a pair of pipes and returns its
 * replies. Requests and replies are single lines of JSON in strict turn, so one helper object
 * shared by the whole program serves every caller under a mutex. The child is started by the first
 * request, and again by the next one after a failure has stopped it.
 */
#include "boto3_calls.hpp"
#include "test_paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace av::test {
namespace {

// The program's one boto3 helper (tests/support/boto3_calls.py), started on first use: Python with
// boto3 costs about a second of CPU to start, and suites make hundreds of calls. It ends when this
// program closes its input, also when the program crashes.
class Boto3Helper {
public:
    ~Boto3Helper() { stop(); }

    Json ask(const Json& request) {
        // Held from the write until the reply is read, since nothing in a reply says which request
        // it answers.
        std::lock_guard lock(mutex_);
        if (pid_ <= 0) start();
        // dump() without an indent escapes line breaks inside strings, so the added newline is the
        // only one and marks the end of the request.
        std::string line = request.dump() + "\n";
        std::string reply;
        if (!write_all(line) || !read_line(reply)) {
            // Resets the pid and pipes, so a later ask() starts a new helper instead of writing to
            // the dead one.
            stop();
            throw std::runtime_error("the boto3 helper (tests/support/boto3_calls.py) ended (is boto3 installed?)");
        }
        return Json::parse(reply);
    }

private:
    void start() {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of other child processes. A stray copy of the write
        // end would stop the helper from seeing the end of its input. The copies that adddup2
        // makes on 0 and 1 do stay open in the helper.
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]), ::close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = (source_dir() / "tests/support/boto3_calls.py").string();
        char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), nullptr};
        pid_t pid = -1;
        // posix_spawnp returns the error number itself, which is why rc and not errno goes to
        // strerror.
        int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]), ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]), ::close(out[0]);
            throw std::runtime_error(std::string("cannot start python3: ") + std::strerror(rc));
        }
        pid_ = pid, to_ = in[1], from_ = out[0];
        // Bytes left over from an earlier helper must not be taken for the new one's first reply.
        buffer_.clear();
    }

    void stop() {
        // The pipes are closed before the wait: the helper ends when its input does, so waiting
        // first would block for good. Calling this again is harmless, as the fields are back at
        // -1.
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // A helper that died must fail the call, not end this program with SIGPIPE: the signal is held
    // back while writing, and one it raised is taken before it is let through again.
    bool write_all(std::string_view bytes) {
        sigset_t pipe_signal, old;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
        bool ok = true;
        while (!bytes.empty()) {
            // A pipe may take only part of a long request; the loop drops what was written and
            // goes on with the rest.
            ssize_t n = ::write(to_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        if (!ok) {
            timespec none{};
            // The zero timeout makes this return at once when no SIGPIPE is pending, as after a
            // write that failed for another reason.
            sigtimedwait(&pipe_signal, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    // Takes one line without its newline and keeps anything after it in buffer_ for the next call.
    // End of input or a read error gives false, even when part of a line has arrived.
    bool read_line(std::string& line) {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            char chunk[65536];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::mutex mutex_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

}  // namespace

Json boto3_calls(const std::string& endpoint, const Json& calls, const s3::Credentials& credentials) {
    static Boto3Helper helper;
    Json reply = helper.ask({{"endpoint", endpoint},
                             {"region", "us-east-1"},
                             {"access_key", credentials.access_key_id},
                             {"secret_key", credentials.secret_access_key},
                             {"calls", calls}});
    // An object with "failed" means the whole batch could not be made. The error of a single call
    // stays inside the returned results and does not throw.
    if (reply.is_object() && reply.contains("failed"))
        throw std::runtime_error("boto3 could not make the calls: " + reply["failed"].get<std::string>());
    return reply;
}

Json boto3_call(const std::string& endpoint, const std::string& call, const Json& args) {
    return boto3_calls(endpoint, Json::array({Json{{"call", call}, {"args", args}}})).at(0);
}

}  // namespace av::test
