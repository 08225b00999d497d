#include "small_tmpfs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace av::test {
namespace {

void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Writes `text` to a /proc file of this process; false when it cannot.
bool write_proc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string enter_private_mount_namespace() {
    // As root a mount namespace is enough. Any other user gets a user namespace too, which gives it
    // the right to mount; its own ids are mapped to themselves there, or it could create no file
    // (an unmapped owner) and would see its files as someone else's.
    if (::unshare(CLONE_NEWNS) != 0) {
        const auto uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("cannot create a private mount namespace for the small tmpfs: ") + std::strerror(errno);
        if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid + " " + uid + " 1") ||
            !write_proc("/proc/self/gid_map", gid + " " + gid + " 1"))
            return std::string("cannot map the user's ids in the small tmpfs's namespace: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    return {};
}

}  // namespace

std::string run_with_small_tmpfs(const std::filesystem::path& mount_point, std::size_t size_bytes,
                                 const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string problem = enter_private_mount_namespace();
        if (problem.empty()) {
            std::string options = "size=" + std::to_string(size_bytes);
            if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0)
                problem = std::string("cannot mount the small tmpfs: ") + std::strerror(errno);
        }
        if (problem.empty()) {
            try {
                problem = body();
            } catch (const std::exception& e) {
                problem = std::string("unexpected exception: ") + e.what();
            }
        }
        write_all(fds[1], problem);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (the tmpfs child did not end normally)";
    return report;
}

std::string run_test_with_small_tmpfs(const std::filesystem::path& mount_point, std::size_t size_bytes,
                                      const std::string& test_name, const char* env_name) {
    return run_with_small_tmpfs(mount_point, size_bytes, [&]() -> std::string {
        ::setenv(env_name, mount_point.c_str(), 1);
        const std::string filter = "--gtest_filter=" + test_name;
        // A new program image: no thread of this process, and so no runtime, is carried into it.
        ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), nullptr);
        return std::string("cannot run the test program again: ") + std::strerror(errno);
    });
}

}  // namespace av::test
