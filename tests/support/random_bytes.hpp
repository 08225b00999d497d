// Bytes that do not compress, the same for the same seed.
#pragma once
#include <cstddef>
#include <random>
#include <string>

namespace av::test {

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

}  // namespace av::test
