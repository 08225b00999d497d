/*
 * Checks that a bridge message is read further only if it opens with the expected token, and that
 * the injected script's own messages do. One test hands written strings to opens_with_token(); the
 * other runs bridge_script() in a JavaScriptCore context, collects what it posts and passes that
 * to the same function. Both use kToken, which ties the script's format to the check.
 */
#include "desktop/bridge_script.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace av::window {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// What the injected script posts for a command call and a host-function call, run in a bare
// JavaScript context that stands in for the page's top frame.
std::vector<std::string> posted_by_the_script() {
    JSCContext* context = jsc_context_new();
    // A bare context has no window, location or webkit, so they are defined before the script
    // runs. The promise never settles: only the outgoing messages matter here.
    const std::string page = R"(
var window = globalThis;
var location = { protocol: 'ambervault:', host: 'localhost' };
var posted = [];
window.webkit = { messageHandlers: { ambervault: { postMessage(text) { posted.push(text); return new Promise(() => {}); } } } };
)" + bridge_script(kToken) + R"(
window.__AMBERVAULT__.invoke('get_system_language', { deep: [[{}]] });
window.__AMBERVAULT__.appVersion();
JSON.stringify(posted);
)";
    JSCValue* result = jsc_context_evaluate(context, page.c_str(), gssize(page.size()));
    std::vector<std::string> texts;
    // After an exception the list stays empty, so the caller's count check fails as well. The
    // exception belongs to the context and is not released here.
    if (JSCException* error = jsc_context_get_exception(context)) {
        ADD_FAILURE() << jsc_exception_get_message(error);
    } else {
        gchar* list = jsc_value_to_string(result);
        texts = Json::parse(list).get<std::vector<std::string>>();
        g_free(list);
    }
    g_object_unref(result);
    g_object_unref(context);
    return texts;
}

TEST(BridgeMessage, OnlyAMessageOpeningWithTheTokenIsReadFurther) {
    const std::string token(kToken);
    struct Case {
        std::string message;
        bool read;
    };
    // The opening is compared as text, not as JSON: a space after the brace or a token placed last
    // is refused. So are 31 or 33 characters in place of 32, and a token without its closing
    // quote.
    const Case cases[] = {
        {R"({"token":")" + token + R"(","cmd":"get_system_language","args":{}})", true},
        {R"({"token":")" + token + R"(","host":"app.version","args":{}})", true},
        {R"({"cmd":"get_system_language","args":{},"token":")" + token + R"("})", false},
        {R"({"token":")" + token.substr(0, 31) + R"(","cmd":"x"})", false},
        {R"({"token":")" + token + R"(0","cmd":"x"})", false},
        {R"({"token":")" + token, false},
        {R"({ "token":")" + token + R"(","cmd":"x"})", false},
        {R"({"token":"00000000000000000000000000000000","cmd":"x"})", false},
        {"{\"cmd\":\"x\",\"args\":" + std::string(20 * 1024 * 1024, '['), false},
        {"", false},
    };
    // Only the first 80 characters are printed, since one message is 20 MiB long.
    for (const auto& c : cases) EXPECT_EQ(opens_with_token(c.message, kToken), c.read) << c.message.substr(0, 80);
}

TEST(BridgeMessage, TheInjectedScriptsMessagesOpenWithTheToken) {
    auto posted = posted_by_the_script();
    ASSERT_EQ(posted.size(), 2u);
    for (const auto& text : posted) EXPECT_TRUE(opens_with_token(text, kToken)) << text;
}

}  // namespace
}  // namespace av::window
