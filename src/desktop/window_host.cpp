#include "desktop/window_host.hpp"

#include "account/preview.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/help_menu.hpp"
#include "app/main_window.hpp"
#include "app/page_assets.hpp"
#include "app/panic_log.hpp"
#include "app/shell_flags.hpp"
#include "app/startup.hpp"
#include "app/storage_dir.hpp"
#include "base/error.hpp"
#include "base/identity.hpp"
#include "base/logging.hpp"
#include "desktop/app_menu.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/file_drop.hpp"
#include "desktop/first_launch.hpp"
#include "desktop/ipc_bridge.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/navigation_policy.hpp"
#include "desktop/notifications.hpp"
#include "desktop/page_scheme.hpp"
#include "desktop/stop_signals.hpp"
#include "desktop/tray/desktop_start.hpp"
#include "desktop/tray/tray.hpp"
#include "platform/runtime/runtime.hpp"
#include "setup/register_commands.hpp"
#include "setup/setup.hpp"
#include "sync/desktop_integration.hpp"
#include "sync/quick_upload.hpp"
#include "update/loop.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace av::window {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::target(log::kAppTarget); }

class WindowHost;

// The back end's view of the window. Callable from any thread; the work runs on the main thread.
class GtkShell : public WindowShell {
public:
    explicit GtkShell(WindowHost& host) : host_(host) {}
    void emit(std::string_view event, const Json& payload) override;
    void hide_main_window() override;
    void reveal_main_window() override;
    void show_main_window_maximized() override;
    void set_help_menu_texts(const std::string& help, const std::string& guide) override;
    void show_notification(const std::string& title, const std::string& body) override;
    bool main_window_focused() override;
    void set_tray_backup_plans(const std::vector<std::pair<std::string, std::string>>& plans) override;
    void set_tray_update_version(const std::optional<std::string>& version) override;

private:
    WindowHost& host_;
};

class WindowHost {
public:
    WindowHost(int argc, char** argv, const AppContext& context, HostOptions options)
        : context_(context), options_(std::move(options)), args_(argv, argv + argc) {}

    int run(int argc, char** argv) {
        install_main_poster();
        auto flags = GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE |
                                       (options_.single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
        gtk_app_ = gtk_application_new(std::string(identity::app_id).c_str(), flags);
        g_signal_connect_swapped(gtk_app_, "startup", G_CALLBACK(+[](WindowHost* self) { self->startup(); }), this);
        g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);
        int status = 0;
        {
            // Only while the loop runs: a second signal during the clean-up below ends the program at once.
            const QuitOnStopSignals stop_signals(G_APPLICATION(gtk_app_));
            status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
        }
        // The event loop is over: cloud files previewed or opened in this run go.
        if (app_) account::clear_preview_files();
        // Background tasks hold the application handle: stop them before it goes away.
        if (app_) rt::shutdown();
        g_object_unref(gtk_app_);
        return failed_ ? 1 : status;
    }

