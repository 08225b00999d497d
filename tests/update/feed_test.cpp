/*
 * Checks the way of an update from the feed to a verified package that is ready to install. The
 * first tests call the plain functions for signatures, version order, manifest reading and check
 * times. The later ones run check_and_download against a feed server: a test puts a manifest and
 * package on the feed, runs the check to its end, then reads the phase and the pending package
 * from the app's Updates object. In tests with a table of cases one app goes through all the
 * cases, so failure counts and recorded requests add up from one case to the next.
 */
#include "update/feed.hpp"
#include "update/loop.hpp"
#include "update/minisign.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace av::update {
namespace {

using test::feed_key;
using test::SigningKey;
using test::UpdateApp;
using test::UpdateFeed;

namespace fs = std::filesystem;

// The package has no name on disk, so it is read through the descriptor that the pending update
// holds. pread starts at offset 0 whatever the current file position is, and leaves that position
// alone. One call is expected to deliver the whole size.
std::string package_text(const PendingUpdate& pending) {
    std::string out(pending.size, '\0');
    EXPECT_EQ(::pread(pending.package.get(), out.data(), out.size(), 0), ssize_t(out.size()));
    return out;
}

// Keys are made once: the minisign tool is slow on a busy machine.
const SigningKey& other_key() {
    // A function-local static is created on the first call and lives until the program ends, so
    // the returned reference stays valid for every test.
    static SigningKey key;
    return key;
}

// An empty result means that the signature verified. The key setting is parsed inside the try
// block too, so a bad key would also come back as text, while exceptions of other types pass
// through to the test.
std::string verification_error(const std::string& data, const std::string& signature,
                               const SigningKey& key = feed_key()) {
    try {
        verify_minisign(data, signature, parse_minisign_public_key(key.pubkey_setting()));
    } catch (const SignatureError& e) {
        return e.what();
    }
    return "";
}

// The signature file with its trusted comment line replaced.
std::string with_trusted_comment(const std::string& signature, const std::string& comment) {
    // The signature is base64 around a whole minisign text file, so it has to be decoded before a
    // line in it can be changed. The search includes the leading newline so that it cannot match
    // inside the "untrusted comment: " line; 18 is the length of the searched text, which puts
    // start on the comment's first character.
    auto file = decode_base64(signature);
    auto start = file.find("\ntrusted comment: ") + 18;
    // Only the text up to the next newline is replaced. The lines with the signatures stay as they
    // were, so the package still matches but the comment no longer does.
    file.replace(start, file.find('\n', start) - start, comment);
    return test::base64(file);
}

TEST(UpdateSignature, OnlyTheSignedPackageWithItsCommentVerifies) {
    const std::string package = "package bytes \x01\x02";
    const auto signature = feed_key().sign(package);
    EXPECT_EQ(verification_error(package, signature), "");
    EXPECT_EQ(verification_error(package + "x", signature), "The update package does not match its signature.");
    // The package bytes are untouched here, so this failure must come from the separate signature
    // over the comment.
    EXPECT_EQ(verification_error(package, with_trusted_comment(signature, "timestamp:2 file:pkg")),
              "The trusted comment of the update signature does not verify.");
    EXPECT_NE(verification_error(package, other_key().sign(package)).find("signed with another key"),
              std::string::npos);
    // Text that decodes but is no minisign file gets another message than text that is not base64
    // at all.
    EXPECT_EQ(verification_error(package, "bm90IGEgc2lnbmF0dXJl"), "The update signature is not a minisign signature.");
    EXPECT_EQ(verification_error(package, "%%%"), "The update signature is not valid base64.");
}

TEST(UpdateSignature, KeySettingMustBeAMinisignPublicKey) {
    // 32 bytes is the size of an Ed25519 public key, the kind minisign uses.
    EXPECT_EQ(parse_minisign_public_key(feed_key().pubkey_setting()).public_key.size(), 32u);
    EXPECT_EQ(feed_key().pubkey_setting().size(), 152u);
    // The last setting is proper base64, so it must be refused for its content: one line is not a
    // complete key file.
    for (std::string bad : {std::string(""), std::string("abc"), test::base64("one line only")})
        EXPECT_THROW(parse_minisign_public_key(bad), SignatureError) << bad;
}

TEST(UpdateFeedRules, SemanticVersionOrder) {
    struct Case {
        const char *a, *b;
        int expected;
    };
    // The results must be exactly -1, 0 or 1, as they are compared for equality. Numbers compare
    // by value, so 1.10.0 is above 1.9.9 and alpha.2 is below alpha.10, where text order would say
    // the opposite. A numeric pre-release part ranks below a word, which puts alpha above 1. A
    // leading v and the build part after + do not count.
    const Case cases[] = {
        {"1.2.3", "1.2.3", 0},
        {"v1.2.3", "1.2.3", 0},
        {"1.2.3-beta", "1.2.3", -1},
        {"1.10.0", "1.9.9", 1},
        {"1.2.3-alpha.2", "1.2.3-alpha.10", -1},
        {"1.2.3-alpha", "1.2.3-1", 1},
        {"1.2.3+build.5", "1.2.3", 0},
        {"2.0.0", "10.0.0", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // A version with only two numbers is an error; it is not filled up to 1.2.0.
    EXPECT_THROW(compare_versions("1.2", "1.2.0"), std::invalid_argument);
}

TEST(UpdateFeedRules, ManifestPicksTheTargetsPackage) {
    // The version may stand under "name" and start with v; the release carries it as plain 1.3.0.
    Json manifest{{"name", "v1.3.0"},
                  {"platforms", {{"linux-x86_64-deb", {{"url", "https://x/p.deb"}, {"signature", "s"}}}}}};
    auto release = release_from_manifest(manifest, "1.2.0", "linux-x86_64-deb");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "1.3.0");
    EXPECT_EQ(release->url, "https://x/p.deb");
    // A missing target has its own exception type. A check ends up_to_date in that case, while
    // other manifest errors make it fail.
    EXPECT_THROW(release_from_manifest(manifest, "1.2.0", "linux-x86_64-appimage"), NoPackageForTarget);
    // An equal version gives no release. Neither does the running 1.4.0-rc.1, because a
    // pre-release of 1.4.0 is still newer than 1.3.0.
    EXPECT_FALSE(release_from_manifest(manifest, "1.3.0", "linux-x86_64-deb"));
    EXPECT_FALSE(release_from_manifest(manifest, "1.4.0-rc.1", "linux-x86_64-deb"));
    // The url stands at the top level and there is no signature anywhere, so this has to throw
    // rather than give an unsigned release.
    Json flat{{"version", "1.3.0"}, {"url", "https://x/p"}};
    EXPECT_THROW(release_from_manifest(flat, "1.2.0", "linux-x86_64-deb"), std::runtime_error);
}

TEST(UpdateLoopRules, RetryIntervalsAndDueChecks) {
    // The wait grows with the number of failures: 120 s for none or one, 600 s for two, and 3600 s
    // from three on, with no further growth.
    EXPECT_EQ(retry_interval_secs(0), 120);
    EXPECT_EQ(retry_interval_secs(1), 120);
    EXPECT_EQ(retry_interval_secs(2), 600);
    EXPECT_EQ(retry_interval_secs(3), 3600);
    EXPECT_EQ(retry_interval_secs(9), 3600);
    // With no earlier check, one is due at once.
    EXPECT_TRUE(check_due(std::nullopt, false, 0, 1000));
    // After a failure the retry interval counts from the last check. One failure at 1000 makes the
    // next check due at 1000 + 120 = 1120, so 1119 is one second early; with two failures the time
    // moves to 1600.
    EXPECT_FALSE(check_due(1000, true, 1, 1119));
    EXPECT_TRUE(check_due(1000, true, 1, 1120));
    EXPECT_FALSE(check_due(1000, true, 2, 1599));
    // Without a failure the distance is 21600 s, which is six hours, and the exact second already
    // counts as due.
    EXPECT_FALSE(check_due(1000, false, 0, 1000 + 21599));
    EXPECT_TRUE(check_due(1000, false, 0, 1000 + 21600));
}

// The feed is declared before the app because the app is built from it; members are destroyed in
// reverse order, so the feed also outlives the app. check() blocks until the coroutine has
// finished, so state() read after it shows the final phase.
class UpdateCheck : public ::testing::Test {
protected:
    Json state() { return to_json(current_update_status(app.updates())); }
    void check() { rt::block_on(check_and_download(app.updates(), *app.app)); }

    UpdateFeed feed;
    UpdateApp app{feed, feed_key()};
};

TEST_F(UpdateCheck, NewerSignedVersionBecomesReady) {
    std::string package(300 * 1024, 'p');
    feed.serve(feed.manifest_for("v1.1.0", package, feed_key().sign(package)), package);
    check();
    auto s = state();
    EXPECT_EQ(s["phase"], (Json{{"state", "ready"}, {"version", "1.1.0"}, {"notes", "Faster uploads."}}));
    EXPECT_TRUE(s["last_checked"].is_number_integer());
    auto phases = app.phases();
    // The number of phases is not fixed, since a download may report progress several times. Only
    // the first two and the last are certain.
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), "checking");
    EXPECT_EQ(phases[1], "downloading");
    EXPECT_EQ(phases.back(), "ready");
    // The lambda returns by value, so the pending update can still be used after with_fields has
    // ended.
    auto pending = app.updates().with_fields([](Updates::Fields& f) { return f.pending; });
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->size, package.size());
    EXPECT_EQ(package_text(*pending), package);
    // On disk, under no name: nothing is left behind in the storage folder.
    EXPECT_TRUE(fs::is_empty(app.data.path()));
    // Request 0 is the manifest and request 1 the package; each asks for its own content type.
    auto requests = feed.server.requests();
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
}

