/*
 * Builds the texts of application errors, joining a fixed prefix for the kind with the detail when
 * the error is created. Operating-system error numbers get a description and their number, then
 * become errors of the IO kind.
 */
#include "base/error.hpp"

#include <cstring>

namespace av {
namespace {

// A new kind needs a case here and in kind_name; without one it falls through to the empty string.
const char* prefix(AppError::Kind kind) noexcept {
    switch (kind) {
    case AppError::Kind::ProfileNotFound: return "Profile not found: ";
    case AppError::Kind::ProfileExists: return "Profile already exists: ";
    case AppError::Kind::InvalidCredentials: return "Invalid credentials: ";
    case AppError::Kind::ConnectionFailed: return "Connection failed: ";
    case AppError::Kind::S3Error: return "S3 error: ";
    case AppError::Kind::AccessDenied: return "Access Denied: ";
    case AppError::Kind::KeychainError: return "Keychain error: ";
    case AppError::Kind::IoError: return "IO error: ";
    case AppError::Kind::SerializationError: return "Serialization error: ";
    case AppError::Kind::ConfigError: return "Configuration error: ";
    case AppError::Kind::InvalidContent: return "Invalid content: ";
    case AppError::Kind::Sync: return "";
    }
    return "";
}

}  // namespace

// Members are initialized in the order they are declared, so detail_ is filled before text_ reads
// it. The parameter has been moved from by then and must not be used for the text.
AppError::AppError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(std::string(prefix(kind)) + detail_) {}

const char* AppError::kind_name(Kind kind) noexcept {
    switch (kind) {
    case Kind::ProfileNotFound: return "ProfileNotFound";
    case Kind::ProfileExists: return "ProfileExists";
    case Kind::InvalidCredentials: return "InvalidCredentials";
    case Kind::ConnectionFailed: return "ConnectionFailed";
    case Kind::S3Error: return "S3Error";
    case Kind::AccessDenied: return "AccessDenied";
    case Kind::KeychainError: return "KeychainError";
    case Kind::IoError: return "IoError";
    case Kind::SerializationError: return "SerializationError";
    case Kind::ConfigError: return "ConfigError";
    case Kind::InvalidContent: return "InvalidContent";
    case Kind::Sync: return "Sync";
    }
    return "";
}

std::string AppError::diagnostic() const { return std::string(kind_name(kind_)) + "(\"" + detail_ + "\")"; }

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not be buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    // Copies the message before buf goes out of scope. Error 2 reads "No such file or directory
    // (os error 2)" in an English locale.
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

AppError AppError::from_errno(int err) { return io(os_error_text(err)); }

AppError AppError::from_error_code(const std::error_code& ec) {
    // Only these two categories hold operating-system numbers; another category's value would be
    // described as an unrelated error, so its own message is used instead.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return io(ec.message());
}

}  // namespace av
