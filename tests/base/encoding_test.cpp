/*
 * Checks hexadecimal, percent-encoding, digests and HTTP tokens against fixed expected texts, with
 * attention to bytes outside ASCII and to malformed input.
 */
#include "base/encoding.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(Encoding, Hexadecimal) {
    EXPECT_EQ(to_hex(""), "");
    // The length is given because the data starts with a zero byte, at which a plain literal would
    // end.
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xa5\xff", 4), HexCase::Upper), "000FA5FF");
    for (char c : std::string("09afAF")) EXPECT_GE(hex_digit_value(c), 0) << c;
    // Mostly the neighbours of the valid ranges: "/" and ":" around the digits, "@" and "G" around
    // A to F, "`" and "g" around a to f.
    for (char c : std::string("gG/:@`% ")) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(Encoding, PercentEncodingBothWays) {
    struct Case {
        std::string text;
        bool keep_slash;
        std::string encoded;
    };
    // Each row is checked in both directions. Escaping works by byte, so the two-byte letter gives
    // two escapes, and keep_slash spares only the slash: "a/b c" becomes "a/b%20c".
    for (const auto& c :
         {Case{"a-b_c.d~e", false, "a-b_c.d~e"}, Case{"\xC3\xA9", false, "%C3%A9"}, Case{"p 1", false, "p%201"},
          Case{"a/b", false, "a%2Fb"}, Case{"a/b c", true, "a/b%20c"}, Case{"+&=?#%", false, "%2B%26%3D%3F%23%25"}}) {
        EXPECT_EQ(percent_encode(c.text, c.keep_slash), c.encoded) << c.text;
        EXPECT_EQ(percent_decode(c.encoded), c.text) << c.encoded;
    }
    // "+" is a space only where a form or S3's url encoding-type wrote it; a broken escape stays.
    EXPECT_EQ(percent_decode("a+b%41"), "a+bA");
    EXPECT_EQ(percent_decode("a+b%41", true), "a bA");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz%"), "%zz%");
    // The result is a lone byte that is not valid UTF-8; decoding hands it back as it is.
    EXPECT_EQ(percent_decode("%e9"), "\xE9");
}

TEST(Encoding, DigestsOfWholeData) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(md5_digest("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // Feeding the data in pieces must give the same digest as passing it whole.
    Md5 pieces;
    pieces.update("a");
    pieces.update("bc");
    EXPECT_EQ(pieces.hex(), to_hex(md5_digest("abc")));
    EXPECT_EQ(sha256_digest("abc").size(), 32u);
}

TEST(Encoding, HttpTokens) {
    EXPECT_TRUE(is_http_token("GET"));
    EXPECT_TRUE(is_http_token("x-amz-meta-a!#$%&'*+.^_`|~9"));
    for (const char* text : {"", "a b", "a:b", "a\"b", "a(b)", "\xC3\xA9", "a\r"})
        EXPECT_FALSE(is_http_token(text)) << text;
}

}  // namespace
}  // namespace av
