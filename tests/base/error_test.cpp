/*
 * Checks the two texts of an AppError, the one for people and the diagnostic one, and how an
 * operating system error number becomes an AppError. Each case builds the error through its named
 * factory and compares the full text, so a changed prefix shows up here.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace av {
namespace {

TEST(AppError, TextFormPerKind) {
    struct Case {
        AppError error;
        const char* text;
    };
    // The sync kind carries its message without a prefix, so an empty message gives an empty text,
    // while an empty io message still gives "IO error: ". Colons and line breaks in a message pass
    // through unchanged.
    const Case cases[] = {
        {AppError::profile_not_found("p"), "Profile not found: p"},
        {AppError::profile_exists("p"), "Profile already exists: p"},
        {AppError::invalid_credentials("x"), "Invalid credentials: x"},
        {AppError::connection_failed("x"), "Connection failed: x"},
        {AppError::s3("x"), "S3 error: x"},
        {AppError::access_denied("x"), "Access Denied: x"},
        {AppError::keychain("x"), "Keychain error: x"},
        {AppError::io("x"), "IO error: x"},
        {AppError::serialization("x"), "Serialization error: x"},
        {AppError::config("The export is too large."), "Configuration error: The export is too large."},
        {AppError::invalid_content("x"), "Invalid content: x"},
        {AppError::sync("This run has already finished."), "This run has already finished."},
        {AppError::sync(""), ""},
        {AppError::io(""), "IO error: "},
        {AppError::config("a: b\nc"), "Configuration error: a: b\nc"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(AppError, DiagnosticForm) {
    // The kind's name in this form is not always the factory's: config() shows as ConfigError,
    // sync() as Sync.
    EXPECT_EQ(AppError::config("abc").diagnostic(), "ConfigError(\"abc\")");
    EXPECT_EQ(AppError::sync("x").diagnostic(), "Sync(\"x\")");
}

TEST(AppError, FromOperatingSystemError) {
    // ENOENT is 2, the number at the end of the text; the words before it are the system's own
    // description.
    auto e = AppError::from_errno(ENOENT);
    EXPECT_EQ(e.kind(), AppError::Kind::IoError);
    EXPECT_EQ(e.text(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace av
