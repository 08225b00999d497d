/*
 * Runs decide_navigation over a table of navigations and compares the verdict: allow, refuse or
 * open outside. Each row sets the fields that matter to it and leaves the others at their
 * defaults. The verdict depends on the address together with how the navigation came about, so one
 * address can have different answers.
 */
#include "desktop/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace av::window {
namespace {

TEST(NavigationRules, TheMainViewMovesOnlyWhereTheHostLoadsAndFramesShowOnlyContent) {
    using enum NavigationVerdict;
    // The query belongs to the page's identity here: shown + "#top" differs from this address by
    // its fragment alone, while the guide row has the same fragment on another path and is
    // refused.
    const std::string shown = "ambervault://localhost/bucket?name=b";
    struct Case {
        const char* what;
        Navigation navigation;
        NavigationVerdict verdict;
    };
    // The fragment of the shown page is allowed as a plain move but refused as a redirect.
    // Likewise the mail link opens outside when clicked and is refused when it was not.
    const Case cases[] = {
        {"the host's load of the page", {.url = "ambervault://localhost/index.html", .host_load = true}, Allow},
        {"the page at another path", {.url = "ambervault://localhost/settings.html?x=1", .shown_url = shown}, Refuse},
        {"the page shown, again", {.url = shown, .shown_url = shown}, Refuse},
        {"a fragment of the page shown", {.url = shown + "#top", .shown_url = shown}, Allow},
        {"a fragment of another page", {.url = "ambervault://localhost/guide#top", .shown_url = shown}, Refuse},
        {"a redirect to a fragment of the page shown",
         {.url = shown + "#top", .shown_url = shown, .redirect = true},
         Refuse},
        {"a clicked link of the page", {.url = "ambervault://localhost/sync", .clicked_link = true}, Refuse},
        {"a blank page", {.url = "about:blank", .shown_url = shown}, Refuse},
        {"a clicked blank page", {.url = "about:blank", .clicked_link = true}, Refuse},
        {"a source document", {.url = "about:srcdoc"}, Refuse},
        {"a data address", {.url = "data:text/html,<p>x</p>"}, Refuse},
        {"a blob", {.url = "blob:ambervault://localhost/5d1c"}, Refuse},
        {"a local file", {.url = "file:///etc/passwd"}, Refuse},
        {"a web page in a frame", {.url = "https://example.com/a.pdf"}, Allow},
        {"a plain web page in a frame", {.url = "http://127.0.0.1:9000/b/a.pdf?X-Amz-Signature=1"}, Allow},
        {"a preview in a frame", {.url = "ambrelpreview://localhost/f/1"}, Allow},
        {"a clicked web link", {.url = "https://example.com/help", .clicked_link = true}, OpenOutside},
        {"a clicked mail link", {.url = "mailto:help@example.com", .clicked_link = true}, OpenOutside},
        {"a mail link not clicked", {.url = "mailto:help@example.com"}, Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.navigation), c.verdict) << c.what;
}

}  // namespace
}  // namespace av::window
