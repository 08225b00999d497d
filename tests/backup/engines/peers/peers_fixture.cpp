/*
 * Turns a PeerKind into a destination rclone can be pointed at. peer_place gets the shared server,
 * puts its certificate in the common folder if it uses TLS, builds a remote named "dst" and sets
 * the path in the form that peer expects; the local folder needs no remote. The certificate
 * folder, the bucket flag and the source tree are statics that live for the whole process, so
 * tests keep apart by the folder name they pass. SSL_CERT_DIR is set during static initialization,
 * and certificates may be added to its folder later, up to the run that needs them.
 */
#include "peers_fixture.hpp"
#include "moto_profiles_fixture.hpp"

#include <cstdlib>
#include <map>
#include <random>

namespace av::test {
namespace fs = std::filesystem;
namespace {

// A function-local static, because the initializer of cert_dir_set below calls it before main and
// needs the folder to exist by then.
TempDir& cert_dir() {
    static TempDir dir;
    return dir;
}

// Before main, so no thread reads the environment while it changes.
const bool cert_dir_set = [] {
    std::string dirs = cert_dir().path().string() + ":/etc/ssl/certs";
    return ::setenv("SSL_CERT_DIR", dirs.c_str(), 1) == 0;
}();

constexpr const char* kBucket = "peers-bucket";

// The engines' S3 remote never creates buckets; make the bucket once with one that does.
void make_bucket(const backup::RcloneEngine& engine) {
    // Set only after mkdir succeeded, so a failed attempt throws and the next call tries again.
    static bool made = false;
    if (made) return;
    backup::RcloneContext maker{engine, backup::s3_remote_for_profile("mk", moto_profile()), {}, {}, {}};
    // While this variable is set, rclone skips creating buckets. Its name holds the remote's name
    // in upper case, so it has to change along with "mk".
    std::erase_if(maker.remote.env, [](const auto& pair) { return pair.first == "RCLONE_CONFIG_MK_NO_CHECK_BUCKET"; });
    auto out =
        rt::block_on(backup::run_rclone_for(maker, {"mkdir", std::string("mk:") + kBucket}, std::chrono::seconds(60)));
    if (!out.success) throw std::runtime_error(backup::describe_engine_failure(out, "Creating the bucket"));
    made = true;
}

}  // namespace

void trust_peer_certificate(const fs::path& cert) {
    // Named after the folder that holds the certificate: "x/ftps/ca.crt" becomes "ftps.pem".
    // Overwriting lets peer_place call this every time.
    fs::copy_file(cert, cert_dir() / (cert.parent_path().filename().string() + ".pem"),
                  fs::copy_options::overwrite_existing);
}

const char* peer_name(PeerKind kind) {
    switch (kind) {
    case PeerKind::Local: return "local";
    case PeerKind::Sftp: return "sftp";
    case PeerKind::Smb: return "smb";
    case PeerKind::Ftps: return "ftps";
    case PeerKind::FtpsImplicit: return "ftps_implicit";
    case PeerKind::Webdav: return "webdav";
    case PeerKind::Moto: return "moto";
    }
    return "?";
}

double peer_start_seconds(PeerKind kind) {
    switch (kind) {
    case PeerKind::Sftp: return SftpPeer::shared().start_seconds();
    case PeerKind::Smb: return SmbPeer::shared().start_seconds();
    case PeerKind::Ftps:
    case PeerKind::FtpsImplicit: return FtpsPeer::shared().start_seconds();
    case PeerKind::Webdav: return WebdavPeer::shared().start_seconds();
    default: return 0;
    }
}

PeerPlace peer_place(PeerKind kind, const backup::RcloneEngine& engine, const std::string& folder,
                     const fs::path& local_root, std::optional<std::string> secret) {
    // A given `secret` wins over the peer's own, and the one used is kept in the place. The path
    // stays empty here because each case below forms it differently.
    auto build = [&](const plans::Connection& connection, std::optional<std::string> own) {
        auto used = secret ? secret : own;
        return PeerPlace{rt::block_on(backup::rclone_remote_for_connection("dst", engine, connection.kind, used)), "",
                         used};
    };
    PeerPlace place;
    switch (kind) {
    case PeerKind::Local: place.path = (local_root / folder).string(); break;
    case PeerKind::Sftp: {
        auto& sftp = SftpPeer::shared();
        place = build(sftp.connection(), std::nullopt);
        place.path = "dst:" + (sftp.root() / folder).string();
        break;
    }
    case PeerKind::Smb: {
        auto& smb = SmbPeer::shared();
        place = build(smb.connection(), smb.password());
        // The first part of an SMB path is the share, the folder comes after it.
        place.path = "dst:" + smb.share() + "/" + folder;
        break;
    }
    case PeerKind::Ftps:
    case PeerKind::FtpsImplicit: {
        auto& ftps = FtpsPeer::shared();
        trust_peer_certificate(ftps.ca_cert());
        place = build(ftps.connection(kind == PeerKind::FtpsImplicit), ftps.password());
        place.path = "dst:" + folder;
        break;
    }
    case PeerKind::Webdav: {
        auto& dav = WebdavPeer::shared();
        trust_peer_certificate(dav.ca_cert());
        place = build(dav.connection(), dav.password());
        place.path = "dst:" + folder;
        break;
    }
    case PeerKind::Moto: {
        make_bucket(engine);
        auto profile = moto_profile();
        // The S3 secret is part of the profile, so it is replaced there and not through build.
        // make_bucket takes its own profile, so a wrong secret does not stop the bucket from being
        // made.
        if (secret) std::get<CustomEndpointCredentials>(profile.credential_type).secret_access_key = *secret;
        place.remote = backup::s3_remote_for_profile("dst", profile);
        place.path = backup::storage_engine_path("dst", kBucket, folder);
        break;
    }
    }
    return place;
}

// For the kinds left out, a full check has only sizes to go by: 8 bytes replaced by 8 others go
// unseen.
bool peer_has_hashes(PeerKind kind) {
    return kind == PeerKind::Local || kind == PeerKind::Sftp || kind == PeerKind::Moto;
}

const PeerTree& peer_tree() {
    static TempDir dir;
    static const PeerTree tree = [] {
        PeerTree t{dir / "tree", {}};
        make_tree(t.root, 30);
        for (const auto* name : {"top level.txt", "#notes.txt", "nested/deeper/deepest/leaf.txt",
                                 "folder with spaces/file with spaces.txt", "unicode/café crème.txt",
                                 "unicode/日本語のファイル.txt", "unicode/Tiếng Việt.txt"})
            write_text(t.root / name, std::string("content of ") + name + "\n");
        write_text(t.root / "empty.txt", "");
        // Several MiB, not a multiple of any block size, so it goes in more than one piece.
        std::mt19937_64 random(7);
        // 5 * 1,048,576 + 7 = 5,242,887 bytes; the fixed seed gives the same content in each run.
        std::string large((5u << 20) + 7, '\0');
        for (auto& c : large) c = static_cast<char>(random());
        write_text(t.root / "large.bin", large);
        // Keys are relative to the root, as in "d3/f13.txt", so the map can be compared directly
        // with what rclone_list_files returns.
        for (const auto& entry : fs::recursive_directory_iterator(t.root))
            if (entry.is_regular_file()) t.files[entry.path().lexically_relative(t.root).string()] = entry.file_size();
        return t;
    }();
    return tree;
}

}  // namespace av::test
