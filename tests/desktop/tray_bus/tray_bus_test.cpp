// The real program's tray and notifications as a desktop panel and a notification daemon see them:
// the program runs on a private X display with a session bus of its own, where a
// StatusNotifierWatcher double and a recording notification daemon stand in for the desktop
// (scripts/peers/session-bus.sh). Menus, tooltips and clicks are read and sent over D-Bus; the page
// is driven through the window tests' probe module.
#include "boto3_calls.hpp"
#include "child_process.hpp"
#include "display_session.hpp"
#include "eventually.hpp"
#include "moto_server.hpp"
#include "program_run.hpp"
#include "s3_fault_proxy.hpp"
#include "session_bus.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Asks `check` again every 100 ms until it holds or `limit` passes; a D-Bus call that fails in
// `check` (the program not yet on the bus) counts as "not yet".
bool holds_within(const std::function<bool()>& check, std::chrono::seconds limit = 60s) {
    return eventually(
        [&] {
            try {
                return check();
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        limit, 100ms);
}

// Before every step: the command call of the page and a wait on a condition of the page.
const char* const kPrelude = R"(
const call = (cmd, args) => window.__AMBERVAULT__.invoke(cmd, args);
const until = async (what, check, ms = 60000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
};
const hidden = () => until('the window to hide', () => document.visibilityState === 'hidden');
const shown = () => until('the window to show', () => document.visibilityState === 'visible');
)";

std::vector<std::string> steps_with(std::vector<std::string> steps, const Json& vars = Json::object()) {
    for (auto& step : steps) step = "const vars = " + vars.dump() + ";\n" + kPrelude + step;
    return steps;
}

// A profile on `endpoint` made the active one; `profile` holds it in the steps after this text.
std::string add_profile_js(const std::string& name) {
    return "const profile = await call('add_profile', { profile: { name: " + Json(name).dump() +
           ", is_default: true, credential_type: { type: 'CustomEndpoint', endpoint_url: vars.endpoint,"
           " access_key_id: 'testing', secret_access_key: 'testing' } } });\n";
}

// The plan store with `count` plans (disabled, so none runs); the first has a name of 61 characters.
void write_plans(const fs::path& storage, int count) {
    Json jobs = Json::array();
    for (int i = 0; i < count; ++i) {
        std::string name = "Plan " + std::to_string(100 + i).substr(1);
        if (i == 0) {
            name = "Sao lưu ";
            for (int k = 0; k < 53; ++k) name += "ộ";
        }
        jobs.push_back(Json::parse(R"({"spec":{"source":{"kind":"local","path":"/nonexistent/source"},
            "targets":[{"id":"t1","destination":{"kind":"local","path":"/nonexistent/target"},
            "schedule":{"kind":"daily","hour":2,"minute":30},"engine":"files","mode":"mirror","skip_existing":false,
            "dated_folders":false,"encrypt_files":false,"retention":{"last":0,"daily":7,"weekly":4,"monthly":12,
            "yearly":5},"keep":14,"bandwidth_kib":0}],"include":[],"exclude":[],
            "guard":{"max_changed_percent":20,"max_changed_files":500},"data_kind":"business_data",
            "before_command":"","use_vss":false},"enabled":false,"created_at":1,"updated_at":1,
            "targets":[{"target_id":"t1","next_run":null,"last_run":null,"last_success_at":null,
            "last_source_bytes":null,"blocked":null}]})"));
        jobs.back()["id"] = "plan-" + std::to_string(i);
        jobs.back()["spec"]["name"] = name;
    }
    Json store = {{"version", 1},
                  {"jobs", jobs},
                  {"connections", Json::array()},
                  {"history", Json::array()},
                  {"migrated_saved_jobs", true},
                  {"repositories", Json::array()},
                  {"reporting",
                   {{"place", nullptr},
                    {"machine_id", ""},
                    {"machine_name", ""},
                    {"last_published_at", nullptr},
                    {"last_error", nullptr}}},
                  {"collectors", Json::array()}};
    fs::create_directories(storage);
    std::ofstream(storage / "sync.json") << store.dump();
}

// A menu node of GetLayout ([id, properties, children]) as the user reads it: "-" for a separator,
// else its label, "enabled": false when greyed out, and "items" when it opens a submenu.
Json describe(const Json& node) {
    const Json& props = node[1];
    if (props.value("type", "") == "separator") return "-";
    Json out = {{"label", props.value("label", "")}};
    if (!props.value("enabled", true)) out["enabled"] = false;
    if (props.value("children-display", "") == "submenu") {
        out["items"] = Json::array();
        for (const auto& child : node[2]) out["items"].push_back(describe(child));
    }
    return out;
}

