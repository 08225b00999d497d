// A private X display and D-Bus session bus for the window tests: xvfb-run around dbus-run-session,
// kept open until the session object goes away. Programs started with `env()` show their windows
// on that display and meet on that bus.
#pragma once
#include "child_process.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace av::test {

class DisplaySession {
public:
    // Fails (std::runtime_error with the reason) when xvfb-run or dbus-run-session is missing or the
    // session does not come up.
    explicit DisplaySession(const std::filesystem::path& work_dir);
    ~DisplaySession();

    const std::string& display() const { return display_; }
    // DISPLAY, XAUTHORITY and DBUS_SESSION_BUS_ADDRESS as "NAME=value".
    std::vector<std::string> env() const;
    // Runs a command in the session and gives its exit status.
    int run(const std::vector<std::string>& argv) const;
    // The whole screen as <artifacts_dir()>/screenshots/<name>.png (`name` may hold a folder); its
    // path, or a test failure and an empty path when imagemagick's import failed.
    std::filesystem::path screenshot(const std::string& name) const;

private:
    std::filesystem::path work_dir_;
    std::unique_ptr<ChildProcess> keeper_;
    std::string display_;
    std::string xauthority_;
    std::string bus_address_;
};

}  // namespace av::test
