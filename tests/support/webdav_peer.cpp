/*
 * Runs the WebDAV test server's script when the object is built, passing it the password, and
 * describes the server as a plan connection.
 */
#include "webdav_peer.hpp"

namespace av::test {

WebdavPeer::WebdavPeer() : ScriptPeer("webdav.sh", "/usr/sbin/apache2", 1) { start({{"WEBDAV_PASS", peer_secret()}}); }

WebdavPeer& WebdavPeer::shared() {
    static WebdavPeer peer;
    return peer;
}

plans::Connection WebdavPeer::connection() const {
    return {"webdav-peer", "WebDAV peer", plans::WebdavKind{url(), vendor(), user()}, 0, 0};
}

}  // namespace av::test
