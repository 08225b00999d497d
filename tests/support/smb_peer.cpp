/*
 * Starts smbd with a generated password and describes the running peer as a connection that leaves
 * the password out.
 */
#include "smb_peer.hpp"

namespace av::test {

SmbPeer::SmbPeer() : ScriptPeer("smb.sh", "/usr/sbin/smbd", 1) { start({{"SMB_PASS", peer_secret()}}); }

SmbPeer& SmbPeer::shared() {
    static SmbPeer peer;
    return peer;
}

plans::Connection SmbPeer::connection() const {
    return {"smb-peer", "SMB peer", plans::SmbKind{host(), port(), user(), ""}, 0, 0};
}

}  // namespace av::test
