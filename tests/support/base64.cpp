/*
 * Converts between raw bytes and base64 text with OpenSSL's block functions, sizing the buffer for
 * their worst case first and trimming it to the real length afterwards.
 */
#include "base64.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace av::test {

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 5 bytes need 4 * 2 + 1 = 9,
    // and the resize to n = 8 drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string unbase64(std::string_view text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64 from the helper script");
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and taking off the two '='
    // leaves the one real byte.
    std::size_t pad = 0;
    if (text.size() >= 1 && text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace av::test
