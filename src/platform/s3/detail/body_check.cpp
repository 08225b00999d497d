/*
 * Compares a streamed object body with what its response head and the caller promised.
 * BodyCheck::start must come first for each attempt: it clears the running count and digest and
 * settles the expected size and MD5. Then add takes the pieces in body order, and finish compares
 * the totals after the last one. The requested range and the caller's size outlive an attempt, so
 * one object can serve several. A mismatch at any of these steps leaves through refuse as an
 * S3StreamError.
 */
#include "platform/s3/detail/body_check.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace av::s3::detail {
namespace {

std::string count_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The whole text must be digits: "+5", " 5", "12x", an empty text and a value beyond 64 bits all
// give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;  // "*" when the service does not say
};

// "bytes first-last/total" (total may be "*").
std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = number(text.substr(0, dash));
    auto last = number(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange out{*first, *last, std::nullopt};
    auto total = text.substr(slash + 1);
    if (total != "*") {
        out.total = number(total);
        // Positions count from zero, so the total must exceed the last one: 0-99/100 passes,
        // 0-99/99 does not.
        if (!out.total || *out.total <= *last) return std::nullopt;
    }
    return out;
}

[[noreturn]] void refuse(std::string cause) { throw S3StreamError(std::move(cause)); }

}  // namespace

BodyCheck::BodyCheck(std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
                     std::optional<std::uint64_t> expected_size)
    : range_(range), expected_size_(expected_size) {}

void BodyCheck::start(const ObjectHead& head) {
    // A retry starts a new body, so a count, digest or expectation left from the last attempt
    // would spoil the comparison.
    received_ = 0;
    md5_.reset();
    expected_bytes_.reset();
    expected_md5_.reset();
    std::optional<std::uint64_t> length;
    if (head.content_length) {
        // Tested before the cast, which would turn -1 into a huge unsigned length.
        if (*head.content_length < 0) refuse("the answer gives a negative Content-Length");
        length = static_cast<std::uint64_t>(*head.content_length);
    }

    if (range_) {
        // Both ends are inclusive: bytes 10-19 make 19 - 10 + 1 = 10.
        const std::uint64_t wanted = range_->second - range_->first + 1;
        auto got = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
        if (!got)
            refuse("the service answered without the byte range asked for (bytes " + std::to_string(range_->first) +
                   "-" + std::to_string(range_->second) + ")");
        if (got->first != range_->first || got->last != range_->second)
            refuse("the service answered bytes " + std::to_string(got->first) + "-" + std::to_string(got->last) +
                   " instead of bytes " + std::to_string(range_->first) + "-" + std::to_string(range_->second));
        // Compared only when both sizes are known; a total of "*" passes.
        if (expected_size_ && got->total && *got->total != *expected_size_)
            refuse("the object holds " + count_text(*got->total) + ", not the " + count_text(*expected_size_) +
                   " expected; it may have changed since it was listed");
        if (length && *length != wanted)
            refuse("the answer's Content-Length (" + std::to_string(*length) + ") does not match its byte range");
        // The ETag describes the whole object, so a range is held to its byte count alone and
        // expected_md5_ stays empty.
        expected_bytes_ = wanted;
        return;
    }

    if (head.content_range) {
        // A whole object asked for: a partial answer is never the object.
        auto got = parse_content_range(*head.content_range);
        if (!got || got->first != 0 || !got->total || got->last + 1 != *got->total)
            refuse("the service answered only part of the object (" + *head.content_range + ")");
    }
    if (length && expected_size_ && *length != *expected_size_)
        refuse("the answer holds " + count_text(*length) + ", not the " + count_text(*expected_size_) +
               " expected; the object may have changed since it was listed");
    // The caller's size stands in when there is no Content-Length; if both exist, the test above
    // has made them equal.
    expected_bytes_ = length ? length : expected_size_;
    expected_md5_ = object_md5_hex(head);
}

void BodyCheck::add(std::string_view piece) {
    received_ += piece.size();
    // Checked at each piece, so an overlong body stops here before its excess is hashed.
    if (expected_bytes_ && received_ > *expected_bytes_)
        refuse("the answer holds more than the " + count_text(*expected_bytes_) + " it announced");
    if (expected_md5_) md5_.update(piece);
}

void BodyCheck::finish() {
    // Only a short body can fail here, since add has already refused a long one.
    if (expected_bytes_ && received_ != *expected_bytes_)
        refuse("the answer ended after " + std::to_string(received_) + " of " + count_text(*expected_bytes_));
    if (expected_md5_ && md5_.hex() != *expected_md5_)
        refuse("the bytes received do not match the object's ETag (MD5 " + md5_.hex() + ", ETag " + *expected_md5_ +
               ")");
}

}  // namespace av::s3::detail

namespace av::s3 {

// With customer-provided or KMS keys the ETag is not the MD5 of the object's bytes, so comparing
// it would reject good bodies. The prefix test also covers "aws:kms:dsse".
std::optional<std::string> object_md5_hex(const ObjectHead& head) {
    if (!head.etag || head.sse_customer_algorithm) return std::nullopt;
    if (head.stored.server_side_encryption && head.stored.server_side_encryption->starts_with("aws:kms"))
        return std::nullopt;
    return etag_md5_hex(*head.etag);
}

std::optional<std::string> etag_md5_hex(std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    // A multipart ETag carries a "-" and a part count after its 32 digits, so its length rules it
    // out; a weak tag keeps its W/ prefix and fails likewise.
    if (etag.size() != 32 || !std::all_of(etag.begin(), etag.end(), [](char c) { return hex_digit_value(c) >= 0; }))
        return std::nullopt;
    // The comparison in finish is exact, so the case the service chose must not matter.
    return ascii_lower(etag);
}

}  // namespace av::s3
