// The TLS client side of every collector connection: TLS 1.3 only, this computer's certificate,
// ALPN "h2", and a server certificate trusted only by its fingerprint (a paired collector) or by the
// hash half of a pairing code (the pairing connection). No certificate authority takes part.
#pragma once
#include "agent/identity.hpp"
#include "agent/pairing.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

using SSL_CTX = struct ssl_ctx_st;

namespace av::agent {

inline constexpr const char* kCollectorServerName = "ambrel-data-collector";

struct FingerprintPin {
    std::string fingerprint;  // 64 hexadecimal digits, either case
};
using Pin = std::variant<FingerprintPin, Code>;

// The fingerprint of the last certificate a server presented, written by the verifier before it
// decides, read by the caller after the connection attempt.
class SeenSlot {
public:
    void put(std::string fingerprint);
    std::optional<std::string> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> seen_;
};

struct CollectorTls {
    std::shared_ptr<SSL_CTX> context;
    std::shared_ptr<SeenSlot> seen;
};

// Whether the pin trusts a certificate of this fingerprint.
bool pin_accepts(const Pin& pin, std::string_view fingerprint);

// Throws TextError with OpenSSL's reason when the identity's certificate or key is refused.
CollectorTls collector_tls_config(const ClientIdentity& identity, Pin pin);

}  // namespace av::agent
