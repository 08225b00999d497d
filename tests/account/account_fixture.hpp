// A signed-out cloud account against the double: the page's commands, a storage folder of the
// test's own, the test keyring, and waits between retries recorded instead of slept.
#pragma once
#include "cloud_double.hpp"
#include "command_call.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace av::test {

class AccountTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // The command's answer; a failure of the test when the command fails.
    Json call(const std::string& name, Json args = Json::object());
    // The command's error text; a failure of the test when it succeeds.
    std::string error(const std::string& name, Json args = Json::object());
    // The body of a CloudResponse answer, parsed.
    static Json body_of(const Json& response) { return Json::parse(response["body"].get<std::string>()); }
    // Signs in plain@example.com.
    Json sign_in_plain(bool remember = false);
    std::vector<std::int64_t> waits();
    // Requests the double saw, of one server ("iam", "ambr", "storage") and path start.
    std::vector<Json> requests(const std::string& server, const std::string& path_start);

    CloudDouble& cloud = CloudDouble::shared();
    std::unique_ptr<TempDir> data;
    std::shared_ptr<RecordingShell> shell;
    std::unique_ptr<App> app;
    CommandRegistry registry;
    std::mutex waits_mutex;
    std::vector<std::int64_t> waited;
};

}  // namespace av::test
