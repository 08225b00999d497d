// The ETag an S3-compatible server gives an object joined from parts, computed from the parts'
// own ETags: how a client recognises its multipart upload once it is in the bucket.
#pragma once
#include "platform/s3/s3.hpp"

#include <optional>
#include <string>
#include <vector>

namespace av::s3 {

// MD5 of the parts' binary MD5s, "-", the part count, quoted; none when a part's ETag is not a
// plain MD5 (encrypted or otherwise transformed parts), since then nothing can be predicted.
std::optional<std::string> expected_multipart_etag(const std::vector<CompletedPart>& parts);

}  // namespace av::s3
