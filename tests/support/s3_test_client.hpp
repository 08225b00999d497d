// Small helpers for tests that talk to an S3 peer through av::s3::S3Client.
#pragma once
#include "base/json.hpp"
#include "base64.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace av::test {

// A client for a test peer: region us-east-1, path style, the given key, retries whose backoff
// pauses are recorded in `pauses` instead of slept.
struct TestS3Client {
    std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
    std::unique_ptr<s3::S3Client> client;

    explicit TestS3Client(const std::string& endpoint, s3::Credentials credentials = {"testing", "testing"},
                          bool path_style = true, std::vector<std::string> resolve = {});
    s3::S3Client& operator*() const { return *client; }
    s3::S3Client* operator->() const { return client.get(); }
};

// Runs a request to its end; a failure is shown in full before it fails the test.
template <typename T>
T run_request(rt::awaitable<T> task) {
    try {
        return rt::block_on(std::move(task));
    } catch (const s3::S3Failure& f) {
        ADD_FAILURE() << f.full_text();
        throw;
    }
}

// The failure a request ends with; fails the test when it succeeds.
template <typename T>
s3::S3Failure failure_of(rt::awaitable<T> task) {
    try {
        rt::block_on(std::move(task));
    } catch (const s3::S3Failure& f) {
        return f;
    }
    ADD_FAILURE() << "the request succeeded";
    return s3::S3Failure(s3::FailureKind::Construction, {});
}

// An object's whole body, read piece by piece.
std::string get_body(const s3::S3Client& client, const std::string& bucket, const std::string& key);

}  // namespace av::test
