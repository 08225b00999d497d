// The tray's transfer rate keeps a "." under a user's locale with a decimal comma, which GTK sets
// in the window process.
#include "decimal_comma_locale.hpp"
#include "desktop/tray/tray_progress.hpp"

#include <gtest/gtest.h>

namespace av::tray {
namespace {

TEST(DecimalComma, RateTextsKeepAPoint) {
    av::test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << locale.missing();
    EXPECT_EQ(format_rate(1572864), "1.5 MB/s");
    EXPECT_EQ(format_rate(300), "0 KB/s");
}

}  // namespace
}  // namespace av::tray
