/*
 * Starts one vsftpd peer with a fresh password and describes it as a connection with either kind
 * of TLS.
 */
#include "ftps_peer.hpp"

namespace av::test {

FtpsPeer::FtpsPeer() : ScriptPeer("ftps.sh", "/usr/sbin/vsftpd", 2) { start({{"FTP_PASS", peer_secret()}}); }

FtpsPeer& FtpsPeer::shared() {
    static FtpsPeer peer;
    return peer;
}

plans::Connection FtpsPeer::connection(bool implicit_tls) const {
    plans::FtpsKind kind{host(), implicit_tls ? implicit_port() : port(), user(), implicit_tls};
    return {implicit_tls ? "ftps-implicit-peer" : "ftps-peer", "FTPS peer", kind, 0, 0};
}

}  // namespace av::test
