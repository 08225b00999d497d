/*
 * Computes digests through OpenSSL's EVP interface, either piece by piece with a running context
 * or in one call over a whole buffer. The constructor picks the algorithm and leaves the starting
 * of the context to reset(), so a new object and a reset one are in the same state.
 */
#include "base/sha256.hpp"

#include "base/encoding.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace av {

struct Digest::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    switch (algorithm) {
    case Algorithm::Sha256: context_->md = EVP_sha256(); break;
    case Algorithm::Sha384: context_->md = EVP_sha384(); break;
    case Algorithm::Sha512: context_->md = EVP_sha512(); break;
    case Algorithm::Md5: context_->md = EVP_md5(); break;
    }
    reset();
}
// Defined here because unique_ptr can only delete a Context where that type is complete.
Digest::~Digest() = default;

void Digest::reset() {
    if (!context_->ctx || !context_->md || EVP_DigestInit_ex(context_->ctx, context_->md, nullptr) != 1)
        throw std::runtime_error("the digest is not available");
}

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()); }

// Finalizing ends a context, so it is done on a copy. The running context can still take bytes,
// and a later call covers those together with the earlier ones.
std::string Digest::hex() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX_copy_ex(copy, context_->ctx);
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

namespace {

std::string one_shot(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1)
        throw std::runtime_error("the digest is not available");
    return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

std::string sha256_digest(std::string_view bytes) { return one_shot(EVP_sha256(), bytes); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_digest(bytes)); }
std::string md5_digest(std::string_view bytes) { return one_shot(EVP_md5(), bytes); }

}  // namespace av
