// A snapshot size with decimals is read the same under a user's locale with a decimal comma, as
// the window process has it.
#include "backup/plans/validation.hpp"
#include "decimal_comma_locale.hpp"
#include "plan_fixtures.hpp"

#include <gtest/gtest.h>

namespace av::plans {
namespace {

TEST(DecimalComma, SnapshotSizeWithDecimals) {
    av::test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << locale.missing();
    auto spec = test::local_plan("Volumes");
    spec.targets[0].keep = 2;
    ImageSource image;
    image.platform = ImagePlatform::Lvm;
    image.machines = {"vg0/root"};
    image.connection_id = "c";
    image.temp_dir = "/var/backups/ambrel";
    for (const char* size : {"0.5G", "1.5M"}) {
        image.snapshot_size = size;
        spec.source = image;
        EXPECT_NO_THROW(validate_job_spec(spec)) << size;
    }
}

}  // namespace
}  // namespace av::plans
