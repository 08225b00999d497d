// Apache's mod_dav over HTTPS as a test peer, run by scripts/peers/webdav.sh on 127.0.0.1, with
// Basic sign-in and a self-signed certificate. Generic WebDAV: rclone vendor "other".
//
// Usage:
//   auto& dav = av::test::WebdavPeer::shared();   // started on first use, stopped at exit
//   dav.url();          // "https://127.0.0.1:<port>/dav/"
//   dav.user(), dav.password();                   // the password is the connection's secret
//   dav.ca_cert();      // the server's certificate: rclone trusts it when SSL_CERT_FILE names a
//                       // file that holds it (Go reads it)
//   dav.root();         // the local folder behind the URL (owned by the web server's user)
//   plans::Connection c = dav.connection();       // kind WebdavKind{url, "other", user}
#pragma once
#include "backup/plans/records.hpp"
#include "script_peer.hpp"

namespace av::test {

class WebdavPeer : public ScriptPeer {
public:
    WebdavPeer();
    static WebdavPeer& shared();

    const std::string& url() const { return value("WEBDAV_URL"); }
    const std::string& user() const { return value("WEBDAV_USER"); }
    const std::string& password() const { return value("WEBDAV_PASS"); }
    const std::string& vendor() const { return value("WEBDAV_VENDOR"); }
    std::filesystem::path root() const { return value("WEBDAV_ROOT"); }
    std::filesystem::path ca_cert() const { return value("WEBDAV_CA_CERT"); }

    plans::Connection connection() const;
};

}  // namespace av::test
