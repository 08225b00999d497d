#include "test_paths.hpp"
#include "s3_test_client.hpp"

#include "python_json.hpp"

#include <openssl/evp.h>

namespace av::test {

TestS3Client::TestS3Client(const std::string& endpoint, s3::Credentials credentials, bool path_style,
                           std::vector<std::string> resolve) {
    s3::ClientConfig config;
    config.endpoint = endpoint;
    config.region = "us-east-1";
    config.path_style = path_style;
    config.credentials = std::move(credentials);
    config.resolve = std::move(resolve);
    config.hooks.sleep = [pauses = pauses](std::chrono::milliseconds d) -> rt::awaitable<void> {
        pauses->push_back(d);
        co_return;
    };
    client = std::make_unique<s3::S3Client>(std::move(config));
}

std::string get_body(const s3::S3Client& client, const std::string& bucket, const std::string& key) {
    std::string body;
    s3::GetObjectRequest request{bucket, key};
    request.on_piece = [&](std::string_view piece) {
        body.append(piece);
        return true;
    };
    run_request(client.get_object(std::move(request)));
    return body;
}

Json run_boto3(const std::string& endpoint, const Json& ops, s3::Credentials credentials, const std::string& region) {
    Json input = {{"endpoint", endpoint},
                  {"region", region},
                  {"access_key", credentials.access_key_id},
                  {"secret_key", credentials.secret_access_key},
                  {"ops", ops}};
    return run_python_json(av::test::source_dir() / "tests/support/boto3_s3.py", input);
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string unbase64(std::string_view text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64 from the helper script");
    std::size_t pad = 0;
    if (text.size() >= 1 && text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace av::test
