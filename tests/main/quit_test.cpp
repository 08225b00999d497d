// Quitting while work is under way. The command driver is the back end as the program runs it,
// without the window: its input ends (as the program's event loop ends on "Quit"), or a stop
// signal comes, while an upload, a backup run and the run's collector disk stream are going. It
// stops the runtime as the program does and ends with status 0, no panic record, the collector's
// job cancelled, no partial image and stores the next start can read.
#include "avcall_runner.hpp"
#include "boto3_calls.hpp"
#include "built_engines.hpp"
#include "child_process.hpp"
#include "collector_peer.hpp"
#include "keyring_session.hpp"
#include "moto_profiles_fixture.hpp"
#include "moto_server.hpp"
#include "temp_dir.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <signal.h>

extern char** environ;

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_random_file(const fs::path& path, std::size_t size) {
    std::string data(size, '\0');
    std::mt19937_64 gen(7);
    for (auto& c : data) c = static_cast<char>(gen());
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command driver in its "-" form: one call per input line, answers and events on its output.
class Driver {
public:
    Driver(const fs::path& storage, const std::vector<std::string>& env, const fs::path& log)
        : log_(log), child_({avcall_path(), "--storage", storage.string(), "--events", "-"}, env, log) {}

    // The call's answer ({"ok": ...} or {"err": ...}); the events before it are kept.
    Json call(const std::string& name, const Json& args) {
        if (!child_.write(name + " " + json::compact(args) + "\n"))
            return Json{{"err", "the driver's input is closed"}};
        for (;;) {
            auto line = next(2min);
            if (!line) return Json{{"err", "no answer to " + name}};
            if (!line->contains("event")) return *line;
        }
    }
    Json ok(const std::string& name, const Json& args) {
        auto answer = call(name, args);
        EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump() << "\n" << log();
        return answer.value("ok", Json());
    }
    // Reads the output on (the driver blocks once its pipe is full) until `done` holds.
    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 2min) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            next(100ms);
        }
        return true;
    }
    bool seen(const std::function<bool(const Json&)>& wanted) const {
        return std::any_of(events_.begin(), events_.end(), wanted);
    }

    // The events so far whose names begin with `prefix`, one a line.
    std::string events(const std::string& prefix) const {
        std::string out;
        for (const auto& e : events_)
            if (e["event"].get<std::string>().starts_with(prefix)) out += json::compact(e) + "\n";
        return out;
    }
    ChildProcess& process() { return child_; }
    std::string log() const { return read_text(log_); }

private:
    static std::string avcall_path() {
        const char* path = std::getenv("AV_AVCALL");
        if (!path) throw std::runtime_error("AV_AVCALL is not set: run the tests through ctest");
        return path;
    }
    std::optional<Json> next(std::chrono::milliseconds timeout) {
        auto line = child_.read_line(timeout);
        if (!line) return std::nullopt;
        auto value = json::try_parse_strict(*line);
        if (!value) return Json{{"err", "not JSON: " + *line}};
        if (value->contains("event")) events_.push_back(*value);
        return value;
    }

    fs::path log_;
    ChildProcess child_;
    std::vector<Json> events_;
};

// How the driver is told to end: its input ends (as "Quit" ends the program's event loop), or a
// stop signal comes from the session or a terminal.
struct QuitWay {
    const char* name;
    int signal;  // 0: the input ends
};

class QuitTest : public testing::TestWithParam<QuitWay> {};

