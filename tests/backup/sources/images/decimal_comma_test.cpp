// qemu-img's progress is read the same under a user's locale with a decimal comma, as the window
// process has it.
#include "backup/sources/images/server_images.hpp"
#include "decimal_comma_locale.hpp"

#include <gtest/gtest.h>

namespace av::sources {
namespace {

TEST(DecimalComma, QemuImgProgressIsRead) {
    av::test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << locale.missing();
    EXPECT_EQ(parse_qemu_img_progress("    (12.00/100%)\r    (45.67/100%)\r"), 45.67);
    EXPECT_EQ(parse_qemu_img_progress("    (100.00/100%)\r"), 100.0);
    EXPECT_EQ(parse_qemu_img_progress("    (45,67/100%)\r"), std::nullopt);
}

}  // namespace
}  // namespace av::sources
