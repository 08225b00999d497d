#include "storage_fixture.hpp"

#include "boto3_calls.hpp"
#include "command_call.hpp"

namespace av::test {

StorageCommandsTest::StorageCommandsTest() {
    app.manage(transfers);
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

Json StorageCommandsTest::boto_many(const Json& calls) { return boto3_calls(moto.endpoint(), calls); }

void StorageCommandsTest::put_objects(const std::string& bucket, const std::vector<std::string>& keys) {
    Json calls = Json::array();
    for (const auto& key : keys)
        calls.push_back(Json{{"call", "put_object"}, {"args", {{"Bucket", bucket}, {"Key", key}, {"Body", key}}}});
    for (const auto& result : boto_many(calls)) ASSERT_FALSE(result.contains("error")) << result.dump();
}

}  // namespace av::test
