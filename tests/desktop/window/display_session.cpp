/*
 * Brings up a private X display and D-Bus session as one nested command, whose innermost shell
 * prints three coordinates and then blocks on its standard input. The constructor reads those
 * lines into members, and env() turns them into the entries that let another program join the
 * session. run() lays the same entries over this process's environment, and screenshot() captures
 * the root window through run(). The session lasts while the keeper's input stays open, so the
 * destructor ends it by closing that input.
 */
#include "display_session.hpp"
#include "processes.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace av::test {
namespace {

std::vector<std::string> this_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace

DisplaySession::DisplaySession(const std::filesystem::path& work_dir) : work_dir_(work_dir) {
    for (const char* tool : {"xvfb-run", "Xvfb", "xauth", "dbus-run-session"})
        if (!on_path(tool))
            throw std::runtime_error(std::string(tool) + " is not installed; the window tests need it (scripts/setup)");

    // The innermost command reports the session's coordinates, then holds it open until its
    // standard input closes.
    keeper_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"xvfb-run", "--auto-servernum", "--server-args=-screen 0 1600x1000x24 -nolisten tcp",
                                 "dbus-run-session", "--", "sh", "-c",
                                 "printf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" \"$DBUS_SESSION_BUS_ADDRESS\"; "
                                 "exec cat >/dev/null"},
        this_environment(), work_dir_ / "display-session.log");
    // The reads follow the order of the printf. The first wait also covers the start of the X
    // server and the bus; the other two lines come from the same printf.
    auto display = keeper_->read_line(std::chrono::seconds(30));
    auto xauthority = keeper_->read_line(std::chrono::seconds(5));
    auto bus = keeper_->read_line(std::chrono::seconds(5));
    if (!display || !xauthority || !bus || display->empty() || bus->empty())
        throw std::runtime_error("the X display and D-Bus session did not start; see " +
                                 (work_dir_ / "display-session.log").string());
    display_ = *display;
    xauthority_ = *xauthority;
    bus_address_ = *bus;
}

DisplaySession::~DisplaySession() {
    // End of input lets cat finish, and the wrappers around it can then shut down in order; stop()
    // is for a session still up after ten seconds.
    keeper_->close_input();
    if (!keeper_->wait_exit(std::chrono::seconds(10))) keeper_->stop();
}

std::vector<std::string> DisplaySession::env() const {
    return {"DISPLAY=" + display_, "XAUTHORITY=" + xauthority_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
}

int DisplaySession::run(const std::vector<std::string>& argv) const {
    ChildProcess child(argv, merge_env(this_environment(), env()), work_dir_ / "display-session-commands.log");
    child.close_input();
    auto status = child.wait_exit(std::chrono::seconds(30));
    // A command still running after 30 seconds gives -1, and leaving the scope ends its process
    // group.
    return status ? *status : -1;
}

std::filesystem::path DisplaySession::screenshot(const std::string& name) const {
    const auto shot = artifacts_dir() / "screenshots" / (name + ".png");
    std::filesystem::create_directories(shot.parent_path());
    if (run({"import", "-window", "root", shot.string()}) == 0) return shot;
    ADD_FAILURE() << "imagemagick's import could not write " << shot << "; see "
                  << work_dir_ / "display-session-commands.log";
    return {};
}

}  // namespace av::test
