/*
 * Builds the window's menu bar and routes its items in two ways. Items with an action name
 * activate an application action, which passes its own name to one shared callback; the action's
 * keys lead to the same place. Edit items skip the actions and send an editing command straight to
 * the web view. The constructor registers the actions, fills the menus from left to right and
 * keeps the two Help widgets so that their texts can be replaced later.
 */
#include "desktop/app_menu.hpp"

#include "app/i18n.hpp"

#include <array>

namespace av::window {
namespace {

struct Shortcut {
    // Zero means no shortcut, and item() then leaves the label without one.
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// The shortcut is only drawn beside the text; nothing is bound to the key here. The keys that work
// are set in add_actions, so the two have to agree.
GtkWidget* item(const char* text, Shortcut shortcut = {}) {
    GtkWidget* widget = gtk_menu_item_new_with_label(text);
    if (shortcut.key)
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), shortcut.key,
                                  shortcut.modifiers);
    return widget;
}

// `action` carries the "app." prefix of the application's action group, while add_actions
// registers the bare name: "app.quit" reaches "quit".
GtkWidget* action_item(const char* text, const char* action, Shortcut shortcut = {}) {
    GtkWidget* widget = item(text, shortcut);
    gtk_actionable_set_action_name(GTK_ACTIONABLE(widget), action);
    return widget;
}

// Returns the new menu, not the title, so that callers can append entries to it.
GtkWidget* submenu(GtkWidget* bar, GtkWidget* title) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
    return menu;
}

void append(GtkWidget* menu, GtkWidget* entry) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry); }

// Edit items run the web view's own editing commands. Their shortcuts are only shown: the keys go
// to the page, which handles copy and paste itself in places.
struct EditItem {
    const char* text;
    const char* command;
    Shortcut shortcut;
};

constexpr auto kCtrl = GDK_CONTROL_MASK;

// The order is the order in the menu, and the constructor puts its separator after index 1, so an
// entry added before Redo moves that line.
const std::array<EditItem, 6> kEditItems = {{
    {"Undo", WEBKIT_EDITING_COMMAND_UNDO, {GDK_KEY_z, kCtrl}},
    {"Redo", WEBKIT_EDITING_COMMAND_REDO, {GDK_KEY_z, GdkModifierType(kCtrl | GDK_SHIFT_MASK)}},
    {"Cut", WEBKIT_EDITING_COMMAND_CUT, {GDK_KEY_x, kCtrl}},
    {"Copy", WEBKIT_EDITING_COMMAND_COPY, {GDK_KEY_c, kCtrl}},
    {"Paste", WEBKIT_EDITING_COMMAND_PASTE, {GDK_KEY_v, kCtrl}},
    {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL, {GDK_KEY_a, kCtrl}},
}};

void add_edit_item(GtkWidget* menu, WebKitWebView* view, const EditItem& edit) {
    GtkWidget* widget = item(edit.text, edit.shortcut);
    // The handler is a plain function without captures: the command travels on the widget and the
    // view as user data. The pointer is stored uncopied, which suits WebKit's string constants.
    g_object_set_data(G_OBJECT(widget), "av-editing-command", const_cast<char*>(edit.command));
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer view) {
                         auto* command =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(self), "av-editing-command"));
                         webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
                     }),
                     view);
    append(menu, widget);
}

// The actions keep the bare `on_item` pointer, so it must outlive them. Choosing "app.reload", or
// pressing Ctrl+R, calls it with "reload".
void add_actions(GtkApplication* application, std::function<void(const std::string&)>* on_item) {
    for (const char* id : {"quit", "minimize", "maximize", "reload", "close", "help-guide"}) {
        GSimpleAction* action = g_simple_action_new(id, nullptr);
        g_signal_connect(
            action, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
                (*static_cast<std::function<void(const std::string&)>*>(data))(g_action_get_name(G_ACTION(self)));
            }),
            on_item);
        g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
        // The action map holds its own reference, so the one from creation is given up.
        g_object_unref(action);
    }
    // GTK takes a list of keys ended by null. Minimize, maximize and any other action without a
    // list here are reached without a key.
    const char* quit[] = {"<Control>q", nullptr};
    const char* reload[] = {"<Control>r", nullptr};
    const char* close[] = {"<Control>w", nullptr};
    const char* guide[] = {"F1", nullptr};
    gtk_application_set_accels_for_action(application, "app.quit", quit);
    gtk_application_set_accels_for_action(application, "app.reload", reload);
    gtk_application_set_accels_for_action(application, "app.close", close);
    gtk_application_set_accels_for_action(application, "app.help-guide", guide);
}

}  // namespace

AppMenu::AppMenu(GtkApplication* application, WebKitWebView* view, std::function<void(const std::string&)> on_item)
    : bar_(gtk_menu_bar_new()) {
    // Lives as long as the application's actions, which is the whole run.
    add_actions(application, new std::function<void(const std::string&)>(std::move(on_item)));

    GtkWidget* file = submenu(bar_, item("File"));
    append(file, action_item("Quit", "app.quit", {GDK_KEY_q, kCtrl}));

    GtkWidget* edit = submenu(bar_, item("Edit"));
    for (size_t i = 0; i < kEditItems.size(); ++i) {
        add_edit_item(edit, view, kEditItems[i]);
        if (i == 1) append(edit, gtk_separator_menu_item_new());
    }

    GtkWidget* window = submenu(bar_, item("Window"));
    append(window, action_item("Minimize", "app.minimize"));
    append(window, action_item("Maximize or Restore", "app.maximize"));
    append(window, gtk_separator_menu_item_new());
    // The way back when the page is lost (a blank or broken view): the menu bar is still there.
    append(window, action_item("Reload Page", "app.reload", {GDK_KEY_r, kCtrl}));
    append(window, action_item("Close Window", "app.close", {GDK_KEY_w, kCtrl}));

    // The translated text is a temporary that lives until the end of the statement; that is
    // enough, as GTK copies labels.
    help_ = item(translate_text("Help").c_str());
    GtkWidget* help = submenu(bar_, help_);
    guide_ = action_item(translate_text("Ambervault Guide").c_str(), "app.help-guide", {GDK_KEY_F1});
    append(help, guide_);

    // These widgets start hidden. The call comes last so that it covers the whole tree; an entry
    // appended later must be shown separately.
    gtk_widget_show_all(bar_);
}

// Replaces the texts only: the guide entry keeps its action and the F1 drawn beside it.
void AppMenu::set_help_texts(const std::string& help, const std::string& guide) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(help_), help.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(guide_), guide.c_str());
}

}  // namespace av::window
