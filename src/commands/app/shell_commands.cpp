#include "commands/app/shell_commands.hpp"

#include "app/app.hpp"
#include "app/csv_export.hpp"
#include "app/dispatcher.hpp"
#include "app/i18n.hpp"
#include "app/panic_log.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "sync/desktop_integration.hpp"

namespace av {

void register_shell_commands(CommandRegistry& registry) {
    registry.add_sync("get_system_language", [](App&, const CommandArgs&) { return Json(system_language()); });

    registry.add_async("set_ui_language", [](App& app, CommandArgs args) -> rt::awaitable<Json> {
        bool changed = co_await set_interface_language(app, args.required<std::string>("language"));
        // Without the desktop settings (the command driver) there are no entries to rename.
        if (!changed || !app.try_state<Desktop>()) co_return nullptr;
        // The file-manager entries carry translated names. The tray menu follows on its own.
        try {
            co_await apply_file_manager_integration(app);
        } catch (const AppError& e) {
            log::target("ambrel_data_lib::commands")->warn("Could not update the file manager menu: {}", e.text());
        }
        co_return nullptr;
    });

    registry.add_sync("get_log_file_info", [](App&, const CommandArgs&) { return get_log_file_info().to_json(); });

    registry.add_sync_off_main("docs_save_csv", [](App&, const CommandArgs& args) -> Json {
        validate_csv_export(args.required<std::string>("path"), args.required<std::string>("text"));
        return nullptr;
    });
}

}  // namespace av
