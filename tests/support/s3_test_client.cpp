/*
 * Configures an S3 client whose retry pauses are noted and not slept, and collects a streamed
 * object into one string.
 */
#include "s3_test_client.hpp"
#include "test_paths.hpp"

namespace av::test {

TestS3Client::TestS3Client(const std::string& endpoint, s3::Credentials credentials, bool path_style,
                           std::vector<std::string> resolve) {
    s3::ClientConfig config;
    config.endpoint = endpoint;
    config.region = "us-east-1";
    config.path_style = path_style;
    config.credentials = std::move(credentials);
    config.resolve = std::move(resolve);
    // The hook holds its own reference to the list, not to this object, so it does not depend on
    // where the TestS3Client lives.
    config.hooks.sleep = [pauses = pauses](std::chrono::milliseconds d) -> rt::awaitable<void> {
        pauses->push_back(d);
        co_return;
    };
    client = std::make_unique<s3::S3Client>(std::move(config));
}

std::string get_body(const s3::S3Client& client, const std::string& bucket, const std::string& key) {
    std::string body;
    s3::GetObjectRequest request{bucket, key};
    // Capturing the local body by reference holds because run_request blocks until the request has
    // ended.
    request.on_piece = [&](std::string_view piece) {
        body.append(piece);
        return true;
    };
    run_request(client.get_object(std::move(request)));
    return body;
}

}  // namespace av::test
