#include "account/endpoints.hpp"

#include "base/error.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>

namespace av::account {
namespace {

const std::optional<BuiltInCloudSettings>& settings() {
    static const std::optional<BuiltInCloudSettings> value = built_in_cloud_settings();
    return value;
}

std::mutex data_dir_mutex;
std::optional<std::filesystem::path> data_dir;

std::mutex wait_mutex;
WaitFn wait_override;

}  // namespace

std::optional<CloudEndpoints> cloud_endpoints() {
    if (!settings()) return std::nullopt;
    return settings()->endpoints;
}

CloudEndpoints require_cloud_endpoints() {
    auto endpoints = cloud_endpoints();
    if (!endpoints) throw TextError(kNotAvailableText);
    return *endpoints;
}

bool cloud_available() { return settings().has_value(); }

std::string storage_origin() { return settings() ? settings()->storage_origin : std::string(); }

void record_app_data_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(data_dir_mutex);
    data_dir = dir;
}

std::optional<std::filesystem::path> app_data_dir() {
    std::lock_guard lock(data_dir_mutex);
    return data_dir;
}

rt::awaitable<void> cloud_wait(std::chrono::seconds delay) {
    WaitFn wait;
    {
        std::lock_guard lock(wait_mutex);
        wait = wait_override;
    }
    if (wait) {
        co_await wait(delay);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void set_cloud_wait(WaitFn wait) {
    std::lock_guard lock(wait_mutex);
    wait_override = std::move(wait);
}

}  // namespace av::account