TEST_P(QuitTest, QuitWhileAnUploadABackupRunAndACollectorStreamGoEndsCleanly) {
    use_built_engines();
    // The collector's client certificate lives in the desktop keyring.
    const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + KeyringSession::shared().bus_address();
    CollectorPeer collector;
    auto& moto = MotoServer::shared();
    TempDir dir;
    const fs::path home = dir.path() / "home", storage = dir.path() / "data";
    fs::create_directories(home);
    fs::create_directories(dir.path() / "images");

    // The collector sends two chunks of its disk and then nothing more, as a stream still going.
    write_random_file(collector.folder() / "disks" / "vda.raw", 8 << 20);
    collector.set_knobs({{"stall_after", 2}});
    // The upload goes at 64 KiB a second: it is still going when the driver quits.
    write_random_file(dir.path() / "big.bin", 32 << 20);
    for (const auto& result : boto3_calls(
             moto.endpoint(), Json::array({{{"call", "create_bucket"}, {"args", {{"Bucket", "quit-bucket"}}}}})))
        ASSERT_FALSE(result.contains("error")) << result.dump();

    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    env = merge_env(
        env, {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
              "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CACHE_HOME=" + (home / "cache").string(), bus});
    Driver driver(storage, env, dir.path() / "avcall.log");

    auto profile = driver.ok("add_profile", moto_profile_args(moto.endpoint()));
    auto link =
        driver.ok("collector_pair", {{"host", "127.0.0.1"}, {"port", collector.port()}, {"code", collector.code()}});
    Json source = {
        {"kind", "image"}, {"platform", "collector"}, {"collector_id", link["link"]["id"]}, {"machines", {"vda"}}};
    Json target = {{"id", ""},
                   {"destination", {{"kind", "local"}, {"path", (dir.path() / "images").string()}}},
                   {"schedule", {{"kind", "manual"}}}};
    auto plan =
        driver.ok("sync_save_job", {{"spec", {{"name", "Servers"}, {"source", source}, {"targets", {target}}}}});
    driver.ok("set_transfer_bandwidth", {{"bytesPerSecond", 65536}});
    auto upload = driver.ok("queue_upload", {{"bucketName", "quit-bucket"},
                                             {"key", "big.bin"},
                                             {"localPath", (dir.path() / "big.bin").string()},
                                             {"totalBytes", 32 << 20},
                                             {"expectedProfileId", profile["id"]}});
    driver.ok("sync_run_job", {{"id", plan["id"]}});
    ASSERT_FALSE(HasFailure());

    auto uploading = [&] {
        return driver.seen([](const Json& e) {
            return e["event"] == "transfer-update" && e["payload"]["status"] == "InProgress" &&
                   e["payload"]["processed_bytes"].get<std::uint64_t>() > 0;
        });
    };
    auto streaming = [&] {
        for (const auto& r : collector.requests())
            if (r.contains("stalled")) return true;
        return false;
    };
    ASSERT_TRUE(driver.read_until([&] { return uploading() && streaming(); }))
        << "uploading: " << uploading() << ", streaming: " << streaming() << "\n"
        << driver.events("sync") << read_text(storage / "sync.json") << driver.log();

    if (GetParam().signal == 0)
        driver.process().close_input();
    else
        ASSERT_EQ(::kill(driver.process().pid(), GetParam().signal), 0);
    driver.read_until([&] { return !driver.process().running(); });
    auto status = driver.process().wait_exit(0ms);
    ASSERT_TRUE(status) << "the driver did not quit\n" << driver.log();
    EXPECT_EQ(*status, 0) << driver.log();
    for (const auto& entry : fs::recursive_directory_iterator(home))
        EXPECT_NE(entry.path().filename(), "panic.log") << read_text(entry.path());
    EXPECT_EQ(driver.log().find("Panic at"), std::string::npos) << driver.log();
    // The run's collector job was cancelled on the server and no part of its image stayed.
    bool cancelled = false;
    for (const auto& r : collector.requests()) cancelled = cancelled || r.value("method", "") == "Cancel";
    EXPECT_TRUE(cancelled) << driver.log();
    if (fs::exists(storage / "staging"))
        for (const auto& entry : fs::recursive_directory_iterator(storage / "staging"))
            EXPECT_NE(entry.path().extension(), ".qcow2") << entry.path();

    // The next start reads both stores: the run ended with the program, the upload is not lost.
    auto next =
        run_avcall(storage, {{"sync_list_jobs", Json::object()}, {"list_transfers", Json::object()}},
                   {{"HOME", home.string()}, {"DBUS_SESSION_BUS_ADDRESS", KeyringSession::shared().bus_address()}});
    ASSERT_EQ(next.exit_code, 0) << next.log;
    ASSERT_EQ(next.answers.size(), 2u) << next.log;
    EXPECT_TRUE(next.answers[0].contains("ok")) << next.answers[0].dump();
    auto history = json::parse_strict(read_text(storage / "sync.json"))["history"];
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["status"], "failed");
    EXPECT_EQ(history[0]["message"], "Ambervault ended during this run.");
    ASSERT_TRUE(next.answers[1].contains("ok")) << next.answers[1].dump();
    bool found = false;
    for (const auto& job : next.answers[1]["ok"])
        if (job["id"] == upload) found = true;
    EXPECT_TRUE(found) << next.answers[1].dump();
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitTest,
                         testing::Values(QuitWay{"InputEnds", 0}, QuitWay{"Sigterm", SIGTERM},
                                         QuitWay{"Sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace av::test
