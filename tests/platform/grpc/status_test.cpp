// A reply's grpc-status trailer read strictly, and status messages made fit for the page.
#include "platform/grpc/status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace av::grpc {
namespace {

// gRPC defines the codes 0 to 16, so 17 and 999 are still numbers but become Unknown and keep the
// reply's message. Leading zeros are accepted: "007" is 7, PermissionDenied. Four digits are too
// many, so "1000" is refused like "abc", and the message given is then replaced by one that quotes
// the text.
TEST(TrailerStatus, NumbersOnly) {
    struct Case {
        const char* status;
        Code code;
        std::string message;
    } cases[] = {
        {"0", Code::Ok, ""},  // an OK call's message is not kept
        {"5", Code::NotFound, "gone"},
        {"16", Code::Unauthenticated, "gone"},
        {"17", Code::Unknown, "gone"},
        {"999", Code::Unknown, "gone"},
        {"007", Code::PermissionDenied, "gone"},
        {"abc", Code::Internal, "The reply's gRPC status \"abc\" is not a number."},
        {"-1", Code::Internal, "The reply's gRPC status \"-1\" is not a number."},
        {"13 also", Code::Internal, "The reply's gRPC status \"13 also\" is not a number."},
        {"1000", Code::Internal, "The reply's gRPC status \"1000\" is not a number."},
        {"", Code::Internal, "The reply's gRPC status \"\" is not a number."},
    };
    for (const auto& c : cases) {
        auto status = trailer_status(c.status, "gone");
        EXPECT_EQ(status.code(), c.code) << c.status;
        EXPECT_EQ(status.message(), c.message) << c.status;
    }
}

// The limit is 500 bytes before the ellipsis, which is 3 bytes itself, so a cut text can be 503
// bytes long. A character is never split: after 499 x's the two-byte é would end at byte 501, so
// it goes entirely. CR and LF each become one space, which gives "one  two" its two spaces.
TEST(BoundedStatusText, ValidUtf8AndShort) {
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        const char* name;
        std::string text;
        std::string bounded;
    } cases[] = {
        {"short", "disk full", "disk full"},
        {"not UTF-8", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"exactly 500 bytes", std::string(500, 'x'), std::string(500, 'x')},
        {"501 bytes", std::string(501, 'x'), std::string(500, 'x') + "\u2026"},
        {"a character across the cut", std::string(499, 'x') + e_acute + "tail", std::string(499, 'x') + "\u2026"},
        {"terminal escapes", "\x1b[31mred\x1b]0;title\x07", "\uFFFD[31mred\uFFFD]0;title\uFFFD"},
        {"C1 controls and DEL",
         "a\xC2\x9B"
         "2Jb\x7f",
         "a\uFFFD"
         "2Jb\uFFFD"},
        {"line breaks and tabs", "one\r\ntwo\tthree", "one  two three"},
    };
    for (const auto& c : cases) EXPECT_EQ(bounded_status_text(c.text), c.bounded) << c.name;
}

}  // namespace
}  // namespace av::grpc