TEST_F(UpdateCheck, NothingNewerGivesUpToDate) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    std::string package = "pkg";
    // The placeholder signature "s" would never verify. The cases that use it still end
    // up_to_date, which shows that version and target are decided before the signature matters.
    const Case cases[] = {
        {"204", [&] { feed.answer_status(204); }},
        {"same version", [&] { feed.serve(feed.manifest_for("1.0.0", package, feed_key().sign(package)), package); }},
        {"pre-release", [&] { feed.serve(feed.manifest_for("1.0.0-rc.1", package, "s"), package); }},
        {"no package for the target",
         [&] { feed.serve(feed.manifest_for("2.0.0", package, "s", "linux-x86_64-deb"), package); }},
    };
    for (const auto& c : cases) {
        c.arrange();
        check();
        EXPECT_EQ(state()["phase"]["state"], "up_to_date") << c.name;
    }
}

TEST_F(UpdateCheck, UnverifiedPackagesAndBadAnswersFail) {
    std::string package = "the real package";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message_part;
    };
    // Each case breaks one thing and leaves the rest in order, so the expected message part shows
    // which check refused it.
    const Case cases[] = {
        {"tampered", [&] { feed.serve(feed.manifest_for("1.1.0", package, feed_key().sign("other bytes")), package); },
         "does not match its signature"},
        {"other key", [&] { feed.serve(feed.manifest_for("1.1.0", package, other_key().sign(package)), package); },
         "signed with another key"},
        {"changed comment",
         [&] {
             feed.serve(feed.manifest_for("1.1.0", package, with_trusted_comment(feed_key().sign(package), "x")),
                        package);
         },
         "trusted comment"},
        {"server error", [&] { feed.answer_status(500); }, "no valid release"},
        {"not a manifest", [&] { feed.serve(Json::array(), package); }, "not an update manifest"},
    };
    for (const auto& c : cases) {
        c.arrange();
        check();
        auto phase = state()["phase"];
        EXPECT_EQ(phase["state"], "failed") << c.name;
        EXPECT_NE(phase.value("message", "").find(c.message_part), std::string::npos) << c.name << ": " << phase;
        // A failed check must not leave a package behind that could later be installed.
        EXPECT_FALSE(app.updates().with_fields([](Updates::Fields& f) { return bool(f.pending); })) << c.name;
    }
    // The five cases ran on the same app with no success between them, so each added one to the
    // count.
    EXPECT_EQ(app.updates().with_fields([](Updates::Fields& f) { return f.failures; }), 5u);
}

