// vsftpd (FTP over TLS) as a test peer, run by scripts/peers/ftps.sh on 127.0.0.1: explicit TLS
// (AUTH TLS) on port(), implicit TLS on implicit_port() (the next port), one self-signed
// certificate for both.
//
// Usage:
//   auto& ftps = av::test::FtpsPeer::shared();   // started on first use, stopped at exit
//   ftps.host(), ftps.user(), ftps.password();   // the password is the connection's secret
//   ftps.port(), ftps.implicit_port();
//   ftps.ca_cert();    // the server's certificate: rclone trusts it when SSL_CERT_FILE names a
//                      // file that holds it (Go reads it)
//   ftps.root();       // the local folder the login sees as "/" (rclone paths "dst:/..." or "dst:...")
//   plans::Connection c = ftps.connection(/*implicit_tls=*/false);
//                      // kind FtpsKind{host, port or implicit port, user, implicit_tls}
#pragma once
#include "backup/plans/records.hpp"
#include "script_peer.hpp"

namespace av::test {

class FtpsPeer : public ScriptPeer {
public:
    FtpsPeer();
    static FtpsPeer& shared();

    const std::string& host() const { return value("FTP_HOST"); }
    std::uint16_t implicit_port() const { return static_cast<std::uint16_t>(port() + 1); }
    const std::string& user() const { return value("FTP_USER"); }
    const std::string& password() const { return value("FTP_PASS"); }
    std::filesystem::path root() const { return value("FTP_ROOT"); }
    std::filesystem::path ca_cert() const { return value("FTP_CA_CERT"); }

    plans::Connection connection(bool implicit_tls) const;
};

}  // namespace av::test
