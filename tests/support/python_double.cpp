/*
 * Makes the test certificates during static initialization and runs Python peers as child
 * processes that report back through files. A constructor forks, then waits until ports.json
 * appears or the child ends; afterwards the parent reads the ports from memory and the JSON logs
 * from disk on demand. The destructor kills the peer's whole process group.
 */
#include "python_double.hpp"

#include "eventually.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace av::test {
namespace fs = std::filesystem;

namespace {

struct Certificates {
    Certificates() {
        char tmpl[] = "/tmp/av-doubles-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot create a folder for the test doubles");
        folder = tmpl;
        for (const char* name : {"server", "other"}) {
            const std::string base = (folder / name).string();
            const std::string command =
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                base + ".key -out " + base + ".pem >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
        }
        ::setenv("SSL_CERT_FILE", (folder / "server.pem").c_str(), 1);
    }
    ~Certificates() {
        // The error code form keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
};

// A function-local static, so an initializer in another source file that asks for the folder
// earlier still finds it made.
Certificates& certificates() {
    static Certificates made;
    return made;
}
[[maybe_unused]] const bool made_before_main = (certificates(), true);

}  // namespace

const fs::path& double_certificates() { return certificates().folder; }

PythonDouble::PythonDouble(fs::path folder, const std::vector<std::string>& args, const std::string& what)
    : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    const std::string ready = (folder_ / "ports.json").string(), output = (folder_ / "double.out").string();
    // Taken before the fork so that the child can compare it with its parent later.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the " + what);
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was armed, no signal would come any more; the
        // changed parent id shows that case.
        if (::getppid() != parent) ::_exit(1);
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> argv{const_cast<char*>("python3")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp("python3", argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    // Waiting also ends when the child exits, so a script that fails at once is reported without
    // using up the minute. The check below tells the two outcomes apart.
    const bool up = eventually([&] { return fs::exists(ready) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                               std::chrono::seconds(60));
    if (!up || !fs::exists(ready)) throw std::runtime_error("the " + what + " did not start:\n" + read_file(output));
    // The file is parsed as soon as it is seen, so the script has to make it appear complete.
    std::ifstream in(ready);
    ports_ = Json::parse(in);
}

PythonDouble::~PythonDouble() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::uint16_t PythonDouble::port(const std::string& listener) const { return ports_.at(listener).get<std::uint16_t>(); }

std::vector<Json> PythonDouble::lines(const std::string& log) const {
    std::vector<Json> all;
    std::istringstream text(read_file(folder_ / log));
    for (std::string line; std::getline(text, line);)
        if (!line.empty()) all.push_back(Json::parse(line));
    return all;
}

// Reads the whole log again and skips the lines already taken: with 3 taken and 5 present, it
// returns the last 2. The count belongs to the object, not to a log name. If the log has become
// shorter, nothing is returned and the count drops to the new length.
std::vector<Json> PythonDouble::take_lines(const std::string& log) {
    auto all = lines(log);
    std::vector<Json> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(taken_, all.size())), all.end());
    taken_ = all.size();
    return fresh;
}

}  // namespace av::test
