/*
 * Connects the page to the application's commands and host functions. install adds the injected
 * script and the message handler, and attach supplies the view and window that later calls use.
 * Each message goes from on_message to handle, which checks origin and token, parses it and passes
 * it to a host function or to the command dispatcher. A PendingReply carries the answer back, at
 * once or later. emit sends events the other way by calling the script's receiver in the page.
 */
#include "desktop/ipc_bridge.hpp"

#include "app/app.hpp"
#include "app/app_config.hpp"
#include "app/dispatcher.hpp"
#include "base/logging.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/host_functions.hpp"
#include "desktop/links.hpp"
#include "desktop/main_thread.hpp"

#include <cstdio>
#include <random>

namespace av::window {
namespace {

constexpr std::string_view kRefusal = "Command calls are only accepted from the application's own page";

// Joins four random numbers of eight hex digits each into 32 characters; 0xab becomes 000000ab.
// Hex digits need no JSON escaping, so the token looks the same in the raw message, where
// opens_with_token compares it.
std::string new_token() {
    std::random_device source;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        // Eight digits and the terminating zero.
        char part[9];
        std::snprintf(part, sizeof part, "%08x", source());
        token += part;
    }
    return token;
}

// One message's reply, answered exactly once on the main thread, where WebKit's objects live.
class PendingReply {
public:
    // Takes its own references, because the answer may come long after the signal handler that
    // lent these objects has returned.
    PendingReply(JSCContext* context, WebKitScriptMessageReply* reply)
        : context_(JSC_CONTEXT(g_object_ref(context))), reply_(webkit_script_message_reply_ref(reply)) {}

    // Sends {"ok":true,"value":...} or {"ok":false,"error":...} and ends this object.
    void answer(bool ok, const Json& value) {
        Json envelope = ok ? Json{{"ok", true}, {"value", value}} : Json{{"ok", false}, {"error", value}};
        JSCValue* text = jsc_value_new_string(context_, json::compact(envelope).c_str());
        webkit_script_message_reply_return_value(reply_, text);
        g_object_unref(text);
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
        // No one may touch the object after answer, and a second call would use freed memory. The
        // private destructor keeps other code from deleting it or placing it on the stack.
        delete this;
    }

private:
    ~PendingReply() = default;
    JSCContext* context_;
    WebKitScriptMessageReply* reply_;
};

// A missing field and one that is not a string both give an empty text, which never equals the
// 32-character token.
std::string string_field(const Json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        // Events sent while no page is loaded (start-up, a reload) are dropped.
        log::target(log::kAppTarget)->debug("Event not delivered: {}", error->message);
        g_error_free(error);
    }
}

}  // namespace

IpcBridge::IpcBridge(App& app, const CommandRegistry& registry) : app_(app), registry_(registry), token_(new_token()) {}

void IpcBridge::install(WebKitUserContentManager* manager) {
    // The script is injected only into pages whose address matches this pattern, at the start of
    // each document and before the page's own scripts.
    const std::string allow = std::string(config::page_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    const std::string handler(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr);
    // The signal's detail limits it to this handler's name. The bridge is passed as a bare
    // pointer, so it has to outlive the connection.
    g_signal_connect(manager, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message), this);
}

void IpcBridge::attach(WebKitWebView* view, GtkWindow* window) {
    view_ = view;
    window_ = window;
}

gboolean IpcBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
    std::string text;
    // A value that is not a string leaves the text empty, and handle then refuses it for lack of a
    // token.
    if (jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        text = s;
        g_free(s);
    }
    static_cast<IpcBridge*>(self)->handle(text, jsc_value_get_context(value), reply);
    // TRUE tells WebKit that the reply is taken care of, even if it is given later.
    return TRUE;
}

void IpcBridge::handle(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply) {
    // From here on, each path through this function has to lead to exactly one answer, which also
    // frees the object.
    auto* pending = new PendingReply(context, reply);

    // The handler is visible to every frame and WebKit does not say which one posted: only the top
    // frame's injected script knows the token, and the view must still show our own page.
    // A message without the token at its start is refused unread: any frame can post a large one.
    const char* view_uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    const std::string origin = view_uri ? url_origin(view_uri) : std::string();
    const auto refuse = [pending] {
        log::target(log::kAppTarget)->warn("Refused a command call that did not come from the application's page");
        pending->answer(false, Json(kRefusal));
    };
    if (origin != config::page_origin || !opens_with_token(text, token_)) return refuse();
    std::string parse_error;
    auto message = json::try_parse_strict(text, &parse_error);
    // Arguments nested too deeply get their own error text, as the token was already found at the
    // start; other parse failures are refused like foreign messages.
    if (!message && parse_error.find("nested more than") != std::string::npos) {
        log::target(log::kAppTarget)->warn("Refused a command call: {}", parse_error);
        pending->answer(false, Json("Command arguments are " + parse_error));
        return;
    }
    // The first test saw only raw bytes, so the token is compared again as the parsed field.
    if (!message || !message->is_object() || string_field(*message, "token") != token_) return refuse();

    Json args = message->contains("args") ? (*message)["args"] : Json::object();
    // A message with both "host" and "cmd" is treated as a host call.
    if (message->contains("host")) {
        auto name = string_field(*message, "host");
        if (!config::host_function_allowed(name, origin, config::main_window().label)) {
            pending->answer(false, Json("Command " + name + " not allowed by ACL"));
            return;
        }
        auto answer = [pending](bool ok, const Json& value) { pending->answer(ok, value); };
        // A false result means that the function did not run and did not use the answer, so the
        // unknown name is answered here.
        if (!call_host_function(window_, name, args, answer))
            pending->answer(false, Json(command_not_found_text(name)));
        return;
    }

    auto name = string_field(*message, "cmd");
    // The answer goes through run_on_main, because PendingReply uses WebKit objects. The value is
    // captured by copy, since the reference may be gone when the closure runs.
    auto responder = std::make_shared<Responder>(
        [pending](bool ok, const Json& value) { run_on_main([pending, ok, value] { pending->answer(ok, value); }); });
    if (!dispatch_command(app_, registry_, name, std::move(args), responder))
        responder->reject(command_not_found_text(name));
}

void IpcBridge::emit(std::string_view event, const std::string& payload_json) {
    // Without a view there is no page to tell, so the event is dropped.
    if (!view_) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(std::string(event).c_str()));
    // The payload stays JSON text inside a string and is parsed by the page's receiver. Both keys
    // become the parameter names that the body from event_delivery_body uses.
    g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload_json.c_str()));
    auto body = event_delivery_body();
    webkit_web_view_call_async_javascript_function(view_, body.data(), gssize(body.size()),
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   on_event_delivered, nullptr);
}

}  // namespace av::window
