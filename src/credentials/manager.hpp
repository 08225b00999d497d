// The storage profiles at run time: the profile map, the active profile and the secret deletions
// still owed, kept in step with "profiles.json", and the secrets of the profiles in the secret
// store. `ProfileState` is the managed state: the manager behind a readers-writer lock.
#pragma once
#include "credentials/keychain.hpp"
#include "credentials/profile.hpp"

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

namespace av {

class ProfileManager {
public:
    ProfileManager(std::filesystem::path storage_dir, ProfilesData data, Keychain secrets);

    const std::filesystem::path& storage_dir() const { return storage_dir_; }
    const ProfilesData& data() const { return data_; }
    ProfilesData& data() { return data_; }
    const Keychain& secrets() const { return secrets_; }

    // is_default := the profile is the active one.
    void refresh_default_flags();
    // Writes the whole data to "profiles.json". Throws AppError.
    void save_profiles() const;
    // Saves; on failure puts `snapshot` back in memory and rethrows.
    void save_profiles_or_restore(ProfilesData snapshot);

    // The secret of a profile's type that carries one; nothing when the type has none or the
    // secret cannot be read.
    std::optional<std::string> read_profile_secret(const Profile& profile) const;
    // The copy with its secret from the store (named by the stored profile of the same id).
    Profile fill_profile_secret(Profile copy) const;
    // Throws InvalidCredentials for an empty secret, or the store's error.
    void store_profile_secret(const Profile& profile) const;
    // Failures are logged, never thrown.
    void delete_profile_secret(const Profile& profile) const;
    void queue_secret_deletion(const Profile& profile);
    // Deletes the owed secrets; what fails stays owed. Saves; failures are logged.
    void process_pending_secret_deletions();

    // A copy with its secret; ProfileNotFound for an unknown id.
    Profile lookup_profile(const std::string& id) const;
    std::optional<Profile> lookup_active_profile() const;

private:
    std::filesystem::path storage_dir_;
    ProfilesData data_;
    Keychain secrets_;
};

// Reads "profiles.json" of the folder (a damaged file is set aside, never overwritten), normalises
// it and processes the owed secret deletions. Throws AppError (IoError).
ProfileManager open_profile_manager(const std::filesystem::path& storage_dir, Keychain secrets);

// Ids, map keys, the active profile and the default flags made consistent.
ProfilesData normalize_profiles(ProfilesData loaded);

// ConfigError unless the profile connects with an access key and a valid endpoint.
void check_profile_endpoint(const Profile& profile);
// ConfigError (or the public base address check's error) for unusable public-link settings.
void check_public_url_overrides(const PublicUrls& urls);

// The managed state. Readers share the lock, changes hold it exclusively from their first look
// at the data to the end of their save. The secret store is called inside the lock and may block:
// use these from a blocking worker (rt::run_blocking), never on a runtime thread.
class ProfileState {
public:
    explicit ProfileState(ProfileManager manager) : manager_(std::move(manager)) {}

    template <typename F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const ProfileManager&>(manager_));
    }
    template <typename F>
    auto write(F&& f) {
        std::unique_lock lock(mutex_);
        return f(manager_);
    }

    Profile lookup_profile(const std::string& id) const {
        return read([&](const ProfileManager& m) { return m.lookup_profile(id); });
    }
    std::optional<Profile> lookup_active_profile() const {
        return read([](const ProfileManager& m) { return m.lookup_active_profile(); });
    }

private:
    mutable std::shared_mutex mutex_;
    ProfileManager manager_;
};

}  // namespace av
