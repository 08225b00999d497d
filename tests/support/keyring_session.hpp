// A desktop keyring of the test's own: a private D-Bus session bus with gnome-keyring-daemon on
// it, its login keyring created and unlocked, all in a temporary folder. Starting it points this
// process (and every child started later) at that bus; it is stopped when the program ends.
//
//   auto& keyring = av::test::KeyringSession::shared();   // in SetUp of tests that need it
//   keyring.lookup("ambrel-data-credentials", "ambrel-data-<name>")   // secret-tool's view
//
// A missing dbus-daemon, gnome-keyring-daemon or secret-tool fails the test with a clear message.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace av::test {

// The keyring service every saved secret is kept under, written out here: a change to it in the
// program would lose every secret saved before.
inline constexpr const char* kCredentialsService = "ambrel-data-credentials";

class KeyringSession {
public:
    static KeyringSession& shared();

    // The bus address for children that must use this keyring.
    const std::string& bus_address() const { return bus_address_; }

    // Through `secret-tool` (an independent client), by the attributes service and username.
    std::optional<std::string> lookup(const std::string& service, const std::string& user) const;
    void store(const std::string& service, const std::string& user, const std::string& secret) const;
    void clear(const std::string& service, const std::string& user) const;
    // Whether any item of the service holds this secret.
    bool holds_secret(const std::string& service, const std::string& secret) const;

    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

private:
    KeyringSession();

    std::filesystem::path dir_;
    std::string bus_address_;
    int bus_pid_ = -1;
    int keyring_pid_ = -1;
};

// An address where no bus answers: for children that must find no keyring at all.
inline constexpr const char* kNoBusAddress = "unix:path=/nonexistent/av-no-bus";

}  // namespace av::test
