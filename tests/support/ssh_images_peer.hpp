// The server of the image tests: OpenSSH's sshd run by scripts/peers/ssh-images.sh on 127.0.0.1,
// with three host keys and a host certificate, a password user whose sudo asks for the password,
// one whose sudo does not, a key with a passphrase, and a bin/ folder first on the PATH of every
// command (fake server tools go there). Started once per test program. Run by a normal user, the
// two password users and sudo are stand-ins with the same behaviour (see scripts/peers/ssh-images.sh).
#pragma once
#include "script_peer.hpp"

namespace av::test {

class SshImagesPeer : public ScriptPeer {
public:
    SshImagesPeer();
    static SshImagesPeer& shared();

    const std::string& host() const { return value("SSH_HOST"); }
    const std::string& user() const { return value("SSH_USER"); }
    std::filesystem::path key_file() const { return value("SSH_KEY"); }
    std::filesystem::path passphrase_key_file() const { return value("SSH_KEY_PP"); }
    const std::string& passphrase() const { return value("SSH_KEY_PASSPHRASE"); }
    const std::string& password_user() const { return value("SSH_PW_USER"); }
    const std::string& nopassword_sudo_user() const { return value("SSH_NOPW_USER"); }
    const std::string& password() const { return value("SSH_PASSWORD"); }
    std::filesystem::path bin() const { return value("SSH_BIN"); }
    // The fake virsh and LVM tools' scenario folder (scripts/peers/image-tools).
    std::filesystem::path state() const { return value("SSH_STATE"); }
    // Known-hosts lines of all three host keys, and of the host certificate alone.
    std::string known_hosts() const;
    std::string certificate_known_hosts() const;
};

}  // namespace av::test
