// Building S3 failures from what the http layer reports, and which of them a retry may cure.
#pragma once
#include "platform/http/http.hpp"
#include "platform/s3/s3.hpp"

#include <string>
#include <string_view>

namespace av::s3::detail {

S3Failure construction_failure(std::string cause, std::string host);
S3Failure timeout_failure(std::string cause, std::string host);
S3Failure response_failure(std::string cause, const http::Response& response, std::string host);

// An error answer: code, message, request id and region from the Error body when there is one,
// the request id and region headers otherwise. A HEAD 404 gets the code "NotFound".
S3Failure service_failure(const http::Response& response, std::string host, bool head_request);

// The Error element of a 200 answer (CopyObject, UploadPartCopy, CompleteMultipartUpload), if any.
std::optional<S3Failure> error_in_success(const http::Response& response, std::string host);

// A transport failure of the http layer (not Cancelled or Aborted, which the caller handles).
S3Failure transport_failure(const http::Error& error, std::string host);

// Whether another attempt may succeed: no response, an attempt's own time-out, a cut body,
// 429/500/502/503/504, throttling and internal-error codes, and 200-with-Error.
bool is_retryable(const S3Failure& failure);

}  // namespace av::s3::detail
