/*
 * Starts moto_server as a child process on a loopback port, waits until it answers and later ends
 * it together with its folder. One small HTTP client serves the readiness check, the reset and the
 * object uploads. The process id and the folder path record what is left to clean up, so stop()
 * works after a failed start as well as from the destructor, and a second call does nothing.
 */
#include "moto_server.hpp"
#include "processes.hpp"

#include "base/encoding.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace av::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::string read_tail(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // Keeps the last 2000 bytes, where a Python traceback names its error. A file that cannot be
    // opened gives an empty text.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
    // addr.
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Sends one request on a connection of its own. The result is 0 when there is no connection, the
// request is not fully sent or the answer is not HTTP, so callers just compare it with the status
// they expect.
int loopback_http_status(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    auto addr = loopback(port);
    // A guard against a server that hangs, not a speed limit: moto's answers take seconds when
    // ctest runs every suite at once.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = method + " " + target +
                                    " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        // MSG_NOSIGNAL turns a connection the server has closed into an error return; otherwise
        // SIGPIPE could end the whole test program.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[64] = {};
            ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
            // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after
            // it. More than 12 bytes means all three digits have arrived, and the zeroed last byte
            // of buf ends the string.
            if (n > 12 && std::string_view(buf, 5) == "HTTP/") status = std::atoi(buf + 9);
        }
    }
    ::close(fd);
    return status;
}

MotoServer::MotoServer() {
    if (!on_path("moto_server"))
        throw std::runtime_error(
            "moto_server is not on PATH: install the Python package moto[server] (the S3 tests need it)");
    char tmpl[] = "/tmp/av-moto-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot create a folder for moto_server");
    folder_ = tmpl;
    port_ = free_loopback_port();
    // Strings are built before the fork: in a program with threads, the child may make only
    // async-signal-safe calls before exec, and allocating memory is not one of them.
    const std::string log = (folder_ / "moto.log").string();
    const std::string port = std::to_string(port_);
    const std::string dir = folder_.string();
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start moto_server: fork failed");
    // The child leads its own process group, so stop() can signal the server and its children
    // together through the negative id. The death signal ends the server if the test program is
    // killed without cleaning up.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that.
        if (::getppid() != parent) ::_exit(1);
        if (::chdir(dir.c_str()) != 0) ::_exit(1);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp("moto_server", "moto_server", "-H", "127.0.0.1", "-p", port.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;

    // Python's start alone can take a minute on a loaded machine (ctest runs every program at once).
    constexpr auto kStartLimit = std::chrono::seconds(180);
    auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // Checked in each round, so a server that dies early is reported at once and not after the
        // full limit. waitpid has already reaped it, so the id is cleared before stop() could
        // signal a process group that is no longer ours.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::string tail = read_tail(log);
            stop();
            throw std::runtime_error("moto_server exited at start-up:\n" + tail);
        }
        // Ready once S3 itself answers: moto loads its S3 side on the first S3 request, which takes
        // seconds on a busy machine, so a test's first bucket would otherwise wait for that.
        if (loopback_http_status(port_, "GET", "/") == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The log must be read before stop() deletes the folder. stop() is called by hand because an
    // object whose constructor throws gets no destructor call.
    std::string tail = read_tail(log);
    stop();
    throw std::runtime_error("moto_server did not answer on port " + port + " within " +
                             std::to_string(kStartLimit.count()) + " seconds:\n" + tail);
}

MotoServer::~MotoServer() { stop(); }

void MotoServer::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        // SIGTERM gets about five seconds, 50 rounds of 100 ms. SIGKILL cannot be ignored, so the
        // blocking wait after it comes to an end.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    folder_.clear();
}

// With no bodies given, each object holds its own key as content; otherwise keys and bodies pair
// up by index. The first refused upload throws, and objects already stored stay in the bucket.
void MotoServer::put_objects(const std::string& bucket, const std::vector<std::string>& keys,
                             const std::vector<std::string>& bodies) {
    if (!bodies.empty() && bodies.size() != keys.size()) throw std::invalid_argument("one body per key");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string target = "/" + percent_encode(bucket) + "/" + percent_encode(keys[i], true);
        if (loopback_http_status(port_, "PUT", target, bodies.empty() ? keys[i] : bodies[i]) != 200)
            throw std::runtime_error("moto_server did not take " + keys[i] + " into bucket " + bucket);
    }
}

MotoServer& MotoServer::shared() {
    // Built on the first call and stopped at program exit, so its slow start is paid once. If the
    // constructor throws, the next call tries again.
    static MotoServer server;
    return server;
}

std::string MotoServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Drops everything moto holds, whichever test made it, so it belongs between tests and not in the
// middle of one.
void MotoServer::reset() {
    if (loopback_http_status(port_, "POST", "/moto-api/reset") != 200)
        throw std::runtime_error("moto_server did not accept the reset request");
}

}  // namespace av::test
