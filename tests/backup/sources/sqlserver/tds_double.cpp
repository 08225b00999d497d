#include "tds_double.hpp"

#include "eventually.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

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

// The doubles' folder and certificates, made before main so that SSL_CERT_FILE (the roots that
// "verify" trusts) is in place before the first thread starts: "tlsok" shows a certificate these
// roots hold, "tlsother" one they do not.
struct Certificates {
    Certificates() {
        char tmpl[] = "/tmp/av-tds-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot create a folder for the SQL Server doubles");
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
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
};

Certificates& certificates() {
    static Certificates made;
    return made;
}
[[maybe_unused]] const bool made_before_main = (certificates(), true);

}  // namespace

TdsDouble& TdsDouble::shared() {
    static TdsDouble double_;
    return double_;
}

TdsDouble::TdsDouble() {
    folder_ = certificates().folder;
    const std::string cert = (folder_ / "server.pem").string(), key = (folder_ / "server.key").string();
    const std::string other_cert = (folder_ / "other.pem").string(), other_key = (folder_ / "other.key").string();
    const std::string script = (source_dir() / "tests/backup/sources/sqlserver/tds_double.py").string();
    const std::string log = (folder_ / "records.jsonl").string(), ready = (folder_ / "ports.json").string();
    const std::string output = (folder_ / "double.out").string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the SQL Server doubles");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp("python3", "python3", script.c_str(), "--log", log.c_str(), "--ready-file", ready.c_str(), "--cert",
                 cert.c_str(), "--key", key.c_str(), "--other-cert", other_cert.c_str(), "--other-key",
                 other_key.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    const bool up = eventually([&] { return fs::exists(ready) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                               std::chrono::seconds(60));
    if (!up || !fs::exists(ready))
        throw std::runtime_error("the SQL Server doubles did not start:\n" + read_file(output));
    std::ifstream in(ready);
    ports_ = Json::parse(in);
}

TdsDouble::~TdsDouble() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::uint16_t TdsDouble::port(const std::string& listener) const { return ports_.at(listener).get<std::uint16_t>(); }

std::vector<Json> TdsDouble::take_records() {
    std::vector<Json> all;
    std::istringstream lines(read_file(folder_ / "records.jsonl"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) all.push_back(Json::parse(line));
    std::vector<Json> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(taken_, all.size())), all.end());
    taken_ = all.size();
    return fresh;
}

}  // namespace av::test
