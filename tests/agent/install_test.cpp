// The install's small rules: which release base a feed gives, which program a server's machine
// word needs, how a checksum list and an installer's output are read.
#include "agent/install.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace av::agent {
namespace {

const std::string kHash(64, 'a');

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
        EXPECT_EQ(installer_lines(c.feed).has_value(), c.base.has_value()) << c.feed;
    }
    auto lines = installer_lines("https://get.example/latest.json");
    ASSERT_TRUE(lines);
    // Nothing downloaded goes straight into a shell.
    EXPECT_EQ(lines->linux_line.find("| sudo sh"), std::string::npos);
    EXPECT_EQ(lines->linux_line.find("| sh"), std::string::npos);
    EXPECT_EQ(lines->windows_line.find("iex"), std::string::npos);
    EXPECT_NE(lines->windows_line.find("https://get.example/latest/install-collector.ps1"), std::string::npos);
    EXPECT_NE(lines->windows_line.find("Get-FileHash"), std::string::npos);
}

TEST(CollectorInstallRules, MachineWordsNameTheProgram) {
    for (const char* word : {"x86_64", " amd64 "}) EXPECT_EQ(collector_arch(word), "x86_64") << word;
    for (const char* word : {"aarch64", "arm64", "armv8l"}) EXPECT_EQ(collector_arch(word), "aarch64") << word;
    EXPECT_EQ(error_of([] { collector_arch(" armv7l "); }),
              "The collector is made for x86_64 and ARM64 Linux servers; this server is armv7l.");
    EXPECT_EQ(collector_program_name("aarch64"), "ambrel-data-collector-linux-aarch64");
}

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

TEST(CollectorInstallRules, TheLastObjectLineIsTheReport) {
    const std::string fingerprint(64, 'C');
    auto report = read_install_report("log line\n  {\"version\":\"2.0\",\"collector_id\":\"c1\",\"fingerprint\":\"" +
                                      fingerprint + "\",\"port\":7443,\"extra\":1}\n\n");
    EXPECT_EQ(report.version, "2.0");
    EXPECT_EQ(report.fingerprint, fingerprint);
    EXPECT_EQ(report.port, 7443);
    EXPECT_TRUE(report.notes.empty());

    const std::string good =
        R"({"version":"2.0","collector_id":"c1","fingerprint":")" + fingerprint + R"(","port":7443,"notes":["a"]})";
    EXPECT_EQ(read_install_report(good).notes, std::vector<std::string>{"a"});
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

}  // namespace
}  // namespace av::agent
