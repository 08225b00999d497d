// The error of commands and services. Thrown inside the back end, turned into its text form
// at the IPC boundary (see dispatcher.cpp), never sent as a structure.
#pragma once
#include <exception>
#include <string>
#include <system_error>

namespace av {

class AppError : public std::exception {
public:
    enum class Kind {
        ProfileNotFound,
        ProfileExists,
        InvalidCredentials,
        ConnectionFailed,
        S3Error,
        AccessDenied,
        KeychainError,
        IoError,
        SerializationError,
        ConfigError,
        InvalidContent,
        Sync,
    };

    AppError(Kind kind, std::string detail);

    static AppError profile_not_found(std::string d) { return {Kind::ProfileNotFound, std::move(d)}; }
    static AppError profile_exists(std::string d) { return {Kind::ProfileExists, std::move(d)}; }
    static AppError invalid_credentials(std::string d) { return {Kind::InvalidCredentials, std::move(d)}; }
    static AppError connection_failed(std::string d) { return {Kind::ConnectionFailed, std::move(d)}; }
    static AppError s3(std::string d) { return {Kind::S3Error, std::move(d)}; }
    static AppError access_denied(std::string d) { return {Kind::AccessDenied, std::move(d)}; }
    static AppError keychain(std::string d) { return {Kind::KeychainError, std::move(d)}; }
    static AppError io(std::string d) { return {Kind::IoError, std::move(d)}; }
    static AppError serialization(std::string d) { return {Kind::SerializationError, std::move(d)}; }
    static AppError config(std::string d) { return {Kind::ConfigError, std::move(d)}; }
    static AppError invalid_content(std::string d) { return {Kind::InvalidContent, std::move(d)}; }
    static AppError sync(std::string d) { return {Kind::Sync, std::move(d)}; }

    // An operating-system error: its own description followed by " (os error N)".
    static AppError from_errno(int err);
    static AppError from_error_code(const std::error_code& ec);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // What the page shows: the kind's fixed prefix followed by the detail.
    const std::string& text() const noexcept { return text_; }
    // Logs only: Kind("detail").
    std::string diagnostic() const;
    const char* what() const noexcept override { return text_.c_str(); }

    static const char* kind_name(Kind kind) noexcept;

private:
    Kind kind_;
    std::string detail_;
    std::string text_;
};

// A command failure whose text reaches the page as it stands, with no kind prefix.
class TextError : public std::exception {
public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The operating system's description of an error number, as the system error text form uses it.
std::string os_error_text(int err);

}  // namespace av
