// The storage commands as the page calls them, in this process: an App with the profile, S3 and
// transfer states, one or two profiles on moto_server (directly or through a fault proxy), and
// boto3 as the independent client that sets up and checks the buckets.
#pragma once
#include "app.hpp"
#include "commands/storage_context.hpp"
#include "credentials/manager.hpp"
#include "dispatcher.hpp"
#include "moto_server.hpp"
#include "platform/json/json.hpp"
#include "s3/client.hpp"
#include "temp_dir.hpp"
#include "transfer/manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace av::test {

class RecordingShell : public WindowShell {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
};

// The answer of one command: `ok` with the result, or the error text in `value`.
struct Answer {
    bool ok = false;
    Json value;
    std::string error() const { return ok ? "" : value.get<std::string>(); }
};

class StorageCommandsTest : public ::testing::Test {
protected:
    StorageCommandsTest();
    ~StorageCommandsTest() override;

    // A CustomEndpoint profile on `endpoint`; the first one added is active.
    Profile add_profile(const std::string& id, const std::string& endpoint, const std::string& name = "");
    void set_active(const std::string& id);
    // Marks the profile edited (a new client key).
    void touch_profile(const std::string& id);

    Answer call(const std::string& command, Json args);
    // The call's result; fails the test on an error answer.
    Json ok(const std::string& command, Json args);
    // The call's error text; fails the test on a success.
    std::string err(const std::string& command, Json args);

    // A fresh bucket on moto (through boto3).
    void make_bucket(const std::string& bucket, bool versioned = false);
    Json boto(const std::string& call, const Json& args);
    Json boto_many(const Json& calls);
    // Puts many small objects at once (keys => bodies of their own key text).
    void put_objects(const std::string& bucket, const std::vector<std::string>& keys);

    MotoServer& moto = MotoServer::shared();
    TempDir dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app{shell};
    CommandRegistry registry;
    std::shared_ptr<ProfileState> profiles;
    std::shared_ptr<S3ClientManager> s3 = std::make_shared<S3ClientManager>();
    std::shared_ptr<TransferManager> transfers;
    std::string active_id;
};

}  // namespace av::test