std::optional<int> find_id(const Json& node, const std::string& label) {
    if (node[1].value("label", "") == label) return node[0].get<int>();
    for (const auto& child : node[2])
        if (auto id = find_id(child, label)) return id;
    return std::nullopt;
}

Json menu_entries(std::initializer_list<const char*> top, Json plans, bool enabled) {
    Json sync = {{"label", *(top.begin() + 1)}};
    if (!enabled) sync["enabled"] = false;
    sync["items"] = std::move(plans);
    return Json::array({{{"label", *top.begin()}}, sync, "-", {{"label", *(top.begin() + 2)}}});
}

class TrayBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = new TempDir;
        try {
            display_ = new DisplaySession(work_->path());
            bus_ = new SessionBus;
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }

    static void TearDownTestSuite() {
        delete bus_;
        delete display_;
        delete work_;
    }

    void SetUp() override {
        ASSERT_TRUE(bus_) << error_;
        bus_->clear_notifications();
    }

    // The display, with `bus` as the session bus, and `extra` over both.
    static std::vector<std::string> env_on(const SessionBus& bus, const std::vector<std::string>& extra = {}) {
        return merge_env(merge_env(display_->env(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}), extra);
    }

    // The program's tray item: the registered one whose owner is on the bus (an item of an earlier
    // run may still be listed for a moment after that program ended).
    static std::string tray_item(ProgramRun& run) {
        std::string found;
        holds_within([&] {
            for (const auto& item : bus_->registered_items())
                if (bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               "('" + item + "',)")[0] == true)
                    found = item;
            return !found.empty() || !run.process().running();
        });
        EXPECT_FALSE(found.empty()) << "no tray item registered; program log:\n" << run.log();
        return found;
    }

    static Json layout(const std::string& item) {
        return bus_->call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "(0, -1, @as [])")[1];
    }

    static Json menu(const std::string& item) { return describe(layout(item))["items"]; }

    static void click(const std::string& item, const std::string& label) {
        auto id = find_id(layout(item), label);
        ASSERT_TRUE(id) << "no menu item " << label;
        bus_->call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   "(" + std::to_string(*id) + ", 'clicked', <0>, uint32 0)");
    }

    static std::string tooltip(const std::string& item) {
        return bus_->property(item, kItemPath, kItemInterface, "ToolTip")[2].get<std::string>();
    }

    // One of the program's window actions ("close", "quit"), as any D-Bus client can ask for it.
    static void window_action(const SessionBus& bus, const std::string& action) {
        bus.call("cloud.ambrel.data", "/cloud/ambrel/data", "org.gtk.Actions", "Activate",
                 "('" + action + "', @av [], @a{sv} {})");
    }

    static void expect_exit_zero(ProgramRun& run) {
        auto status = run.process().wait_exit(30s);
        ASSERT_TRUE(status) << "the program kept running; log:\n" << run.log();
        EXPECT_EQ(*status, 0) << run.log();
    }

    static inline TempDir* work_ = nullptr;
    static inline DisplaySession* display_ = nullptr;
    static inline SessionBus* bus_ = nullptr;
    static inline std::string error_;
};

