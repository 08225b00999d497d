// SHA-256 of data that arrives piece by piece.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace av {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // Starts over with no bytes.
    void reset();
    // The digest of everything so far, in lower-case hexadecimal.
    std::string hex() const;

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace av
