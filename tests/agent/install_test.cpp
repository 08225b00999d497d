// The install's small rules: which release base a feed gives, which program a server's machine
// word needs, how a checksum list and an installer's output are read.
#include "agent/install.hpp"
#include "agent/server_install.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "http_test_server.hpp"
#include "platform/http/http.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace av::agent {
namespace {

// 64 characters is the length of a SHA-256 in hex. It is lower case so that the checksum cases can
// show an upper-case hash being folded to it.
const std::string kHash(64, 'a');

// Gives the text of the AppError that fn throws. A call that wrongly succeeds gives "no error", so
// the comparison fails with a readable difference; an exception of another type passes through and
// fails the test itself.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AppError& e) {
        return e.text();
    }
    return "no error";
}

TEST(CollectorInstallRules, ReleaseBaseComesFromAnHttpsFeed) {
    struct Case {
        const char* feed;
        std::optional<std::string> base;
    } cases[] = {
        {" https://get.example/app/latest.json \n", "https://get.example/app/latest/"},
        {"https://get.example/latest.json", "https://get.example/latest/"},
        {"http://get.example/latest.json", std::nullopt},
        {"https://get.example/latest.yaml", std::nullopt},
        {"latest.json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(release_base_url(c.feed), c.base) << c.feed;
        // The one-line installers exist for exactly the feeds that have a release base, so the two
        // functions must agree on each case.
        EXPECT_EQ(installer_lines(c.feed).has_value(), c.base.has_value()) << c.feed;
    }
    auto lines = installer_lines("https://get.example/latest.json");
    ASSERT_TRUE(lines);
    // Nothing downloaded goes straight into a shell.
    EXPECT_EQ(lines->linux_line.find("| sudo sh"), std::string::npos);
    EXPECT_EQ(lines->linux_line.find("| sh"), std::string::npos);
    EXPECT_EQ(lines->windows_line.find("iex"), std::string::npos);
    EXPECT_NE(lines->windows_line.find("https://get.example/latest/install-collector.ps1"), std::string::npos);
    // Get-FileHash is PowerShell's file hashing command; its presence shows that the line hashes a
    // file and does not only download it.
    EXPECT_NE(lines->windows_line.find("Get-FileHash"), std::string::npos);
}

TEST(CollectorInstallRules, MachineWordsNameTheProgram) {
    for (const char* word : {"x86_64", " amd64 "}) EXPECT_EQ(collector_arch(word), "x86_64") << word;
    // armv8l is what a 64-bit ARM kernel reports to a 32-bit process, so it counts as aarch64,
    // while the 32-bit armv7l below is refused.
    for (const char* word : {"aarch64", "arm64", "armv8l"}) EXPECT_EQ(collector_arch(word), "aarch64") << word;
    // The word is trimmed before it is quoted: " armv7l " appears in the message without its
    // blanks.
    EXPECT_EQ(error_of([] { collector_arch(" armv7l "); }),
              "The collector is made for x86_64 and ARM64 Linux servers; this server is armv7l.");
    EXPECT_EQ(collector_program_name("aarch64"), "ambrel-data-collector-linux-aarch64");
}

// The first word is the hash and the second the file name, whose leading asterisks (the binary
// mark of sha256sum) are dropped. Further words, tabs and a carriage return do no harm, and the
// hash comes back in lower case. The first line with the right name wins: with a "b" hash above an
// "a" hash for the same name, the "b" one is given. A longer name such as name.sig does not match,
// nor does a hash that stands alone.
TEST(CollectorInstallRules, ChecksumListsAreReadByTheirFirstTwoWords) {
    const std::string name = "ambrel-data-collector-linux-x86_64";
    struct Case {
        std::string list;
        std::optional<std::string> hash;
    } cases[] = {
        {kHash + "  *" + name + "\n", kHash},
        {std::string(64, 'A') + " **" + name + " trailing words\n", kHash},
        {"short\n" + kHash + "\t" + name + "\r\n", kHash},
        {std::string(64, 'b') + "  " + name + "\n" + kHash + "  " + name + "\n", std::string(64, 'b')},
        {kHash + "  " + name + ".sig\n" + kHash + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(published_checksum(c.list, name), c.hash) << c.list;
}

// The report is searched for among the output's lines, so log text before it, blanks around it and
// empty lines after it are allowed. Unknown fields are skipped and missing notes mean an empty
// list.
TEST(CollectorInstallRules, TheLastObjectLineIsTheReport) {
    const std::string fingerprint(64, 'C');
    auto report = read_install_report("log line\n  {\"version\":\"2.0\",\"collector_id\":\"c1\",\"fingerprint\":\"" +
                                      fingerprint + "\",\"port\":7443,\"extra\":1}\n\n");
    EXPECT_EQ(report.version, "2.0");
    // The fingerprint keeps the case it was printed in; it is not folded as a checksum is.
    EXPECT_EQ(report.fingerprint, fingerprint);
    EXPECT_EQ(report.port, 7443);
    EXPECT_TRUE(report.notes.empty());

    const std::string good =
        R"({"version":"2.0","collector_id":"c1","fingerprint":")" + fingerprint + R"(","port":7443,"notes":["a"]})";
    EXPECT_EQ(read_install_report(good).notes, std::vector<std::string>{"a"});
    // Each output breaks one rule: a later incomplete object is not passed over for the good one
    // before it, a port must fit 65535, a key may not appear twice, a fingerprint needs its 64
    // digits (substr(1) leaves 63), and some object line must exist. They share one message
    // because the installer has already run by then.
    for (const std::string& output : {
             good + "\n{\"version\":\"2.0\"}",  // a later, broken report
             R"({"version":"2.0","collector_id":"c1","fingerprint":")" + fingerprint + R"(","port":70000})",
             R"({"version":"2.0","collector_id":"c1","fingerprint":")" + fingerprint + R"(","port":1,"port":2})",
             R"({"version":"2.0","collector_id":"c1","fingerprint":")" + fingerprint.substr(1) + R"(","port":1})",
             std::string("no report"),
         })
        EXPECT_EQ(error_of([&] { read_install_report(output); }),
                  "The collector was installed, but did not report its certificate.")
            << output;
}

TEST(CollectorInstallRules, ProgramsSayTheirVersionOnTheirLastObjectLine) {
    EXPECT_EQ(read_program_version("Collector\n{\"version\":\"2.0.1\",\"x\":1}\n"), "2.0.1");
    // The version must be a JSON string on the last object line. In the fourth output that line is
    // {"other":1}, so the version on the line above it is not used.
    for (const char* output : {"", "2.0.1", "{\"version\":2}", "{\"version\":\"2.0.1\"}\n{\"other\":1}", "{broken"})
        EXPECT_EQ(read_program_version(output), std::nullopt) << output;
}

// The release site's files are taken only up to their limits: a list or program that goes on and
// on is refused instead of filling this computer's memory.
TEST(CollectorProgramDownload, ListsAndProgramsBeyondTheirLimitsAreRefused) {
    test::TestPki pki;
    test::HttpTestServer server(pki.server_tls());
    std::mutex mutex;
    std::map<std::string, std::string> files;
    // The handler answers from the map while publish changes it between downloads, so both hold
    // the mutex. A path that was not published gets a 404.
    server.on_any([&](const test::RecordedRequest& request) {
        std::lock_guard lock(mutex);
        auto file = files.find(request.path());
        return file == files.end() ? test::HttpReply::text(404, "not here") : test::HttpReply::text(200, file->second);
    });
    const std::string name = collector_program_name("x86_64");
    // Publishes a program with its true hash, so a refusal below can only come from size. The
    // padding is a line of # after the hash line, which makes the list longer without changing
    // what it says.
    const auto publish = [&](const std::string& program, std::size_t list_padding) {
        std::lock_guard lock(mutex);
        files["/feed/latest/" + name] = program;
        files["/feed/latest/collector-SHA256SUMS"] =
            sha256_hex(program) + "  " + name + "\n" + std::string(list_padding, '#') + "\n";
    };
    test::TempDir cache;
    ProgramSources sources;
    sources.cache_folder = cache.path();
    // The base ends in a slash because file names are appended to it directly; the two paths
    // filled in by publish are under it.
    sources.release_base = server.base_url() + "/feed/latest/";
    sources.extra_ca_file = pki.ca_certificate();
    // Small limits let the test cross each one with a few kilobytes.
    sources.list_limit = 4096;
    sources.program_limit = 65536;
    const auto fetch = [&] { return rt::block_on(collector_program(sources, "x86_64")); };
    // The message carries the limit that was crossed, which tells a refused list (4096) from a
    // refused program (65536).
    const auto refused = [&](std::uint64_t limit) {
        return "Downloading the collector from " + *sources.release_base + " failed: " + http::answer_too_large(limit) +
               ". This computer needs to reach the Ambervault release site; or install the collector on the server "
               "with the one-line installer.";
    };

    // The list is 64 + 2 + 34 + 1 characters for the hash line and 5001 for the padding line, 5102
    // in all and over 4096. The program is tiny, so the list alone is at fault.
    publish("#!/bin/sh\n", 5000);
    EXPECT_EQ(error_of(fetch), refused(4096));
    // One byte over the program limit, with a list of only 102 bytes that passes.
    publish(std::string(65537, 'p'), 0);
    EXPECT_EQ(error_of(fetch), refused(65536));
    // A program of exactly the limit is accepted, here with a list of 3102 bytes that is also
    // within its own limit.
    const std::string program(65536, 'p');
    publish(program, 3000);
    EXPECT_EQ(fetch(), program);
    // The download also leaves the program in the cache folder under its release name.
    EXPECT_EQ(test::read_file(cache.path() / name), program);
}

}  // namespace
}  // namespace av::agent

namespace av::agent {
namespace {

// Versions that leave out their minor or patch part still order an install, on either side; a
// paired version that cannot be ordered refuses every install, as a program that says none does.
TEST(CollectorInstallRules, AnOlderProgramIsRefusedWhateverPartsTheVersionsHave) {
    const std::string cannot_order =
        "The collector paired on this server says it is version dev-build, which Ambervault cannot order, so it "
        "cannot tell whether the collector to install is older. It was not installed; if you mean to install it, "
        "forget this server in Ambervault first.";
    const auto older = [](const std::string& program, const std::string& paired) {
        return "The collector to install is version " + program + ", older than version " + paired +
               " on this server. It was not installed; if you mean to go back to it, forget this server in "
               "Ambervault first.";
    };
    // A program that gave no version and one whose version cannot be ordered get this same text,
    // which names only the paired version.
    const auto unsaid = [](const std::string& paired) {
        return "The collector to install did not say its version, so Ambervault cannot tell whether it is older "
               "than version " +
               paired +
               " on this server. It was not installed; if you mean to install it, forget this server in "
               "Ambervault first.";
    };
    // Parts compare as numbers and a missing part counts as zero: 1.9 is older than 1.10 because 9
    // < 10, and 2 equals 2.0.0. An equal or newer program gives no refusal. The paired version is
    // judged first, so no version over dev-build gives cannot_order and not the unsaid text.
    struct Case {
        std::optional<std::string> program;
        std::string paired;
        std::optional<std::string> refusal;
    } cases[] = {
        {"1.9", "1.10", older("1.9", "1.10")},
        {"1.9.5", "2.0", older("1.9.5", "2.0")},
        {"1.9", "1.9.1", older("1.9", "1.9.1")},
        {"1.10", "1.9.9", std::nullopt},
        {"2", "2.0.0", std::nullopt},
        {"1.10.0", "1.10", std::nullopt},
        {"1.4.2", "dev-build", cannot_order},
        {std::nullopt, "dev-build", cannot_order},
        {"dev-build", "1.10", unsaid("1.10")},
        {std::nullopt, "2.0", unsaid("2.0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.value_or("(none)") + " over " + c.paired);
        EXPECT_EQ(install_refusal(c.program, c.paired), c.refusal);
    }
}

TEST(CollectorInstallRules, ThePairedVersionIsTheNewestOrOneThatCannotBeOrdered) {
    // Builds sync data with one collector link per version, all for the same host, as when several
    // links to one server are stored.
    const auto data = [](std::vector<std::string> versions) {
        plans::SyncData sync;
        for (auto& version : versions) {
            plans::CollectorLink link;
            link.host = "web1.example";
            link.version = std::move(version);
            sync.collectors.push_back(std::move(link));
        }
        return sync;
    };
    // The order of the links does not matter and empty versions are skipped. One version that
    // cannot be ordered outranks the rest: dev-build is given over 1.4.2, which then makes
    // install_refusal turn the install down.
    struct Case {
        std::vector<std::string> stored;
        std::optional<std::string> paired;
    } cases[] = {
        {{"1.9", "1.10"}, "1.10"}, {{"2.0", "1.10.3"}, "2.0"}, {{"1.4.2", "dev-build"}, "dev-build"},
        {{"", "1.2"}, "1.2"},      {{""}, std::nullopt},       {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.size());
        EXPECT_EQ(paired_version(data(c.stored), "conn-1", "web1.example"), c.paired);
    }
    // A link counts only for its own host.
    EXPECT_EQ(paired_version(data({"1.9"}), "conn-1", "other.example"), std::nullopt);
}

}  // namespace
}  // namespace av::agent
