#include "commands/app/shell_commands.hpp"

#include "app/app.hpp"
#include "app/csv_export.hpp"
#include "app/dispatcher.hpp"
#include "app/i18n.hpp"
#include "app/panic_log.hpp"

namespace av {

void register_shell_commands(CommandRegistry& registry) {
    registry.add_sync("get_system_language", [](App&, const CommandArgs&) { return Json(system_language()); });

    registry.add_async("set_ui_language", [](App& app, CommandArgs args) -> rt::awaitable<Json> {
        co_await set_interface_language(app, args.required<std::string>("language"));
        co_return nullptr;
    });

    registry.add_sync("get_log_file_info", [](App&, const CommandArgs&) { return get_log_file_info().to_json(); });

    registry.add_sync_off_main("docs_save_csv", [](App&, const CommandArgs& args) -> Json {
        validate_csv_export(args.required<std::string>("path"), args.required<std::string>("text"));
        return nullptr;
    });
}

}  // namespace av