    // --- What GtkShell asks for, on the main thread.
    GtkWindow* window() const { return window_; }
    IpcBridge* bridge() const { return bridge_.get(); }
    AppMenu* menu() const { return menu_.get(); }

private:
    // The first instance's start: the window exists (hidden) before the setup step decides to show it.
    void startup() {
        // GTK took the user's locale; numbers the back end reads and writes stay in the C form.
        std::setlocale(LC_NUMERIC, "C");
        app_ = std::make_shared<App>(std::make_shared<GtkShell>(*this));
        register_all_commands(registry_);
        bridge_ = std::make_unique<IpcBridge>(*app_, registry_);
        create_main_window();
        try {
            setup_app();
        } catch (...) {
            auto text = error_text_of(std::current_exception());
            logger()->error("Ambervault could not start: {}", text);
            std::fprintf(stderr, "Ambervault could not start: %s\n", text.c_str());
            failed_ = true;
            g_application_quit(G_APPLICATION(gtk_app_));
        }
    }

    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, WindowHost* self) {
        if (self->failed_ || !g_application_command_line_get_is_remote(command_line)) return 0;
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        on_second_launch(*self->app_, args, cwd ? std::filesystem::path(cwd) : std::filesystem::path());
        return 0;
    }

    WebKitWebView* create_web_view() {
        WebKitWebsiteDataManager* data = nullptr;
        if (auto dir = app_data_dir()) {
            auto cache = std::filesystem::path(g_get_user_cache_dir()) / identity::app_id / "webview";
            data = webkit_website_data_manager_new("base-data-directory", (*dir / "webview").c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new(nullptr);
        }
        WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        register_page_schemes(web_context, context_.assets);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        bridge_->install(content);

        WebKitSettings* settings =
            webkit_settings_new_with_settings("enable-developer-extras", gboolean(context_.window.devtools),
                                              "javascript-can-open-windows-automatically", FALSE, nullptr);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                  "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_object_unref(web_context);

        install_navigation_policy(view);
        install_file_drop(view, [this](const Json& event) { app_->emit(drag_drop_event, event); });
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_ended), this);
        return view;
    }

    // The page's web process crashed: load the page again, unless it crashed moments ago too
    // (a page that cannot run would otherwise be reloaded forever).
    static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, WindowHost* self) {
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const gint64 now = g_get_monotonic_time();
        if (self->last_page_restart_ && now - self->last_page_restart_ < 10 * G_USEC_PER_SEC) {
            logger()->error("The page stopped again right after it was reloaded; not reloading it");
            return;
        }
        self->last_page_restart_ = now;
        logger()->warn("The page stopped unexpectedly; loading it again");
        reload_page(view, self->start_url());
    }

    void set_window_icon() {
        auto png = read_asset(context_.assets, "/logo.png");
        if (!png) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    void create_main_window() {
        const auto& settings = context_.window;
        window_ = GTK_WINDOW(gtk_application_window_new(gtk_app_));
        gtk_window_set_title(window_, std::string(settings.title).c_str());
        gtk_window_set_default_size(window_, settings.width, settings.height);
        GdkGeometry geometry{};
        geometry.min_width = settings.min_width;
        geometry.min_height = settings.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        if (settings.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        set_window_icon();

        view_ = create_web_view();
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        gtk_widget_show_all(box_);
        bridge_->attach(view_, window_);

        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, WindowHost* self) -> gboolean {
                             return on_main_window_close_request(*self->app_);
                         }),
                         this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, WindowHost* self) {
                             self->bridge_->attach(nullptr, nullptr);
                             self->window_ = nullptr;
                             self->view_ = nullptr;
                         }),
                         this);

        load_page(view_, start_url());
    }

    // The window's first page.
    std::string start_url() const { return std::string(config::page_origin) + "/" + std::string(context_.window.url); }

    // The setup step, in its order. The menu, the log file and the storage folder are required;
    // everything after them only logs its failures.
    void setup_app() {
        menu_ = std::make_unique<AppMenu>(gtk_app_, view_, [this](const std::string& id) { on_menu_event(id); });
        gtk_box_pack_start(GTK_BOX(box_), menu_->widget(), FALSE, FALSE, 0);

        auto log_dir = app_log_dir();
        if (log_dir) log::init_log_file(*log_dir);
        install_panic_handler(app_data_dir());
        logger()->info("Ambervault starting up: version={}, platform={}-{}", identity::version, "linux", "x86_64");
        if (log_dir) logger()->info("Log file path: {}", log::log_file_path(*log_dir).string());
        log_legacy_migration(options_.migrations);

        setup_services(*app_, StartupOptions{});
        auto restart_hidden = tray::start_desktop_services(*app_, gtk_window_get_icon(window_));
        spawn_desktop_integration_defaults(*app_);

        std::error_code no_cwd;
        auto cwd = std::filesystem::current_path(no_cwd);
        auto launch =
            read_first_launch(restart_hidden, args_, no_cwd ? std::string() : cwd.string(), tray_exists && !quitting);
        if (launch.start_hidden)
            hide_main_window(*app_);
        else
            app_->shell().show_main_window_maximized();
        if (launch.upload) spawn_quick_upload_request(*app_, std::move(*launch.upload));
        update::start_update_loop(*app_);
    }

    void on_menu_event(const std::string& id) {
        if (id == "help-guide") {
            open_guide(*app_);
            return;
        }
        if (id == "quit") {
            g_application_quit(G_APPLICATION(gtk_app_));
            return;
        }
        if (!window_) return;
        if (id == "reload")
            reload_page(view_, start_url());
        else if (id == "close")
            gtk_window_close(window_);
        else if (id == "minimize")
            gtk_window_iconify(window_);
        else if (id == "maximize")
            gtk_window_is_maximized(window_) ? gtk_window_unmaximize(window_) : gtk_window_maximize(window_);
    }

    const AppContext& context_;
    HostOptions options_;
    std::vector<std::string> args_;
    GtkApplication* gtk_app_ = nullptr;
    std::shared_ptr<App> app_;
    CommandRegistry registry_;
    std::unique_ptr<IpcBridge> bridge_;
    std::unique_ptr<AppMenu> menu_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* box_ = nullptr;
    gint64 last_page_restart_ = 0;
    bool failed_ = false;
};

