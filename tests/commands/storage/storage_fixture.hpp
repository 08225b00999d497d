// The storage commands as the page calls them, in this process: an App with the profile, S3 and
// transfer states, one or two profiles on moto_server (directly or through a fault proxy), and
// boto3 as the independent client that sets up and checks the buckets.
#pragma once
#include "moto_profiles_fixture.hpp"

#include "app/dispatcher.hpp"
#include "base/json.hpp"
#include "commands/storage/storage_commands.hpp"
#include "storage/storage_context.hpp"
#include "transfer/manager.hpp"

#include <memory>
#include <string>
#include <vector>

namespace av::test {

// The answer of one command: `ok` with the result, or the error text in `value`.
struct Answer {
    bool ok = false;
    Json value;
    std::string error() const { return ok ? "" : value.get<std::string>(); }
};

class StorageCommandsTest : public MotoProfilesTest {
protected:
    StorageCommandsTest();
    ~StorageCommandsTest() override;

    Answer call(const std::string& command, Json args);
    // The call's result; fails the test on an error answer.
    Json ok(const std::string& command, Json args);
    // The call's error text; fails the test on a success.
    std::string err(const std::string& command, Json args);

    CommandRegistry registry;
    std::shared_ptr<TransferManager> transfers = std::make_shared<TransferManager>();
};

}  // namespace av::test
