/*
 * Supplies updater tests with signatures, a local HTTPS feed and an app configured to use both.
 * Keys and signatures come from running the minisign tool on files in a temporary folder. The
 * feed's two handlers return whatever replies are currently stored, and serve and answer_status
 * swap those replies under a shared mutex while the server runs. UpdateApp joins the parts by
 * copying the feed's address, the CA and the public key into a config before the state is loaded.
 */
#include "update_fixture.hpp"

#include "platform/process/process.hpp"

#include <fstream>
#include <stdexcept>

namespace av::test {
namespace fs = std::filesystem;
namespace {

// The first element is the program and the rest its arguments, so argv must not be empty. Waits
// for the process to end and throws with its output when it fails.
void run(const std::vector<std::string>& argv) {
    process::Command command{argv.front(), {argv.begin() + 1, argv.end()}};
    auto output = rt::block_on(process::run(std::move(command)));
    if (!output.status.success())
        throw std::runtime_error(argv.front() + " failed: " + output.stderr_text + output.stdout_text);
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

const SigningKey& feed_key() {
    // Made on the first call; if the constructor throws, the next call tries again.
    static SigningKey key;
    return key;
}

SigningKey::SigningKey() {
    // -W makes a key without a password, so neither this call nor later signing stops at a prompt.
    run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string SigningKey::pubkey_setting() const { return base64(read_file(dir_ / "key.pub")); }

std::string SigningKey::sign(const std::string& bytes, const std::string& version, const std::string& file) const {
    return sign_with_comment(bytes, "timestamp:1\tfile:" + file + "\tversion:" + version);
}

std::string SigningKey::sign_with_comment(const std::string& bytes, const std::string& trusted_comment) const {
    // The file names are fixed, so each call overwrites the last one's files and calls on one key
    // must not overlap.
    auto file = dir_ / "package";
    write(file, bytes);
    run({"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x",
         (dir_ / "package.minisig").string(), "-t", trusted_comment});
    return base64(read_file(dir_ / "package.minisig"));
}

// The handlers hold their own shared pointers because mutex_ and the replies are declared after
// server and are destroyed before it. The reply is copied out before the lock is released.
UpdateFeed::UpdateFeed() : server(pki.server_tls()) {
    server.on("/latest.json", [mutex = mutex_, reply = manifest_reply_](const RecordedRequest&) {
        std::lock_guard lock(*mutex);
        return *reply;
    });
    server.on("/pkg", [mutex = mutex_, reply = package_reply_](const RecordedRequest&) {
        std::lock_guard lock(*mutex);
        return *reply;
    });
    answer_status(204);
}

Json UpdateFeed::manifest_for(const std::string& version, const std::string& package, const std::string& signature,
                              const std::string& target) const {
    (void)package;
    return Json{{"version", version},
                {"notes", "Faster uploads."},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", Json{{target, Json{{"url", package_url()}, {"signature", signature}}}}}};
}

void UpdateFeed::serve(Json manifest, std::string package, bool chunked) {
    // Both replies change under one lock, so a client that has read the new manifest cannot then
    // get the old package.
    std::lock_guard lock(*mutex_);
    *manifest_reply_ = HttpReply::text(200, json::compact(manifest));
    *package_reply_ = HttpReply::text(200, std::move(package));
    // Set after the assignment above, which replaces the whole reply and would undo them.
    package_reply_->chunked = chunked;
    package_reply_->piece_size = 64 * 1024;
}

// Changes only the manifest reply; a package served earlier stays available.
void UpdateFeed::answer_status(int status) {
    std::lock_guard lock(*mutex_);
    *manifest_reply_ = HttpReply::text(status, "");
}

std::size_t UpdateFeed::manifest_requests() const {
    std::size_t n = 0;
    for (const auto& request : server.requests())
        if (request.path() == "/latest.json") ++n;
    return n;
}

UpdateApp::UpdateApp(const UpdateFeed& feed, const SigningKey& key, update::PackageKind kind, const Tweak& tweak) {
    config.endpoints = {feed.manifest_url()};
    config.pubkey = key.pubkey_setting();
    config.facts = {false, kind, install_dir / "Ambervault.AppImage"};
    config.current_version = "1.0.0";
    config.extra_ca_file = feed.pki.ca_certificate();
    config.progress_gap = std::chrono::milliseconds(0);
    auto image = (install_dir / "Ambervault.AppImage").string();
    // Answers only APPIMAGE, with the same path as in the facts, so a lookup made through
    // config.env does not depend on the machine's environment. The path is captured by value
    // because the function outlives this constructor.
    config.env = [image](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "APPIMAGE") return image;
        return std::nullopt;
    };
    // Runs after all defaults are set, so a test can override any of them, and before the load,
    // which takes the finished config.
    if (tweak) tweak(config);
    app->manage(update::load_update_state(data.path(), config));
}

std::vector<std::string> UpdateApp::phases() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : shell->snapshot())
        if (event == "update://changed") out.push_back(payload["phase"]["state"].get<std::string>());
    return out;
}

}  // namespace av::test
