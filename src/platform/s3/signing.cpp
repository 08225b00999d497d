/*
 * Turns a request into the canonical text that S3 rebuilds on its side, and signs the hash of that
 * text with a key derived from the secret. Header signing and presigning share one path: the time
 * gives stamp, day and scope, the request gives the canonical request, and the hex HMAC over the
 * string to sign is the signature. Nothing is kept between calls, so the caller has to send the
 * same stamp, path, query and header values that were signed.
 */
#include "platform/s3/signing.hpp"

#include "base/base64.hpp"
#include "base/encoding.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <stdexcept>

namespace av::s3::detail {
namespace {

// Returns the raw digest, 32 bytes for SHA-256 and not hex, because signing_key feeds each result
// back in as the next key.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw std::runtime_error("HMAC failed");
    // The digest can hold zero bytes, so the length is passed along; reading it as a C string
    // would cut it short.
    return std::string(reinterpret_cast<char*>(out), len);
}

// Header values are signed trimmed, with inner runs of blanks collapsed to one.
std::string canonical_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        // A blank is written only once another character follows, so "  a \t b  " becomes "a b"
        // and blanks at either end vanish.
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Cuts the YYYYMMDD part out of the stamp instead of reading the clock again, so day and stamp
// cannot disagree around midnight.
std::string scope_date(std::string_view amz) { return std::string(amz.substr(0, 8)); }

// Each HMAC result is the key of the next, which ties the key to one day, region and service. Date
// and region must equal those in the scope, or the server derives another key.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region) {
    std::string k = hmac_sha256("AWS4" + std::string(secret), date);
    k = hmac_sha256(k, region);
    k = hmac_sha256(k, "s3");
    return hmac_sha256(k, "aws4_request");
}

std::string string_to_sign(std::string_view amz, std::string_view scope, std::string_view canonical_request) {
    std::string s = "AWS4-HMAC-SHA256\n";
    s += amz;
    s += '\n';
    s += scope;
    s += '\n';
    s += sha256_hex(canonical_request);
    return s;
}

}  // namespace

std::string md5_base64(std::string_view data) { return base64_encode(md5_digest(data)); }

std::string wire_query(const std::vector<QueryParam>& params) {
    std::string out;
    for (const auto& p : params) {
        if (!out.empty()) out += '&';
        out += percent_encode(p.name, false);
        // Tests presence, not emptiness: an empty value still writes "b=", a missing one just
        // "flag".
        if (p.value) {
            out += '=';
            out += percent_encode(*p.value, false);
        }
    }
    return out;
}

std::string canonical_query(const std::vector<QueryParam>& params) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(params.size());
    for (const auto& p : params)
        pairs.emplace_back(percent_encode(p.name, false), percent_encode(p.value.value_or(""), false));
    // Sorts after encoding, since the order is defined on the encoded text: b=2, a=2, a=1 and a
    // flag f give "a=1&a=2&b=2&f=".
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[20];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// The comparison is case-sensitive, so the name must already be in lower case.
bool is_signed_header(std::string_view name) {
    return name == "host" || name.starts_with("x-amz-") || name == "content-type" || name == "content-md5" ||
           name.starts_with("if-") || name == "range";
}

Signature sign_request(const RequestToSign& request, const Credentials& credentials, std::string_view region,
                       std::chrono::system_clock::time_point now) {
    const std::string amz = amz_date(now);
    const std::string date = scope_date(amz);

    // Signed headers, by lower-case name; repeated names join their values with ",".
    std::map<std::string, std::string> signed_map;
    signed_map["host"] = canonical_value(request.host);
    for (const auto& h : request.headers) {
        std::string name = ascii_lower(h.name);
        // The host was entered above from request.host; a second one among the headers would be
        // joined to it as "h,h".
        if (name == "host" || !is_signed_header(name)) continue;
        auto [it, fresh] = signed_map.try_emplace(name, canonical_value(h.value));
        if (!fresh) it->second += "," + canonical_value(h.value);
    }

    Signature sig;
    std::string canonical_headers;
    // The map iterates in name order, so the header lines and the signed_headers list come out
    // sorted and in step.
    for (const auto& [name, value] : signed_map) {
        canonical_headers += name + ":" + value + "\n";
        if (!sig.signed_headers.empty()) sig.signed_headers += ';';
        sig.signed_headers += name;
    }

    sig.canonical_request = request.method + "\n" + request.encoded_path + "\n" + canonical_query(request.query) +
                            "\n" + canonical_headers + "\n" + sig.signed_headers + "\n" + request.payload_hash;
    const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
    sig.string_to_sign = string_to_sign(amz, scope, sig.canonical_request);
    sig.signature = to_hex(hmac_sha256(signing_key(credentials.secret_access_key, date, region), sig.string_to_sign));
    sig.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                        ", SignedHeaders=" + sig.signed_headers + ", Signature=" + sig.signature;
    return sig;
}

void presign_query(std::vector<QueryParam>& query, std::string_view host, std::string_view encoded_path,
                   const Credentials& credentials, std::string_view region, std::chrono::system_clock::time_point now,
                   std::uint64_t expires_in) {
    const std::string amz = amz_date(now);
    const std::string date = scope_date(amz);
    const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
    query.push_back({"X-Amz-Algorithm", "AWS4-HMAC-SHA256"});
    query.push_back({"X-Amz-Credential", credentials.access_key_id + "/" + scope});
    query.push_back({"X-Amz-Date", amz});
    query.push_back({"X-Amz-Expires", std::to_string(expires_in)});
    query.push_back({"X-Amz-SignedHeaders", "host"});

    // Built before X-Amz-Signature is added, because a signature cannot cover itself. Parameters
    // of the caller must be in the query by now; one added later is not covered.
    const std::string canonical_request = "GET\n" + std::string(encoded_path) + "\n" + canonical_query(query) +
                                          "\nhost:" + canonical_value(host) + "\n\nhost\n" +
                                          std::string(kUnsignedPayload);
    const std::string sts = string_to_sign(amz, scope, canonical_request);
    query.push_back(
        {"X-Amz-Signature", to_hex(hmac_sha256(signing_key(credentials.secret_access_key, date, region), sts))});
}

}  // namespace av::s3::detail
