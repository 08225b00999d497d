// Password stores of the desktop: the Secret Service keyring (libsecret) and the kernel's session
// keyring. One password per (service, user). Every call may block (D-Bus, an unlock prompt): call
// from a blocking worker, never from a runtime or GTK thread.
#pragma once
#include <exception>
#include <memory>
#include <string>

namespace av::keyring {

class Error : public std::exception {
public:
    enum class Kind {
        NoEntry,   // the store holds nothing for this service and user
        Platform,  // the store itself failed (no bus, no daemon, locked, refused)
    };
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

class Store {
public:
    virtual ~Store() = default;
    // All three throw Error; the texts never hold the password.
    virtual std::string get_password(const std::string& service, const std::string& user) = 0;
    virtual void set_password(const std::string& service, const std::string& user, const std::string& password) = 0;
    virtual void delete_password(const std::string& service, const std::string& user) = 0;
};

// The desktop keyring. Items carry the attributes "service", "username" and "target" ("default");
// searches use service and username only, so items written by other keyring clients with the same
// two attributes are found, read, updated in place and deleted.
std::shared_ptr<Store> secret_service();

// The kernel key-retention service: "user" keys in the session keyring, described as
// "keyring-rs:{user}@{service}" (the form the predecessor's keyring client used).
std::shared_ptr<Store> kernel_session_keys();

}  // namespace av::keyring
