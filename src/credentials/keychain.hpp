// The secret store of the whole program: named secrets in the desktop keyring, with the file
// "secrets.json" in the storage folder for what the keyring cannot take (and for everything in
// portable mode). Also moves the predecessor's secrets out of its keyring entries.
// Every operation may block on D-Bus or the disk: call from a blocking worker.
#pragma once
#include "platform/keyring/keyring.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace av {

class Keychain {
public:
    // `keyring` holds the native and the predecessor's keyring entries, `legacy_kernel_keys` the
    // predecessor's kernel keys. Opening touches nothing. A failure that repeats itself for the same
    // secret is logged once: lists ask for the secrets of every plan and connection each time
    // they are shown, and one that has none would otherwise fill the log.
    Keychain(std::string prefix, const std::filesystem::path& storage_dir, bool fallback_only,
             std::shared_ptr<keyring::Store> keyring, std::shared_ptr<keyring::Store> legacy_kernel_keys);

    // Throws AppError: KeychainError "Secret not found in fallback storage" when no store holds it,
    // IoError / SerializationError when "secrets.json" cannot be read.
    std::string read_secret(const std::string& name) const;
    // The same look-up, telling "no store holds it" (nothing) from "a store could not be read"
    // (throws AppError: KeychainError with the keyring's reason, IoError / SerializationError for
    // "secrets.json"), for callers that would otherwise replace a secret they merely failed to read.
    std::optional<std::string> find_secret(const std::string& name) const;
    void store_secret(const std::string& name, const std::string& secret) const;
    void delete_secret(const std::string& name) const;
    bool has_secret(const std::string& name) const;

private:
    std::string native_user(const std::string& name) const;
    std::optional<std::string> migrate_legacy(keyring::Store& store, const std::string& name) const;
    // Writes `line`, a warning about the secret `name`, unless it was written since that secret was
    // last saved or removed.
    void warn_once(const std::string& name, const std::string& line) const;
    // A saved or removed secret: its next failure is news again.
    void forget_warnings(const std::string& name) const;

    std::string prefix_;
    std::filesystem::path fallback_path_;
    bool fallback_only_;
    std::shared_ptr<keyring::Store> keyring_;
    std::shared_ptr<keyring::Store> legacy_kernel_keys_;
    struct WrittenWarnings;
    std::shared_ptr<WrittenWarnings> warnings_;  // shared by copies of the handle
};

// The store on the desktop keyring (Secret Service) and the kernel session keyring.
Keychain open_secret_store(std::string prefix, const std::filesystem::path& storage_dir, bool fallback_only);

}  // namespace av
