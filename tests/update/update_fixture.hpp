// What the updater tests share: minisign keys made by the minisign tool at test time, an HTTPS
// update feed on loopback with a test CA, and an `App` holding an `Updates` state built on them.
#pragma once
#include "app/app.hpp"
#include "base64.hpp"
#include "command_call.hpp"
#include "http_test_server.hpp"
#include "temp_dir.hpp"
#include "update/state.hpp"

#include <functional>
#include <memory>
#include <string>

namespace av::test {

// A minisign key pair in a temporary folder.
class SigningKey {
public:
    SigningKey();
    // The build setting's form: base64 of the public-key file.
    std::string pubkey_setting() const;
    // The manifest's form: base64 of the signature file, its trusted comment naming the release
    // as a feed signs it ("timestamp:1<tab>file:pkg<tab>version:1.1.0").
    std::string sign(const std::string& bytes, const std::string& version = "1.1.0",
                     const std::string& file = "pkg") const;
    std::string sign_with_comment(const std::string& bytes, const std::string& trusted_comment) const;

private:
    TempDir dir_;
};

// The feed's key, made once per program: the minisign tool is slow on a busy machine.
const SigningKey& feed_key();

// An HTTPS feed: "/latest.json" answers `manifest` (or `status` when not 200), "/pkg" the package.
class UpdateFeed {
public:
    UpdateFeed();
    std::string manifest_url() const { return server.base_url() + "/latest.json"; }
    std::string package_url() const { return server.base_url() + "/pkg"; }
    // A manifest offering `version` for "linux-x86_64-appimage" with this package.
    Json manifest_for(const std::string& version, const std::string& package, const std::string& signature,
                      const std::string& target = "linux-x86_64-appimage") const;
    void serve(Json manifest, std::string package, bool chunked = false);
    void answer_status(int status);
    std::size_t manifest_requests() const;

    TestPki pki;
    HttpTestServer server;

private:
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<HttpReply> manifest_reply_ = std::make_shared<HttpReply>();
    std::shared_ptr<HttpReply> package_reply_ = std::make_shared<HttpReply>();
};

// An app with a recording shell and an `Updates` state on a feed; an AppImage build by default.
struct UpdateApp {
    using Tweak = std::function<void(update::UpdaterConfig&)>;
    UpdateApp(const UpdateFeed& feed, const SigningKey& key, update::PackageKind kind = update::PackageKind::AppImage,
              const Tweak& tweak = {});
    update::Updates& updates() { return *app->state<update::Updates>(); }
    // The "update://changed" payloads' phases ("checking", "ready", ...) in order.
    std::vector<std::string> phases() const;

    TempDir data;
    TempDir install_dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<App> app = std::make_shared<App>(shell);
    update::UpdaterConfig config;
};

}  // namespace av::test
