/*
 * Runs a shell script to start and stop a private bus, and talks to that bus through GIO. The
 * constructor starts the script, reads the bus address from a file it leaves behind and opens a
 * connection, so a finished object is ready for use. Each query goes through call(), which sends
 * arguments written as GVariant text and turns the reply into JSON. Start and stop must name the
 * same "bus" folder.
 */
#include "session_bus.hpp"
#include "test_paths.hpp"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace av::test {
namespace {

namespace fs = std::filesystem;

const std::string kScript = av::test::source_dir().string() + "/scripts/peers/session-bus.sh";

// Takes over the error and frees it, so the caller must not touch its pointer afterwards. A null
// error gives the fallback text.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Borrows `value` and recurses into containers; only the children fetched here are released. A
// variant disappears from the result: the reply (<'a'>,) becomes ["a"].
Json to_json(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        Json out = to_json(inner);
        g_variant_unref(inner);
        return out;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return bool(g_variant_get_boolean(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE))
        return g_variant_get_string(value, nullptr);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(value);
    // What is left is treated as a container. Checking for a dictionary first keeps an empty one
    // as {} where an empty array or tuple gives [].
    const bool dictionary = g_variant_is_of_type(value, G_VARIANT_TYPE_DICTIONARY);
    Json out = dictionary ? Json::object() : Json::array();
    const gsize count = g_variant_n_children(value);
    for (gsize i = 0; i < count; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        if (dictionary) {
            // A dictionary's children are key and value pairs, so {'a': <1>} becomes {"a": 1}.
            GVariant* key = g_variant_get_child_value(child, 0);
            GVariant* entry = g_variant_get_child_value(child, 1);
            out[to_json(key).get<std::string>()] = to_json(entry);
            g_variant_unref(key);
            g_variant_unref(entry);
        } else {
            out.push_back(to_json(child));
        }
        g_variant_unref(child);
    }
    return out;
}

// Waits for the script to exit, so "start" has to leave the bus running in the background. Returns
// the script's exit code, 126 if the log could not be set up, 127 if the script could not be
// executed, and -1 if a signal ended it.
int run_script(const std::vector<std::string>& args, const std::vector<std::string>& settings, const fs::path& log) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Both output streams are appended to the log, which is where the constructor gets the
        // text for its exception.
        FILE* out = std::freopen(log.c_str(), "a", stderr);
        if (!out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ::_exit(126);
        // putenv keeps the pointer it is given; the strings live until execv replaces the process.
        // Only the child's environment changes.
        for (const auto& setting : settings) ::putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kScript.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs the closing null. If it returns, _exit leaves without running the exit
        // handlers or flushing the stdio buffers copied from the parent.
        argv.push_back(nullptr);
        ::execv(kScript.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SessionBus::SessionBus(const std::vector<std::string>& settings) {
    const fs::path peer = folder_ / "bus";
    const fs::path log = folder_ / "start.log";
    if (run_script({"start", peer.string(), std::to_string(::getpid())}, settings, log) != 0)
        throw std::runtime_error("the session bus with its doubles did not start: " + read_file(log));
    std::ifstream env(peer / "env");
    std::string line;
    while (std::getline(env, line))
        if (line.starts_with("DBUS_SESSION_BUS_ADDRESS=")) address_ = line.substr(line.find('=') + 1);
    if (address_.empty()) throw std::runtime_error("session-bus.sh wrote no bus address");
    GError* error = nullptr;
    // The message bus flag makes GIO register with the bus and get a unique name, which a bus
    // demands before it routes calls. The connection belongs to this object alone, so the
    // destructor may close it.
    connection_ =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!connection_) throw std::runtime_error("cannot connect to the test bus: " + error_text(error));
}

SessionBus::~SessionBus() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    // folder_ is a member and is destroyed after this body, so the script still finds the folder
    // it was started with.
    run_script({"stop", (folder_ / "bus").string()}, {}, folder_ / "stop.log");
}

Json SessionBus::call(const std::string& dest, const std::string& path, const std::string& interface,
                      const std::string& method, const std::string& args) const {
    GError* error = nullptr;
    // `args` must be a tuple even for one argument, as in ('Notify',), and text that does not
    // parse aborts the process instead of throwing. The new value is floating and the call below
    // consumes it, so it is not released here.
    GVariant* parameters = g_variant_new_parsed(args.c_str());
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, dest.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                    parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!reply) throw std::runtime_error(interface + "." + method + " on " + dest + ": " + error_text(error));
    // A D-Bus reply body is a tuple, so the result is an array even for a single value, and
    // callers take [0].
    Json out = to_json(reply);
    g_variant_unref(reply);
    return out;
}

Json SessionBus::property(const std::string& dest, const std::string& path, const std::string& interface,
                          const std::string& name) const {
    // Printing a GVariant quotes and escapes both names, giving ('org.kde.StatusNotifierItem',
    // 'ToolTip') in the form call() parses. Get answers with one variant, which to_json unwraps,
    // so [0] is the bare value.
    gchar* args = g_variant_print(g_variant_new("(ss)", interface.c_str(), name.c_str()), FALSE);
    std::string text = args;
    g_free(args);
    return call(dest, path, "org.freedesktop.DBus.Properties", "Get", text)[0];
}

std::vector<std::string> SessionBus::registered_items() const {
    return property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                    "RegisteredStatusNotifierItems")
        .get<std::vector<std::string>>();
}

std::vector<std::pair<std::string, std::string>> SessionBus::notifications() const {
    // Notify's arguments: app name, replaced id, icon, summary, body, actions, hints, timeout.
    std::vector<std::pair<std::string, std::string>> out;
    // The reply's only element is a list of (time, arguments) pairs. get() builds a separate
    // vector from it, so the loop does not depend on the temporary JSON.
    for (const auto& [when, args] : call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.DBus.Mock", "GetMethodCalls", "('Notify',)")[0]
                                        .get<std::vector<std::pair<Json, Json>>>())
        out.emplace_back(args[3].get<std::string>(), args[4].get<std::string>());
    return out;
}

void SessionBus::clear_notifications() const {
    call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "ClearCalls");
}

}  // namespace av::test
