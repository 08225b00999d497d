// What the quick-upload and desktop tests share: an App with profiles on moto_server, the transfer
// manager, the quick-upload and desktop states as start-up registers them, the sync commands, a
// private home (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME); the shell records the notifications.
#pragma once
#include "eventually.hpp"
#include "moto_profiles_fixture.hpp"

#include "sync/quick_upload.hpp"
#include "transfer/manager.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace av::test {

class SyncTest : public MotoProfilesTest {
protected:
    SyncTest();
    ~SyncTest() override;

    CommandAnswer call(const std::string& name, Json args = Json::object());
    Json ok(const std::string& name, Json args = Json::object());
    std::vector<Json> events_named(const std::string& name) const;
    std::vector<std::pair<std::string, std::string>> notifications() const { return shell->notifications(); }
    // Waits until the queue has nothing left to run.
    void wait_for_transfers();
    // The keys of the bucket, through boto3.
    std::vector<std::string> keys_of(const std::string& bucket);
    std::filesystem::path write_file(const std::string& name, const std::string& content = "data");

    std::filesystem::path storage = dir / "storage";
    std::filesystem::path home = dir / "home";
    std::filesystem::path data_home = dir / "home" / "data";
    std::filesystem::path config_home = dir / "home" / "config";
    std::filesystem::path files = dir / "files";
    std::shared_ptr<TransferManager> transfers = std::make_shared<TransferManager>();
    std::shared_ptr<QuickUpload> quick;
    CommandRegistry registry;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace av::test
