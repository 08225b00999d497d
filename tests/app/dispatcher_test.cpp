#include "app.hpp"
#include "dispatcher.hpp"
#include "error.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>

namespace av {
namespace {

class NullShell : public WindowShell {
public:
    void emit(std::string_view, const Json&) override {}
};

struct Answer {
    bool ok;
    Json value;
};

// Calls one command and waits for its answer; nullopt when the dispatcher did not take it.
std::optional<Answer> call(App& app, const CommandRegistry& registry, const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto responder = std::make_shared<Responder>([promise](bool ok, const Json& v) { promise->set_value({ok, v}); });
    if (!dispatch_command(app, registry, name, std::move(args), responder)) return std::nullopt;
    responder.reset();
    return future.get();
}

class DispatcherTest : public ::testing::Test {
protected:
    App app{std::make_shared<NullShell>()};
    CommandRegistry registry;

    void SetUp() override {
        registry.add_async("list_objects", [](App&, CommandArgs a) -> rt::awaitable<Json> {
            auto bucket = a.required<std::string>("bucketName");
            auto prefix = a.optional<std::string>("prefix");
            co_return Json{{"bucket", bucket}, {"prefix", prefix ? Json(*prefix) : Json()}};
        });
        registry.add_sync("get_system_language", [](App&, const CommandArgs&) { return Json("en"); });
        registry.add_sync("docs_save_csv", [](App&, const CommandArgs&) -> Json {
            throw AppError::config("Choose a .csv file to save to.");
        });
        registry.add_async("set_transfer_concurrency", [](App&, CommandArgs a) -> rt::awaitable<Json> {
            co_return Json(a.required<std::uint32_t>("maxConcurrency"));
        });
        registry.add_async("delete_profile", [](App&, CommandArgs) -> rt::awaitable<Json> {
            throw std::runtime_error("boom");
            co_return Json();
        });
        registry.add_sync_off_main("backup_read_key_file", [](App&, const CommandArgs& a) {
            return Json(a.required<std::string>("path"));
        });
    }
};

TEST(CommandTable, HasEveryCommandOnceWithFifteenSynchronous) {
    std::set<std::string_view> names;
    int sync = 0;
    for (const auto& c : command_table()) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        if (c.kind == CommandKind::Sync) ++sync;
    }
    EXPECT_EQ(names.size(), 136u);
    EXPECT_EQ(sync, 15);
}

TEST_F(DispatcherTest, UnknownNamesAreNotTaken) {
    for (const char* name : {"List_objects", "list_objects ", "", "list"})
        EXPECT_FALSE(call(app, registry, name, Json::object())) << name;
    EXPECT_EQ(command_not_found_text("List_objects"), "Command List_objects not found");
}

TEST_F(DispatcherTest, DecodingFailuresNameKeyAndCommand) {
    struct Case {
        const char* command;
        Json args;
        const char* text;
    };
    const Case cases[] = {
        {"list_objects", Json::object(),
         "invalid args `bucketName` for command `list_objects`: command list_objects missing required key bucketName"},
        {"list_objects", Json{{"bucketName", 5}},
         "invalid args `bucketName` for command `list_objects`: invalid type: integer `5`, expected a string"},
        {"list_objects", Json{{"bucketName", nullptr}},
         "invalid args `bucketName` for command `list_objects`: invalid type: null, expected a string"},
        {"list_objects", Json{{"bucketName", "b"}, {"prefix", 1}},
         "invalid args `prefix` for command `list_objects`: invalid type: integer `1`, expected a string"},
        {"set_transfer_concurrency", Json{{"maxConcurrency", -1}},
         "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid value: integer `-1`, expected u32"},
        {"set_transfer_concurrency", Json{{"maxConcurrency", "5"}},
         "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid type: string \"5\", expected u32"},
    };
    for (const auto& c : cases) {
        auto answer = call(app, registry, c.command, c.args);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, Json(c.text));
    }
}

TEST_F(DispatcherTest, ResultsAndErrorsAreAnsweredAsJson) {
    auto ok = call(app, registry, "list_objects", Json{{"bucketName", "b"}, {"extra", true}, {"prefix", nullptr}});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ok);
    EXPECT_EQ(ok->value, (Json{{"bucket", "b"}, {"prefix", nullptr}}));

    EXPECT_EQ(call(app, registry, "get_system_language", Json::object())->value, Json("en"));

    auto err = call(app, registry, "docs_save_csv", Json::object());
    EXPECT_FALSE(err->ok);
    EXPECT_EQ(err->value, Json("Configuration error: Choose a .csv file to save to."));

    auto thrown = call(app, registry, "delete_profile", Json{{"id", "x"}});
    EXPECT_FALSE(thrown->ok);
    EXPECT_EQ(thrown->value, Json("boom"));

    auto offloaded = call(app, registry, "backup_read_key_file", Json{{"path", "/k"}});
    EXPECT_EQ(offloaded->value, Json("/k"));
}

TEST_F(DispatcherTest, CommandWithoutBodySaysSo) {
    auto answer = call(app, registry, "collector_list", Json::object());
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, Json("The command collector_list is not available in this build."));
}

TEST(Responder, AnswersOnceAndWhenDropped) {
    std::vector<std::pair<bool, Json>> sent;
    {
        Responder r([&](bool ok, const Json& v) { sent.emplace_back(ok, v); });
        r.resolve(1);
        r.reject("late");
    }
    {
        Responder r([&](bool ok, const Json& v) { sent.emplace_back(ok, v); });
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::pair<bool, Json>{true, 1}));
    EXPECT_FALSE(sent[1].first);
}

TEST(CommandRegistry, RefusesNamesKindsAndDoubles) {
    CommandRegistry r;
    EXPECT_THROW(r.add_sync("no_such_command", {}), std::logic_error);
    EXPECT_THROW(r.add_sync("list_objects", {}), std::logic_error);
    r.add_sync("update_status", [](App&, const CommandArgs&) { return Json(); });
    EXPECT_THROW(r.add_sync("update_status", {}), std::logic_error);
}

}  // namespace
}  // namespace av
