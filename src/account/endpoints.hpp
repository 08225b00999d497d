// The build's cloud addresses, the storage folder as the cloud code sees it, and the waits between
// retries.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace av::account {

struct CloudEndpoints {
    std::string iam;   // identity API base URL
    std::string ambr;  // storage API base URL
};

// What the build carries: both base URLs and the storage links' https origin, or nothing. Defined
// alone in built_in_endpoints.cpp.
struct BuiltInCloudSettings {
    CloudEndpoints endpoints;
    std::string storage_origin;  // "https://host[:port]", lower case, default port left out
};
std::optional<BuiltInCloudSettings> built_in_cloud_settings();

inline constexpr const char* kNotAvailableText = "Ambrel account is not available in this build";

std::optional<CloudEndpoints> cloud_endpoints();
// Throws TextError kNotAvailableText in a build without a cloud account.
CloudEndpoints require_cloud_endpoints();
bool cloud_available();
// The storage links' origin; empty in a build without a cloud account.
std::string storage_origin();

// Recorded by the setup step; none before.
void record_app_data_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> app_data_dir();

// The wait between retries. Tests replace it to count waits instead of sleeping.
using WaitFn = std::function<rt::awaitable<void>(std::chrono::seconds)>;
rt::awaitable<void> cloud_wait(std::chrono::seconds delay);
void set_cloud_wait(WaitFn wait);

}  // namespace av::account