// The manifest's version and URL are not signed: only what the signature's trusted comment names
// may be installed.
TEST_F(UpdateCheck, TheSignatureMustNameTheOfferedVersionAndFile) {
    const std::string old_release = "an old release, really signed";
    struct Case {
        const char* name;
        std::string signature;
        std::string message_part;
    };
    // All three signatures are made with the right key over the bytes that are served. Only the
    // trusted comment is wrong: another version, no version, or another file name.
    const Case cases[] = {
        {"old release offered as newer", feed_key().sign(old_release, "1.0.5"), "does not name version 9.9.9"},
        {"no version named", feed_key().sign_with_comment(old_release, "timestamp:1\tfile:pkg"),
         "does not name version 9.9.9"},
        {"another package file", feed_key().sign(old_release, "9.9.9", "Ambervault.deb"),
         "does not name the package file pkg"},
    };
    for (const auto& c : cases) {
        feed.serve(feed.manifest_for("9.9.9", old_release, c.signature), old_release);
        check();
        auto phase = state()["phase"];
        EXPECT_EQ(phase["state"], "failed") << c.name;
        EXPECT_NE(phase.value("message", "").find(c.message_part), std::string::npos) << c.name << ": " << phase;
        EXPECT_FALSE(app.updates().with_fields([](Updates::Fields& f) { return bool(f.pending); })) << c.name;
    }
    // Refused before a byte of the package was fetched.
    for (const auto& request : feed.server.requests()) EXPECT_NE(request.path(), "/pkg");
    // The comment may write the version with a leading v. This has to come after the request check
    // above, because a successful check does fetch /pkg. It also shows that earlier failures do
    // not block a later good offer.
    feed.serve(feed.manifest_for("9.9.9", old_release, feed_key().sign(old_release, "v9.9.9")), old_release);
    check();
    EXPECT_EQ(state()["phase"]["state"], "ready");
}

