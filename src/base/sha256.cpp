#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace av {

struct Digest::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    context_->md = algorithm == Algorithm::Md5 ? EVP_md5() : EVP_sha256();
    reset();
}
Digest::~Digest() = default;

void Digest::reset() {
    if (!context_->ctx || !context_->md || EVP_DigestInit_ex(context_->ctx, context_->md, nullptr) != 1)
        throw std::runtime_error("the digest is not available");
}

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()); }

std::string Digest::hex() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX_copy_ex(copy, context_->ctx);
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace av
