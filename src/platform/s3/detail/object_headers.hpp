// The object headers of writes (stored, tagging and grant headers) and of HEAD/GET answers.
#pragma once
#include "platform/http/http.hpp"
#include "platform/s3/s3.hpp"

namespace av::s3::detail {

// Adds the header when the value is present (checked later by invalid_header).
void add_header(http::Headers& headers, std::string name, const std::optional<std::string>& value);
void add_stored_headers(http::Headers& headers, const StoredHeaders& stored);
void add_access_headers(http::Headers& headers, const AccessHeaders& access);
void add_condition(http::Headers& headers, const WriteCondition& condition);

// The first header name or value that a request cannot carry, described; none when all are fine.
std::optional<std::string> invalid_header(const http::Headers& headers);

ObjectHead read_object_head(const http::Headers& headers);

}  // namespace av::s3::detail
