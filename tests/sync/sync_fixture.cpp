/*
 * Sets up and tears down the surroundings in which sync commands run against a test app. The
 * constructor makes the directories and points the environment at them, then restores the transfer
 * journal before the manager is handed to the app and the quick-upload state is built on it; the
 * commands are registered last. Tests go in through call or ok and look at the result in the
 * recorded shell events or in the bucket. The destructor lets the transfers finish, then puts the
 * environment back.
 */
#include "sync_fixture.hpp"

#include "boto3_calls.hpp"

#include "commands/app/shell_commands.hpp"
#include "commands/sync/quick_upload.hpp"
#include "setup/sync_setup.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace av::test {
namespace fs = std::filesystem;

SyncTest::SyncTest() {
    for (auto dir : {storage, data_home, config_home, files}) fs::create_directories(dir);
    auto set = [this](const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, because setenv may invalidate what getenv
        // returned. An absent variable is kept as nullopt, so that it is unset again and not left
        // empty.
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    set("HOME", home.string());
    set("XDG_DATA_HOME", data_home.string());
    set("XDG_CONFIG_HOME", config_home.string());
    set("APPIMAGE", std::nullopt);
    set("AMBREL_DATA_PORTABLE", std::nullopt);
    set("AMBREL_S3_CLIENT_PORTABLE", std::nullopt);

    rt::block_on(transfers->restore_transfer_journal(storage / "transfers.json"));
    app.manage(transfers);
    setup_quick_upload(app, storage);
    quick = app.state<QuickUpload>();
    register_sync_commands(registry);
    register_shell_commands(registry);
}

SyncTest::~SyncTest() {
    wait_for_transfers();
    // Undone in reverse, so a name that was set twice would end with its first saved value.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

CommandAnswer SyncTest::call(const std::string& name, Json args) {
    return call_command(app, registry, name, std::move(args));
}

Json SyncTest::ok(const std::string& name, Json args) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.value.dump();
    return answer.value;
}

std::vector<Json> SyncTest::events_named(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& [event, payload] : shell->snapshot())
        if (event == name) out.push_back(payload);
    return out;
}

void SyncTest::wait_for_transfers() {
    EXPECT_TRUE(eventually([this] { return transfers->is_idle(); }));
}

std::vector<std::string> SyncTest::keys_of(const std::string& bucket) {
    auto listing = boto("list_objects_v2", {{"Bucket", bucket}});
    std::vector<std::string> keys;
    // S3 leaves Contents out of the listing of an empty bucket, hence the default.
    for (const auto& object : listing.value("Contents", Json::array())) keys.push_back(object["Key"]);
    return keys;
}

fs::path SyncTest::write_file(const std::string& name, const std::string& content) {
    auto path = files / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

}  // namespace av::test
