#include "desktop/tray/tray.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "app/main_window.hpp"
#include "app/shell_flags.hpp"
#include "base/identity.hpp"
#include "base/logging.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/notifications.hpp"
#include "desktop/tray/status_notifier.hpp"
#include "desktop/tray/tray_progress.hpp"
#include "transfer/manager.hpp"
#include "update/install.hpp"

#include <gtk/gtk.h>
#include <boost/asio/steady_timer.hpp>

namespace av::tray {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::target(kTrayLogTarget); }

// Main thread only.
StatusNotifierItem* icon = nullptr;
bool menu_vietnamese = false;

void on_menu_event(App& app, const TrayActions& actions, const std::string& id) {
    constexpr std::string_view kRunPrefix = "tray-sync-run:";
    if (id == "tray-update") {
        update::start_tray_install(app);
    } else if (id == "tray-open") {
        reveal_main_window(app);
    } else if (id == "tray-quit") {
        quitting = true;
        if (GApplication* application = g_application_get_default()) g_application_quit(application);
    } else if (id.starts_with(kRunPrefix) && actions.start_plan) {
        actions.start_plan(app, id.substr(kRunPrefix.size()));
    }
}

void rebuild_on_main() {
    if (!icon) return;
    menu_vietnamese = ui_vietnamese.load();
    try {
        icon->set_menu(build_tray_menu(tray_plans(), tray_update_version()));
    } catch (const std::exception& e) {
        logger()->warn("Could not update the tray menu: {}", e.what());
    }
}

rt::awaitable<void> update_tray_progress(App& app) {
    auto transfers = app.try_state<TransferManager>();
    auto progress = std::make_shared<TrayProgress>();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto pass = progress->pass(transfers ? transfers->snapshot_transfers() : std::vector<TransferJob>{});
        window::run_on_main([pass = std::move(pass)] {
            if (!icon) return;
            // The interface language changed since the menu was built.
            if (menu_vietnamese != ui_vietnamese.load()) rebuild_on_main();
            if (pass.tooltip) icon->set_tooltip(*pass.tooltip);
            if (pass.notification && !main_window_focused())
                window::show_notification(std::string(identity::product_name), *pass.notification);
        });
    }
}

}  // namespace

void create_tray_icon(App& app, GdkPixbuf* image, TrayActions actions) {
    StatusNotifierItem::Handlers handlers{
        [&app, actions](const std::string& id) { on_menu_event(app, actions, id); },
        [&app] { reveal_main_window(app); },
    };
    menu_vietnamese = ui_vietnamese.load();
    icon = new StatusNotifierItem("main", std::string(identity::product_name), image, build_tray_menu({}, std::nullopt),
                                  std::move(handlers));
    tray_exists = true;
    rt::spawn(update_tray_progress(app), "tray progress");
}

void rebuild_tray_menu() {
    if (!tray_exists) return;
    window::run_on_main(rebuild_on_main);
}

void set_tray_backup_plans(const std::vector<std::pair<std::string, std::string>>& plans) {
    std::vector<TrayPlan> list;
    for (const auto& [id, name] : plans) list.push_back({id, name});
    store_tray_plans(std::move(list));
    rebuild_tray_menu();
}

void set_tray_update_version(const std::optional<std::string>& version) {
    if (store_tray_update_version(version)) rebuild_tray_menu();
}

bool main_window_focused() {
    auto* application = G_APPLICATION(g_application_get_default());
    if (!application || !GTK_IS_APPLICATION(application)) return false;
    for (GList* w = gtk_application_get_windows(GTK_APPLICATION(application)); w; w = w->next) {
        auto* window = GTK_WINDOW(w->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window)) return true;
    }
    return false;
}

}  // namespace av::tray
