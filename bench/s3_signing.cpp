// Cost of signing one S3 request (SigV4 headers) and of presigning one GetObject address.
#include "base/sha256.hpp"
#include "platform/s3/detail/addressing.hpp"
#include "platform/s3/s3.hpp"
#include "platform/s3/signing.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace av::s3;
using namespace av::s3::detail;
using av::sha256_hex;

const Credentials kCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

void BM_SignPutObject(benchmark::State& state) {
    auto target = address(parse_endpoint("https://s3.eu-central-1.example.com"), true, "photos",
                          "holiday 2024/día 1/IMG_0001.jpg");
    const auto now = std::chrono::system_clock::now();
    av::http::Headers headers = {
        {"Content-Type", "image/jpeg"}, {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="},
        {"If-None-Match", "*"},         {"x-amz-meta-camera", "x100"},
        {"x-amz-date", amz_date(now)},  {"x-amz-content-sha256", std::string(kUnsignedPayload)}};
    RequestToSign request{"PUT", target.host, target.encoded_path, {}, headers, std::string(kUnsignedPayload)};
    for (auto _ : state) benchmark::DoNotOptimize(sign_request(request, kCredentials, "eu-central-1", now));
}
BENCHMARK(BM_SignPutObject);

void BM_SignListing(benchmark::State& state) {
    auto target = address(parse_endpoint("https://s3.eu-central-1.example.com"), true, "photos", "");
    const auto now = std::chrono::system_clock::now();
    std::vector<QueryParam> query = {{"list-type", "2"},
                                     {"prefix", "holiday 2024/"},
                                     {"delimiter", "/"},
                                     {"max-keys", "1000"},
                                     {"encoding-type", "url"}};
    av::http::Headers headers = {{"x-amz-date", amz_date(now)}, {"x-amz-content-sha256", sha256_hex("")}};
    RequestToSign request{"GET", target.host, target.encoded_path, query, headers, sha256_hex("")};
    for (auto _ : state) benchmark::DoNotOptimize(sign_request(request, kCredentials, "eu-central-1", now));
}
BENCHMARK(BM_SignListing);

void BM_HashSmallBody(benchmark::State& state) {
    std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(body));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashSmallBody)->Arg(1024)->Arg(64 * 1024);

void BM_PresignGetObject(benchmark::State& state) {
    ClientConfig config;
    config.endpoint = "https://s3.eu-central-1.example.com";
    config.region = "eu-central-1";
    config.credentials = kCredentials;
    S3Client client(config);
    S3Client::PresignGetObject request{"photos", "reports/Q1 summary.pdf", 3600, "inline", "application/pdf"};
    for (auto _ : state) benchmark::DoNotOptimize(client.presign_get_object(request));
}
BENCHMARK(BM_PresignGetObject);

}  // namespace

BENCHMARK_MAIN();
