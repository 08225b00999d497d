/*
 * Throws nested exceptions and checks the single line made of them, outermost text first.
 */
#include "base/error_chain.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace av {
namespace {

// Throws `texts` nested, the first outermost, and answers the line of the outermost.
std::string chain(std::vector<std::string> texts) {
    // Goes down to the last text, throws it, then wraps it in the one before on the way back up.
    // It is a std::function so that it can call itself. At least one text is needed, as the last
    // one ends the recursion.
    std::function<void(std::size_t)> raise = [&](std::size_t i) {
        if (i + 1 == texts.size()) throw std::runtime_error(texts[i]);
        try {
            raise(i + 1);
        } catch (...) {
            std::throw_with_nested(std::runtime_error(texts[i]));
        }
    };
    try {
        raise(0);
    } catch (const std::exception& e) {
        return error_chain_text(e);
    }
    return {};
}

TEST(ErrorChain, CausesAreJoinedOnceEach) {
    EXPECT_EQ(chain({"alone"}), "alone");
    EXPECT_EQ(chain({"error sending request", "connection refused"}), "error sending request: connection refused");
    // "failed: tls" already holds its cause "tls", so that cause is not repeated; empty texts are
    // skipped too.
    EXPECT_EQ(chain({"failed: tls", "tls", "bad certificate"}), "failed: tls: bad certificate");
    EXPECT_EQ(chain({"outer", "", "inner"}), "outer: inner");
    EXPECT_EQ(chain({"outer", "same", "same"}), "outer: same");
}

}  // namespace
}  // namespace av
