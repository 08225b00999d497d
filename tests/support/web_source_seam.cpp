/*
 * Keeps the current web-source policy behind a mutex and lets scoped objects swap it and later put
 * the earlier one back. Readers get a shared pointer, so a policy they hold outlives a swap.
 */
#include "web_source_seam.hpp"

#include <mutex>

namespace av {
namespace {

std::mutex policy_mutex;
std::shared_ptr<const WebSourcePolicy> current_policy = std::make_shared<const WebSourcePolicy>();

std::shared_ptr<const WebSourcePolicy> exchange_policy(std::shared_ptr<const WebSourcePolicy> next) {
    std::lock_guard lock(policy_mutex);
    std::swap(current_policy, next);
    return next;
}

}  // namespace

std::shared_ptr<const WebSourcePolicy> web_source_policy() {
    std::lock_guard lock(policy_mutex);
    return current_policy;
}

namespace test {

WebSourcePolicy loopback_web_source_policy() {
    WebSourcePolicy policy;
    policy.address_allowed = [](const boost::asio::ip::address& a) { return a.is_loopback() || is_public_ip(a); };
    return policy;
}

ScopedWebSourcePolicy::ScopedWebSourcePolicy(WebSourcePolicy policy)
    : previous_(exchange_policy(std::make_shared<const WebSourcePolicy>(std::move(policy)))) {}

// Nested objects must end in reverse order of creation, or an older policy returns while a newer
// object lives.
ScopedWebSourcePolicy::~ScopedWebSourcePolicy() { exchange_policy(std::move(previous_)); }

}  // namespace test
}  // namespace av
