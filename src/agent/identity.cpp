/*
 * Builds this computer's client certificate and key, and moves them in and out of the keyring.
 * load_client_identity asks the keyring first and passes what it finds through identity_from_pem;
 * a missing or undecodable value leads to self_signed_identity, whose result is stored before it
 * is returned. In memory both halves are DER, while the stored form is PEM. OpenSSL failures
 * surface as TextError, which load_client_identity turns into a sync AppError for the user.
 */
#include "agent/identity.hpp"

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/sha256.hpp"
#include "credentials/keychain.hpp"
#include "platform/http/tls.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace av::agent {
namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// For OpenSSL calls that return exactly 1 on success; 0 and negative results both throw. X509_sign
// returns the signature's size instead, so it is tested separately.
void check(int ok, const char* step) {
    if (ok != 1) throw_openssl_failure(step);
}

// The X509 variant of the setter picks the encoding certificates require, UTCTime up to 2049 and
// GeneralizedTime from 2050, so the years 1975 and 4096 end up stored differently.
void set_time(ASN1_TIME* field, const char* generalized) {
    TimePtr t(ASN1_TIME_new());
    if (!t || ASN1_TIME_set_string_X509(t.get(), generalized) != 1) throw_openssl_failure("setting the validity");
    check(ASN1_TIME_set_string_X509(field, generalized), "setting the validity");
}

template <typename T, typename Fn>
std::string der_of(T* object, Fn to_der, const char* step) {
    // Given a null output, an i2d function only reports the length. The second call writes and
    // moves the pointer it is given past the bytes, hence the separate p.
    int size = to_der(object, nullptr);
    if (size <= 0) throw_openssl_failure(step);
    std::string out(static_cast<std::size_t>(size), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    if (to_der(object, &p) != size) throw_openssl_failure(step);
    return out;
}

std::string begin_line(std::string_view label) { return "-----BEGIN " + std::string(label) + "-----"; }
std::string end_line(std::string_view label) { return "-----END " + std::string(label) + "-----"; }

}  // namespace

ClientIdentity self_signed_identity(const std::string& common_name) {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw_openssl_failure("making the key");
    CertPtr cert(X509_new());
    if (!cert) throw_openssl_failure("making the certificate");
    // X.509 versions count from zero: 2 means version 3, which the alternative name extension
    // needs.
    check(X509_set_version(cert.get(), 2), "setting the version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "making the serial number");
    serial[0] &= 0x7f;  // a positive INTEGER
    std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
        throw_openssl_failure("setting the serial number");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
          "setting the name");
    check(X509_set_issuer_name(cert.get(), name), "setting the issuer");
    set_time(X509_getm_notBefore(cert.get()), "19750101000000Z");
    set_time(X509_getm_notAfter(cert.get()), "40960101000000Z");
    check(X509_set_pubkey(cert.get(), key.get()), "setting the public key");
    NamesPtr names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!names || !dns || !text || ASN1_STRING_set(text, "ambrel-data-collector", -1) != 1) {
        GENERAL_NAME_free(dns);
        ASN1_IA5STRING_free(text);
        throw_openssl_failure("setting the alternative name");
    }
    // From here dns owns text, and after the push names owns dns. The manual frees above cover
    // only the time before this hand-over.
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), dns);
    check(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, 0), "setting the alternative name");
    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would invalidate it.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw_openssl_failure("signing the certificate");
    Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
    if (!pkcs8) throw_openssl_failure("writing the key");
    return {der_of(cert.get(), i2d_X509, "writing the certificate"),
            der_of(pkcs8.get(), i2d_PKCS8_PRIV_KEY_INFO, "writing the key")};
}

ClientIdentity load_client_identity(const Keychain& secrets) {
    std::optional<std::string> stored;
    try {
        stored = secrets.find_secret(kIdentitySecret);
    } catch (const AppError& e) {
        throw AppError::sync("Ambervault could not read its certificate from the keyring (" + e.detail() +
                             "). Unlock the keyring and try again.");
    }
    if (stored) {
        if (auto identity = identity_from_pem(*stored)) return *identity;
        log::target("ambrel_data_lib::syncjobs::collector")
            ->warn("The stored client certificate is unreadable; making a new one");
    }
    ClientIdentity made;
    try {
        made = self_signed_identity("Ambervault");
    } catch (const TextError& e) {
        throw AppError::sync("Making Ambervault's certificate failed: " + e.text());
    }
    // If the store throws, the caller gets no identity, so no collector is paired with a
    // certificate that the next start could not find.
    secrets.store_secret(kIdentitySecret, identity_to_pem(made));
    return made;
}

std::string pem_encode(std::string_view label, std::string_view bytes) {
    std::string body = base64_encode(bytes);
    std::string out = begin_line(label) + "\n";
    // append clips the count at the end of the body: 100 bytes give 136 base64 characters, cut
    // into lines of 64, 64 and 8.
    for (std::size_t at = 0; at < body.size(); at += 64) {
        out.append(body, at, 64);
        out += '\n';
    }
    if (body.empty()) out += '\n';
    return out + end_line(label) + "\n";
}

std::optional<std::string> pem_decode(std::string_view text, std::string_view label) {
    std::string begin = begin_line(label);
    auto start = text.find(begin);
    if (start == std::string_view::npos) return std::nullopt;
    start += begin.size();
    // Searching from behind the begin line ignores an end line that stands earlier. Labels match
    // with their dashes, so an EC PRIVATE KEY block does not pass for PRIVATE KEY.
    auto end = text.find(end_line(label), start);
    if (end == std::string_view::npos) return std::nullopt;
    return base64_decode(text.substr(start, end - start), {.skip_white_space = true});
}

std::string identity_to_pem(const ClientIdentity& identity) {
    return pem_encode(kCertificateLabel, identity.certificate) + pem_encode(kPrivateKeyLabel, identity.private_key);
}

// The two blocks may come in either order with other text around them. Only the PEM layer is
// examined; whether the DER is usable shows when OpenSSL loads it.
std::optional<ClientIdentity> identity_from_pem(std::string_view text) {
    auto certificate = pem_decode(text, kCertificateLabel);
    auto key = pem_decode(text, kPrivateKeyLabel);
    if (!certificate || !key) return std::nullopt;
    return ClientIdentity{std::move(*certificate), std::move(*key)};
}

std::string certificate_pem(std::string_view certificate_der) { return pem_encode(kCertificateLabel, certificate_der); }

std::string certificate_fingerprint(std::string_view certificate_der) { return sha256_hex(certificate_der); }

[[noreturn]] void throw_openssl_failure(const char* step) {
    throw TextError(std::string(step) + ": " + tls::openssl_error_text());
}

}  // namespace av::agent
