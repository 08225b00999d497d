// The road of a web import job: the source is fetched into a private temporary file with up to
// five attempts (continuing a cut transfer with a byte range when the server gave a strong ETag),
// held to its size limit and declared length, checked against an expected SHA-256, and then
// uploaded like a local file. Nothing reaches the bucket before the whole source is in.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "transfer/job_run.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace av {

// The request headers given for a source, checked: at most 20, valid names (lower-cased) and
// values, none reserved for the fetch itself, none longer than 8,192 bytes, no duplicates.
std::map<std::string, std::string> build_source_headers(const std::map<std::string, std::string>& headers);

// 2xx passes; 429 and 5xx are S3Error (retried); anything else is ConfigError.
void check_source_status(int status);

// "bytes start-end/total" continuing at `expected_start`: whether it is valid, and the total.
std::pair<bool, std::uint64_t> parse_content_range(std::string_view value, std::uint64_t expected_start);

rt::awaitable<void> run_url_import(JobContext& context, const TransferJob& job);

}  // namespace av
