/*
 * Checks the Base64 encoders against fixed pairs of bytes and text, then the decoder under
 * different reading rules. The first test goes both ways over the same pairs; the second feeds the
 * decoder text that it must accept or refuse according to the alphabet, padding and white space
 * allowed.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(Base64, EncodesBothForms) {
    struct Case {
        std::string bytes, standard, url_safe;
    };
    // One, two and three bytes cover each padding length. The bytes fb ff fe split into the values
    // 62, 63, 63, 62, the two places where the alphabets differ. The zero bytes need an explicit
    // length, as a plain literal would end at the first.
    for (const auto& c :
         {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
          Case{"\xfb\xff\xfe", "+//+", "-__-"}, Case{std::string("\0\0", 2), "AAA=", "AAA"}}) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(base64url_encode(c.bytes), c.url_safe) << c.url_safe;
        EXPECT_EQ(base64_decode(c.standard, {.padding = Base64Padding::Required}), c.bytes) << c.standard;
        EXPECT_EQ(base64_decode(c.url_safe, {.standard = false, .url_safe = true, .padding = Base64Padding::Refused}),
                  c.bytes)
            << c.url_safe;
    }
}

TEST(Base64, DecodesOnlyWhatAnEncoderWrites) {
    const Base64Reading standard_padded{.padding = Base64Padding::Required};
    const Base64Reading url_unpadded{.standard = false, .url_safe = true, .padding = Base64Padding::Refused};
    // The standard alphabet stays on by default and padding may be present or absent, so this
    // reading takes both forms, even mixed in one text.
    const Base64Reading either{.url_safe = true};
    const Base64Reading pem{.skip_white_space = true};
    struct Case {
        const char* what;
        std::string text;
        Base64Reading rules;
        std::optional<std::string> bytes;
    };
    // "Zg==" is "f": the g is 100000, whose last four bits are unused and zero. In "Zh==" the h is
    // 100001, so a stray bit is set and the text is refused. "Zm9vY" leaves one character over,
    // six bits, too few for a byte.
    const Case cases[] = {
        {"padding missing", "Zg", standard_padded, std::nullopt},
        {"padding optional", "Zg", either, "f"},
        {"padding where allowed", "Zg==", either, "f"},
        {"too much padding", "Zg===", either, std::nullopt},
        {"padding refused", "Zg==", url_unpadded, std::nullopt},
        {"padding inside", "Zg==Zg==", either, std::nullopt},
        {"a length no encoder makes", "Zm9vY", either, std::nullopt},
        {"stray bits after the last byte", "Zh==", standard_padded, std::nullopt},
        {"URL-safe characters in the standard form", "-__-", standard_padded, std::nullopt},
        {"standard characters in the URL-safe form", "+//+", url_unpadded, std::nullopt},
        {"either alphabet", "+/_-", either, "\xfb\xff\xfe"},
        {"a space", "Zm9 v", standard_padded, std::nullopt},
        {"line breaks of a PEM body", "Zm9v\r\nYmFy\n", pem, "foobar"},
        {"outside the alphabet", "Zm9*", pem, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text, c.rules), c.bytes) << c.what;
}

}  // namespace
}  // namespace av
