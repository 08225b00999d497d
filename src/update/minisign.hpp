// Minisign signatures of update packages: Ed25519 over the package's BLAKE2b-512 digest, and a
// second Ed25519 signature binding the trusted comment to the first. Only the prehashed form
// ("ED") is accepted.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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

// A signature file (the manifest's base64 form) whose trusted comment is verified against the key:
// the comment can be read before the package is fetched.
struct MinisignSignature {
    std::array<unsigned char, 64> package_signature{};
    std::string trusted_comment;
};
// Throws SignatureError for a malformed signature, another key or a comment that does not verify.
MinisignSignature parse_minisign_signature(std::string_view signature_setting, const MinisignKey& key);

// The package digest the signature covers, fed piece by piece while the package arrives.
class MinisignDigest {
public:
    MinisignDigest();
    ~MinisignDigest();
    MinisignDigest(const MinisignDigest&) = delete;
    MinisignDigest& operator=(const MinisignDigest&) = delete;
    void update(std::string_view piece);
    // Throws SignatureError unless the package fed so far is the signed one. Ends the digest.
    void verify(const MinisignSignature& signature, const MinisignKey& key);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Verifies `data` against a signature given as the base64 text of the four-line signature file
// (the manifest's form). Throws SignatureError when anything does not verify.
void verify_minisign(std::string_view data, std::string_view signature_setting, const MinisignKey& key);

// The value of a "name:value" field of a trusted comment (fields apart by tabs, as minisign writes
// them: "timestamp:1700000000\tfile:Ambervault.AppImage").
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

// Standard base64 (with padding); throws SignatureError on anything else.
std::string decode_base64(std::string_view text);

}  // namespace av::update
