// Shared pieces of the S3 client tests: a profile for a test endpoint, bucket preparation with
// boto3, and running the awaitable operations from the test thread.
#pragma once
#include "error_text.hpp"
#include "python_json.hpp"
#include "test_paths.hpp"

#include "base/error.hpp"
#include "credentials/profile.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace av::test {

inline Profile endpoint_profile(const std::string& endpoint, std::optional<std::string> region = std::nullopt) {
    Profile p;
    p.id = "profile-1";
    p.name = "test";
    p.credential_type = CustomEndpointCredentials{endpoint, "testing", "testing"};
    p.region = std::move(region);
    return p;
}

// Runs tests/storage/bucket_setup.py against the endpoint; one answer per step.
inline Json setup_buckets(const std::string& endpoint, const Json& steps) {
    return run_python_json(av::test::source_dir() / "tests/storage/bucket_setup.py",
                           {{"endpoint", endpoint}, {"steps", steps}});
}

// A bucket name no other test of the program uses.
inline std::string fresh_bucket(const std::string& stem) {
    static std::atomic<int> next{0};
    return stem + "-" + std::to_string(next++);
}

template <typename T>
T run(rt::awaitable<T> task) {
    return rt::block_on(std::move(task));
}

}  // namespace av::test
