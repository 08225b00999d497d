// Status texts name every registered code by its phrase and no other.
#include "platform/http/status_text.hpp"

#include <gtest/gtest.h>

namespace av::http {
namespace {

TEST(StatusText, RegisteredCodesHaveTheirPhrases) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {
        {100, "100 Continue"},
        {203, "203 Non-Authoritative Information"},
        {308, "308 Permanent Redirect"},
        {401, "401 Unauthorized"},
        {413, "413 Content Too Large"},
        {422, "422 Unprocessable Content"},
        {431, "431 Request Header Fields Too Large"},
        {511, "511 Network Authentication Required"},
        // Unregistered, or marked unused by the registry.
        {306, "306 <unknown status code>"},
        {418, "418 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(509), std::nullopt);
}

}  // namespace
}  // namespace av::http
