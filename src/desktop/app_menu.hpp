// The native menu bar of the window "main": File, Edit, Window and Help. Its items are actions of
// the application ("app.quit", "app.minimize", "app.maximize", "app.reload", "app.close",
// "app.help-guide"), so the shortcuts Ctrl+Q, Ctrl+R, Ctrl+W and F1 work anywhere in the window.
#pragma once
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace av::window {

class AppMenu {
public:
    // `on_item` receives the id of a chosen File, Window or Help item. The Edit items act on the
    // web view directly.
    AppMenu(GtkApplication* application, WebKitWebView* view, std::function<void(const std::string&)> on_item);

    GtkWidget* widget() const { return bar_; }

    // The texts of the Help submenu and its guide item (the interface language changed).
    void set_help_texts(const std::string& help, const std::string& guide);

private:
    GtkWidget* bar_;
    GtkWidget* help_ = nullptr;
    GtkWidget* guide_ = nullptr;
};

}  // namespace av::window
