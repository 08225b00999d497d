// Minisign signatures of update packages: Ed25519 over the package's BLAKE2b-512 digest, and a
// second Ed25519 signature binding the trusted comment to the first. Only the prehashed form
// ("ED") is accepted.
#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace av::update {

// A package, key or signature that does not verify; the text says which check failed.
class SignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
};

// The feed's key as the build setting holds it: the base64 text of the two-line public-key file.
MinisignKey parse_minisign_public_key(std::string_view setting);

// Verifies `data` against a signature given as the base64 text of the four-line signature file
// (the manifest's form). Throws SignatureError when anything does not verify.
void verify_minisign(std::string_view data, std::string_view signature_setting, const MinisignKey& key);

// Standard base64 (with padding); throws SignatureError on anything else.
std::string decode_base64(std::string_view text);

}  // namespace av::update