TEST_F(TrayBusTest, MenuShowsThirtyPlansFollowsTheLanguageShowsTheWindowAndQuits) {
    TempDir data;
    write_plans(data / "cloud.ambrel.data", 31);
    ProgramRun run(env_on(*bus_, {"XDG_DATA_HOME=" + data.path().string()}), "C.UTF-8",
                   steps_with({
                       "return 'ready';",
                       "await hidden();\nawait call('set_ui_language', { language: 'vi' });\nreturn 'vi';",
                       "await shown();\nreturn 'shown';",
                   }));
    ASSERT_EQ(run.step(0), "ready");
    const std::string item = tray_item(run);
    ASSERT_FALSE(item.empty());

    // The run engine hands its plan list over shortly after start.
    Json plans = Json::array();
    std::string first = "Sao lưu ";
    for (int k = 0; k < 52; ++k) first += "ộ";
    plans.push_back({{"label", first}});
    for (int i = 1; i < 30; ++i) plans.push_back({{"label", "Plan " + std::to_string(100 + i).substr(1)}});
    const Json english = menu_entries({"Open Ambervault", "Run backup plan now", "Quit Ambervault"}, plans, true);
    Json shown;
    EXPECT_TRUE(holds_within([&] { return (shown = menu(item)) == english; })) << shown;
    EXPECT_EQ(tooltip(item), "Ambervault");

    // With a tray, closing the window hides it; the page then switches the language.
    window_action(*bus_, "close");
    EXPECT_EQ(run.step(1), "vi");
    EXPECT_TRUE(run.process().running());
    const Json vietnamese =
        menu_entries({"Mở Ambervault", "Chạy kế hoạch sao lưu ngay", "Thoát Ambervault"}, plans, true);
    EXPECT_TRUE(holds_within([&] { return (shown = menu(item)) == vietnamese; })) << shown;

    // A left click on the icon brings the window back.
    bus_->call(item, kItemPath, kItemInterface, "Activate", "(0, 0)");
    EXPECT_EQ(run.step(2), "shown");

    click(item, "Thoát Ambervault");
    expect_exit_zero(run);
}

TEST_F(TrayBusTest, TooltipFollowsAnUploadAndTheDrainIsAnnouncedOnce) {
    MotoServer& moto = MotoServer::shared();
    ASSERT_EQ(loopback_http_status(moto.port(), "PUT", "/tray-upload"), 200);
    // The upload's PUT is held at the proxy until the tooltip has been read.
    S3FaultProxy proxy(moto.port());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    proxy.add_rule(
        {.method = "PUT",
         .path_contains = "/tray-upload/",
         .fault = {.kind = S3FaultProxy::Fault::Kind::ActFirst, .action = [released] { released.wait_for(120s); }}});
    TempDir files;
    std::ofstream(files / "report.bin", std::ios::binary) << std::string(1 << 20, 'r');

    ProgramRun run(env_on(*bus_), "C.UTF-8",
                   steps_with({add_profile_js("Tray moto") + R"(
await call('queue_upload', { bucketName: 'tray-upload', bucketRegion: 'us-east-1', key: 'reports/report.bin',
  localPath: vars.upload, totalBytes: 0, expectedProfileId: profile.id });
return 'queued';
)",
                               "await hidden();\nreturn 'hidden';"},
                              {{"endpoint", proxy.endpoint()}, {"upload", (files / "report.bin").string()}}));
    ASSERT_EQ(run.step(0), "queued");
    const std::string item = tray_item(run);
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(menu(item),
              menu_entries({"Open Ambervault", "Run backup plan now", "Quit Ambervault"}, Json::array(), false));

    const std::regex progress("Ambervault — 1 transfer left · [0-9]{1,3}% · [0-9]+( KB/s|\\.[0-9] MB/s)");
    std::string text;
    EXPECT_TRUE(holds_within([&] { return std::regex_match(text = tooltip(item), progress); })) << text;

    // Hidden in the tray, the user does not see the window: the drain is announced.
    window_action(*bus_, "close");
    EXPECT_EQ(run.step(1), "hidden");
    release.set_value();
    const std::pair<std::string, std::string> finished{"Ambervault", "1 transfer finished."};
    EXPECT_TRUE(holds_within([&] {
        auto seen = bus_->notifications();
        return std::find(seen.begin(), seen.end(), finished) != seen.end();
    })) << "no \"1 transfer finished.\" notification; log:\n"
        << run.log();
    EXPECT_TRUE(holds_within([&] { return (text = tooltip(item)) == "Ambervault"; })) << text;

    click(item, "Quit Ambervault");
    expect_exit_zero(run);
    EXPECT_EQ(bus_->notifications(), (std::vector<std::pair<std::string, std::string>>{finished}));
    EXPECT_EQ(boto3_call(moto.endpoint(), "head_object", {{"Bucket", "tray-upload"}, {"Key", "reports/report.bin"}})
                  .value("ContentLength", 0),
              1 << 20);
}

TEST_F(TrayBusTest, WithoutATrayTheWindowShowsAndClosingItQuits) {
    for (const char* desktop : {"SESSION_BUS_WATCHER=0", "SESSION_BUS_HOST=0"}) {
        SCOPED_TRACE(desktop);
        SessionBus bus({desktop});
        ProgramRun run(env_on(bus), "C.UTF-8", steps_with({"await shown();\nreturn 'shown';"}));
        EXPECT_EQ(run.step(0), "shown");
        EXPECT_NE(run.log().find("System tray unavailable; closing the window will quit: "), std::string::npos)
            << run.log();
        window_action(bus, "close");
        expect_exit_zero(run);
    }
}

