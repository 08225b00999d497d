/*
 * Turns the build's cloud address macros into settings, or gives nothing when the IAM address is
 * empty.
 */
#include "account/endpoints.hpp"

namespace av::account {

std::optional<BuiltInCloudSettings> built_in_cloud_settings() {
    constexpr std::string_view iam = AV_CLOUD_IAM_URL;
    if (iam.empty()) return std::nullopt;
    return BuiltInCloudSettings{{AV_CLOUD_IAM_URL, AV_CLOUD_AMBR_URL}, AV_CLOUD_STORAGE_ORIGIN};
}

}  // namespace av::account
