// This computer's client identity towards collectors: one self-signed P-256 certificate with its
// key, made on first use and kept in the secret store as two PEM blocks, and the SHA-256
// fingerprints by which both sides of a pairing know each other.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace av {
class Keychain;
}

namespace av::agent {

struct ClientIdentity {
    std::string certificate;  // DER
    std::string private_key;  // PKCS#8 DER
    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

inline constexpr const char* kIdentitySecret = "collector-client-identity";
inline constexpr const char* kCertificateLabel = "CERTIFICATE";
inline constexpr const char* kPrivateKeyLabel = "PRIVATE KEY";

// CN = `common_name`, one DNS name "ambrel-data-collector", valid 1975-01-01 to 4096-01-01,
// ecdsa-with-SHA256. Throws TextError with OpenSSL's reason.
ClientIdentity self_signed_identity(const std::string& common_name);

// The stored identity; a new one (stored at once) when the store holds none or a value that does
// not decode. A store that cannot be read throws AppError (Sync) and is left alone: replacing the
// identity would make every paired collector stop trusting this computer. Blocks (keyring).
ClientIdentity load_client_identity(const Keychain& secrets);

// RFC 7468 blocks with 64-character base64 lines, each ending in a line feed.
std::string pem_encode(std::string_view label, std::string_view bytes);
// The first block of `label` in `text`; white space and '=' inside are skipped.
std::optional<std::string> pem_decode(std::string_view text, std::string_view label);
std::string identity_to_pem(const ClientIdentity& identity);
std::optional<ClientIdentity> identity_from_pem(std::string_view text);
std::string certificate_pem(std::string_view certificate_der);

// Throws TextError "`step`: " and the reasons OpenSSL queued on this thread.
[[noreturn]] void throw_openssl_failure(const char* step);

// SHA-256 of the DER as 64 lower-case hexadecimal digits.
std::string certificate_fingerprint(std::string_view certificate_der);
inline std::string identity_fingerprint(const ClientIdentity& identity) {
    return certificate_fingerprint(identity.certificate);
}

}  // namespace av::agent