TEST_F(TrayBusTest, FileManagerScriptOfAPinUploadsToTheRunningProgram) {
    MotoServer& moto = MotoServer::shared();
    ASSERT_EQ(loopback_http_status(moto.port(), "PUT", "/quick-drop"), 200);
    ProgramRun run(env_on(*bus_), "C.UTF-8",
                   steps_with({add_profile_js("Drop moto") +
                                   "return await call('pin_destination', { profileId: profile.id, bucket: "
                                   "'quick-drop', prefix: 'in/' });",
                               "await hidden();\nreturn 'hidden';",
                               R"(
await until('two finished uploads', async () =>
  (await call('list_transfers', {})).filter((t) => t.status === 'Completed').length === 2);
return await call('set_desktop_integration', { contextMenu: false, startAtLogin: false });
)"},
                              {{"endpoint", moto.endpoint()}}));
    const fs::path root = run.folder();
    const fs::path scripts = root / "data" / "nautilus" / "scripts" / "Upload with Ambervault";
    const fs::path service_menu = root / "data" / "kio" / "servicemenus" / "ambrel-data-upload.desktop";
    const fs::path autostart = root / "config" / "autostart" / "Ambervault.desktop";

    // The first start with an empty storage folder switches both options on and writes the entries,
    // one after another.
    const fs::path settings = root / "data" / "cloud.ambrel.data" / "desktop-integration.json";
    ASSERT_TRUE(holds_within([&] {
        return fs::exists(scripts / "Choose destination…") && fs::exists(service_menu) && fs::exists(autostart) &&
               fs::exists(settings);
    })) << run.log();
    EXPECT_EQ(Json::parse(read_file(settings)),
              (Json{{"context_menu", true}, {"start_at_login", true}, {"configured", true}}));
    EXPECT_NE(read_file(autostart).find(" --hidden\n"), std::string::npos) << read_file(autostart);

    Json pin = run.step(0);
    ASSERT_TRUE(pin.is_object()) << pin;
    const fs::path script = scripts / "Drop moto › quick-drop › in";
    ASSERT_TRUE(holds_within([&] { return fs::exists(script); })) << "no script for the pin " << pin;
    window_action(*bus_, "close");
    ASSERT_EQ(run.step(1), "hidden");

    // What a file manager does: the script with the selected files, while the program runs.
    TempDir picked;
    const std::vector<std::string> names = {"quarter \"final\" $HOME.txt", "it's $5 & more.txt"};
    std::vector<std::string> argv = {script.string()};
    for (const auto& name : names) {
        std::ofstream(picked / name) << name;
        argv.push_back((picked / name).string());
    }
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH")),
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "LANG=C.UTF-8",
    };
    ChildProcess launch(argv, merge_env(env, env_on(*bus_)), picked / "launch.log");
    auto status = launch.wait_exit(60s);
    ASSERT_TRUE(status) << "the launch kept running";
    EXPECT_EQ(*status, 0) << read_file(picked / "launch.log");

    std::vector<std::string> keys;
    EXPECT_TRUE(holds_within([&] {
        keys.clear();
        for (const auto& object : boto3_call(moto.endpoint(), "list_objects_v2", {{"Bucket", "quick-drop"}})
                                      .value("Contents", Json::array()))
            keys.push_back(object["Key"]);
        return keys.size() == names.size();
    })) << run.log();
    EXPECT_EQ(keys, (std::vector<std::string>{"in/" + names[1], "in/" + names[0]}));

    // Switched off from the page: every entry and the login entry go.
    Json answer = run.step(2);
    EXPECT_EQ(answer.value("context_menu", true), false) << answer;
    EXPECT_FALSE(fs::exists(scripts));
    EXPECT_FALSE(fs::exists(service_menu));
    EXPECT_FALSE(fs::exists(autostart));

    window_action(*bus_, "quit");
    expect_exit_zero(run);
    auto seen = bus_->notifications();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& n) { return n.first == "Uploading"; }), 1)
        << ::testing::PrintToString(seen);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, std::string>{"Uploading", "2 files queued."}),
              seen.end());
}

}  // namespace
}  // namespace av::test
