// The start-up benchmark's peer: a bare GTK window with a web view that shows about:blank (or the
// address given), timed as the program is: once the loaded page has been drawn twice it prints
// "first-content <then> <navigation start>" (ms since the epoch), then runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kDrawn = R"(
return await new Promise((resolve) =>
  requestAnimationFrame(() => requestAnimationFrame(() => resolve([performance.timeOrigin + performance.now(),
                                                                   performance.timeOrigin]))));
)";

void on_drawn(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (!value) return;
    JSCValue* shown = jsc_value_object_get_property_at_index(value, 0);
    JSCValue* origin = jsc_value_object_get_property_at_index(value, 1);
    std::printf("first-content %.1f %.1f\n", jsc_value_to_double(shown), jsc_value_to_double(origin));
    g_object_unref(origin);
    g_object_unref(shown);
    std::fflush(stdout);
    g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(view, kDrawn, -1, nullptr, nullptr, nullptr, nullptr, on_drawn,
                                                   nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "about:blank");
    gtk_widget_show_all(window);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
