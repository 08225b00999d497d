// The real peers (local folder, SFTP, SMB, FTPS, WebDAV, moto_server) as rclone destinations
// reached through the engines' own remotes, and the small tree the copies share.
#pragma once
#include "backup/engines/engines_fixture.hpp"
#include "backup/engines/remotes.hpp"
#include "ftps_peer.hpp"
#include "moto_server.hpp"
#include "sftp_peer.hpp"
#include "smb_peer.hpp"
#include "webdav_peer.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace av::test {

enum class PeerKind { Local, Sftp, Smb, Ftps, FtpsImplicit, Webdav, Moto };

// A place on a peer: the remote that reaches it, its rclone path for `folder`, and the secret
// the remote was built with (nothing for keys and the local folder).
struct PeerPlace {
    backup::EngineRemote remote;
    std::string path;
    std::optional<std::string> secret;
};

// Every server certificate of the peers goes into one folder named by SSL_CERT_DIR (set before
// main, with the system's folder kept), where each rclone run finds it.
void trust_peer_certificate(const std::filesystem::path& cert);

// The connection (or storage profile) of `kind` as the engines build it, with the place
// `folder` on it; `secret` replaces the peer's own (to try a wrong one). Starts the peer.
PeerPlace peer_place(PeerKind kind, const backup::RcloneEngine& engine, const std::string& folder,
                     const std::filesystem::path& local_root, std::optional<std::string> secret = std::nullopt);

const char* peer_name(PeerKind kind);
// Seconds the peer's start took (0 for the local folder and moto_server).
double peer_start_seconds(PeerKind kind);

// Whether the peer's files carry hashes rclone can compare with a local file's (a full check
// then sees a change that keeps the size).
bool peer_has_hashes(PeerKind kind);

// The tree the copies share (made on first use): a few dozen small files in nested folders, names
// with spaces, non-ASCII letters and a leading "#", an empty file and one of a few MiB.
struct PeerTree {
    std::filesystem::path root;
    std::map<std::string, std::uint64_t> files;  // path under root -> size
};
const PeerTree& peer_tree();

}  // namespace av::test
