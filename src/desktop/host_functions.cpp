/*
 * Runs the native functions the page may call by name: message boxes, file choosers, clipboard
 * text, links and application facts. call_host_function looks the name up in a table and runs the
 * entry with the decoded arguments and a reply callback. Some entries answer before they return;
 * dialogs, clipboard reads and links answer later from a GTK or link callback, so the reply is
 * kept on the heap or in a closure until then. An argument that cannot be decoded throws, and the
 * exception becomes an error reply in call_host_function.
 */
#include "desktop/host_functions.hpp"

#include "app/dispatcher.hpp"
#include "app/storage_dir.hpp"
#include "base/command_args.hpp"
#include "base/identity.hpp"
#include "desktop/links.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace av::window {
namespace {

namespace fs = std::filesystem;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// Turns the page's filter list into FileFilter values and keeps its order. One bad entry throws
// and so fails the whole call, before a chooser is created.
std::vector<FileFilter> decode_filters(const Json& value) {
    if (!value.is_array()) throw_invalid_type(value, "a sequence");
    std::vector<FileFilter> filters;
    for (const auto& item : value) {
        if (!item.is_object()) throw_invalid_type(item, "struct DialogFilter");
        auto name = item.find("name");
        auto extensions = item.find("extensions");
        if (name == item.end()) throw DecodeFailure{"missing field `name`"};
        if (extensions == item.end()) throw DecodeFailure{"missing field `extensions`"};
        filters.push_back({decode_value<std::string>(*name), decode_value<std::vector<std::string>>(*extensions)});
    }
    return filters;
}

// An absent kind compares unequal to both texts, so it gives the information style, as does an
// unknown kind.
GtkMessageType message_type(const std::optional<std::string>& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// The label shown and the response code that GTK reports when this button is pressed.
struct Button {
    std::string label;
    int response;
};

using ResponseHandler = std::function<void(int)>;

void on_message_box_response(GtkDialog* dialog, int response, gpointer data) {
    // Takes back the handler allocated in show_message_box, so it is freed even if the call
    // throws. The box is destroyed before the answer goes out.
    std::unique_ptr<ResponseHandler> done(static_cast<ResponseHandler*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*done)(response);
}

// A modal message box; `done` receives the button's response, or GTK_RESPONSE_DELETE_EVENT when
// the box was closed otherwise.
void show_message_box(GtkWindow* parent, const CommandArgs& args, const std::vector<Button>& buttons,
                      std::function<void(int)> done) {
    // The arguments are read before the box exists, so a missing or mistyped one throws without
    // leaving a widget behind.
    auto message = args.required<std::string>("message");
    auto title = args.optional<std::string>("title").value_or(std::string(identity::product_name));
    auto kind = args.optional<std::string>("kind");

    // The message is passed through "%s", so a percent sign in the page's text is shown as it is
    // and not read as a format.
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            message_type(kind), GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    for (const auto& button : buttons) gtk_dialog_add_button(GTK_DIALOG(box), button.label.c_str(), button.response);
    // The last button is the default one, so callers put the accepting button last and must pass
    // at least one.
    gtk_dialog_set_default_response(GTK_DIALOG(box), buttons.back().response);
    // The heap copy outlives this function, which returns while the box is still open;
    // on_message_box_response frees it.
    g_signal_connect(box, "response", G_CALLBACK(on_message_box_response), new ResponseHandler(std::move(done)));
    gtk_window_present(GTK_WINDOW(box));
}

// Answers true only for the accepting button. Closing the box in another way gives a different
// response code and so counts as no.
void ask(GtkWindow* parent, const CommandArgs& args, HostReply reply) {
    std::vector<Button> buttons{{args.optional<std::string>("cancelLabel").value_or("No"), GTK_RESPONSE_NO},
                                {args.optional<std::string>("okLabel").value_or("Yes"), GTK_RESPONSE_YES}};
    show_message_box(parent, args, buttons, [reply](int r) { reply(true, Json(r == GTK_RESPONSE_YES)); });
}

// Works like ask, but with Cancel and OK as the default labels and their own response codes.
void confirm(GtkWindow* parent, const CommandArgs& args, HostReply reply) {
    std::vector<Button> buttons{{args.optional<std::string>("cancelLabel").value_or("Cancel"), GTK_RESPONSE_CANCEL},
                                {args.optional<std::string>("okLabel").value_or("OK"), GTK_RESPONSE_OK}};
    show_message_box(parent, args, buttons, [reply](int r) { reply(true, Json(r == GTK_RESPONSE_OK)); });
}

// There is nothing to choose, so each way of closing the box answers null.
void message(GtkWindow* parent, const CommandArgs& args, HostReply reply) {
    std::vector<Button> buttons{{args.optional<std::string>("okLabel").value_or("OK"), GTK_RESPONSE_OK}};
    show_message_box(parent, args, buttons, [reply](int) { reply(true, nullptr); });
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            // "*" stands for every file, also those without an extension; the general path would
            // turn it into "*.*", which needs a dot in the name.
            if (ext == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // GTK 3 matches patterns case-sensitively; "KEY" and "key" are the same file type.
            gchar* lower = g_ascii_strdown(ext.c_str(), -1);
            gchar* upper = g_ascii_strup(ext.c_str(), -1);
            // The extension comes without its dot: "Key" adds the patterns "*.key" and "*.KEY".
            gtk_file_filter_add_pattern(filter, (std::string("*.") + lower).c_str());
            gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
            g_free(lower);
            g_free(upper);
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Starts the chooser in `default_path`: a folder, or a file whose folder is used (and whose name
// is proposed when saving).
void apply_default_path(GtkFileChooser* chooser, const fs::path& default_path, bool saving) {
    // The error_code overloads report an unreadable path as "not a folder" instead of throwing, so
    // a bad default path only loses the proposal.
    std::error_code ec;
    if (fs::is_directory(default_path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
        return;
    }
    // With /tmp/out.txt, which is no folder, the chooser starts in /tmp and a save proposes
    // out.txt. A bare out.txt has no parent, so only the name is used.
    if (default_path.has_parent_path() && fs::is_directory(default_path.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, default_path.parent_path().c_str());
    if (saving && default_path.has_filename())
        gtk_file_chooser_set_current_name(chooser, default_path.filename().c_str());
}

// What open_dialog and save_dialog ask of choose_files. They fill it with designated initializers,
// so the order of the members has to match the order used there.
struct ChooserRequest {
    GtkFileChooserAction action;
    std::string title;
    bool multiple = false;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

// What the response handler needs after choose_files has returned. The multiple flag decides
// whether the answer is a list or a single path.
struct PendingChoice {
    HostReply reply;
    bool multiple;
};

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
    // Stays null unless the user accepts, which is how the page sees a cancelled chooser.
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        Json paths = Json::array();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) paths.push_back(static_cast<char*>(f->data));
        // The list and its strings belong to the caller; the paths were already copied into the
        // JSON array.
        g_slist_free_full(files, g_free);
        if (pending->multiple)
            answer = std::move(paths);
        else if (!paths.empty())
            answer = paths.front();
    }
    // Gives up the reference that choose_files got when it created the chooser. Nothing may use
    // the dialog after this.
    g_object_unref(dialog);
    pending->reply(true, answer);
}

// A native file chooser; the answer is the chosen path, a list of paths when several may be chosen,
// or null when the user cancelled.
void choose_files(GtkWindow* parent, const ChooserRequest& request, HostReply reply) {
    // A native chooser is a plain object and not a widget, so no parent owns it. This reference is
    // kept until on_chooser_response releases it.
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(request.title.c_str(), parent, request.action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    // GTK itself asks before an existing file is chosen for saving, so the page receives the path
    // only after the user agreed.
    if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, request.filters);
    if (request.default_path)
        apply_default_path(chooser, *request.default_path, request.action == GTK_FILE_CHOOSER_ACTION_SAVE);

    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response),
                     (new PendingChoice{std::move(reply), request.multiple}));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void open_dialog(GtkWindow* parent, const CommandArgs& args, HostReply reply) {
    // Read first because it decides both the chooser's action and its default title.
    bool directory = args.optional<bool>("directory").value_or(false);
    ChooserRequest request{
        .action = directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        .title = args.optional<std::string>("title").value_or(directory ? "Open Folder" : "Open File"),
        .multiple = args.optional<bool>("multiple").value_or(false),
        .default_path = args.optional<std::string>("defaultPath"),
        .filters = args.optional_with("filters", decode_filters).value_or(std::vector<FileFilter>{}),
    };
    choose_files(parent, request, std::move(reply));
}

void save_dialog(GtkWindow* parent, const CommandArgs& args, HostReply reply) {
    // The multiple flag keeps its default of false, so a save answers with one path or null.
    ChooserRequest request{
        .action = GTK_FILE_CHOOSER_ACTION_SAVE,
        .title = args.optional<std::string>("title").value_or("Save File"),
        .default_path = args.optional<std::string>("defaultPath"),
        .filters = args.optional_with("filters", decode_filters).value_or(std::vector<FileFilter>{}),
    };
    choose_files(parent, request, std::move(reply));
}

void read_clipboard_text(GtkWindow*, const CommandArgs&, HostReply reply) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The text arrives through a callback, since another program may own the clipboard. The reply
    // is moved to the heap for that time and freed by the callback; a clipboard without text
    // answers null.
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<HostReply> reply(static_cast<HostReply*>(data));
            (*reply)(true, text ? Json(text) : Json(nullptr));
        },
        new HostReply(std::move(reply)));
}

void write_clipboard_text(GtkWindow*, const CommandArgs& args, HostReply reply) {
    auto text = args.required<std::string>("text");
    // The length is passed along, so GTK does not search for the end of the text. GTK keeps its
    // own copy, and the local string may go.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), gint(text.size()));
    reply(true, nullptr);
}

void open_link(GtkWindow*, const CommandArgs& args, HostReply reply) {
    auto url = args.required<std::string>("url");
    // The link is checked before anything is opened, and a refused one is answered with an error
    // text.
    if (!is_external_link(url)) {
        reply(false, Json("Only http, https and mailto links can be opened."));
        return;
    }
    open_external_link(url, [reply](std::optional<std::string> error) {
        if (error)
            reply(false, Json(*error));
        else
            reply(true, nullptr);
    });
}

void app_version(GtkWindow*, const CommandArgs&, HostReply reply) { reply(true, Json(identity::version)); }

void app_data_folder(GtkWindow*, const CommandArgs&, HostReply reply) {
    if (auto dir = app_data_dir())
        reply(true, Json(dir->string()));
    else
        reply(false, Json("The application data folder cannot be determined: the home folder is unknown."));
}

using Function = void (*)(GtkWindow*, const CommandArgs&, HostReply);

// Built on the first call and then shared. The keys are views of string literals, which live as
// long as the program.
const std::map<std::string_view, Function>& functions() {
    static const std::map<std::string_view, Function> table{
        {"app.version", app_version},
        {"clipboard.read_text", read_clipboard_text},
        {"clipboard.write_text", write_clipboard_text},
        {"dialog.ask", ask},
        {"dialog.confirm", confirm},
        {"dialog.message", message},
        {"dialog.open", open_dialog},
        {"dialog.save", save_dialog},
        {"path.app_data_dir", app_data_folder},
        {"shell.open", open_link},
    };
    return table;
}

}  // namespace

bool call_host_function(GtkWindow* parent, std::string_view name, const Json& args, HostReply reply) {
    auto it = functions().find(name);
    // The reply has not been called here, so the caller must answer an unknown name itself.
    if (it == functions().end()) return false;
    try {
        // The function gets its own copy of the reply, which leaves this one usable in the handler
        // below. The functions read their arguments before they answer or show anything, so a
        // decoding error leads to one answer and not two.
        it->second(parent, CommandArgs(std::string(name), args), reply);
    } catch (...) {
        reply(false, Json(error_text_of(std::current_exception())));
    }
    return true;
}

}  // namespace av::window
