/*
 * Judges the status a reply ends with and makes foreign text fit to show. A status value is parsed
 * strictly and then mapped to a code; only a nonzero number is marked as the server's own status.
 * The server's message is handed on as received, since bounding it is a separate step.
 */
#include "platform/grpc/status.hpp"

#include "base/text.hpp"

#include <optional>

namespace av::grpc {
namespace {

// A grpc-status value: decimal digits only.
std::optional<int> status_number(std::string_view text) {
    // Three digits keep `n` at 999 or less: "007" reads as 7, while "0016" is refused.
    if (text.empty() || text.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

std::string bounded_status_text(std::string_view text) {
    constexpr std::size_t kMost = 500;
    const std::string valid = lossy_utf8(text);
    std::string out;
    for (std::size_t at = 0; at < valid.size();) {
        auto [c, length] = utf8_at(valid, at);
        if (c == '\t' || c == '\n' || c == '\r')
            out += ' ';
        else if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            out += "\uFFFD";
        else
            out.append(valid, at, length);
        at += length;
    }
    // Measured after the replacements, because U+FFFD takes three bytes where an escape character
    // took one.
    if (out.size() <= kMost) return out;
    return std::string(utf8_prefix(out, kMost)) + "\u2026";
}

StatusError trailer_status(std::string_view grpc_status, std::string grpc_message) {
    auto code = status_number(grpc_status);
    if (!code)
        return {Code::Internal,
                "The reply's gRPC status \"" + bounded_status_text(grpc_status) + "\" is not a number."};
    // Codes this side does not know are Unknown, as gRPC has it.
    if (*code > static_cast<int>(Code::Unauthenticated)) return {Code::Unknown, std::move(grpc_message), true};
    if (*code != 0) return {static_cast<Code>(*code), std::move(grpc_message), true};
    return {Code::Ok, ""};
}

}  // namespace av::grpc
