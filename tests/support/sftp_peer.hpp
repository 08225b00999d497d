// OpenSSH's sshd (SFTP) as a test peer, run by scripts/peers/sftp.sh on 127.0.0.1.
//
// Usage:
//   auto& sftp = av::test::SftpPeer::shared();   // started on first use, stopped at exit
//   sftp.host();          // "127.0.0.1"
//   sftp.port();          // its port (20000 and up)
//   sftp.user();          // the user the tests run as; logs in with a key only
//   sftp.key_file();      // the client's private key (ed25519, no passphrase)
//   sftp.known_hosts();   // the pinned host key: one "[127.0.0.1]:PORT ssh-ed25519 AAAA..." line
//   sftp.fingerprint();   // "SHA256:..." of the host key
//   sftp.root();          // an empty local folder that is the same folder on the server (absolute
//                         // paths: remote path == local path)
//   plans::Connection c = sftp.connection();   // kind SftpKind{host, port, user, key_file, host_keys};
//                         // its secret is std::nullopt (the key has no passphrase):
//   rclone_remote_for_connection("dst", engine, c.kind, std::nullopt) then reaches
//   "dst:" + sftp.root().string() + "/...".
//   sftp.restart_with_new_host_key();   // the server gets a new host key (pinned ones now fail);
//                         // known_hosts() and connection() give the new one afterwards
//
// Paths in the root are those of this machine, so tests can check what arrived with std::filesystem.
// A machine without sshd, or an sshd that does not come up, throws std::runtime_error saying so.
#pragma once
#include "backup/plans/records.hpp"
#include "script_peer.hpp"

namespace av::test {

class SftpPeer : public ScriptPeer {
public:
    SftpPeer();

    // The peer shared by the whole test program.
    static SftpPeer& shared();

    const std::string& host() const { return value("SFTP_HOST"); }
    const std::string& user() const { return value("SFTP_USER"); }
    std::filesystem::path key_file() const { return value("SFTP_KEY"); }
    std::string known_hosts() const;
    const std::string& fingerprint() const { return value("SFTP_FINGERPRINT"); }
    std::filesystem::path root() const { return value("SFTP_ROOT"); }

    plans::Connection connection() const;
    void restart_with_new_host_key();
};

}  // namespace av::test
