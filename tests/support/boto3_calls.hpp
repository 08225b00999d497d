// boto3 as an independent S3 client: any client method by name (tests/support/boto3_calls.py).
#pragma once
#include "base/json.hpp"
#include "platform/s3/s3.hpp"

#include <string>

namespace av::test {

// One result per call of `calls` ([{"call": "put_object", "args": {...}}, ...]); a failed call
// answers {"error": code, "status": http status}.
Json boto3_calls(const std::string& endpoint, const Json& calls,
                 const s3::Credentials& credentials = {"testing", "testing"});

// One call's result.
Json boto3_call(const std::string& endpoint, const std::string& call, const Json& args);

}  // namespace av::test
