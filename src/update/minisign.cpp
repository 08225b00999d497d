/*
 * Parses minisign public keys and signature files and checks update packages against them through
 * OpenSSL's EVP interface. A signature passes in stages: text layout, algorithm mark, key id, then
 * the signature over the trusted comment, so a MinisignSignature returned by the parser already
 * carries a verified comment. The package itself is checked last, against the digest that
 * MinisignDigest gathers piece by piece. Failed checks are reported as SignatureError, with text
 * that names the stage.
 */
#include "update/minisign.hpp"

#include "base/base64.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace av::update {
namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
    // minisign shows key ids as the little-endian 64-bit number.
    std::string reversed(reinterpret_cast<const char*>(bytes), size);
    // Bytes 01 02 03 04 05 06 07 08 come out as 0807060504030201.
    std::reverse(reversed.begin(), reversed.end());
    return to_hex(reversed, HexCase::Upper);
}

// Reads exactly 64 bytes at `signature`, so the caller must have checked the length. A signature
// that does not match gives false; only a failed setup throws.
bool ed25519_verify(const MinisignKey& key, const unsigned char* signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !ctx) throw SignatureError("The signature check could not be prepared.");
    // The digest argument stays null because Ed25519 hashes the message itself, and OpenSSL
    // refuses an explicit digest for it.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw SignatureError("The signature check could not be prepared.");
    return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace

std::string decode_base64(std::string_view text) {
    // Empty text is refused here, without asking the decoder.
    auto bytes = text.empty() ? std::nullopt : base64_decode(text, {.padding = Base64Padding::Required});
    if (!bytes) throw SignatureError("Invalid base64 text.");
    return std::move(*bytes);
}

MinisignKey parse_minisign_public_key(std::string_view setting) {
    if (setting.empty()) throw SignatureError("This build has no update signing key.");
    std::string file;
    try {
        file = decode_base64(setting);
    } catch (const SignatureError&) {
        throw SignatureError("The update signing key is not valid base64.");
    }
    auto lines = split_lines(file);
    std::string raw;
    try {
        if (lines.size() < 2) throw SignatureError("");
        raw = decode_base64(lines[1]);
    } catch (const SignatureError&) {
        throw SignatureError("The update signing key is not a minisign public key.");
    }
    // 42 bytes are the 2-byte algorithm mark, the 8-byte key id and the 32-byte key. The fixed
    // offsets below rely on this size.
    if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0)
        throw SignatureError("The update signing key is not a minisign Ed25519 public key.");
    MinisignKey key;
    std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw.begin() + 10, 32, key.public_key.begin());
    return key;
}

MinisignSignature parse_minisign_signature(std::string_view signature_setting, const MinisignKey& key) {
    std::string file;
    try {
        file = decode_base64(signature_setting);
    } catch (const SignatureError&) {
        throw SignatureError("The update signature is not valid base64.");
    }
    auto lines = split_lines(file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[2].starts_with(kTrusted))
        throw SignatureError("The update signature is not a minisign signature.");
    std::string signature, global;
    try {
        signature = decode_base64(lines[1]);
        global = decode_base64(lines[3]);
    } catch (const SignatureError&) {
        throw SignatureError("The update signature is not a minisign signature.");
    }
    // 74 bytes are the 2-byte mark, the 8-byte key id and the 64-byte signature; this must hold
    // before the raw pointer reads below.
    if (signature.size() != 74 || global.size() != 64)
        throw SignatureError("The update signature is not a minisign signature.");
    // The case matters: the signature says "ED" for the prehashed form, while the key file says
    // "Ed".
    if (signature.compare(0, 2, "ED") != 0)
        throw SignatureError("The update signature does not use a prehashed Ed25519 signature.");
    auto* sig_bytes = reinterpret_cast<const unsigned char*>(signature.data());
    // The id only selects the key and proves nothing by itself. Comparing it first lets a key
    // mix-up be told apart from a damaged signature.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig_bytes + 2))
        throw SignatureError("The update is signed with another key (key id " + hex(sig_bytes + 2, 8) + ", expected " +
                             hex(key.key_id.data(), 8) + ").");
    MinisignSignature parsed;
    std::copy_n(sig_bytes + 10, 64, parsed.package_signature.begin());
    parsed.trusted_comment = lines[2].substr(kTrusted.size());
    // The second signature covers the 64 signature bytes followed by the comment without its
    // prefix, so a comment cannot be moved to another package's signature.
    std::string signed_comment = signature.substr(10, 64) + parsed.trusted_comment;
    if (!ed25519_verify(key, reinterpret_cast<const unsigned char*>(global.data()), signed_comment))
        throw SignatureError("The trusted comment of the update signature does not verify.");
    return parsed;
}

struct MinisignDigest::Impl {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

MinisignDigest::MinisignDigest() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_blake2b512(), nullptr) != 1)
        throw SignatureError("The package digest could not be computed.");
}

MinisignDigest::~MinisignDigest() = default;

void MinisignDigest::update(std::string_view piece) {
    if (EVP_DigestUpdate(impl_->ctx.get(), piece.data(), piece.size()) != 1)
        throw SignatureError("The package digest could not be computed.");
}

// Finalising ends the context, so call this once, after the last update().
void MinisignDigest::verify(const MinisignSignature& signature, const MinisignKey& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length) != 1 || length != 64)
        throw SignatureError("The package digest could not be computed.");
    // The signed message is the 64 raw digest bytes, not the package or a hex text.
    if (!ed25519_verify(key, signature.package_signature.data(),
                        std::string_view(reinterpret_cast<const char*>(digest), length)))
        throw SignatureError("The update package does not match its signature.");
}

// The signature is parsed first, so a malformed one is refused before any data is hashed.
void verify_minisign(std::string_view data, std::string_view signature_setting, const MinisignKey& key) {
    auto signature = parse_minisign_signature(signature_setting, key);
    MinisignDigest digest;
    digest.update(data);
    digest.verify(signature, key);
}

// Returns the first match. For "file" in "timestamp:1700000000\tfile:a.AppImage", the first field
// fails, the tab at 20 moves `at` to 21, and "a.AppImage" is returned. The colon test keeps "file"
// from matching "filename:x"; a bare "file:" gives an empty string, not nothing.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    std::size_t at = 0;
    while (at < comment.size()) {
        auto end = comment.find('\t', at);
        auto field = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace av::update
