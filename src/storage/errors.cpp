/*
 * Turns S3 failures into user-facing texts, with the ACL sentence taking precedence for failed ACL
 * updates.
 */
#include "storage/errors.hpp"

#include "storage/acl.hpp"

namespace av {

std::string s3_failure_kind_text(const s3::S3Failure& failure) { return failure.kind_text(); }

std::string describe_s3_error(const s3::S3Failure& failure) {
    if (failure.kind() != s3::FailureKind::Service) return failure.kind_text();
    return failure.code().value_or("S3Error") + ": " + failure.message().value_or("Request failed");
}

AppError acl_update_error(const s3::S3Failure& failure) {
    std::string text = describe_s3_error(failure);
    // Classification reads the "Code: Message" text, so that text must be built first; it is also
    // the fallback.
    if (auto kind = classify_acl_error(text)) return AppError::s3(kind->sentence);
    return AppError::s3(text);
}

}  // namespace av
