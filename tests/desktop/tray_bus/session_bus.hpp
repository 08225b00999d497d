// A private D-Bus session bus with the desktop's doubles on it (scripts/peers/session-bus.sh): a
// StatusNotifierWatcher and a notification daemon that records what it was asked to show. The test
// reads the program's tray item and the recorded notifications over the same bus.
#pragma once
#include "base/json.hpp"
#include "temp_dir.hpp"

#include <string>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace av::test {

class SessionBus {
public:
    // `settings` for the script, as "NAME=value" (SESSION_BUS_HOST=0: a watcher without a tray
    // host; SESSION_BUS_WATCHER=0: no watcher). Throws std::runtime_error with the script's message.
    explicit SessionBus(const std::vector<std::string>& settings = {});
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }

    // A method call with `args` in GVariant text form ("('close', @av [], @a{sv} {})"); the reply as
    // JSON: tuples and arrays as arrays, dictionaries as objects, variants unwrapped. Throws
    // std::runtime_error with the D-Bus error.
    Json call(const std::string& dest, const std::string& path, const std::string& interface, const std::string& method,
              const std::string& args = "()") const;
    Json property(const std::string& dest, const std::string& path, const std::string& interface,
                  const std::string& name) const;

    // The items the watcher holds registered (those whose owner left the bus are dropped).
    std::vector<std::string> registered_items() const;
    // What the notification daemon was asked to show, as (summary, body), oldest first.
    std::vector<std::pair<std::string, std::string>> notifications() const;
    void clear_notifications() const;

private:
    TempDir folder_;
    std::string address_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace av::test