TEST_F(UpdateCheck, OnlyHttpsEvenAfterARedirect) {
    test::HttpTestServer plain;
    plain.on("/pkg", [](const test::RecordedRequest&) { return test::HttpReply::text(200, "plain"); });
    plain.on("/latest.json", [](const test::RecordedRequest&) { return test::HttpReply::text(200, "{}"); });
    // The redirect itself is served by the feed server, so the manifest's address passes the https
    // rule and only the target of the redirect breaks it.
    feed.server.on("/moved-pkg", [&](const test::RecordedRequest&) {
        return test::HttpReply::redirect(302, plain.base_url() + "/pkg");
    });
    std::string package = "the real package";
    auto signature = feed_key().sign(package);
    struct Case {
        const char* name;
        std::string package_url;
        std::string message_part;
    };
    const Case cases[] = {
        {"plain package address", plain.base_url() + "/pkg", "must use https"},
        {"redirected to plain http", feed.server.base_url() + "/moved-pkg", "does not use https"},
    };
    for (const auto& c : cases) {
        auto manifest = feed.manifest_for("1.1.0", package, signature);
        manifest["platforms"]["linux-x86_64-appimage"]["url"] = c.package_url;
        // The signature must name the file in the offered address, here the part after the last
        // slash: "pkg" or "moved-pkg". With the wrong name the case could fail on that check and
        // say nothing about https.
        manifest["platforms"]["linux-x86_64-appimage"]["signature"] =
            feed_key().sign(package, "1.1.0", c.package_url.substr(c.package_url.rfind('/') + 1));
        feed.serve(manifest, package);
        check();
        auto phase = state()["phase"];
        EXPECT_EQ(phase["state"], "failed") << c.name;
        EXPECT_NE(phase.value("message", "").find(c.message_part), std::string::npos) << c.name << ": " << phase;
    }
    // Refusal is not enough: no request, not even one whose answer is thrown away, may go out over
    // plain http.
    EXPECT_TRUE(plain.requests().empty());
}

