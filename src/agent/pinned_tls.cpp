/*
 * Sets up the TLS context for a collector connection and decides whether the server's certificate
 * is accepted. collector_tls_config ties a pin and a SeenSlot to the context; during the handshake
 * verify_pinned_server hashes the presented certificate, records the hash in the slot and asks
 * pin_accepts. The caller holds the same slot, whose mutex lets it read while another thread
 * connects.
 */
#include "agent/pinned_tls.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/http/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace av::agent {
namespace {

struct VerifyState {
    Pin pin;
    std::shared_ptr<SeenSlot> seen;
};

// Replaces OpenSSL's chain check: only the end-entity certificate's fingerprint counts (no chain,
// name, validity or revocation check). The handshake signature is still checked by OpenSSL.
int verify_pinned_server(X509_STORE_CTX* store, void* arg) {
    auto* state = static_cast<VerifyState*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!cert) return 0;
    int size = i2d_X509(cert, nullptr);
    if (size <= 0) return 0;
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    std::string fingerprint = certificate_fingerprint(der);
    // Recorded before the decision, so the caller can learn the fingerprint of a refused
    // certificate too.
    state->seen->put(fingerprint);
    if (pin_accepts(state->pin, fingerprint)) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

}  // namespace

void SeenSlot::put(std::string fingerprint) {
    std::lock_guard lock(mutex_);
    seen_ = std::move(fingerprint);
}

std::optional<std::string> SeenSlot::get() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

bool pin_accepts(const Pin& pin, std::string_view fingerprint) {
    // A pairing code vouches for just the first 40 bits of the fingerprint; a FingerprintPin
    // compares all of it, ignoring case.
    if (const auto* code = std::get_if<Code>(&pin)) return code_matches_fingerprint(*code, fingerprint);
    const auto& pinned = std::get<FingerprintPin>(pin).fingerprint;
    return pinned.size() == fingerprint.size() && ascii_lower(pinned) == ascii_lower(fingerprint);
}

CollectorTls collector_tls_config(const ClientIdentity& identity, Pin pin) {
    auto seen = std::make_shared<SeenSlot>();
    auto state = std::make_shared<VerifyState>(VerifyState{std::move(pin), seen});
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) throw_openssl_failure("TLS set-up failed");
    // The verifier's state lives as long as the context.
    std::shared_ptr<SSL_CTX> context(raw, [state](SSL_CTX* ctx) { SSL_CTX_free(ctx); });
    if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
        throw_openssl_failure("TLS 1.3 is not available");
    // With SSL_VERIFY_PEER a refusal by the callback aborts the handshake; without it a client
    // would carry on regardless.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, verify_pinned_server, state.get());
    const auto* cert = reinterpret_cast<const unsigned char*>(identity.certificate.data());
    if (SSL_CTX_use_certificate_ASN1(raw, static_cast<int>(identity.certificate.size()), cert) != 1)
        throw_openssl_failure("The client certificate was refused");
    const auto* key_der = reinterpret_cast<const unsigned char*>(identity.private_key.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_der, static_cast<long>(identity.private_key.size()));
    if (!key) throw_openssl_failure("The client key was refused");
    int used = SSL_CTX_use_PrivateKey(raw, key);
    // The context took its own reference to the key, so ours is released before the result is
    // tested and no path leaks it.
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(raw) != 1) throw_openssl_failure("The client key was refused");
    // ALPN wire format: a length byte, 2, then the name. Unlike the calls above,
    // SSL_CTX_set_alpn_protos returns 0 on success.
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    if (SSL_CTX_set_alpn_protos(raw, kAlpn, sizeof kAlpn) != 0) throw_openssl_failure("TLS set-up failed");
    return {std::move(context), std::move(seen)};
}

}  // namespace av::agent
