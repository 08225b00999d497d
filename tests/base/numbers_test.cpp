// Decimal numbers read and written with a "." whatever the process's number locale says.
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "decimal_comma_locale.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

// Runs each test with a number locale whose decimal sign is a comma, so code that follows the
// locale would give itself away.
class NumbersTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no test passes merely because the locale was
    // not in force.
    void SetUp() override { ASSERT_TRUE(locale.active()) << locale.missing(); }
    test::DecimalCommaLocale locale;
};

TEST_F(NumbersTest, FixedDecimalsUseAPointAndRoundAsPrintf) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {500.1, 1, "500.1"}, {1234.5678, 2, "1234.57"}, {0.125, 2, "0.12"}, {0.5, 0, "0"},
        {1.5, 0, "2"},       {-0.25, 1, "-0.2"},        {0, 2, "0.00"},     {1e20, 1, "100000000000000000000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
}

TEST_F(NumbersTest, DecimalsAreReadOnlyWhole) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"42", 42},
        {"12.34", 12.34},
        {"-0.5", -0.5},
        {".5", 0.5},
        {"5.", 5},
        {"1e3", 1000},
        {"12,5", std::nullopt},
        {" 1", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
        {"1.2.3", std::nullopt},
        {"abc", std::nullopt},
    };
    // The whole text must be a number, so "12,5" is refused and not read as 12, whatever the
    // locale.
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(NumbersTest, SizesUseAPoint) {
    EXPECT_EQ(format_size(1536), "1.50 KB");
    // 100 MB are 100/1024 of a GB, about 0.098, which makes 500.10 after rounding.
    EXPECT_EQ(format_size(500ull * 1024 * 1024 * 1024 + 100ull * 1024 * 1024), "500.10 GB");
}

}  // namespace
}  // namespace av
