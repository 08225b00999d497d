/*
 * Starts the image tests' sshd with no extra settings and reads its host key lines from files in
 * the peer's folder.
 */
#include "ssh_images_peer.hpp"

#include "temp_dir.hpp"

namespace av::test {

SshImagesPeer::SshImagesPeer() : ScriptPeer("ssh-images.sh", "/usr/sbin/sshd", 1) { start({}); }

SshImagesPeer& SshImagesPeer::shared() {
    static SshImagesPeer peer;
    return peer;
}

std::string SshImagesPeer::known_hosts() const { return read_file(folder() / "known_hosts"); }
std::string SshImagesPeer::certificate_known_hosts() const { return read_file(folder() / "cert_known_hosts"); }

}  // namespace av::test
