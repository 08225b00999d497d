// A GTK module for the real-window tests, loaded into the unchanged program through GTK_MODULES.
// It reports on standard output, one line each:
//   AVPROBE numeric-locale <JSON>   the program's LC_NUMERIC, once the page has loaded
//   AVPROBE menu <JSON>             the menu bar's items, once the page has loaded
//   AVPROBE step <n> <JSON>         the result of step n of the script named by AV_PROBE_SCRIPT,
//   AVPROBE step <n> ERROR <text>   run in the page one after the other
//   AVPROBE done                    after the last step
//   AVPROBE loaded <JSON>           the address of each later load of the main view that finished
//   AVPROBE command-line <JSON>     arguments and folder of a later launch handed to this one
//   AVPROBE chooser <JSON>          a file chooser answered: its title and the path given
//   AVPROBE chooser ERROR <text>    a file chooser cancelled: no path, or the path never took
// and the page's console messages as WebKit writes them.
// Steps are bodies of async functions, separated by lines "//--- step".
// The shell's file choosers are answered with the path a step leaves in window.__AVPROBE_CHOOSE__
// before it opens one (taken once); a path ending in "/" keeps a save dialog's proposed name.
// The module is built with the tests only; the program itself knows nothing of it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Probe {
    std::vector<std::string> steps;
    std::size_t next = 0;
    bool started = false;
    bool marked = false;
    WebKitWebView* view = nullptr;
};

