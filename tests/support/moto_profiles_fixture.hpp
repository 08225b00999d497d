// An App as the storage and transfer work needs it: a recording window shell, the profile state
// (secrets in fake keyrings) and the S3 client state, with CustomEndpoint profiles on moto_server
// (reset for each test) and boto3 as the independent client that sets up and checks the buckets.
#pragma once
#include "command_call.hpp"
#include "moto_server.hpp"
#include "temp_dir.hpp"

#include "app/app.hpp"
#include "base/json.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace av::test {

// A path-style profile of the shared moto server, with its test keys.
Profile moto_profile();

// The arguments of "add_profile" for a CustomEndpoint profile on `endpoint` (moto_server, or a
// proxy in front of it) with the test keys, as the command tests send them.
Json moto_profile_args(const std::string& endpoint, const std::string& name = "moto", bool is_default = true);

class MotoProfilesTest : public ::testing::Test {
protected:
    MotoProfilesTest();

    // A CustomEndpoint profile on `endpoint` (moto when empty); the first one added is active.
    Profile add_profile(const std::string& id, const std::string& endpoint = "", const std::string& name = "");
    void set_active(const std::string& id);
    // Marks the profile edited (a new client key).
    void touch_profile(const std::string& id);

    // A fresh bucket on moto (through boto3).
    void make_bucket(const std::string& bucket, bool versioned = false);
    Json boto(const std::string& call, const Json& args);

    MotoServer& moto = MotoServer::shared();
    TempDir dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app{shell};
    std::shared_ptr<ProfileState> profiles;
    std::shared_ptr<S3ClientManager> s3 = std::make_shared<S3ClientManager>();
    std::string active_id;
};

}  // namespace av::test
