// Remotes of the places the engines reach: saved connections, buckets of storage profiles (for
// rclone and for restic's own S3 back end) and the crypt layer of encrypted folders.
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/engines/restic.hpp"
#include "backup/plans/records.hpp"
#include "base/text.hpp"
#include "credentials/profile.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace av::backup {

// Carriage returns and line feeds become spaces (a stored value never opens a new line).
std::string clean_config_value(std::string_view text);

// ssh-keyscan's keys of the host (known-hosts lines) for an SFTP connection to pin; nothing when it
// finds none or fails.
rt::awaitable<std::optional<std::string>> scan_host_keys(std::string host, std::uint16_t port);

// The remote of one connection under `remote_name`, from the connection's secret. Throws AppError.
rt::awaitable<EngineRemote> rclone_remote_for_connection(std::string remote_name, const RcloneEngine& engine,
                                                         const plans::ConnectionKind& kind,
                                                         std::optional<std::string> secret);

// The profile's endpoint for the engines ("https://" in front unless given). Throws the profile
// checks' ConfigError.
std::string storage_profile_for_engine(const Profile& profile);
// An https endpoint with the host (any case, trailing dots ignored) and port of the maker's storage
// service (a build setting); never a plain http one.
bool is_default_storage_endpoint(std::string_view endpoint);
// The S3 remote of a profile. Throws AppError.
EngineRemote s3_remote_for_profile(std::string_view remote_name, const Profile& profile);
// "<remote>:<bucket>[/<prefix>]".
std::string storage_engine_path(std::string_view remote_name, std::string_view bucket, std::string_view prefix);

// The two secrets of an encrypted-files folder, as its backup key gives them.
struct FilesPasswords {
    std::string password;
    std::string salt;
};

inline constexpr std::string_view kCryptRemote = "ambrelcrypt";
inline constexpr std::string_view kCryptPath = "ambrelcrypt:";

// `base` with the crypt layer over `wrapped_path` appended; the encrypted folder is then read and
// written as "ambrelcrypt:". Throws AppError.
rt::awaitable<EngineRemote> crypt_remote_config(std::string wrapped_path, EngineRemote base, const RcloneEngine& engine,
                                                FilesPasswords passwords, bool plain_folder_names);

// restic's S3 back end for a bucket folder of a storage profile. Throws AppError.
ResticInvocation restic_s3_backend_env(const std::filesystem::path& restic, const std::filesystem::path& storage_dir,
                                       const Profile& profile, const plans::AmbrelPlace& place,
                                       std::string_view password);

// A repository on a saved connection, served by rclone: its configuration goes into a 0600 file
// in "sync-run" that lives as long as the invocation. Throws AppError (IoError).
ResticInvocation restic_repository_through_rclone(const std::filesystem::path& restic,
                                                  const std::filesystem::path& storage_dir, const RcloneEngine& rclone,
                                                  std::string_view remote_name, const EngineRemote& remote,
                                                  std::string_view path, std::string_view password);

using av::count_text;
using av::format_size;

}  // namespace av::backup
