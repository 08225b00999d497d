// Bucket creation and deletion, and the bucket policy editor: create_bucket, delete_bucket,
// get_bucket_policy, put_bucket_policy.
#pragma once
#include "base/json.hpp"

#include <string>
#include <string_view>

namespace av {

class CommandRegistry;

// The S3 bucket-name rule; ConfigError with the naming hint otherwise.
void validate_bucket_name(std::string_view name);

// A policy text as the editor and the server hold it: at most 20,480 bytes, JSON, an object.
// Returns the parsed value; ConfigError otherwise. A member named twice keeps its last value.
Json validate_bucket_policy(std::string_view text);

// Equality of two JSON values as policies compare: member order and white space do not count,
// integers never equal numbers written with a fraction or an exponent.
bool same_policy_value(const Json& a, const Json& b);

// The text sent to the server: compact, members of every object in ascending byte order.
std::string compact_policy_text(const Json& value);

void register_bucket_management_commands(CommandRegistry& registry);

}  // namespace av