void GtkShell::emit(std::string_view event, const Json& payload) {
    run_on_main([this, event = std::string(event), text = json::compact(payload)] {
        if (auto* bridge = host_.bridge()) bridge->emit(event, text);
    });
}

void GtkShell::hide_main_window() {
    run_on_main([this] {
        if (auto* w = host_.window()) gtk_widget_hide(GTK_WIDGET(w));
    });
}

void GtkShell::reveal_main_window() {
    run_on_main([this] {
        auto* w = host_.window();
        if (!w) return;
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_deiconify(w);
        gtk_window_present(w);
    });
}

void GtkShell::show_main_window_maximized() {
    run_on_main([this] {
        auto* w = host_.window();
        if (!w) return;
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_maximize(w);
    });
}

void GtkShell::set_help_menu_texts(const std::string& help, const std::string& guide) {
    run_on_main([this, help, guide] {
        if (auto* menu = host_.menu()) menu->set_help_texts(help, guide);
    });
}

void GtkShell::show_notification(const std::string& title, const std::string& body) {
    window::show_notification(title, body);
}

// Workers ask too; GTK answers only on the main thread. A main loop that does not answer soon
// (busy, or closing) counts as "not looking", so the notice is shown.
bool GtkShell::main_window_focused() {
    if (on_main_thread()) return tray::main_window_focused();
    auto answer = std::make_shared<std::promise<bool>>();
    auto focused = answer->get_future();
    run_on_main([answer] { answer->set_value(tray::main_window_focused()); });
    if (focused.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    return focused.get();
}

void GtkShell::set_tray_backup_plans(const std::vector<std::pair<std::string, std::string>>& plans) {
    tray::set_tray_backup_plans(plans);
}

void GtkShell::set_tray_update_version(const std::optional<std::string>& version) {
    tray::set_tray_update_version(version);
}

}  // namespace

AppContext build_app_context(const AssetTable& assets) {
    AppContext context{config::product_info(), config::main_window(), assets};
    if (!read_asset(assets, "/" + std::string(context.window.url)))
        throw std::runtime_error("the page " + std::string(context.window.url) +
                                 " is missing from this build (configure with AV_BUILD_UI=ON)");
    return context;
}

int run_window_host(int argc, char** argv, const AppContext& context, HostOptions options) {
    WindowHost host(argc, argv, context, std::move(options));
    return host.run(argc, argv);
}

}  // namespace av::window
