// Digests of data that arrives piece by piece: SHA-256 (and the longer SHA-384 and SHA-512 where a
// service publishes those), and MD5 where a service's ETag or checksum is one.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace av {

class Digest {
public:
    enum class Algorithm { Sha256, Sha384, Sha512, Md5 };
    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(std::string_view bytes);
    // Starts over with no bytes.
    void reset();
    // The digest of everything so far, in lower-case hexadecimal.
    std::string hex() const;

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

class Sha256 : public Digest {
public:
    Sha256() : Digest(Algorithm::Sha256) {}
};

// Only to compare with what a storage service computed (an ETag), never for security.
class Md5 : public Digest {
public:
    Md5() : Digest(Algorithm::Md5) {}
};

// The raw digest of a whole piece of data, and SHA-256 in lower-case hexadecimal.
std::string sha256_digest(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string md5_digest(std::string_view bytes);

}  // namespace av