TEST(UpdateCheckFeed, AManifestRedirectedToPlainHttpIsRefused) {
    UpdateFeed feed;
    test::HttpTestServer plain;
    // A 204 would mean that nothing is newer. If the redirect were followed, the phase would be
    // up_to_date, so "failed" below proves that it was not.
    plain.on("/latest.json", [](const test::RecordedRequest&) { return test::HttpReply::text(204, ""); });
    feed.server.on("/moved.json", [&](const test::RecordedRequest&) {
        return test::HttpReply::redirect(301, plain.base_url() + "/latest.json");
    });
    UpdateApp app(feed, feed_key(), PackageKind::AppImage,
                  [&](UpdaterConfig& config) { config.endpoints = {feed.server.base_url() + "/moved.json"}; });
    rt::block_on(check_and_download(app.updates(), *app.app));
    EXPECT_EQ(to_json(current_update_status(app.updates()))["phase"]["state"], "failed");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(UpdateCheck, AnOversizedManifestIsRefused) {
    auto manifest = feed.manifest_for("1.1.0", "p", feed_key().sign("p"));
    // The notes alone are as long as the limit, so the JSON around them pushes the manifest past
    // it.
    manifest["notes"] = std::string(kManifestLimit, 'n');
    feed.serve(manifest, "p");
    check();
    auto phase = state()["phase"];
    EXPECT_EQ(phase["state"], "failed");
    EXPECT_NE(phase.value("message", "").find("larger than the limit of 1 MiB"), std::string::npos) << phase;
}

// The certificate locations reach the HTTP layer directly; a check never writes the environment,
// which other threads read at the same time.
TEST_F(UpdateCheck, TheEnvironmentIsLeftAlone) {
    // Copies the value, since the pointer from getenv may not survive a later change of the
    // environment. An unset variable gives nullopt and so differs from one set to an empty string.
    auto value_of = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto file = value_of("SSL_CERT_FILE"), dir = value_of("SSL_CERT_DIR");
    check();
    EXPECT_EQ(value_of("SSL_CERT_FILE"), file);
    EXPECT_EQ(value_of("SSL_CERT_DIR"), dir);
}

TEST_F(UpdateCheck, ChunkedDownloadReportsNoTotalAndBlankNotesAreNone) {
    std::string package(512 * 1024, 'c');
    auto manifest = feed.manifest_for("1.1.0", package, feed_key().sign(package));
    // Notes made of nothing but white space come out as null, as if the manifest had none.
    manifest["notes"] = "  \n\t ";
    feed.serve(manifest, package, /*chunked=*/true);
    check();
    EXPECT_EQ(state()["phase"], (Json{{"state", "ready"}, {"version", "1.1.0"}, {"notes", nullptr}}));
    bool saw_progress = false;
    // A chunked answer states no length, so no downloading event may claim a total. The first
    // event can still report zero bytes, so it is enough that one of them shows progress.
    for (const auto& [event, payload] : app.shell->snapshot())
        if (payload["phase"]["state"] == "downloading") {
            EXPECT_TRUE(payload["phase"]["total"].is_null());
            saw_progress = saw_progress || payload["phase"]["downloaded"].get<std::uint64_t>() > 0;
        }
    EXPECT_TRUE(saw_progress);
}

TEST_F(UpdateCheck, NoSecondCheckWhileOneRunsOrAnUpdateIsReady) {
    // Set by hand to look like a check in progress; the call must then return without asking the
    // feed.
    app.updates().busy = true;
    check();
    EXPECT_EQ(feed.manifest_requests(), 0u);
    app.updates().busy = false;
    std::string package = "p";
    feed.serve(feed.manifest_for("1.1.0", package, feed_key().sign(package)), package);
    check();
    // The first check leaves a ready update, so the second sends nothing and the manifest count
    // stays at one.
    check();
    EXPECT_EQ(feed.manifest_requests(), 1u);
    EXPECT_EQ(state()["phase"]["state"], "ready");
}

TEST(UpdateCheckManual, AnInstallationThatCannotUpdateSendsNothing) {
    UpdateFeed feed;
    // An RPM installation is updated by the system's package tools, so the check sends no request
    // and the status says "package".
    UpdateApp app(feed, feed_key(), PackageKind::Rpm);
    rt::block_on(check_and_download(app.updates(), *app.app));
    EXPECT_EQ(feed.manifest_requests(), 0u);
    EXPECT_EQ(to_json(current_update_status(app.updates()))["manual"], "package");
}

}  // namespace
}  // namespace av::update
