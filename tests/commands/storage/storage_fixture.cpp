/*
 * Runs storage commands by name through the registry, in this process. `call` is the one path to a
 * command, and `ok` and `err` add the expected outcome on top.
 */
#include "storage_fixture.hpp"

#include "command_call.hpp"

namespace av::test {

StorageCommandsTest::StorageCommandsTest() {
    app.manage(transfers);
    // Waits for the restore, so the manager has its journal in the test's own directory before a
    // command can queue a job.
    rt::block_on(transfers->restore_transfer_journal(dir / "transfers.json"));
    register_storage_commands(registry);
}

StorageCommandsTest::~StorageCommandsTest() = default;

Answer StorageCommandsTest::call(const std::string& command, Json args) {
    auto answer = call_command(app, registry, command, std::move(args));
    return {answer.ok, std::move(answer.value)};
}

Json StorageCommandsTest::ok(const std::string& command, Json args) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
}

std::string StorageCommandsTest::err(const std::string& command, Json args) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
    return answer.ok ? "" : answer.error();
}

}  // namespace av::test
