// The backup commands as the page calls them: through the command driver (one process per list of
// calls, on a storage folder of the test's own), with the test's own keyring.
#pragma once
#include "avcall_runner.hpp"
#include "built_engines.hpp"
#include "command_call.hpp"
#include "keyring_session.hpp"
#include "moto_profiles_fixture.hpp"
#include "temp_dir.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "setup/register_commands.hpp"
#include "setup/setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace av::test {

inline constexpr const char* kKeyringService = "ambrel-data-credentials";

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The back end started as the command driver starts it, in this process, for sequences of calls
// that need one call's answer in the next one while runs go on.
class InProcessBackEnd {
public:
    // `before_setup` may register states that the setup then keeps (a test's own update feed).
    explicit InProcessBackEnd(const std::filesystem::path& storage,
                              const std::function<void(App&)>& before_setup = {}) {
        if (before_setup) before_setup(*app);
        StartupOptions options;
        options.storage_dir = storage;
        setup_services(*app, options);
        register_all_commands(registry);
    }
    ~InProcessBackEnd() {
        if (auto runs = runs::backup_runs(*app)) runs->wait_idle();
    }
    CommandAnswer call(const std::string& name, const Json& args = Json::object()) {
        return call_command(*app, registry, name, args);
    }
    Json ok(const std::string& name, const Json& args = Json::object()) {
        auto answer = call(name, args);
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value.dump();
        return answer.ok ? answer.value : Json();
    }
    std::string err(const std::string& name, const Json& args = Json::object()) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name << ": " << answer.value.dump();
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }

    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<App> app = std::make_shared<App>(shell);
    CommandRegistry registry;
};

class BackupCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyring = &KeyringSession::shared();
        use_built_engines();
    }

    using Calls = std::vector<std::pair<std::string, Json>>;

    // The calls in one driver process; with `wait_idle` the process ends only once every run,
    // restore and report task has finished.
    AvcallRun calls(const Calls& list, bool wait_idle = false, const EnvPairs& env = {},
                    const std::filesystem::path* folder = nullptr) {
        std::vector<std::string> options;
        if (wait_idle) options.push_back("--wait-idle");
        auto run = run_avcall(folder ? *folder : storage.path(), list, env, options);
        EXPECT_EQ(run.answers.size(), list.size()) << run.log;
        return run;
    }
    Json call(const std::string& command, const Json& args = Json::object(), const EnvPairs& env = {}) {
        auto run = calls({{command, args}}, false, env);
        return run.answers.empty() ? Json() : run.answers.front();
    }
    Json ok(const std::string& command, const Json& args = Json::object(), const EnvPairs& env = {}) {
        Json answer = call(command, args, env);
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
        return answer.value("ok", Json());
    }
    std::string err(const std::string& command, const Json& args = Json::object(), const EnvPairs& env = {}) {
        Json answer = call(command, args, env);
        EXPECT_TRUE(answer.contains("err")) << command << ": " << answer.dump();
        return answer.value("err", std::string());
    }
    static Json ok_of(const Json& answer) {
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return answer.value("ok", Json());
    }
    static std::string err_of(const Json& answer) {
        EXPECT_TRUE(answer.contains("err")) << answer.dump();
        return answer.value("err", std::string());
    }
    std::optional<std::string> secret(const std::string& name) const {
        return keyring->lookup(kKeyringService, "ambrel-data-" + name);
    }

    // A storage profile on moto_server (through the profile commands); its id.
    std::string add_moto_profile(const std::string& endpoint) {
        return ok("add_profile", moto_profile_args(endpoint, "Moto", false))["id"].get<std::string>();
    }

    // A plan JSON: a local folder copied to local folders.
    Json local_plan(const std::string& name, const std::filesystem::path& source,
                    const std::vector<std::filesystem::path>& destinations) {
        Json targets = Json::array();
        for (const auto& d : destinations)
            targets.push_back({{"id", ""},
                               {"destination", {{"kind", "local"}, {"path", d.string()}}},
                               {"schedule", {{"kind", "manual"}}}});
        return {{"name", name}, {"source", {{"kind", "local"}, {"path", source.string()}}}, {"targets", targets}};
    }

    KeyringSession* keyring = nullptr;
    TempDir storage;
    TempDir files;
};

}  // namespace av::test
