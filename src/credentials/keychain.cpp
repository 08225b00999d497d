/*
 * Keeps named secrets in the system keyring, with "secrets.json" as the fallback when the keyring
 * fails or is not to be used. Reads look in the file first, then in the native keyring entry, then
 * in two legacy stores, whose secrets are moved over when found. Because the file comes first, a
 * successful store or migration to the keyring also removes the file's copy. File access is
 * serialised by one lock for the whole process, and repeated warnings are held back per secret
 * name.
 */
#include "credentials/keychain.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/temp_file.hpp"
#include "credentials/text_file.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

namespace av {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNativeService = "ambrel-data-credentials";
constexpr const char* kLegacyService = "ambrel-s3-client-credentials";
constexpr const char* kLegacyUserPrefix = "ambrel-s3-client-";

auto keychain_log() { return log::target("ambrel_data_lib::credentials::keychain"); }

// ---- "secrets.json" -------------------------------------------------------------------------

using SecretMap = std::map<std::string, std::string>;

// Every read-change-write of the fallback file goes through this lock, so two owners saving at
// the same moment never drop each other's secret.
std::mutex& fallback_mutex() {
    // A function-local static is created once, thread-safely, on first use. The mutex is not
    // recursive, so a function that holds it must not call another fallback function that locks
    // it.
    static std::mutex mutex;
    return mutex;
}

[[noreturn]] void throw_unparsable(const std::string& why) {
    throw AppError::serialization("Failed to parse fallback secrets store: " + why);
}

// A file that is absent or blank, or has no "secrets" member, counts as an empty store. Malformed
// content throws instead: were it read as empty, the next save would overwrite the file and lose
// what it held.
SecretMap load_fallback(const fs::path& path) {
    if (!has_readable_metadata(path)) return {};
    std::string text = read_text_file(path);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
    std::string error;
    auto root = json::try_parse_strict(text, &error);
    if (!root) throw_unparsable(error);
    if (!root->is_object())
        throw_unparsable("invalid type: " + json::describe_value(*root) + ", expected struct SecretsData");
    SecretMap secrets;
    auto it = root->find("secrets");
    if (it == root->end()) return secrets;
    if (!it->is_object()) throw_unparsable("invalid type: " + json::describe_value(*it) + ", expected a map");
    for (const auto& [name, value] : it->items()) {
        if (!value.is_string())
            throw_unparsable("invalid type: " + json::describe_value(value) + ", expected a string");
        secrets[name] = value.get<std::string>();
    }
    return secrets;
}

// The caller must hold the fallback lock and pass the complete map, because the file is rebuilt
// from it and a name left out is gone.
void write_fallback(const fs::path& path, const SecretMap& secrets) {
    Json root = {{"secrets", Json::object()}};
    for (const auto& [name, secret] : secrets) root["secrets"][name] = secret;
    create_temp_file_beside(path, json::pretty(root));
}

std::string fallback_get(const fs::path& path, const std::string& name) {
    std::lock_guard lock(fallback_mutex());
    auto secrets = load_fallback(path);
    auto it = secrets.find(name);
    if (it == secrets.end()) throw AppError::keychain("Secret not found in fallback storage");
    return it->second;
}

// Loads, changes and writes under one lock; a load that throws leaves the file as it was.
void fallback_put(const fs::path& path, const std::string& name, const std::string& secret) {
    std::lock_guard lock(fallback_mutex());
    auto secrets = load_fallback(path);
    secrets[name] = secret;
    write_fallback(path, secrets);
}

// Writes the file also when the name was not there, so a missing file appears holding nothing.
void fallback_remove(const fs::path& path, const std::string& name) {
    std::lock_guard lock(fallback_mutex());
    auto secrets = load_fallback(path);
    secrets.erase(name);
    write_fallback(path, secrets);
}

// Gives nothing for an unknown name where fallback_get throws, so callers can go on to the
// keyring. A malformed file still throws.
std::optional<std::string> fallback_lookup(const fs::path& path, const std::string& name) {
    std::lock_guard lock(fallback_mutex());
    auto secrets = load_fallback(path);
    auto it = secrets.find(name);
    if (it == secrets.end()) return std::nullopt;
    return it->second;
}

std::string legacy_user(const std::string& name) { return kLegacyUserPrefix + name; }

}  // namespace

// Held by shared pointer, so const methods can change it and copies of a Keychain would share it.
struct Keychain::WrittenWarnings {
    std::mutex mutex;
    std::map<std::string, std::set<std::string>> lines;  // by secret name
};

Keychain::Keychain(std::string prefix, const fs::path& storage_dir, bool fallback_only,
                   std::shared_ptr<keyring::Store> keyring, std::shared_ptr<keyring::Store> legacy_kernel_keys)
    : prefix_(std::move(prefix)), fallback_path_(storage_dir / "secrets.json"), fallback_only_(fallback_only),
      keyring_(std::move(keyring)), legacy_kernel_keys_(std::move(legacy_kernel_keys)),
      warnings_(std::make_shared<WrittenWarnings>()) {}

// The prefix separates owners that use the same service name: prefix "p" and name "x" give "p-x".
std::string Keychain::native_user(const std::string& name) const { return prefix_ + "-" + name; }

void Keychain::warn_once(const std::string& name, const std::string& line) const {
    {
        std::lock_guard lock(warnings_->mutex);
        // insert reports whether the line is new. The error text is part of the line, so a
        // different error for the same name is still logged.
        if (!warnings_->lines[name].insert(line).second) return;
    }
    keychain_log()->warn("{}", line);
}

