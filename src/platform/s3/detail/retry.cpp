/*
 * Scales a capped exponential ceiling by a random share: base 1000, cap 20000, attempt 6 and share
 * 0.5 give 10000 ms.
 */
#include "platform/s3/detail/retry.hpp"

#include <algorithm>
#include <cmath>

namespace av::s3::detail {

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int attempt, double random_unit) {
    // The product stays in double so that a large exponent cannot overflow before the cap applies.
    double ceiling = static_cast<double>(policy.base.count()) * std::ldexp(1.0, std::clamp(attempt - 1, 0, 30));
    ceiling = std::min(ceiling, static_cast<double>(policy.cap.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(ceiling * std::clamp(random_unit, 0.0, 1.0)));
}

}  // namespace av::s3::detail
