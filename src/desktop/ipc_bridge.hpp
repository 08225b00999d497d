// The page's way in and the back end's way out: command calls and host-function calls from the
// top frame of our own page (script message handler with reply), and events to the page.
#pragma once
#include "base/json.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace av {
class App;
class CommandRegistry;
}  // namespace av

namespace av::window {

class IpcBridge {
public:
    IpcBridge(App& app, const CommandRegistry& registry);
    IpcBridge(const IpcBridge&) = delete;
    IpcBridge& operator=(const IpcBridge&) = delete;

    // Injects the host object into `manager` and listens to its messages. Before the view exists.
    void install(WebKitUserContentManager* manager);
    // The view whose page is talked to, and the window that hosts its dialogs.
    void attach(WebKitWebView* view, GtkWindow* window);

    // Delivers an event to the page's listeners. Main thread; dropped when no page is loaded.
    void emit(std::string_view event, const std::string& payload_json);

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    void handle(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply);

    App& app_;
    const CommandRegistry& registry_;
    std::string token_;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
};

}  // namespace av::window
