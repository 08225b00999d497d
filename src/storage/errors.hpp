// The texts of a failed S3 request that commands show: the short text of its kind, and the
// describing text with the service's own code and message.
#pragma once
#include "base/error.hpp"
#include "platform/s3/s3.hpp"

#include <string>

namespace av {

// "failed to construct request", "request has timed out", "dispatch failure", "response error" or
// "service error".
std::string s3_failure_kind_text(const s3::S3Failure& failure);

// "Code: Message" when the service answered (missing parts read "S3Error" and "Request failed"),
// the kind text otherwise.
std::string describe_s3_error(const s3::S3Failure& failure);

// The error of a failed PutObjectAcl: S3Error with the ACL sentence when the failure is an ACL-less
// provider or a refusal, else with the describing text.
AppError acl_update_error(const s3::S3Failure& failure);

}  // namespace av
