/*
 * Runs a Python cloud server for the life of the test program and drives it over HTTP. Before
 * main, a temporary folder receives a test CA and a server certificate; the first use of the
 * shared double then forks the server and waits for the file that lists its ports. Control calls
 * go to the identity port under /__double/. A child test program that finds the parent's folder in
 * its environment reads the same CA and ports, and neither starts a server nor removes anything.
 */
#include "cloud_double.hpp"
#include "test_paths.hpp"

#include "account/endpoints.hpp"
#include "platform/http/http.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace av::test {
namespace fs = std::filesystem;
namespace {

// The command goes through the shell with its output discarded, so a failure shows only the
// command text. Paths are not quoted, which works because the folder name made below has no
// spaces.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The CA and the storage origin's certificate, made before main so that SSL_CERT_FILE is in place
// before the first thread starts.
struct TestCa {
    TestCa() {
        // A child of a test program works against its parent's double.
        if (const char* parent = std::getenv(kParentDoubleVariable)) {
            // The parent has made the certificates already; the flag also keeps the destructor
            // from deleting a folder that the parent still uses.
            folder = parent;
            borrowed = true;
            ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
            return;
        }
        char tmpl[] = "/tmp/av-cloud-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot create a folder for the cloud double");
        folder = tmpl;
        const std::string d = folder.string();
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=av-test-ca -keyout " + d + "/ca.key -out " +
            d + "/ca.pem");
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "/server.key -out " + d +
            "/server.csr");
        std::ofstream(folder / "san.ext") << "subjectAltName=DNS:localhost\n";
        run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d + "/server.pem");
        ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
    }
    ~TestCa() {
        if (borrowed) return;
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
    bool borrowed = false;
};

TestCa& test_ca() {
    static TestCa ca;
    return ca;
}
// Initialising this constant runs the CA setup during static initialisation. The function-local
// static also covers an earlier caller, since whoever comes first builds it, once.
[[maybe_unused]] const bool ca_made_before_main = (test_ca(), true);

}  // namespace

CloudDouble& CloudDouble::shared() {
    static CloudDouble server;
    return server;
}

CloudDouble::CloudDouble() {
    // Using the CA here completes its construction before that of the double. Statics are
    // destroyed in reverse order, so the server is killed before its folder is removed.
    folder_ = test_ca().folder;
    const fs::path ready = folder_ / "ports.json";
    if (test_ca().borrowed) {
        read_ports(ready);
        return;
    }
    const std::string script = av::test::source_dir().string() + "/tests/account/cloud_double.py";
    const std::string log = (folder_ / "double.log").string();
    const std::string cert = (folder_ / "server.pem").string(), key = (folder_ / "server.key").string();
    // Taken before the fork: if the parent dies before the child has asked for its death signal,
    // no signal comes, and the changed parent id tells the child to exit.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the cloud double");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--ready-file",
                 ready.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready)) {
        // A server that exits early, for example with 127 when python3 is not found, is noticed by
        // waitpid at the next poll instead of after 30 seconds. Its log goes into the exception.
        if (std::chrono::steady_clock::now() > until || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            std::ifstream in(log);
            std::stringstream s;
            s << in.rdbuf();
            throw std::runtime_error("the cloud double did not start:\n" + s.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    read_ports(ready);
}

void CloudDouble::read_ports(const fs::path& ready) {
    std::ifstream in(ready);
    auto ports = Json::parse(in);
    iam_port_ = ports["iam"];
    ambr_port_ = ports["ambr"];
    storage_port_ = ports["storage"];
}

CloudDouble::~CloudDouble() {
    // The pid stays -1 when the parent's double is borrowed. Otherwise the negative pid kills the
    // whole process group the child made for itself, and waitpid reaps the server.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Json CloudDouble::control(const std::string& method, const std::string& path, const Json& body) {
    http::Request request;
    request.method = method;
    request.url = iam() + path;
    // A null body sends neither content nor a content type, as the GET calls do; an empty object
    // is still sent as JSON.
    if (!body.is_null()) {
        request.body = json::compact(body);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    auto response = rt::block_on(http::Client::shared().send(std::move(request)));
    if (response.status != 200)
        throw std::runtime_error("cloud double control " + path + " answered " + std::to_string(response.status));
    return Json::parse(response.body);
}

void CloudDouble::reset() { control("POST", "/__double/reset", Json::object()); }
void CloudDouble::script(const std::string& route, const Json& answers) {
    control("POST", "/__double/script", Json{{"route", route}, {"answers", answers}});
}
void CloudDouble::settings(const Json& values) { control("POST", "/__double/settings", values); }
void CloudDouble::revoke_access_tokens() { control("POST", "/__double/revoke", Json::object()); }
Json CloudDouble::log() { return control("GET", "/__double/log", nullptr); }
Json CloudDouble::stats() { return control("GET", "/__double/stats", nullptr); }
void CloudDouble::put_object(const std::string& project, const std::string& bucket, const std::string& key,
                             const Json& what) {
    // The three names are written last, so they replace fields of the same name in the caller's
    // description.
    Json body = what;
    body["project"] = project;
    body["bucket"] = bucket;
    body["key"] = key;
    control("POST", "/__double/object", body);
}
Json CloudDouble::object_digest(const std::string& project, const std::string& bucket, const std::string& key) {
    // The values enter the query unescaped, so keys passed here must not contain characters such
    // as '&', '#' or spaces.
    return control("GET", "/__double/object?project=" + project + "&bucket=" + bucket + "&key=" + key, nullptr);
}

}  // namespace av::test

namespace av::account {

// This program's build settings: the double's addresses (the product reads them from the build).
std::optional<BuiltInCloudSettings> built_in_cloud_settings() {
    auto& cloud = test::CloudDouble::shared();
    return BuiltInCloudSettings{{cloud.iam(), cloud.ambr()}, cloud.storage_origin()};
}

}  // namespace av::account
