// gRPC status codes, the failure a call ends with, and how a status read from a reply is judged.
#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace av::grpc {

enum class Code : int {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// A call that ended with a status other than OK (from the server, or made here: a broken
// connection is Unavailable, an oversized or undecodable message Resource exhausted or Internal).
class StatusError : public std::exception {
public:
    StatusError(Code code, std::string message, bool from_server = false)
        : code_(code), message_(std::move(message)), from_server_(from_server) {}
    Code code() const noexcept { return code_; }
    // The server's own status (its grpc-status trailer), not one this side made.
    bool from_server() const noexcept { return from_server_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Code code_;
    std::string message_;
    bool from_server_;
};

// A status message as it may reach the page and the records: valid UTF-8, control characters
// (terminal escapes among them) replaced by U+FFFD and line breaks and tabs by spaces, and at
// most 500 bytes (then cut at a character's start and ended with an ellipsis).
std::string bounded_status_text(std::string_view text);

// The call's end as a grpc-status trailer and its message tell it: Ok, the server's code, Unknown
// for a code this side does not know, Internal for a value that is not a number.
StatusError trailer_status(std::string_view grpc_status, std::string grpc_message);

}  // namespace av::grpc
