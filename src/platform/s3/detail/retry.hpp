// Exponential backoff with full jitter between attempts of one request.
#pragma once
#include "platform/s3/s3.hpp"

#include <chrono>

namespace av::s3::detail {

// The pause after failed attempt `attempt` (1 for the first): a uniform share (`random_unit` in
// [0, 1)) of min(cap, base * 2^(attempt-1)).
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int attempt, double random_unit);

}  // namespace av::s3::detail
