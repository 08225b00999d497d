// Drags files into the program's window the way a file manager does: a window of its own offers
// them as "text/uri-list", and the pointer, moved and pressed through the XTEST extension, carries
// them over the program's largest window and lets go at its centre. Both sides speak real XDND.
//   av_window_drag PID FILE...
// Exits 0 once the program took the drop, 1 when it refused it, 2 when the drag never got there
// (each with the reason on standard error). Built with the tests only.
#include "program_window.hpp"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

enum class Phase { Waiting, Lifting, Carrying, Hovering, Dropped };

struct Drag {
    Display* display = nullptr;
    long target_pid = 0;
    std::vector<std::string> uris;
    Phase phase = Phase::Waiting;
    int x = 0, y = 0;  // the pointer
    int to_x = 0, to_y = 0;
    bool begun = false;
    bool served = false;  // the program has read the files' addresses
    bool failed = false;
    GdkDragContext* context = nullptr;
    int ticks = 0;
    int status = 2;
    std::string why = "the drag did not start";
};

// The centre of the program's main window, in screen coordinates.
bool find_target(Drag& drag) {
    XWindowAttributes a;
    if (!av::test::program_window(drag.display, drag.target_pid, &a)) return false;
    drag.to_x = a.x + a.width / 2;
    drag.to_y = a.y + a.height / 2;
    return true;
}

void move_pointer(Drag& drag, int x, int y) {
    drag.x = x;
    drag.y = y;
    XTestFakeMotionEvent(drag.display, -1, x, y, CurrentTime);
    XFlush(drag.display);
}

int toward(int from, int to, int step) { return from + std::max(-step, std::min(step, to - from)); }

void finish(Drag& drag, int status, std::string why) {
    drag.status = status;
    drag.why = std::move(why);
    gtk_main_quit();
}

// One step of the hand on the mouse, every few milliseconds; each waits for what the one before
// it caused.
gboolean tick(gpointer data) {
    auto& drag = *static_cast<Drag*>(data);
    if (++drag.ticks > 1500) {
        finish(drag, 2, drag.why);
        return G_SOURCE_REMOVE;
    }
    switch (drag.phase) {
    case Phase::Waiting: return G_SOURCE_CONTINUE;
    case Phase::Lifting:
        // Past GTK's drag threshold with the button held, the drag begins.
        if (drag.begun) {
            // Where the window is now, not when this program started.
            if (!find_target(drag)) {
                finish(drag, 2, "no shown window of process " + std::to_string(drag.target_pid));
                return G_SOURCE_REMOVE;
            }
            drag.phase = Phase::Carrying;
            drag.why = "the pointer did not reach the program's window";
        } else {
            move_pointer(drag, drag.x + 4, drag.y + 4);
        }
        return G_SOURCE_CONTINUE;
    case Phase::Carrying:
        if (drag.x == drag.to_x && drag.y == drag.to_y) {
            drag.phase = Phase::Hovering;
            drag.why = "the program's window never accepted the files";
        } else {
            move_pointer(drag, toward(drag.x, drag.to_x, 40), toward(drag.y, drag.to_y, 40));
        }
        return G_SOURCE_CONTINUE;
    case Phase::Hovering:
        // Let go once the window has said it takes a copy and has read what is dragged; small moves
        // keep the position reports coming until then.
        if (drag.served && drag.context && gdk_drag_context_get_selected_action(drag.context) == GDK_ACTION_COPY) {
            XTestFakeButtonEvent(drag.display, 1, False, CurrentTime);
            XFlush(drag.display);
            drag.phase = Phase::Dropped;
            drag.why = "the drop was never finished";
        } else {
            move_pointer(drag, drag.to_x + (drag.ticks % 2), drag.to_y);
        }
        return G_SOURCE_CONTINUE;
    case Phase::Dropped: return G_SOURCE_CONTINUE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_mapped(GtkWidget* widget, GdkEvent*, Drag* drag) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    move_pointer(*drag, x + gtk_widget_get_allocated_width(widget) / 2,
                 y + gtk_widget_get_allocated_height(widget) / 2);
    XTestFakeButtonEvent(drag->display, 1, True, CurrentTime);
    XFlush(drag->display);
    drag->phase = Phase::Lifting;
    return FALSE;
}

void on_begin(GtkWidget*, GdkDragContext* context, Drag* drag) {
    drag->begun = true;
    drag->context = context;
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, Drag* drag) {
    std::vector<gchar*> uris;
    for (auto& uri : drag->uris) uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(selection, uris.data());
    drag->served = true;
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, Drag* drag) {
    drag->failed = true;
    finish(*drag, 1, "the drop failed (GtkDragResult " + std::to_string(int(result)) + ")");
    return TRUE;
}

void on_end(GtkWidget*, GdkDragContext*, Drag* drag) {
    if (!drag->failed && drag->phase == Phase::Dropped) finish(*drag, 0, "dropped");
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PID FILE...\n", argv[0]);
        return 2;
    }
    Drag drag;
    drag.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    drag.target_pid = std::atol(argv[1]);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(drag.display, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "the X server has no XTEST extension\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        if (!uri) {
            std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
            return 2;
        }
        drag.uris.emplace_back(uri);
        g_free(uri);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Files to drag");
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Files"));
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), &drag);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), &drag);
    g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), &drag);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), &drag);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), &drag);
    gtk_widget_show_all(window);
    g_timeout_add(20, tick, &drag);
    gtk_main();
    if (drag.status != 0) std::fprintf(stderr, "%s\n", drag.why.c_str());
    return drag.status;
}
