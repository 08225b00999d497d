/*
 * Loads the profile map from "profiles.json", repairs it, writes it back, and moves secrets
 * between profile records and the secret store. Opening has a fixed order: parse the text, make
 * ids and flags consistent, then retry the owed secret deletions, which may itself save. Look-ups
 * return copies with the secret filled in, so the records in data_ are left as they were. Nothing
 * here takes a lock although the methods share data_; ProfileState supplies it.
 */
#include "credentials/manager.hpp"

#include "base/command_args.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "credentials/text_file.hpp"
#include "platform/http/web_url.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace av {
namespace fs = std::filesystem;
namespace {

auto credentials_log() { return log::target("ambrel_data_lib::credentials::manager"); }

fs::path profiles_path(const fs::path& dir) { return dir / "profiles.json"; }

// The shapes "profiles.json" is read in: the store's own object, and two older shapes (an array
// of profiles, an object of profiles by any key). Nothing when none fits; `error` says why.
std::optional<ProfilesData> parse_profiles_text(std::string_view text, std::string& error) {
    auto root = json::try_parse_strict(text, &error);
    if (!root) return std::nullopt;
    try {
        if (root->is_array()) {
            ProfilesData data;
            for (const auto& item : *root) {
                Profile p = profile_from_json(item);
                std::string id = p.id;
                // A later entry with the same id replaces the earlier one. The id is copied first
                // because the same call moves from the profile that holds it.
                data.profiles.insert_or_assign(id, std::move(p));
            }
            return data;
        }
        // One of the two keys is enough to try the store's own shape. An older map with a profile
        // keyed "profiles" also gets in here, fails to decode, and falls through to the map
        // reading; if that fails too, `error` holds the reason from the second attempt.
        if (root->is_object() && (root->contains("profiles") || root->contains("active_profile_id"))) {
            try {
                return profiles_data_from_json(*root);
            } catch (const DecodeFailure&) {
                // Not the store's own shape after all: try the map of profiles.
            }
        }
        if (!root->is_object()) throw_invalid_type(*root, "a map");
        ProfilesData data;
        // The key here may differ from the profile's own id; normalize_profiles settles which one
        // counts.
        for (const auto& [key, item] : root->items()) data.profiles[key] = profile_from_json(item);
        return data;
    } catch (const DecodeFailure& failure) {
        error = failure.reason;
        return std::nullopt;
    }
}

// Copies an unparsable file aside under a new name; the original stays until the next save. A copy
// that could not be written whole is removed, so that no half copy passes for the original.
fs::path set_aside(const fs::path& dir, std::string_view text) {
    fs::path backup = dir / ("profiles.invalid-" + new_uuid_v4() + ".json");
    // O_EXCL refuses an existing name, so an earlier copy is never overwritten; mode 0600 keeps
    // the file to its owner.
    UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw AppError::from_errno(errno);
    // The error number comes in by value, read before unlink can change errno.
    auto fail = [&](int err) {
        ::unlink(backup.c_str());
        return AppError::from_errno(err);
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(errno);
        // A write may take only part of the text: if 4 of 10 bytes went out, the next round offers
        // the other 6.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The copy has to reach the disk before the caller carries on with empty data, since the next
    // save replaces the original.
    if (::fsync(fd.get()) != 0) throw fail(errno);
    return backup;
}

// What the file holds; nothing when there is no file or it was set aside.
std::optional<ProfilesData> read_profiles_file(const fs::path& dir) {
    auto log = credentials_log();
    log->info("Initializing ProfileManager. Storage path: {}", dir.string());
    fs::path path = profiles_path(dir);
    if (!has_readable_metadata(path)) {
        log->info("No profiles file found. Creating new.");
        return std::nullopt;
    }
    log->info("Found existing profiles file.");
    // A read error ends the opening instead of counting as "no file", which would let a later save
    // replace profiles that merely could not be read.
    std::string text = read_text_file(path);
    std::string error;
    auto data = parse_profiles_text(text, error);
    if (!data) {
        fs::path backup = set_aside(dir, text);
        log->error("Failed to parse profiles.json: {}. Original saved to {}.", error, backup.string());
    }
    return data;
}

}  // namespace

// Settles ids first and flags second, because the flags depend on the final ids. Example: key "a"
// with an empty id, key "b" with id "b" and the default flag, active id "zz". The first gets id
// "a", "zz" matches nothing, so "b" becomes active and is the only default. With no default flag
// at all, "a" would have been chosen.
ProfilesData normalize_profiles(ProfilesData loaded) {
    ProfilesData out;
    std::optional<std::string> first_id;
    std::optional<std::string> first_default;
    for (auto& [key, profile] : loaded.profiles) {
        // A profile's own id wins over its map key: key "x" with id "y" ends up under "y". A new
        // UUID is made only when both are empty.
        if (profile.id.empty()) profile.id = key.empty() ? new_uuid_v4() : key;
        if (!first_id) first_id = profile.id;
        if (!first_default && profile.is_default) first_default = profile.id;
        std::string id = profile.id;
        out.profiles.insert_or_assign(id, std::move(profile));
    }
    // Checked against the rebuilt map, as the keys may have changed. Without profiles both
    // fallbacks are unset and nothing is active.
    if (loaded.active_profile_id && out.profiles.contains(*loaded.active_profile_id))
        out.active_profile_id = loaded.active_profile_id;
    else
        out.active_profile_id = first_default ? first_default : first_id;
    out.pending_secret_deletions = std::move(loaded.pending_secret_deletions);
    for (auto& [id, profile] : out.profiles) profile.is_default = out.active_profile_id == id;
    return out;
}

ProfileManager::ProfileManager(fs::path storage_dir, ProfilesData data, Keychain secrets)
    : storage_dir_(std::move(storage_dir)), data_(std::move(data)), secrets_(std::move(secrets)) {}

void ProfileManager::refresh_default_flags() {
    for (auto& [id, profile] : data_.profiles) profile.is_default = data_.active_profile_id == id;
}

// Changes nothing in memory, so after a failure data_ is ahead of the file; callers that must not
// leave it so use save_profiles_or_restore.
void ProfileManager::save_profiles() const {
    fs::path path = profiles_path(storage_dir_);
    credentials_log()->info("Saving profiles atomically to {}", path.string());
    create_temp_file_beside(path, json::pretty(to_json(data_)));
}

// The snapshot has to be taken before the change it is meant to undo. Only data_ goes back; the
// secret store is not touched.
void ProfileManager::save_profiles_or_restore(ProfilesData snapshot) {
    try {
        save_profiles();
    } catch (...) {
        data_ = std::move(snapshot);
        throw;
    }
}

std::optional<std::string> ProfileManager::read_profile_secret(const Profile& profile) const {
    if (!profile.has_secret()) return std::nullopt;
    try {
        return secrets_.read_secret(profile.secret_name());
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// The stored record names the secret, so a copy whose secret_ref differs still finds it: stored
// "p1" with secret_ref "s9" reads "s9" even if the copy has none. The copy's own type decides
// where the secret goes; when nothing was read, its field keeps what it held.
Profile ProfileManager::fill_profile_secret(Profile copy) const {
    auto stored = data_.profiles.find(copy.id);
    auto secret = read_profile_secret(stored != data_.profiles.end() ? stored->second : copy);
    if (std::string* field = secret_field(copy.credential_type); field && secret) *field = std::move(*secret);
    return copy;
}

void ProfileManager::store_profile_secret(const Profile& profile) const {
    const std::string* secret = secret_field(profile.credential_type);
    if (!secret) return;
    // An empty field can mean that fill_profile_secret found nothing readable, so saving it could
    // wipe out a good secret.
    if (secret->empty())
        throw AppError::invalid_credentials("Enter a secret access key; the stored secret could not be read.");
    secrets_.store_secret(profile.secret_name(), *secret);
}

// Tries once and does not queue a failure; for a retry use queue_secret_deletion.
void ProfileManager::delete_profile_secret(const Profile& profile) const {
    if (!profile.has_secret()) return;
    try {
        secrets_.delete_secret(profile.secret_name());
    } catch (const AppError& e) {
        credentials_log()->error("Profile secret cleanup failed: {}", e.text());
    }
}

// Keeps the secret's name, not the profile, which may be gone by the time of the deletion. The
// entry survives a restart only once the data is saved.
void ProfileManager::queue_secret_deletion(const Profile& profile) {
    if (profile.has_secret()) data_.pending_secret_deletions.push_back(profile.secret_name());
}

void ProfileManager::process_pending_secret_deletions() {
    if (data_.pending_secret_deletions.empty()) return;
    std::vector<std::string> still_owed;
    for (const auto& name : data_.pending_secret_deletions) {
        try {
            secrets_.delete_secret(name);
        } catch (const AppError& e) {
            credentials_log()->error("Secret cleanup pending; will retry on next startup: {}", e.text());
            still_owed.push_back(name);
        }
    }
    // Of the owed a, b and c, if only b fails, b alone stays. Should the save below fail, the file
    // still lists all three and the next opening tries them again.
    data_.pending_secret_deletions = std::move(still_owed);
    try {
        save_profiles();
    } catch (const AppError& e) {
        credentials_log()->warn("Could not persist secret cleanup progress: {}", e.text());
    }
}

Profile ProfileManager::lookup_profile(const std::string& id) const {
    auto it = data_.profiles.find(id);
    if (it == data_.profiles.end()) throw AppError::profile_not_found(id);
    return fill_profile_secret(it->second);
}

// An active id without a profile gives nothing here, where lookup_profile would throw.
std::optional<Profile> ProfileManager::lookup_active_profile() const {
    if (!data_.active_profile_id || !data_.profiles.contains(*data_.active_profile_id)) return std::nullopt;
    return lookup_profile(*data_.active_profile_id);
}

ProfileManager open_profile_manager(const fs::path& storage_dir, Keychain secrets) {
    auto loaded = read_profiles_file(storage_dir);
    ProfileManager manager(storage_dir, normalize_profiles(loaded ? std::move(*loaded) : ProfilesData{}),
                           std::move(secrets));
    // Only the contents were moved out above; the optional itself stays set and still tells
    // whether a file was read.
    if (loaded) credentials_log()->info("Successfully loaded profiles data.");
    manager.process_pending_secret_deletions();
    return manager;
}

// Manual profiles are refused too: they carry a key but no endpoint.
void check_profile_endpoint(const Profile& profile) {
    const auto* custom = std::get_if<CustomEndpointCredentials>(&profile.credential_type);
    if (!custom)
        throw AppError::config("Profile \"" + profile.name +
                               "\" uses AWS credentials from this computer, which this app does not support. Edit the "
                               "profile to enter an access key and the storage endpoint, or delete it.");
    if (!is_valid_endpoint_url(custom->endpoint_url))
        throw AppError::config("Profile \"" + profile.name + "\" has an invalid endpoint \"" +
                               without_user_info(trim_white_space(custom->endpoint_url)) +
                               "\". Enter the service address, for example https://s3.example.com or "
                               "https://s3.example.com:9000.");
}

// An empty base_url is accepted and skipped, while each override's address goes through the
// parser, called here only for the error it throws.
void check_public_url_overrides(const PublicUrls& urls) {
    if (!urls.base_url.empty()) parse_public_base_url(urls.base_url);
    if (urls.bucket_overrides.size() > 100) throw AppError::config("At most 100 bucket URL overrides are allowed.");
    for (const auto& [bucket, base] : urls.bucket_overrides) {
        if (bucket.empty() || bucket.find('/') != std::string::npos)
            throw AppError::config("Enter a bucket name for each override.");
        parse_public_base_url(base);
    }
}

}  // namespace av
