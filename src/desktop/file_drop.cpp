/*
 * Turns GTK's drag signals on the web view into enter, over, leave and drop payloads for the page.
 * One FileDrop per view carries the state between the handlers: a motion or a drop asks for the
 * dragged addresses, and on_data turns the answer into paths and reports enter or drop. A leave is
 * held back until the main loop runs again, because a motion or a drop may follow it at once.
 */
#include "desktop/file_drop.hpp"

#include <string>
#include <vector>

namespace av::window {
namespace {

// One external drag over the view. GTK asks for the dragged data asynchronously, so the paths
// become known one "drag-data-received" after the first motion (and again at the drop).
struct FileDrop {
    std::function<void(const Json&)> emit;
    GdkDragContext* drag = nullptr;  // the drag being followed; not owned
    std::vector<std::string> paths;
    // Set once the page was told "enter"; "over" and "leave" are sent only after that.
    bool entered = false;
    // Tells on_data that the data it receives belongs to the drop and not to the first motion.
    bool dropping = false;
    int x = 0;
    int y = 0;
    // The main loop source of a postponed leave, or 0 when none is waiting.
    guint pending_leave = 0;
};

GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

// An external drag that offers file addresses: ours. Anything else (a drag inside the page, text
// from another program) goes to the web view as usual.
bool carries_files(GtkWidget* widget, GdkDragContext* context) {
    // A source widget is known only for drags that began in this program, so those are left to the
    // web view.
    if (gtk_drag_get_source_widget(context)) return false;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_target()) return true;
    return false;
}

Json payload(const FileDrop& drop, const char* type, GtkWidget* widget) {
    // GTK gives positions in logical pixels and the page receives device pixels: x = 120 at scale
    // 2 is sent as 240. A leave carries no paths and the position 0, 0.
    const int scale = gtk_widget_get_scale_factor(widget);
    Json paths = Json::array();
    if (std::string_view(type) != "leave")
        for (const auto& p : drop.paths) paths.push_back(p);
    bool left = std::string_view(type) == "leave";
    return Json{{"type", type},
                {"paths", std::move(paths)},
                {"position", {{"x", left ? 0 : drop.x * scale}, {"y", left ? 0 : drop.y * scale}}}};
}

// Leaves pending_leave alone: that source is still scheduled, and its id is needed to remove it.
void reset(FileDrop& drop) {
    drop.drag = nullptr;
    drop.paths.clear();
    drop.entered = false;
    drop.dropping = false;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, FileDrop* drop) {
    if (!carries_files(widget, context)) return FALSE;
    if (drop->pending_leave) {
        // GTK reports a leave before each drop and when the pointer crosses child windows; a motion
        // right after it means the drag is still here.
        g_source_remove(drop->pending_leave);
        drop->pending_leave = 0;
    }
    drop->x = x;
    drop->y = y;
    if (drop->drag != context) {
        // A new context means a new drag, so the state of the last one is dropped before the data
        // is requested. Until the data arrives, further motions send nothing.
        reset(*drop);
        drop->drag = context;
        gtk_drag_get_data(widget, context, uri_list_target(), time);
    } else if (drop->entered) {
        drop->emit(payload(*drop, "over", widget));
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    // TRUE marks the motion as handled, which keeps the web view's own handler from running.
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, FileDrop* drop) {
    if (context != drop->drag) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (drop->pending_leave) return;
    struct Leave {
        FileDrop* drop;
        GtkWidget* widget;
    };
    // The callback clears pending_leave first, since returning G_SOURCE_REMOVE ends the source and
    // its id must not be removed again. During a drop it keeps the state, which on_data still
    // needs for the paths.
    drop->pending_leave = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* leave = static_cast<Leave*>(data);
            FileDrop& d = *leave->drop;
            d.pending_leave = 0;
            if (!d.dropping) {
                if (d.entered) d.emit(payload(d, "leave", leave->widget));
                reset(d);
            }
            return G_SOURCE_REMOVE;
        },
        new Leave{drop, widget}, [](gpointer data) { delete static_cast<Leave*>(data); });
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, FileDrop* drop) {
    if (!carries_files(widget, context)) return FALSE;
    drop->drag = context;
    drop->dropping = true;
    drop->x = x;
    drop->y = y;
    gtk_drag_get_data(widget, context, uri_list_target(), time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* data, guint, guint time,
             FileDrop* drop) {
    if (context != drop->drag) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    // The data comes once for the motion and again for the drop, so the earlier paths are
    // replaced, not added to.
    drop->paths.clear();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u)
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                drop->paths.emplace_back(path);
                g_free(path);
            }
        g_strfreev(uris);
    }
    if (drop->dropping) {
        drop->emit(payload(*drop, "drop", widget));
        // The drop counts as successful only if at least one address became a local path. The
        // FALSE says that the source must not delete its files.
        gtk_drag_finish(context, !drop->paths.empty(), FALSE, time);
        reset(*drop);
        return;
    }
    drop->entered = true;
    drop->emit(payload(*drop, "enter", widget));
}

}  // namespace

void install_file_drop(WebKitWebView* view, std::function<void(const Json&)> emit) {
    auto* drop = new FileDrop;
    drop->emit = std::move(emit);
    // The view owns the state and frees it when it is finalized. A waiting leave is removed first,
    // because its callback would use the freed state.
    g_object_set_data_full(G_OBJECT(view), "av-file-drop", drop, [](gpointer p) {
        auto* d = static_cast<FileDrop*>(p);
        if (d->pending_leave) g_source_remove(d->pending_leave);
        delete d;
    });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drop);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drop);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drop);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drop);
}

}  // namespace av::window
