/*
 * Starts the sshd peer on construction and builds connections from the values its script wrote.
 */
#include "sftp_peer.hpp"

#include "temp_dir.hpp"

namespace av::test {

SftpPeer::SftpPeer() : ScriptPeer("sftp.sh", "/usr/sbin/sshd", 1) { start({}); }

SftpPeer& SftpPeer::shared() {
    static SftpPeer peer;
    return peer;
}

// Read from disk on each call, so after a restart it gives the file's current content.
std::string SftpPeer::known_hosts() const { return read_file(value("SFTP_KNOWN_HOSTS")); }

plans::Connection SftpPeer::connection() const {
    plans::SftpKind kind{host(), port(), user(), key_file().string(), known_hosts()};
    return {"sftp-peer", "SFTP peer", kind, 0, 0};
}

void SftpPeer::restart_with_new_host_key() { restart({{"SFTP_NEW_HOST_KEY", "1"}}); }

}  // namespace av::test
