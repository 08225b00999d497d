/*
 * Gives each test a freshly reset cloud double, a temporary data folder, a recording shell, an app
 * and a filled command registry, and signs out again at the end. The two command helpers run the
 * same registry call and differ in the outcome they expect. Waits asked for by account code land
 * in a list that the hook and its reader both lock.
 */
#include "account_fixture.hpp"

#include "account/endpoints.hpp"
#include "account/session.hpp"
#include "account/sign_in.hpp"
#include "commands/account/account_commands.hpp"
#include "keyring_session.hpp"

namespace av::test {

void AccountTest::SetUp() {
    KeyringSession::shared();
    cloud.reset();
    data = std::make_unique<TempDir>();
    account::record_app_data_dir(data->path());
    account::set_cloud_wait([this](std::chrono::seconds s) -> rt::awaitable<void> {
        std::lock_guard lock(waits_mutex);
        waited.push_back(s.count());
        co_return;
    });
    shell = std::make_shared<RecordingShell>();
    app = std::make_unique<App>(shell);
    register_account_commands(registry);
}

void AccountTest::TearDown() {
    // Signing out runs while the wait hook is still installed, so a wait it asks for is recorded.
    // The hook captures this fixture and has to be removed before the fixture is destroyed.
    rt::block_on(account::sign_out());
    account::set_cloud_wait(nullptr);
}

Json AccountTest::call(const std::string& name, Json args) {
    auto answer = call_command(*app, registry, name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.value.dump();
    return answer.value;
}

std::string AccountTest::error(const std::string& name, Json args) {
    auto answer = call_command(*app, registry, name, std::move(args));
    EXPECT_FALSE(answer.ok) << name << " answered " << answer.value.dump();
    // An error that is not a JSON string comes back as its JSON text, so a comparison shows what
    // was answered.
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

Json AccountTest::sign_in_plain(bool remember) {
    return call("ambrel_login",
                {{"email", "plain@example.com"}, {"password", "Secret pass 1"}, {"remember", remember}});
}

std::vector<std::int64_t> AccountTest::waits() {
    std::lock_guard lock(waits_mutex);
    return waited;
}

std::vector<Json> AccountTest::requests(const std::string& server, const std::string& path_start) {
    std::vector<Json> out;
    for (const auto& r : cloud.log()) {
        if (r["server"] == server && r["path"].get<std::string>().starts_with(path_start)) out.push_back(r);
    }
    return out;
}

}  // namespace av::test
