/*
 * Connects the updater to the page: the handlers call the update functions on the shared Updates
 * state or the app, and mostly answer with the resulting state as JSON. Short reads run as sync
 * commands, handlers that await run as async ones, and those registered off the main thread keep
 * slower work away from the window.
 */
#include "commands/update/update_commands.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/error.hpp"
#include "update/install.hpp"
#include "update/loop.hpp"

namespace av {
namespace {

using namespace update;

UpdateSettings parse_update_settings_arg(const CommandArgs& args) {
    return args.required_with("settings", [](const Json& value) { return settings_from_json(value); });
}

}  // namespace

void register_update_commands(CommandRegistry& registry) {
    registry.add_sync("update_status", [](App& app, const CommandArgs&) {
        return to_json(current_update_status(*app.state<Updates>()));
    });
    registry.add_async("update_check", [](App& app, CommandArgs) -> rt::awaitable<Json> {
        auto updates = app.state<Updates>();
        // The status is read after this has finished, so the answer shows the outcome of the
        // check.
        co_await check_and_download(*updates, app);
        co_return to_json(current_update_status(*updates));
    });
    registry.add_async("update_install", [](App& app, CommandArgs) -> rt::awaitable<Json> {
        // Whether the window is hidden is read once, before the installation begins.
        auto failure = co_await install_ready_update(app, main_window_hidden(app));
        // A returned text means failure and becomes the command's error; otherwise the page gets
        // null.
        if (failure) throw TextError(*failure);
        co_return Json(nullptr);
    });
    registry.add_async("update_busy", [](App& app, CommandArgs) -> rt::awaitable<Json> {
        co_return to_json(check_idle(*app.state<Updates>()));
    });
    // Writes a file: off the window's thread.
    registry.add_sync_off_main("update_save_settings", [](App& app, const CommandArgs& args) {
        return to_json(save_update_settings(app, parse_update_settings_arg(args)));
    });
    registry.add_sync("update_install_when_idle", [](App& app, const CommandArgs& args) {
        return to_json(set_install_when_idle(app, args.required<bool>("enabled")));
    });
    registry.add_sync_off_main("update_dismiss_installed",
                               [](App& app, const CommandArgs&) { return to_json(dismiss_installed_update(app)); });
}

}  // namespace av