// A page driven by these tests is under automation, as one driven by WebDriver is: the guided tour
// then never starts by itself over the steps. A test of that start lets it (AV_PROBE_TOUR_STARTS).
void mark_automation(WebKitWebView* view) {
    auto* script = webkit_user_script_new(
        "Object.defineProperty(Navigator.prototype, 'webdriver', { get: () => true, configurable: true });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

std::vector<std::string> read_steps(const char* path) {
    std::vector<std::string> steps;
    if (!path || !*path) return steps;
    std::ifstream in(path);
    steps.emplace_back();
    std::string line;
    while (std::getline(in, line)) {
        if (line == "//--- step")
            steps.emplace_back();
        else
            steps.back() += line + "\n";
    }
    return steps;
}

void report(const std::string& line) {
    std::printf("AVPROBE %s\n", line.c_str());
    std::fflush(stdout);
}

// A JSON string literal of a UTF-8 text.
std::string quoted(const char* text) {
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// One menu item as "label" or "label|accelerator"; a separator as "-".
std::string describe_item(GtkWidget* item) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "\"-\"";
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    std::string text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (child && GTK_IS_ACCEL_LABEL(child)) {
        guint key = 0;
        GdkModifierType mods = GdkModifierType(0);
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &mods);
        if (key) {
            gchar* name = gtk_accelerator_name(key, mods);
            text += std::string("|") + name;
            g_free(name);
        }
    }
    return quoted(text.c_str());
}

GtkWidget* find_menu_bar(GtkWidget* widget) {
    if (GTK_IS_MENU_BAR(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find_menu_bar(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// [{"title": "File", "items": ["Quit|<Control>q"]}, ...]
void report_menu(WebKitWebView* view) {
    GtkWidget* bar = find_menu_bar(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    std::string json = "[";
    if (bar) {
        GList* menus = gtk_container_get_children(GTK_CONTAINER(bar));
        for (GList* m = menus; m; m = m->next) {
            auto* title = GTK_MENU_ITEM(m->data);
            if (m != menus) json += ",";
            json += "{\"title\":" + quoted(gtk_menu_item_get_label(title)) + ",\"items\":[";
            if (GtkWidget* submenu = gtk_menu_item_get_submenu(title)) {
                GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
                for (GList* i = items; i; i = i->next)
                    json += (i != items ? "," : "") + describe_item(GTK_WIDGET(i->data));
                g_list_free(items);
            }
            json += "]}";
        }
        g_list_free(menus);
    }
    report("menu " + json + "]");
}

void run_next(WebKitWebView* view, Probe* probe);

void on_step_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    auto* view = WEBKIT_WEB_VIEW(source);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
    const std::string prefix = "step " + std::to_string(probe->next) + " ";
    if (value) {
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        report(prefix + (json ? json : "null"));
        g_free(json);
        g_object_unref(value);
    } else {
        report(prefix + "ERROR " + (error ? error->message : "unknown"));
        g_clear_error(&error);
    }
    ++probe->next;
    run_next(view, probe);
}

void run_next(WebKitWebView* view, Probe* probe) {
    if (probe->next == probe->steps.size()) {
        report("done");
        return;
    }
    webkit_web_view_call_async_javascript_function(view, probe->steps[probe->next].c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_step_done, probe);
}

gboolean on_load_changed(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (n_values < 2) return TRUE;
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    if (probe->started) {
        if (g_value_get_enum(&values[1]) == WEBKIT_LOAD_FINISHED)
            report("loaded " + quoted(webkit_web_view_get_uri(view)));
        return TRUE;
    }
    if (!probe->marked) {
        probe->marked = true;
        if (!std::getenv("AV_PROBE_TOUR_STARTS")) mark_automation(view);
    }
    // The page's console messages go to standard output too, for the tests' failure reports.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    if (g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !g_str_has_prefix(uri, "ambervault:")) return TRUE;
    probe->started = true;
    probe->view = view;
    report("numeric-locale " + quoted(std::setlocale(LC_NUMERIC, nullptr)));
    report_menu(view);
    run_next(view, probe);
    return TRUE;
}

gboolean on_command_line(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
    if (n_values < 2) return TRUE;
    auto* command_line = G_APPLICATION_COMMAND_LINE(g_value_get_object(&values[1]));
    if (!g_application_command_line_get_is_remote(command_line)) return TRUE;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::string json = "{\"args\":[";
    for (int i = 0; i < argc; ++i) json += (i ? "," : "") + quoted(argv[i]);
    g_strfreev(argv);
    json += "],\"cwd\":" + quoted(g_application_command_line_get_cwd(command_line)) + "}";
    report("command-line " + json);
    return TRUE;
}

// A file chooser on its way to the path a step asked for.
struct Choice {
    GtkWidget* dialog;
    std::string path;
    int polls = 0;
};

void finish_choice(Choice* choice, bool taken) {
    if (taken) {
        const char* title = gtk_window_get_title(GTK_WINDOW(choice->dialog));
        report("chooser {\"title\":" + quoted(title) + ",\"path\":" + quoted(choice->path.c_str()) + "}");
    } else {
        report("chooser ERROR the chooser never took " + choice->path);
    }
    gtk_dialog_response(GTK_DIALOG(choice->dialog), taken ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    g_object_unref(choice->dialog);
    delete choice;
}

// The chooser loads folders on its own time: answer once it shows the path, for up to 20 s.
gboolean poll_choice(gpointer data) {
    auto* choice = static_cast<Choice*>(data);
    gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(choice->dialog));
    const bool taken = now && choice->path == now;
    g_free(now);
    if (taken || ++choice->polls > 400) {
        finish_choice(choice, taken);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void on_choice(GObject* source, GAsyncResult* result, gpointer data) {
    auto* choice = static_cast<Choice*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value && jsc_value_is_string(value)) {
        gchar* path = jsc_value_to_string(value);
        choice->path = path;
        g_free(path);
    }
    if (value) g_object_unref(value);
    g_clear_error(&error);
    auto* chooser = GTK_FILE_CHOOSER(choice->dialog);
    if (choice->path.empty()) {
        choice->path = "(no path was given)";
        finish_choice(choice, false);
        return;
    }
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        if (choice->path.back() == '/') {
            gchar* proposed = gtk_file_chooser_get_current_name(chooser);
            choice->path += proposed ? proposed : "";
            g_free(proposed);
        }
        gchar* folder = g_path_get_dirname(choice->path.c_str());
        gchar* name = g_path_get_basename(choice->path.c_str());
        gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(folder);
        g_free(name);
    } else {
        gtk_file_chooser_select_filename(chooser, choice->path.c_str());
    }
    g_timeout_add(50, poll_choice, choice);
}

gboolean on_map(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (n_values < 1 || !probe->view) return TRUE;
    auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    if (!GTK_IS_FILE_CHOOSER_DIALOG(widget)) return TRUE;
    auto* choice = new Choice{GTK_WIDGET(g_object_ref(widget)), {}};
    webkit_web_view_call_async_javascript_function(
        probe->view, "const path = window.__AVPROBE_CHOOSE__; delete window.__AVPROBE_CHOOSE__; return path ?? null;",
        -1, nullptr, nullptr, nullptr, nullptr, on_choice, choice);
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    // Signals exist once their class does; no web view has been made yet. (GTK loads the module
    // into WebKit's web process too, where the hooks never fire.)
    g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    g_type_class_ref(G_TYPE_APPLICATION);
    g_type_class_ref(GTK_TYPE_WIDGET);
    auto* probe = new Probe{read_steps(std::getenv("AV_PROBE_SCRIPT"))};
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed, probe,
                               nullptr);
    g_signal_add_emission_hook(g_signal_lookup("command-line", G_TYPE_APPLICATION), 0, on_command_line, nullptr,
                               nullptr);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, probe, nullptr);
}
