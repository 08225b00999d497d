/*
 * Runs a server for tests through a peer script that knows "start" and "stop". The constructor
 * checks the tools, makes a folder and launches a guardian shell; start then claims ports, runs
 * the script and loads the values it wrote to the env file. Ports are claimed with lock files,
 * which test programs on the machine share, and the locks stay held until the peer is gone.
 * Cleanup belongs to the guardian, so it also happens when the test program crashes.
 */
#include "script_peer.hpp"
#include "test_paths.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace av::test {
namespace fs = std::filesystem;
namespace {

// Below the kernel's range for outgoing connections (32768 to 60999 by default): a busy suite holds
// thousands of those at once, and one on a peer's port keeps the daemon from listening there.
constexpr std::uint16_t kFirstPort = 20000;
constexpr std::uint16_t kLastPort = 22999;
// Bounds the retries when ports keep being taken by others; the tenth such failure is reported.
constexpr int kStartAttempts = 10;

// The answer holds only for this moment, since the socket is closed again; the lock files keep
// other peers away afterwards.
bool port_bindable(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Without this option, a port with old connections in TIME_WAIT would count as taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as the daemons bind
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Keeps the last 3000 bytes, where an error usually stands; a file that cannot be opened gives an
// empty text.
std::string tail_of(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// Runs argv with the environment plus `extra`; answers the exit status (-1 when it did not run).
int spawn_and_wait(const std::vector<std::string>& argv, const ScriptPeer::Env& extra, const fs::path& log) {
    // The child's environment is built as a separate list, so this program's own environment stays
    // unchanged.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // Comparing with the equals sign included keeps a setting for "PATH" from replacing a
        // variable such as "PATH_EXTRA".
        bool replaced = false;
        for (const auto& [key, value] : extra)
            if (entry.starts_with(key + "=")) replaced = true;
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [key, value] : extra) env_text.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    // Pointers are taken only once the list is complete, because a growing vector moves its
    // strings and would leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier attempts and restarts in the same log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A death by signal follows the shell's convention: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Prepares the peer without starting it; start has to follow.
ScriptPeer::ScriptPeer(std::string script, fs::path server, int ports)
    : script_(std::move(script)), script_path_(av::test::source_dir() / "scripts" / "peers" / script_),
      server_(std::move(server)), ports_(ports) {
    if (!fs::is_regular_file(script_path_))
        throw std::runtime_error("the peer script " + script_path_.string() + " is missing");
    if (::access(server_.c_str(), X_OK) != 0)
        throw std::runtime_error(server_.string() + " is not installed: run scripts/setup (the " + script_ +
                                 " test peer needs it)");
    // A script named "peer.sh" gives "/tmp/av-peer-XXXXXX"; mkdtemp replaces the X's in place, so
    // pattern then holds the real path.
    std::string pattern = "/tmp/av-" + script_.substr(0, script_.find('.')) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;

    // The guardian waits for this program's end (the pipe closes however it ends), then stops the
    // peer and removes its folder. It has its own session so the terminal's Ctrl-C leaves it be.
    int fds[2];
    // Close-on-exec keeps the write end out of programs started later. If one of them inherited
    // it, the guardian would see no end of file until that program ended too.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The shell's cat returns at end of file. Script and folder arrive as $0 and $1, not pasted
    // into the command, so their characters need no extra quoting.
    std::string sh = "/bin/sh", dash_c = "-c", body = "cat >/dev/null; \"$0\" stop \"$1\"; rm -rf \"$1\"";
    std::string script_arg = script_path_.string(), dir_arg = folder_.string();
    char* argv[] = {sh.data(), dash_c.data(), body.data(), script_arg.data(), dir_arg.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        // The destructor does not run when a constructor throws, so the folder is removed here.
        fs::remove_all(folder_);
        throw std::system_error(rc, std::generic_category(), "cannot start the guardian of the " + script_ + " peer");
    }
    guardian_pid_ = pid;
    guardian_pipe_ = fds[1];
}

// Closing the pipe is the signal to the guardian. Waiting for it before the locks are released
// keeps another test program from claiming ports that the old peer still uses.
ScriptPeer::~ScriptPeer() {
    if (guardian_pipe_ >= 0) ::close(guardian_pipe_);
    if (guardian_pid_ > 0)
        while (::waitpid(guardian_pid_, nullptr, 0) < 0 && errno == EINTR) {}
    release_ports();
}

const std::string& ScriptPeer::value(const std::string& key) const {
    auto it = env_.find(key);
    if (it == env_.end()) throw std::runtime_error(script_ + " did not give " + key);
    return it->second;
}

// The list must not be empty, since the error message names its first entry as the command.
void ScriptPeer::run_script(const std::vector<std::string>& args, const Env& extra, const fs::path& log) const {
    std::vector<std::string> argv = {"/bin/bash", script_path_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = spawn_and_wait(argv, extra, log);
    if (status != 0)
        throw std::runtime_error(script_ + " " + args.front() + " failed (exit " + std::to_string(status) + "):\n" +
                                 tail_of(log));
}

// Claims all ports_ ports from first on, or none. A lock keeps out other test programs, and the
// bind check finds users that know nothing of the locks.
bool ScriptPeer::claim_ports(std::uint16_t first) {
    fs::path locks = "/tmp/av-test-ports";
    std::error_code ec;
    fs::create_directories(locks, ec);
    ::chmod(locks.c_str(), 01777);
    for (int i = 0; i < ports_; ++i) {
        auto port = static_cast<std::uint16_t>(first + i);
        // The lock lasts as long as this descriptor is open, so the kernel frees it even after a
        // crash. Close-on-exec keeps a daemon from inheriting it and holding the port beyond that.
        int fd = ::open((locks / (std::to_string(port) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !port_bindable(port)) {
            if (fd >= 0) ::close(fd);
            release_ports();
            return false;
        }
        port_locks_.push_back(fd);
    }
    return true;
}

void ScriptPeer::release_ports() {
    for (int fd : port_locks_) ::close(fd);
    port_locks_.clear();
}

void ScriptPeer::start(const Env& settings) {
    settings_ = settings;
    const fs::path log = folder_ / "start.log";
    int attempts = 0;
    // Steps through separate groups: with 3 ports the groups begin at 20000, 20003 and so on up to
    // 22997, whose last port is 22999.
    for (unsigned first = kFirstPort; first + ports_ - 1 <= kLastPort; first += ports_) {
        if (!claim_ports(static_cast<std::uint16_t>(first))) continue;
        port_ = static_cast<std::uint16_t>(first);
        auto t0 = std::chrono::steady_clock::now();
        try {
            run_script({"start", std::to_string(port_), folder_.string()}, settings_, log);
            start_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            break;
        } catch (const std::runtime_error&) {
            // Someone outside the lock files took a port in the meantime: try the next ones.
            bool taken = false;
            // If each port can still be bound, the failure had another cause and is passed on at
            // once, not repeated on other ports.
            for (int i = 0; i < ports_; ++i) taken = taken || !port_bindable(static_cast<std::uint16_t>(port_ + i));
            release_ports();
            port_ = 0;
            if (!taken || ++attempts >= kStartAttempts) throw;
        }
    }
    // Zero means that no group could be claimed or that the last ones tried were lost to others.
    if (port_ == 0) throw std::runtime_error("no free loopback port for the " + script_ + " peer");

    load_env();
}

// Splits at the first equals sign, so "A=b=c" gives "b=c" for "A". Lines without one are skipped,
// and a repeated key keeps its last value.
void ScriptPeer::load_env() {
    env_.clear();
    std::ifstream in(folder_ / "env");
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
}

// Port, folder and locks stay the same, so clients can keep their endpoint. The extra settings
// apply to this run only, because settings_ is not changed; the env file is read again since the
// script may write new values.
void ScriptPeer::restart(const Env& extra) {
    run_script({"stop", folder_.string()}, {}, folder_ / "stop.log");
    Env env = settings_;
    env.insert(env.end(), extra.begin(), extra.end());
    auto t0 = std::chrono::steady_clock::now();
    run_script({"start", std::to_string(port_), folder_.string()}, env, folder_ / "start.log");
    start_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    load_env();
}

std::string peer_secret() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string secret;
    // The array size counts the terminating zero, hence the minus one. Letters and digits alone
    // need no quoting in a shell or in the env file.
    for (int i = 0; i < 24; ++i) secret += kChars[random() % (sizeof kChars - 1)];
    return secret;
}

}  // namespace av::test
