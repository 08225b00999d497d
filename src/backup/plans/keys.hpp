// Backup keys: 32 random bytes as unpadded URL-safe base64 text, their fingerprint, the secrets
// derived from them, the key file a user keeps to restore elsewhere, and the marker of a folder of
// encrypted files.
#pragma once
#include "backup/plans/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace av::plans {

// Throws AppError (Sync) "Could not create a key: ..." when the random source fails.
std::string generate_backup_key();
// "ABCD-EF01-2345": the first 6 bytes of SHA-256("ambrel-data/key-fingerprint/v1" NUL trimmed key).
std::string key_fingerprint(std::string_view key);
// Unpadded URL-safe base64 of HMAC-SHA256(derivation key, label NUL trimmed key).
std::string derive_labeled_secret(std::string_view label, std::string_view key);
// The password of an encrypted-snapshots backup.
std::string derive_backup_password(std::string_view key);
// The password and the salt of encrypted files.
std::pair<std::string, std::string> derive_files_passwords(std::string_view key);

// RFC 3339 in UTC with whole seconds and "Z"; the epoch's text for a time out of range.
std::string format_unix_time(std::int64_t seconds);

struct KeyFileRepository {
    std::string kind = "storage";  // "local", "server" or "storage"
    std::string endpoint;
    std::string bucket;
    std::string prefix;
    std::string path;
    std::string server;
    std::string format = "snapshots";  // or "files"
    bool plain_folder_names = false;
    friend bool operator==(const KeyFileRepository&, const KeyFileRepository&) = default;
};

struct KeyFile {
    std::string format;
    std::uint32_t version = 1;
    std::string name;
    KeyFileRepository repository;
    std::string key;
    std::string fingerprint;
    std::string created_at;
    std::string note;
};

KeyFile new_key_file(std::string name, KeyFileRepository repository, std::string key);
// Two-space indented, one field per line, ending in a line feed.
std::string key_file_json(const KeyFile& file);
// Throws AppError (Sync) with the user's message.
KeyFile parse_key_file(std::string_view text);
KeyFile read_key_file(const std::filesystem::path& path);
// Writes the key file with mode 0600, also over an existing file with wider bits.
void write_key_file(const std::filesystem::path& path, const KeyFile& file);

struct FilesMarker {
    std::string format;
    std::uint32_t version = 1;
    std::string name;
    std::string fingerprint;
    std::string created_at;
    std::string note;
    bool plain_folder_names = false;
};

FilesMarker new_files_marker(std::string name, std::string fingerprint, bool plain_folder_names);
std::string files_marker_json(const FilesMarker& marker);
// Nothing when the text is not a marker.
std::optional<FilesMarker> parse_files_marker(std::string_view text);

}  // namespace av::plans
