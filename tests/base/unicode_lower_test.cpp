#include "base/unicode_lower.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(UnicodeLower, DefaultMappingWithoutLocale) {
    EXPECT_EQ(unicode_lower("RePoRt.PDF"), "report.pdf");
    EXPECT_EQ(unicode_lower("\xC3\x9C"), "\xC3\xBC");             // Ü -> ü
    EXPECT_EQ(unicode_lower("I"), "i");                           // never the Turkish dotless ı
    EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");            // İ -> i + combining dot
    EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),  // ΟΔΟΣ -> οδος with final sigma
              "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
    EXPECT_EQ(unicode_lower("\xCE\xA3"), "\xCF\x83");  // a lone Σ is σ
    EXPECT_EQ(unicode_lower("A\xFF"
                            "B"),
              "a\xFF"
              "b");  // bytes that are not UTF-8 pass
}

}  // namespace
}  // namespace av
