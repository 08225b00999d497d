/*
 * Creates backup keys, derives fingerprints and passwords from them, and writes and reads the key
 * file and the marker of an encrypted folder. Every derivation hashes a label together with the
 * trimmed key, so one key yields unrelated values for separate uses. A key file carries the key
 * and its fingerprint, and reading recomputes the fingerprint to detect damage. Key file problems
 * are thrown as `AppError` with a message for the user, whereas an unreadable marker just gives
 * nothing.
 */
#include "backup/plans/keys.hpp"

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <fstream>
#include <sstream>

namespace av::plans {
namespace {

// The HMAC key of every derived secret. A fixed domain-separation value, not a secret: key files
// and encrypted backups depend on it, so it must never change (see README.md).
constexpr std::string_view kDerivationKey = "ambrel-data-backup-derivation-01";
static_assert(kDerivationKey.size() == 32);

constexpr const char* kNotAKeyFile = "This is not an Ambervault key file.";
constexpr const char* kCannotOpen = "The key file could not be opened.";
constexpr const char* kNewer = "This key file was made by a newer version of Ambervault. Update the app.";
constexpr const char* kDamaged = "The key file is damaged: its key does not match its fingerprint.";
constexpr const char* kKeyNote =
    "Decryption key of an Ambervault encrypted backup. Open it in Ambervault (Backup & recovery > Restore > Import "
    "key file) to restore. Keep it offline and safe: anyone with this file and access to the bucket can read the "
    "backup, and without it the backup cannot be opened.";

// The zero byte keeps label and key apart: "ab" with "c" and "a" with "bc" give different
// messages. Trimming makes a key pasted with a stray space or line break derive the same values.
// Changing either would change every fingerprint and password.
std::string labelled(std::string_view label, std::string_view key) {
    std::string message(label);
    message += '\0';
    message += trim_white_space(key);
    return message;
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

template <typename T>
T need(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) throw DecodeFailure{std::string("missing field `") + key + "`"};
    return decode_value<T>(*v);
}

// The fallback stands in only for a missing member; one that is present must decode as `T`.
template <typename T>
T or_default(const Json& object, const char* key, T fallback) {
    const Json* v = member(object, key);
    return v ? decode_value<T>(*v) : std::move(fallback);
}

void need_object(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
}

}  // namespace

std::string generate_backup_key() {
    std::array<unsigned char, 32> bytes{};
    // Any result but 1 means the buffer may not hold random bytes, so no key is made from it.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        throw AppError::sync(std::string("Could not create a key: ") + text);
    }
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Keeps the first 12 hex digits (48 bits) of the SHA-256, in the form "XXXX-XXXX-XXXX". It
// identifies a key without revealing it. `parse_key_file` compares it as text, so the upper case
// and the dashes matter.
std::string key_fingerprint(std::string_view key) {
    Sha256 digest;
    digest.update(labelled("ambrel-data/key-fingerprint/v1", key));
    std::string hex = digest.hex().substr(0, 12);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

// The backup key is part of the message, while the HMAC key is the fixed `kDerivationKey`. The
// 32-byte result is returned as base64url text. A label in use must stay as it is, or the backups
// made with its secret can no longer be opened.
std::string derive_labeled_secret(std::string_view label, std::string_view key) {
    std::string message = labelled(label, key);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), kDerivationKey.data(), static_cast<int>(kDerivationKey.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string derive_backup_password(std::string_view key) {
    return derive_labeled_secret("ambrel-data/encrypted-backup/v1", key);
}

// Returns the password first and the salt second; the two labels make them differ although both
// come from one key.
std::pair<std::string, std::string> derive_files_passwords(std::string_view key) {
    return {derive_labeled_secret("ambrel-data/encrypted-files/password/v1", key),
            derive_labeled_secret("ambrel-data/encrypted-files/salt/v1", key)};
}

// Writes UTC, so 86400 gives "1970-01-02T00:00:00Z". A time that cannot be converted, or whose
// year lies outside 0 to 9999, falls back to the epoch instead of failing.
std::string format_unix_time(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[64];
    if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0 ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "1970-01-01T00:00:00Z";
    return text;
}

KeyFile new_key_file(std::string name, KeyFileRepository repository, std::string key) {
    KeyFile file;
    file.format = "ambrel-data-backup-key";
    // Snapshots are version 1, encrypted files 2, and encrypted files with plain folder names 3;
    // `parse_key_file` accepts just these pairings. This has to be read before `repository` is
    // moved from below.
    file.version = repository.format != "files" ? 1 : repository.plain_folder_names ? 3 : 2;
    file.name = std::move(name);
    file.repository = std::move(repository);
    // Computed before `key` is moved into the file.
    file.fingerprint = key_fingerprint(key);
    file.key = std::move(key);
    file.created_at = format_unix_time(std::time(nullptr));
    file.note = kKeyNote;
    return file;
}

std::string key_file_json(const KeyFile& file) {
    const auto& r = file.repository;
    Json repository = Json::object();
    // A member is left out when it holds the value that `parse_key_file` assumes for a missing
    // one, here "storage", so the file reads back the same.
    if (r.kind != "storage") repository["kind"] = r.kind;
    repository["endpoint"] = r.endpoint;
    repository["bucket"] = r.bucket;
    repository["prefix"] = r.prefix;
    if (!r.path.empty()) repository["path"] = r.path;
    if (!r.server.empty()) repository["server"] = r.server;
    if (r.format != "snapshots") repository["format"] = r.format;
    if (r.plain_folder_names) repository["plain_folder_names"] = true;
    Json out = {{"format", file.format},         {"version", file.version}, {"name", file.name},
                {"repository", repository},      {"key", file.key},         {"fingerprint", file.fingerprint},
                {"created_at", file.created_at}, {"note", file.note}};
    return json::pretty(out) + "\n";
}

// Checks in steps, each with its own message: the shape of the JSON, the format name, the version,
// the key against its fingerprint, and last the repository. The version comes before the key, so a
// file of an unknown version asks for an update and is not called damaged.
KeyFile parse_key_file(std::string_view text) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    KeyFile file;
    // Whatever fails to decode in this block ends as the same "not a key file" message; the
    // details of the `DecodeFailure` are dropped.
    try {
        auto root = json::try_parse_strict(text);
        if (!root) throw DecodeFailure{"not JSON"};
        need_object(*root);
        file.format = need<std::string>(*root, "format");
        file.version = need<std::uint32_t>(*root, "version");
        file.name = need<std::string>(*root, "name");
        const Json* repository = member(*root, "repository");
        if (!repository) throw DecodeFailure{"missing field `repository`"};
        need_object(*repository);
        auto& r = file.repository;
        r.kind = or_default<std::string>(*repository, "kind", "storage");
        r.endpoint = or_default<std::string>(*repository, "endpoint", "");
        r.bucket = or_default<std::string>(*repository, "bucket", "");
        r.prefix = or_default<std::string>(*repository, "prefix", "");
        r.path = or_default<std::string>(*repository, "path", "");
        r.server = or_default<std::string>(*repository, "server", "");
        r.format = or_default<std::string>(*repository, "format", "snapshots");
        r.plain_folder_names = or_default(*repository, "plain_folder_names", false);
        file.key = need<std::string>(*root, "key");
        file.fingerprint = need<std::string>(*root, "fingerprint");
        file.created_at = need<std::string>(*root, "created_at");
        file.note = or_default<std::string>(*root, "note", "");
    } catch (const DecodeFailure&) {
        throw AppError::sync(kNotAKeyFile);
    }
    if (file.format != "ambrel-data-backup-key") throw AppError::sync(kNotAKeyFile);
    const auto& r = file.repository;
    // The version must agree with the repository's format and folder naming. Version 2 with plain
    // folder names, for example, is refused even though both values are known.
    bool version_ok = (file.version == 1 && r.format == "snapshots") ||
                      (file.version == 2 && r.format == "files" && !r.plain_folder_names) ||
                      (file.version == 3 && r.format == "files" && r.plain_folder_names);
    if (!version_ok) throw AppError::sync(kNewer);
    auto trimmed = trim_white_space(file.key);
    auto bytes = base64_decode(trimmed, {.standard = false, .url_safe = true, .padding = Base64Padding::Refused});
    // The key must decode to exactly 32 bytes and match the fingerprint. `file.key` itself stays
    // untrimmed, which does no harm to the derivations, as they trim it again.
    if (!bytes || bytes->size() != 32 || key_fingerprint(file.key) != file.fingerprint) throw AppError::sync(kDamaged);
    // Only "storage" needs a bucket. "local" and "server" pass without a check of their path or
    // server, and another kind is taken as coming from a newer version.
    if (r.kind == "storage") {
        if (r.bucket.empty()) throw AppError::sync("The key file does not name a bucket.");
    } else if (r.kind != "local" && r.kind != "server") {
        throw AppError::sync(kNewer);
    }
    return file;
}

KeyFile read_key_file(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) throw AppError::sync(kCannotOpen);
    // Refuses a large file before reading it; exactly 65,536 bytes still pass.
    if (size > 65536) throw AppError::sync(kNotAKeyFile);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw AppError::sync(kCannotOpen);
    std::ostringstream content;
    content << in.rdbuf();
    // An empty file does not count as a read error here; its empty text is refused later, as it is
    // not JSON.
    if (in.bad()) throw AppError::sync(kCannotOpen);
    std::string text = content.str();
    // Checked again on what was really read, since the file can grow after its size was taken.
    if (text.size() > 65536) throw AppError::sync(kNotAKeyFile);
    try {
        (void)Json(text).dump();  // refuses text that is not UTF-8
    } catch (const Json::exception&) {
        throw AppError::sync(kNotAKeyFile);
    }
    return parse_key_file(text);
}

void write_key_file(const std::filesystem::path& path, const KeyFile& file) {
    // A new private file renamed over the target: an existing file's wider bits do not carry over.
    create_temp_file_beside(path, key_file_json(file));
}

// Takes the fingerprint and not the key, so the marker tells which key file belongs to the folder
// without holding the key.
FilesMarker new_files_marker(std::string name, std::string fingerprint, bool plain_folder_names) {
    FilesMarker marker;
    marker.format = "ambrel-data-encrypted-files";
    marker.name = std::move(name);
    marker.fingerprint = std::move(fingerprint);
    marker.created_at = format_unix_time(std::time(nullptr));
    marker.plain_folder_names = plain_folder_names;
    marker.note =
        plain_folder_names
            ? "The database dumps in this folder are encrypted by Ambervault, file names too; each folder is "
              "named after the time of its run. Restore them in Ambervault (Backup & recovery > Restore) with "
              "the key file (.ambrelkey) of this backup. Do not add, rename or remove files here."
            : "The files in this folder are encrypted by Ambervault, names too. Restore them in Ambervault "
              "(Backup & recovery > Restore) with the key file (.ambrelkey) of this backup. Do not add, "
              "rename or remove files here.";
    return marker;
}

std::string files_marker_json(const FilesMarker& marker) {
    Json out = {{"format", marker.format},           {"version", marker.version},       {"name", marker.name},
                {"fingerprint", marker.fingerprint}, {"created_at", marker.created_at}, {"note", marker.note}};
    // Written only when true; `parse_files_marker` reads a missing member as false.
    if (marker.plain_folder_names) out["plain_folder_names"] = true;
    return json::pretty(out) + "\n";
}

// Text that is not JSON, lacks a required field or names another format gives nothing, so a caller
// can probe a file without handling an error.
std::optional<FilesMarker> parse_files_marker(std::string_view text) {
    try {
        auto root = json::try_parse_strict(text);
        if (!root) return std::nullopt;
        need_object(*root);
        FilesMarker marker;
        marker.format = need<std::string>(*root, "format");
        (void)need<std::uint32_t>(*root, "version");
        marker.name = need<std::string>(*root, "name");
        marker.fingerprint = need<std::string>(*root, "fingerprint");
        marker.created_at = need<std::string>(*root, "created_at");
        marker.note = or_default<std::string>(*root, "note", "");
        marker.plain_folder_names = or_default(*root, "plain_folder_names", false);
        if (marker.format != "ambrel-data-encrypted-files") return std::nullopt;
        return marker;
    } catch (const DecodeFailure&) {
        return std::nullopt;
    }
}

}  // namespace av::plans
