/*
 * Turns saved connections and storage profiles into what rclone and restic need to reach them:
 * RCLONE_CONFIG_ pairs, configuration sections, restic repository addresses and the private files
 * that go with them. A builder checks its secrets first and throws AppError when a required one is
 * missing. Plain passwords pass through obscure_password, so building a remote can itself run
 * rclone, which is why those builders are coroutines. An encrypted remote is layered over a
 * finished base remote, and restic reaches either S3 directly or any rclone remote through a
 * served one. No state is kept between calls.
 */
#include "backup/engines/remotes.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "credentials/manager.hpp"
#include "platform/http/web_url.hpp"
#include "platform/process/process.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#ifndef AV_VENDOR_STORAGE_ENDPOINT
// Used when the build defines no endpoint of its own. It is only compared with a profile's
// endpoint to choose the rclone provider; no request is sent to it from here.
#define AV_VENDOR_STORAGE_ENDPOINT "https://s3.ambrel.cloud"
#endif

namespace av::backup {
using namespace plans;
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// An empty secret counts as a missing one, so callers need only this one test before dereferencing
// it.
bool has_secret(const std::optional<std::string>& secret) { return secret && !secret->empty(); }

// Strips slashes at both ends and keeps those inside: "/a/b/" gives "a/b", "//" gives an empty
// view. The result points into the argument's text.
std::string_view trim_slashes(std::string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// Host (trailing dots dropped, lower case) and port (443 when none is written) of an https
// endpoint; nothing for any other text.
std::optional<std::pair<std::string, std::string>> https_host_and_port(std::string_view endpoint) {
    WebUrl url;
    // A text that is no acceptable web address is an ordinary answer here, so the exception ends
    // as "nothing" instead of reaching the caller.
    try {
        url = validate_web_url(endpoint);
    } catch (const AppError&) {
        return std::nullopt;
    }
    // A view into `url`, which has to stay alive until the pair is built.
    std::string_view host = url.host;
    while (host.ends_with('.')) host.remove_suffix(1);
    if (url.scheme != "https" || host.empty()) return std::nullopt;
    return std::pair{ascii_lower(host), url.port.value_or("443")};
}

// Returns a reference into `profile`, which must outlive it. A profile holding another credential
// type makes std::get throw std::bad_variant_access, not AppError.
const CustomEndpointCredentials& checked_credentials(const Profile& profile) {
    const auto& custom = std::get<CustomEndpointCredentials>(profile.credential_type);
    if (custom.secret_access_key.empty())
        throw AppError::sync("The secret key of profile \"" + profile.name +
                             "\" is missing. Edit the profile and enter it again.");
    return custom;
}

// The key types of the pinned lines, for rclone to ask the server for: left to itself it prefers a
// host certificate, which the pinned plain keys cannot vouch for. RSA keys sign with SHA-2 first.
std::string pinned_host_key_algorithms(std::string_view host_keys) {
    std::vector<std::string> types;
    // Keeps the first occurrence of each type and the order of the lines, since the order of the
    // result states the preference.
    auto add = [&types](std::string type) {
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(std::move(type));
    };
    LineReader lines(host_keys);
    while (auto read = lines.next()) {
        std::istringstream line{std::string(*read)};
        std::string hosts, type;
        // The first word is the host field and the second the key type. Lines with fewer words,
        // marker lines ("@"), comments ("#") and certificate types add nothing.
        if (!(line >> hosts >> type) || hosts.starts_with('@') || hosts.starts_with('#') ||
            type.ends_with("-cert-v01@openssh.com"))
            continue;
        // "ssh-rsa" names the key format, while the signature algorithm is negotiated separately.
        // Lines for ssh-ed25519 and ssh-rsa therefore give "ssh-ed25519 rsa-sha2-512 rsa-sha2-256
        // ssh-rsa".
        if (type == "ssh-rsa") {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
        }
        add(std::move(type));
    }
    return join(types, " ");
}

}  // namespace

rt::awaitable<std::optional<std::string>> scan_host_keys(std::string host, std::uint16_t port) {
    process::Command command;
    command.program = "ssh-keyscan";
    // "--" ends the options, so a host starting with "-" is not read as one. The 8 seconds are
    // ssh-keyscan's own limit per connection attempt; the 20 below bound the whole process.
    command.args = {"-T", "8", "-p", std::to_string(port), "--", std::string(trim_white_space(host))};
    command.time_limit = std::chrono::seconds(20);
    process::Output output;
    try {
        output = co_await process::run(std::move(command));
    } catch (const AppError&) {
        co_return std::nullopt;
    }
    if (output.timed_out) co_return std::nullopt;
    // Text that is not UTF-8 is refused as a whole.
    if (!is_valid_utf8(output.stdout_text)) co_return std::nullopt;
    co_return plans::keep_host_key_lines(output.stdout_text);
}

// Each line break becomes one space, which keeps a value on its own line of the configuration
// file: a break inside it would otherwise start a new key or section.
std::string clean_config_value(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// `engine` and `kind` are references used after suspension points, so the caller must keep both
// alive until the coroutine has finished. The name and the secret are held by value.
rt::awaitable<EngineRemote> rclone_remote_for_connection(std::string remote_name, const RcloneEngine& engine,
                                                         const ConnectionKind& kind,
                                                         std::optional<std::string> secret) {
    EngineRemote remote;
    auto push = [&](std::string_view key, std::string_view value) {
        push_config_line(remote, remote_name, key, value);
    };
    if (const auto* sftp = std::get_if<SftpKind>(&kind)) {
        // Without pinned keys any server answering at that address would get the password.
        if (!sftp->host_keys || trim_white_space(*sftp->host_keys).empty())
            throw AppError::sync(
                "The server's host key of this connection is not known. Test the connection and save it again.");
        push("type", "sftp");
        push("host", trimmed(sftp->host));
        push("port", std::to_string(sftp->port));
        push("user", trimmed(sftp->user));
        // With a key file the secret is its passphrase and may be absent; without one it is the
        // login password and is required.
        if (sftp->key_file) {
            push("key_file", *sftp->key_file);
            if (has_secret(secret)) push("key_file_pass", co_await obscure_password(engine, *secret));
        } else {
            if (!has_secret(secret))
                throw AppError::sync("The connection's password is missing. Edit the connection and enter it.");
            push("pass", co_await obscure_password(engine, *secret));
        }
        // rclone reads the pinned keys from a file, not from a value. Its path is taken before the
        // handle moves into `temp_files`, which has to hold it for as long as rclone runs with
        // this remote.
        auto file = RunFile::create(engine.run_dir, "known-hosts-", "", *sftp->host_keys);
        push("known_hosts_file", file->path_text());
        // When no usable key type was found the option is left out, and rclone offers its own
        // default list.
        if (auto algorithms = pinned_host_key_algorithms(*sftp->host_keys); !algorithms.empty())
            push("host_key_algorithms", algorithms);
        remote.temp_files.push_back(std::move(file));
    } else if (const auto* smb = std::get_if<SmbKind>(&kind)) {
        push("type", "smb");
        push("host", trimmed(smb->host));
        push("port", std::to_string(smb->port));
        // A blank user or domain is not written at all, so rclone's default applies instead of an
        // empty value.
        if (auto user = trimmed(smb->user); !user.empty()) push("user", user);
        if (auto domain = trimmed(smb->domain); !domain.empty()) push("domain", domain);
        if (has_secret(secret)) push("pass", co_await obscure_password(engine, *secret));
    } else if (const auto* webdav = std::get_if<WebdavKind>(&kind)) {
        push("type", "webdav");
        push("url", trimmed(webdav->url));
        push("vendor", webdav->vendor);
        if (auto user = trimmed(webdav->user); !user.empty()) push("user", user);
        if (has_secret(secret)) push("pass", co_await obscure_password(engine, *secret));
    } else if (const auto* ftps = std::get_if<FtpsKind>(&kind)) {
        push("type", "ftp");
        push("host", trimmed(ftps->host));
        push("port", std::to_string(ftps->port));
        push("user", trimmed(ftps->user));
        // Exactly one of the two modes is switched on: TLS from the first byte, or an upgrade of a
        // plain connection.
        push(ftps->implicit_tls ? "tls" : "explicit_tls", "true");
        // Debian's vsftpd fails uploads under TLS 1.3 ("426 Failure reading network stream").
        push("disable_tls13", "true");
        if (has_secret(secret)) push("pass", co_await obscure_password(engine, *secret));
    } else if (const auto* onedrive = std::get_if<OnedriveKind>(&kind)) {
        if (!has_secret(secret)) throw AppError::sync("Sign in to OneDrive again: the saved sign-in is missing.");
        // Signed-in drives go into configuration text instead of environment pairs because rclone
        // writes a renewed token back to its configuration file, where it can be picked up after
        // the run.
        remote.config = "[" + remote_name + "]\ntype = onedrive\ntoken = " + clean_config_value(*secret) +
                        "\ndrive_id = " + clean_config_value(onedrive->drive_id) +
                        "\ndrive_type = " + clean_config_value(onedrive->drive_type) + "\naccess_scopes = " +
                        (onedrive->read_only ? "Files.Read Files.Read.All Sites.Read.All offline_access"
                                             : "Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All "
                                               "Sites.Read.All offline_access") +
                        "\n";
    } else if (const auto* drive = std::get_if<GoogleDriveKind>(&kind)) {
        if (!has_secret(secret)) throw AppError::sync("Sign in to Google Drive again: the saved sign-in is missing.");
        remote.config = "[" + remote_name +
                        "]\ntype = drive\nscope = " + std::string(drive->read_only ? "drive.readonly" : "drive") +
                        "\ntoken = " + clean_config_value(*secret) + "\n";
        // Appending works because the text so far ends with a line feed and its only section is
        // still open. An empty id means no shared drive.
        if (drive->shared_drive_id && !drive->shared_drive_id->empty())
            remote.config += "team_drive = " + clean_config_value(*drive->shared_drive_id) + "\n";
    }
    co_return remote;
}

// The S3 remote and the restic repository both take their endpoint from here, so they pass the
// same check and use the same normalized form.
std::string storage_profile_for_engine(const Profile& profile) {
    check_profile_endpoint(profile);
    return normalize_endpoint_url(std::get<CustomEndpointCredentials>(profile.credential_type).endpoint_url);
}

bool is_default_storage_endpoint(std::string_view endpoint) {
    auto ours = https_host_and_port(AV_VENDOR_STORAGE_ENDPOINT);
    auto theirs = https_host_and_port(endpoint);
    return ours && theirs && *ours == *theirs;
}

EngineRemote s3_remote_for_profile(std::string_view remote_name, const Profile& profile) {
    auto endpoint = storage_profile_for_engine(profile);
    const auto& custom = checked_credentials(profile);
    EngineRemote remote;
    auto push = [&](std::string_view key, std::string_view value) {
        push_config_line(remote, remote_name, key, value);
    };
    push("type", "s3");
    push("provider", is_default_storage_endpoint(endpoint) ? "Ceph" : "Other");
    push("endpoint", endpoint);
    push("access_key_id", custom.access_key_id);
    push("secret_access_key", custom.secret_access_key);
    // An unset region becomes us-east-1 and an unset path style counts as on.
    // restic_s3_backend_env uses the same defaults, so both engines address a bucket alike; change
    // them together.
    push("region", profile.region.value_or("us-east-1"));
    push("force_path_style", profile.path_style.value_or(true) ? "true" : "false");
    // rclone neither checks for the bucket nor tries to create it, so keys without those rights
    // still work, but the bucket has to exist.
    push("no_check_bucket", "true");
    // Together with the next line, one multipart upload holds up to 4 x 16 MiB = 64 MiB in flight.
    push("chunk_size", "16Mi");
    push("upload_concurrency", "4");
    return remote;
}

// "dst", "b" and "/x/y/" give "dst:b/x/y"; a prefix of only slashes gives "dst:b", without a
// trailing slash.
std::string storage_engine_path(std::string_view remote_name, std::string_view bucket, std::string_view prefix) {
    std::string path = std::string(remote_name) + ":" + std::string(bucket);
    if (auto p = trim_slashes(prefix); !p.empty()) path += "/" + std::string(p);
    return path;
}

// `wrapped_path` names a place on a remote defined in `base`, so the two are merged: rclone must
// know both in the same run. `engine` must outlive the coroutine.
rt::awaitable<EngineRemote> crypt_remote_config(std::string wrapped_path, EngineRemote base, const RcloneEngine& engine,
                                                FilesPasswords passwords, bool plain_folder_names) {
    EngineRemote crypt;
    auto push = [&](std::string_view key, std::string_view value) {
        push_config_line(crypt, kCryptRemote, key, value);
    };
    push("type", "crypt");
    push("remote", wrapped_path);
    push("password", co_await obscure_password(engine, passwords.password));
    push("password2", co_await obscure_password(engine, passwords.salt));
    // The name settings and both passwords decide how stored names are read back. With other
    // values, files already at the destination no longer decrypt or are not found.
    push("filename_encryption", "standard");
    // Plain folder names leave only the folders readable; file names stay encrypted.
    push("directory_name_encryption", plain_folder_names ? "false" : "true");
    push("filename_encoding", "base32");
    co_return merge_remote_config(std::move(base), std::move(crypt));
}

ResticInvocation restic_s3_backend_env(const fs::path& restic, const fs::path& storage_dir, const Profile& profile,
                                       const AmbrelPlace& place, std::string_view password) {
    auto endpoint = storage_profile_for_engine(profile);
    const auto& custom = checked_credentials(profile);
    auto region = profile.region.value_or("us-east-1");
    std::string_view base = endpoint;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string repository = "s3:" + std::string(base) + "/" + place.bucket;
    if (auto p = trim_slashes(place.prefix); !p.empty()) repository += "/" + std::string(p);
    std::vector<std::string> options = {
        "-o", "s3.region=" + region, "-o",
        std::string("s3.bucket-lookup=") + (profile.path_style.value_or(true) ? "path" : "dns")};
    // The keys travel in the environment, not among the "-o" options, which would show in the
    // process list.
    EnvPairs env = {{"AWS_ACCESS_KEY_ID", custom.access_key_id},
                    {"AWS_SECRET_ACCESS_KEY", custom.secret_access_key},
                    {"AWS_DEFAULT_REGION", region}};
    return restic_env(restic, storage_dir, std::move(repository), std::move(options), password, std::move(env), {});
}

ResticInvocation restic_repository_through_rclone(const fs::path& restic, const fs::path& storage_dir,
                                                  const RcloneEngine& rclone, std::string_view remote_name,
                                                  const EngineRemote& remote, std::string_view path,
                                                  std::string_view password) {
    // Written even when `config` is empty, so the rclone that restic starts reads this file and
    // not the user's own configuration.
    auto file = RunFile::create(run_files_dir(storage_dir), "restic-rclone-", ".conf", remote.config);
    EnvPairs env = remote.env;
    env.emplace_back("RCLONE_CONFIG", file->path_text());
    // Copies the remote's file handles and adds the configuration file, whose path was read before
    // the move. They go along with the invocation because rclone opens these files only once
    // restic has started it.
    std::vector<RunFileHandle> keep = remote.temp_files;
    keep.push_back(std::move(file));
    // restic launches rclone itself and talks to it over standard input and output. `rclone.args`
    // replaces restic's default arguments, so the serve command has to be spelled out in full.
    std::vector<std::string> options = {"-o", "rclone.program=" + rclone.program.string(), "-o",
                                        "rclone.args=serve restic --stdio --contimeout 30s"};
    return restic_env(restic, storage_dir, "rclone:" + std::string(remote_name) + ":" + std::string(path),
                      std::move(options), password, std::move(env), std::move(keep));
}

}  // namespace av::backup
