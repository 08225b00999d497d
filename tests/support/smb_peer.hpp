// Samba's smbd (SMB2/3) as a test peer, run by scripts/peers/smb.sh on 127.0.0.1.
//
// Usage:
//   auto& smb = av::test::SmbPeer::shared();   // started on first use, stopped at exit
//   smb.host(), smb.port(), smb.user();       // "127.0.0.1", 20000 and up, the user the tests run as
//   smb.password();                           // the connection's secret
//   smb.share();                              // "backup": rclone paths are "dst:backup/..."
//   smb.root();                               // the share's local folder, to check what arrived
//   plans::Connection c = smb.connection();   // kind SmbKind{host, port, user, ""}; pass
//                                             // smb.password() as the secret
#pragma once
#include "backup/plans/records.hpp"
#include "script_peer.hpp"

namespace av::test {

class SmbPeer : public ScriptPeer {
public:
    SmbPeer();
    static SmbPeer& shared();

    const std::string& host() const { return value("SMB_HOST"); }
    const std::string& user() const { return value("SMB_USER"); }
    const std::string& password() const { return value("SMB_PASS"); }
    const std::string& share() const { return value("SMB_SHARE"); }
    std::filesystem::path root() const { return value("SMB_ROOT"); }

    plans::Connection connection() const;
};

}  // namespace av::test
