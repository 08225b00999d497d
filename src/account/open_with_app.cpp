#include "account/open_with_app.hpp"

#include "account/checks.hpp"
#include "account/preview.hpp"
#include "base/error.hpp"

#include <gio/gio.h>

#include <mutex>

namespace av::account {
namespace {

std::mutex opener_mutex;
FileOpener opener_override;

std::optional<std::string> open_with_desktop(const std::filesystem::path& file) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (uri && g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        g_free(uri);
        return std::nullopt;
    }
    g_free(uri);
    std::string text = error && error->message ? error->message : "the desktop gave no reason";
    g_clear_error(&error);
    return text;
}

}  // namespace

void set_file_opener(FileOpener opener) {
    std::lock_guard lock(opener_mutex);
    opener_override = std::move(opener);
}

rt::awaitable<void> open_with_app(std::string project, std::string bucket, std::string key) {
    check_text_argument(project, "project");
    check_text_argument(bucket, "bucket");
    check_text_argument(key, "key");
    auto file = co_await download_cloud_file_to_temp("open", project, bucket, key, std::nullopt);
    FileOpener opener;
    {
        std::lock_guard lock(opener_mutex);
        opener = opener_override ? opener_override : FileOpener(open_with_desktop);
    }
    auto open = [opener, path = file.path] { return opener(path); };
    if (auto failure = co_await rt::run_blocking(open))
        throw AppError::io("No program could open this file: " + *failure);
}

}  // namespace av::account