// Called after a successful store or delete, so that a later failure is logged again.
void Keychain::forget_warnings(const std::string& name) const {
    std::lock_guard lock(warnings_->mutex);
    warnings_->lines.erase(name);
}

// Copies a predecessor's secret into the native entry. Nothing when the legacy entry holds none.
std::optional<std::string> Keychain::migrate_legacy(keyring::Store& store, const std::string& name) const {
    std::string secret;
    try {
        secret = store.get_password(kLegacyService, legacy_user(name));
    } catch (const keyring::Error&) {
        // Any error here, not just a missing entry, means there is nothing to migrate, and the
        // caller goes on to its next source.
        return std::nullopt;
    }
    try {
        // The new copy is written before the legacy one is deleted, so a failure in between leaves
        // two copies rather than none.
        keyring_->set_password(kNativeService, native_user(name), secret);
    } catch (const keyring::Error& e) {
        warn_once(name, fmt::format("Keychain migration failed for '{}', using local fallback: {}", name, e.what()));
        // The secret goes to the file instead, and the legacy entry stays in place. Later reads
        // find the file's copy first and do not come back here.
        fallback_put(fallback_path_, name, secret);
        return secret;
    }
    try {
        // A failed delete is ignored: the native entry is read before the legacy one, so the
        // leftover is not consulted while that entry can be read.
        store.delete_password(kLegacyService, legacy_user(name));
    } catch (const keyring::Error&) {}
    try {
        fallback_remove(fallback_path_, name);
    } catch (const AppError&) {}
    return secret;
}

// Tries each source in turn and throws only when none has the secret. A keyring error is logged
// and passed over, unlike in find_secret.
std::string Keychain::read_secret(const std::string& name) const {
    if (fallback_only_) return fallback_get(fallback_path_, name);
    if (auto secret = fallback_lookup(fallback_path_, name)) return *secret;
    try {
        return keyring_->get_password(kNativeService, native_user(name));
    } catch (const keyring::Error& e) {
        warn_once(name, fmt::format("Native keychain read failed for '{}': {}", name, e.what()));
    }
    if (auto secret = migrate_legacy(*keyring_, name)) return *secret;
    if (auto secret = migrate_legacy(*legacy_kernel_keys_, name)) return *secret;
    warn_once(name, fmt::format("Trying local secrets file for '{}'", name));
    // The file was already searched at the start, so this normally ends in the not-found error,
    // unless the secret was stored there in the meantime.
    return fallback_get(fallback_path_, name);
}

// Tells "no such secret" from "could not look": a missing entry gives nothing after the legacy
// stores are tried, while any other keyring error is thrown to the caller.
std::optional<std::string> Keychain::find_secret(const std::string& name) const {
    if (auto secret = fallback_lookup(fallback_path_, name)) return secret;
    if (fallback_only_) return std::nullopt;
    try {
        return keyring_->get_password(kNativeService, native_user(name));
    } catch (const keyring::Error& e) {
        if (e.kind() != keyring::Error::Kind::NoEntry) throw AppError::keychain(e.what());
    }
    if (auto secret = migrate_legacy(*keyring_, name)) return secret;
    return migrate_legacy(*legacy_kernel_keys_, name);
}

void Keychain::store_secret(const std::string& name, const std::string& secret) const {
    if (fallback_only_) return fallback_put(fallback_path_, name, secret);
    try {
        keyring_->set_password(kNativeService, native_user(name), secret);
    } catch (const keyring::Error& e) {
        warn_once(name, fmt::format("Native keychain store failed for '{}', falling back to local secrets file: {}",
                                    name, e.what()));
        // An older value may still be in the keyring, but reads try the file first and so get the
        // new one.
        return fallback_put(fallback_path_, name, secret);
    }
    forget_warnings(name);
    // The keyring holds it now; an older copy in the file would otherwise shadow it.
    fallback_remove(fallback_path_, name);
}

void Keychain::delete_secret(const std::string& name) const {
    if (fallback_only_) return fallback_remove(fallback_path_, name);
    try {
        keyring_->delete_password(kNativeService, native_user(name));
    } catch (const keyring::Error& e) {
        // A missing entry is fine, since the secret may be held elsewhere. Any other error stops
        // here, before the legacy entries and the file are touched.
        if (e.kind() != keyring::Error::Kind::NoEntry) throw AppError::keychain(e.what());
        warn_once(name, fmt::format("Native keychain delete failed for '{}', clearing local fallback if present: {}",
                                    name, e.what()));
    }
    // Legacy entries have to go as well, or the next read would migrate the deleted secret back.
    for (auto* store : {keyring_.get(), legacy_kernel_keys_.get()}) {
        try {
            store->delete_password(kLegacyService, legacy_user(name));
        } catch (const keyring::Error&) {}
    }
    fallback_remove(fallback_path_, name);
    forget_warnings(name);
}

// Does a full read, so it can migrate a legacy secret or log warnings on the way. Any AppError
// counts as not having the secret.
bool Keychain::has_secret(const std::string& name) const {
    try {
        read_secret(name);
        return true;
    } catch (const AppError&) {
        return false;
    }
}

// Supplies the real stores: the secret service as the main keyring, and the kernel session keys as
// a source for legacy secrets only.
Keychain open_secret_store(std::string prefix, const fs::path& storage_dir, bool fallback_only) {
    return Keychain(std::move(prefix), storage_dir, fallback_only, keyring::secret_service(),
                    keyring::kernel_session_keys());
}

}  // namespace av
