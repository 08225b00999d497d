// The plan editor's disk sizes keep a "." under a user's locale with a decimal comma, as the
// window process has it.
#include "backup/sources/images/collector_image.hpp"
#include "decimal_comma_locale.hpp"

#include <gtest/gtest.h>

namespace av::sources {
namespace {

TEST(DecimalComma, DiskLabelsKeepAPoint) {
    av::test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << locale.missing();
    plans::DiskView disk{"nvme0n1", "", 500'107'862'016, "", true, "", {}};
    EXPECT_EQ(collector_disk_labels({disk}), (std::vector<DiskLabel>{{"nvme0n1", "500.1 GB"}}));
}

}  // namespace
}  // namespace av::sources
