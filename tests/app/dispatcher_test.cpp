/*
 * Runs commands through the dispatcher as the page does, by name and with JSON arguments, and
 * checks the answers. The call helper turns the responder's callback into a value to wait for, and
 * the fixture registers small handlers of each kind: synchronous, asynchronous and off the main
 * thread. A separate test reads the page's command map from its source and compares it with the
 * names the real registration gives. The last tests take the responder and the registry on their
 * own.
 */
#include "app/dispatcher.hpp"
#include "app/app.hpp"
#include "base/error.hpp"
#include "setup/register_commands.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace av {
namespace {

// Registered commands the page does not call: the command driver uses them.
const std::set<std::string> kNotCalledByPage = {"delete_object", "get_bucket_region", "get_object", "list_buckets"};

// Throws events away, since these tests look only at answers.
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
    // The promise is shared so that the callback keeps it alive for as long as some responder may
    // still answer, even after this function has returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto responder = std::make_shared<Responder>([promise](bool ok, const Json& v) { promise->set_value({ok, v}); });
    if (!dispatch_command(app, registry, name, std::move(args), responder)) return std::nullopt;
    // Gives up this function's hold before waiting. A responder answers by itself when its last
    // owner drops it, so a command that loses its responder yields a failure; with the hold kept,
    // get() would wait forever.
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
            // A missing prefix and a null one both come back as null.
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
            // The co_return after the throw is never reached, but it makes the lambda a coroutine.
            // Without it the exception would leave a plain function before there was anything to
            // await.
            throw std::runtime_error("boom");
            co_return Json();
        });
        registry.add_sync_off_main("read_test_file",
                                   [](App&, const CommandArgs& a) { return Json(a.required<std::string>("path")); });
    }
};

// The page's command map (ui/src/ipc/commands.ts) and the back end must name the same commands:
// every name the page calls is registered, and every registered command is one the page can call.
std::set<std::string> page_command_names() {
    std::ifstream in(av::test::source_dir() / "ui/src/ipc/commands.ts");
    std::stringstream text;
    text << in.rdbuf();
    std::string source = text.str();
    auto begin = source.find("export interface CommandMap {");
    // The interface ends at the first closing brace in column one; indented braces inside it do
    // not count.
    auto end = source.find("\n}", begin);
    EXPECT_NE(begin, std::string::npos);
    std::set<std::string> names;
    // Matches an entry only when it is indented by exactly two spaces and typed as Command<...>,
    // so a change of layout in the page's file changes what is found.
    std::regex entry(R"(\n  ([a-z][a-z0-9_]*): Command<)");
    auto body = source.substr(begin, end - begin);
    for (std::sregex_iterator it(body.begin(), body.end(), entry), last; it != last; ++it) names.insert((*it)[1]);
    return names;
}

TEST(CommandNames, PageAndBackEndNameTheSameCommands) {
    CommandRegistry registry;
    register_all_commands(registry);
    std::set<std::string> registered;
    // insert reports false for a name already present, which catches one that is listed twice.
    for (const auto& name : registry.names()) EXPECT_TRUE(registered.insert(name).second) << name;
    auto page = page_command_names();
    // If the pattern stopped matching, the next loop would pass over an empty set; the minimum
    // count prevents that.
    ASSERT_GT(page.size(), 50u);

    for (const auto& name : page) EXPECT_TRUE(registered.count(name)) << name << " is unknown to the back end";
    for (const auto& name : registered) {
        EXPECT_TRUE(page.count(name) || kNotCalledByPage.count(name)) << name << " is not in the page's command map";
    }
    // Keeps the exception list honest: a name the page has begun to call must be taken out of it.
    for (const auto& name : kNotCalledByPage) EXPECT_FALSE(page.count(name)) << name << " is in the page's map now";
}

TEST_F(DispatcherTest, UnknownNamesAreNotTaken) {
    // Names match exactly, so another case, a trailing blank or a mere beginning of a name is not
    // taken.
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
    // A missing key and a null one differ: the first is reported as missing, the second as a wrong
    // type. Likewise -1 is an integer of the right type but outside u32, so it is an invalid
    // value, while the string "5" is an invalid type and is not converted.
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
         "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid value: integer `-1`, expected "
         "u32"},
        {"set_transfer_concurrency", Json{{"maxConcurrency", "5"}},
         "invalid args `maxConcurrency` for command `set_transfer_concurrency`: invalid type: string \"5\", expected "
         "u32"},
    };
    for (const auto& c : cases) {
        auto answer = call(app, registry, c.command, c.args);
        // The dispatcher takes a command whose arguments are wrong; the failure arrives as its
        // answer.
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, Json(c.text));
    }
}

TEST_F(DispatcherTest, ResultsAndErrorsAreAnsweredAsJson) {
    // Arguments the handler does not ask for are ignored.
    auto ok = call(app, registry, "list_objects", Json{{"bucketName", "b"}, {"extra", true}, {"prefix", nullptr}});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ok);
    EXPECT_EQ(ok->value, (Json{{"bucket", "b"}, {"prefix", nullptr}}));

    EXPECT_EQ(call(app, registry, "get_system_language", Json::object())->value, Json("en"));

    // An AppError is answered with its full text, including the prefix of its kind.
    auto err = call(app, registry, "docs_save_csv", Json::object());
    EXPECT_FALSE(err->ok);
    EXPECT_EQ(err->value, Json("Configuration error: Choose a .csv file to save to."));

    // Other standard exceptions are answered with their what() text, with nothing added.
    auto thrown = call(app, registry, "delete_profile", Json{{"id", "x"}});
    EXPECT_FALSE(thrown->ok);
    EXPECT_EQ(thrown->value, Json("boom"));

    // The answer is produced off the main thread but reaches the same callback, and call waits for
    // it.
    auto offloaded = call(app, registry, "read_test_file", Json{{"path", "/k"}});
    EXPECT_EQ(offloaded->value, Json("/k"));
}

TEST(Responder, AnswersOnceAndWhenDropped) {
    std::vector<std::pair<bool, Json>> sent;
    {
        Responder r([&](bool ok, const Json& v) { sent.emplace_back(ok, v); });
        // The first answer counts; the reject after it is dropped.
        r.resolve(1);
        r.reject("late");
    }
    {
        // Never answered, so its destructor sends a failure.
        Responder r([&](bool ok, const Json& v) { sent.emplace_back(ok, v); });
    }
    // One answer from each block, which also shows that the destructor of the answered responder
    // stayed silent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::pair<bool, Json>{true, 1}));
    EXPECT_FALSE(sent[1].first);
}

TEST(CommandRegistry, RefusesDoubles) {
    CommandRegistry r;
    r.add_sync("get_system_language", [](App&, const CommandArgs&) { return Json(); });
    // The empty handler is never run: the name alone is refused, and both kinds of command share
    // one set of names.
    EXPECT_THROW(r.add_sync("get_system_language", {}), std::logic_error);
    EXPECT_THROW(r.add_async("get_system_language", {}), std::logic_error);
}

}  // namespace
}  // namespace av
