/*
 * Turns the selected paths into upload entries, in the order they were selected. Each path is
 * classified without following links: a regular file gives one entry, a folder is handed to
 * scan_upload_folder, and a link ends the plan with an error. One set of claimed keys spans the
 * whole selection, so a single file and a folder's file cannot share a key either.
 */
#include "transfer/upload_plan.hpp"

#include "base/error.hpp"
#include "base/ids.hpp"
#include "transfer/local_paths.hpp"
#include "transfer/records.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <set>
#include <system_error>

namespace av {
namespace {

// Compared after each selected path, once a folder's files are all added: exactly 100,000 entries
// pass, one more throws.
constexpr std::size_t kMaxPlannedFiles = 100'000;

// insert reports false for a key already in the set; two jobs with one key would write the same
// object.
void claim_key(std::set<std::string>& keys, const std::string& key) {
    if (!keys.insert(key).second) throw AppError::io("Multiple files map to " + key);
}

// The folder's name for its group label, with bytes that are not UTF-8 replaced.
std::string display_name(const std::filesystem::path& path) {
    // The filename of "photos/" is empty, so trailing separators go first; otherwise the label
    // would stop at the prefix.
    const auto name = without_trailing_separators(path).filename().native();
    char* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

}  // namespace

std::vector<UploadPlanEntry> plan_upload_paths(const std::vector<std::filesystem::path>& paths,
                                               const std::string& prefix, const std::string& bucket) {
    std::vector<UploadPlanEntry> plan;
    std::set<std::string> keys;
    for (const auto& path : paths) {
        std::error_code ec;
        auto status = std::filesystem::symlink_status(path, ec);
        if (ec) throw AppError::io("Cannot read " + path.string() + ": " + os_error_text(ec.value()));

        if (std::filesystem::is_regular_file(status)) {
            const auto name = without_trailing_separators(path).filename().native();
            if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
                throw AppError::io("Filename is not valid Unicode: " + path.string());
            // symlink_status gives only the type and permissions; size, device and inode come from
            // this call.
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0)
                throw AppError::io("Cannot read " + path.string() + ": " + os_error_text(errno));
            auto key = prefix + name;
            claim_key(keys, key);
            // The upload opens this very file, following no link: a link or another file put in
            // its place after this plan is refused, as for a folder's files.
            auto parent = path.parent_path();
            // A bare name such as "a.txt" has no parent path, so "." is used as its folder.
            auto origin = std::make_shared<const ScannedOrigin>(ScannedOrigin{
                parent.empty() ? "." : parent, path.filename(), std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
            plan.push_back({path, std::move(key), std::nullopt, "", std::uint64_t(st.st_size), std::move(origin)});
        } else if (std::filesystem::is_directory(status)) {
            // Made once per folder, so two selected folders with the same name still form separate
            // groups.
            const auto group_id = new_uuid_v4();
            const auto label = "s3://" + bucket + "/" + prefix + display_name(path);
            for (auto& file : scan_upload_folder(path, prefix)) {
                // The key must be claimed before the next statement moves it out of the entry.
                claim_key(keys, file.key);
                plan.push_back({std::move(file.local_path), std::move(file.key), group_id, label, file.size,
                                std::move(file.origin)});
            }
        } else if (std::filesystem::is_symlink(status)) {
            throw AppError::io(path.string() + " is a symbolic link. Select its target instead.");
        }
        // Devices, sockets and pipes are left out.
        if (plan.size() > kMaxPlannedFiles)
            throw AppError::config("This upload exceeds 100,000 files. Select smaller folders.");
    }
    return plan;
}

}  // namespace av
