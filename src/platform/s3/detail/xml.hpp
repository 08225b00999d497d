// XML bodies of the S3 API: request documents built with escaping, answers read with pugixml
// (no DTDs, no entities beyond the predefined ones), elements matched by local name so that the
// S3 namespace may be present or absent. Readers throw XmlError for a body they cannot use.
#pragma once
#include "platform/s3/s3.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace av::s3::detail {

class XmlError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ErrorElement {
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> request_id;
    std::optional<std::string> region;
};

// The body's Error element; none for any other body (also an unreadable one).
std::optional<ErrorElement> parse_error_element(std::string_view body);

std::vector<ListedBucket> parse_list_buckets(std::string_view body);
std::string parse_location_constraint(std::string_view body);
// Keys, prefixes and markers are decoded when the answer says EncodingType "url".
ListObjectsV2Output parse_list_objects_v2(std::string_view body);
ListObjectVersionsOutput parse_list_object_versions(std::string_view body);
std::optional<std::string> parse_versioning_status(std::string_view body);
CopyObjectOutput parse_copy_result(std::string_view body);  // CopyObjectResult and CopyPartResult
std::string parse_upload_id(std::string_view body);
ListPartsOutput parse_list_parts(std::string_view body);
CompleteMultipartUploadOutput parse_complete_result(std::string_view body);
ObjectAcl parse_acl(std::string_view body);
std::vector<Tag> parse_tagging(std::string_view body);
std::vector<DeleteError> parse_delete_result(std::string_view body);
bool parse_object_lock_configuration(std::string_view body);

// Request documents. A text that XML 1.0 cannot carry (invalid UTF-8, most control characters)
// throws XmlError.
std::string build_delete_request(const std::vector<std::string>& keys);
std::string build_complete_request(const std::vector<CompletedPart>& parts);

}  // namespace av::s3::detail
