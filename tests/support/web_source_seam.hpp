// Test programs only: the program's web-source rules, replaced for the lifetime of an object so a
// test can reach its own loopback servers. Linking this file replaces the program's definition of
// `web_source_policy()`; the program itself has no way to change the rules.
#pragma once
#include "transfer/web_source.hpp"

#include <memory>

namespace av::test {

// The program's own rules, except that loopback addresses count as reachable.
WebSourcePolicy loopback_web_source_policy();

class ScopedWebSourcePolicy {
public:
    explicit ScopedWebSourcePolicy(WebSourcePolicy policy);
    ~ScopedWebSourcePolicy();
    ScopedWebSourcePolicy(const ScopedWebSourcePolicy&) = delete;
    ScopedWebSourcePolicy& operator=(const ScopedWebSourcePolicy&) = delete;

private:
    std::shared_ptr<const WebSourcePolicy> previous_;
};

}  // namespace av::test
