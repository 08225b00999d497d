#include "account/open_with_app.hpp"

#include "account/checks.hpp"
#include "account/preview.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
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

constexpr const char* kRefusedTypes =
    "This file can start programs (a launcher, script or program), so it is not opened. Download it and "
    "check it first.";

// Names a desktop may run instead of showing: launchers, scripts and programs.
bool has_launcher_name(std::string_view name) {
    static constexpr std::array<std::string_view, 22> kExtensions = {
        ".desktop", ".sh",  ".bash", ".zsh", ".csh", ".ksh",      ".fish", ".py",  ".pl",  ".rb",  ".run",
        ".bin",     ".elf", ".so",   ".exe", ".msi", ".appimage", ".jar",  ".bat", ".cmd", ".com", ".command"};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string extension = ascii_lower(name.substr(dot));
    return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

// By content, whatever the name: an interpreter line, a program, or what the desktop's type
// database takes for a launcher, script or program.
bool has_launcher_content(const std::filesystem::path& file) {
    std::string head(4096, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), std::streamsize(head.size()));
    head.resize(std::size_t(in.gcount()));
    if (head.starts_with("#!") || head.starts_with("\x7f"
                                                   "ELF"))
        return true;
    gchar* type =
        g_content_type_guess(file.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), nullptr);
    bool refused = false;
    for (const char* launcher :
         {"application/x-desktop", "application/x-executable", "application/x-sharedlib", "application/x-shellscript",
          "application/x-ms-dos-executable", "application/vnd.appimage", "application/x-msdownload"})
        refused = refused || g_content_type_is_a(type, launcher);
    g_free(type);
    return refused;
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
    if (has_launcher_name(local_file_name_for_key(key))) throw AppError::config(kRefusedTypes);
    auto file = co_await download_cloud_file_to_temp("open", project, bucket, key, std::nullopt);
    auto inspect = [path = file.path] { return has_launcher_content(path); };
    if (co_await rt::run_blocking(inspect)) throw AppError::config(kRefusedTypes);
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
