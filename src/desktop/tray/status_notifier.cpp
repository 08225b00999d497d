/*
 * Shows a tray icon with a menu by speaking the StatusNotifierItem protocol on the session bus.
 * The constructor claims a bus name, exports the item and its menu, then registers with the
 * watcher, and throws when one of these bus steps fails. From then on the tray host reads
 * properties and calls methods, and clicks on menu entries arrive from the menu server; both paths
 * end in the caller's handlers. The callbacks carry the Impl address as user data, so that object
 * must stay in place while they are connected.
 */
#include "desktop/tray/status_notifier.hpp"

#include "base/logging.hpp"
#include "desktop/tray/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <stdexcept>

namespace av::tray {
namespace {

// Registration sends just the bus name, so the item has to sit at this path, where hosts look by
// convention.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The calls are synchronous, so this limits how long each one can block the calling thread.
constexpr int kCallTimeoutMs = 3000;

// GDBus checks incoming calls against this description before passing them on, so a property or
// method added to the code below must be declared here as well.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it; null is allowed and gives a general text.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The icon as the protocol wants it: ARGB32 in network byte order.
GVariant* pixmap_of(GdkPixbuf* icon) {
    // The result is a floating reference that the caller has to sink. Without an icon it is a
    // valid empty array.
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        // Both branches yield a reference of our own, hence the one release below. Added alpha is
        // fully opaque, as FALSE picks no colour to make transparent.
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(icon) ? GDK_PIXBUF(g_object_ref(icon))
                                                         : gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
        int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
        // Rows may be padded, so the row length in bytes can exceed width * 4.
        int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
        std::string argb(std::size_t(width) * height * 4, '\0');
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // The source steps by stride, the output is packed: with a width of 22, the pixel
                // at x = 3, y = 2 is written from byte (2 * 22 + 3) * 4 = 188.
                const guchar* p = pixels + y * stride + x * 4;
                char* out = argb.data() + (std::size_t(y) * width + x) * 4;
                // Moves alpha from last to first: the bytes 10 20 30 FF become FF 10 20 30.
                out[0] = char(p[3]);
                out[1] = char(p[0]);
                out[2] = char(p[1]);
                out[3] = char(p[2]);
            }
        g_object_unref(rgba);
        // Copies the bytes, so the local buffer may go away afterwards.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&pixmaps, "(ii@ay)", width, height, bytes);
    }
    return g_variant_builder_end(&pixmaps);
}

}  // namespace

// Fields stay null or zero until their step of the constructor succeeds, which lets the destructor
// undo a start that stopped halfway.
struct StatusNotifierItem::Impl {
    std::string id;
    std::string tooltip;
    Handlers handlers;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    GVariant* pixmap = nullptr;
    guint object_id = 0;
    guint watch_id = 0;
    bool watcher_seen = false;
    std::string bus_name;
    DbusmenuServer* menu_server = nullptr;

    // The connection is released last, because unregistering the object still needs it.
    ~Impl() {
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (menu_server) g_object_unref(menu_server);
        if (object_id) g_dbus_connection_unregister_object(bus, object_id);
        if (pixmap) g_variant_unref(pixmap);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view n = name;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(self->id.c_str());
        if (n == "Title") return g_variant_new_string("Ambervault");
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconName") return g_variant_new_string("");
        // GDBus uses up one reference of the returned value. The stored pixmap therefore needs an
        // extra one per read, while the other values are made afresh.
        if (n == "IconPixmap") return g_variant_ref(self->pixmap);
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "Menu") return g_variant_new_object_path(kMenuPath);
        if (n == "ToolTip") {
            // An empty array has no element to take its type from, so the element type is given.
            GVariant* empty = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
            return g_variant_new("(s@a(iiay)ss)", "", empty, self->tooltip.c_str(), "");
        }
        return nullptr;
    }

    static void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Replies before the handler runs, so the tray host does not wait for the window to be
        // shown.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Only the left click shows the window; the host opens the menu by itself.
        if (std::string_view(method) == "Activate" && self->handlers.activate) self->handlers.activate();
    }

    // No destination is given, so the signal goes to whoever listens; a failure to send is
    // ignored.
    void emit(const char* signal, GVariant* args = nullptr) {
        g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, args, nullptr);
    }

    // Returns a reference the caller must release, or throws with the bus error's text. A null
    // reply_type accepts any reply. Auto-start is off, so an absent service is an error instead of
    // being launched.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                   const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
        if (!reply) throw std::runtime_error(take_error(error));
        return reply;
    }

    // A watcher can run without a host that draws icons. Registering would then succeed with
    // nothing to see, so the host is asked for first and its absence is an error.
    void register_with_watcher() {
        GVariant* reply = call(kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), "(v)");
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // A reply of another type counts as "no host", since reading it as a boolean would be
        // invalid.
        bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        if (!host) throw std::runtime_error("no tray host is registered with the StatusNotifierWatcher");
        g_variant_unref(call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                             g_variant_new("(s)", bus_name.c_str()), nullptr));
    }

    // A panel that restarts brings a new watcher: register with it again.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The name watch also reports a watcher that was there from the start, and the constructor
        // has already registered with that one. The first report is therefore just noted.
        if (!self->watcher_seen) {
            self->watcher_seen = true;
            return;
        }
        // The caller is GLib's C code, which an exception must not cross.
        try {
            self->register_with_watcher();
        } catch (const std::exception& e) {
            log::target(kTrayLogTarget)->warn("Could not register the tray icon again: {}", e.what());
        }
    }

    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The id that make_item stored on the item links the click back to its menu entry.
        auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "av-id"));
        if (id && self->handlers.menu) self->handlers.menu(id);
    }

    // Returns a new reference that the caller releases once the item has a parent. Submenus are
    // built by recursion, so they can nest.
    DbusmenuMenuitem* make_item(const MenuEntry& entry) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (entry.kind == MenuEntry::Kind::Separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            return item;
        }
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        // The item owns a copy of the id, because it outlives the entry it was made from.
        g_object_set_data_full(G_OBJECT(item), "av-id", g_strdup(entry.id.c_str()), g_free);
        if (entry.kind == MenuEntry::Kind::Submenu) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            for (const auto& child : entry.children) {
                DbusmenuMenuitem* c = make_item(child);
                dbusmenu_menuitem_child_append(item, c);
                g_object_unref(c);
            }
        } else {
            // A submenu's own item gets no click handler; its children bring theirs.
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
        }
        return item;
    }
};

// The name, the object and the menu come before the registration, because the host may read them
// as soon as it learns of the item. If a step throws, impl_ is already complete, so its destructor
// releases what was made so far.
StatusNotifierItem::StatusNotifierItem(std::string id, std::string tooltip, GdkPixbuf* icon,
                                       std::vector<MenuEntry> menu, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    s.id = std::move(id);
    s.tooltip = std::move(tooltip);
    s.handlers = std::move(handlers);
    GError* error = nullptr;
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!s.bus) throw std::runtime_error("no session bus: " + take_error(error));
    // Sinks the floating reference, so the pixmap belongs to this object and can serve repeated
    // reads.
    s.pixmap = g_variant_ref_sink(pixmap_of(icon));
    s.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!s.node) throw std::runtime_error(take_error(error));

    // The usual name of an item, unique per process.
    s.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    GVariant* owned = s.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                             g_variant_new("(su)", s.bus_name.c_str(), 4u /* DO_NOT_QUEUE */), "(u)");
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    // 1 means the name is now ours, 4 that this connection owned it already, as can happen when a
    // second icon is made in the same process. A reply of 3, held by another connection, ends in
    // the exception.
    if (result != 1 && result != 4) throw std::runtime_error("the bus name " + s.bus_name + " is taken");

    // The null entry is the property setter, which is not needed as the properties are declared
    // read-only.
    static const GDBusInterfaceVTable vtable{&Impl::call_method, &Impl::get_property, nullptr, {}};
    s.object_id =
        g_dbus_connection_register_object(s.bus, kItemPath, s.node->interfaces[0], &vtable, &s, nullptr, &error);
    if (!s.object_id) throw std::runtime_error(take_error(error));
    s.menu_server = dbusmenu_server_new(kMenuPath);
    // Needs the menu server from the step before, since set_menu puts the new root into it.
    set_menu(menu);
    s.register_with_watcher();
    // Starts after the first registration, so on_watcher_appeared can treat its first report as
    // already handled.
    s.watch_id = g_bus_watch_name_on_connection(s.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &Impl::on_watcher_appeared, nullptr, &s, nullptr);
}

// Defined here because deleting Impl needs its full type, which the header lacks.
StatusNotifierItem::~StatusNotifierItem() = default;

void StatusNotifierItem::set_tooltip(const std::string& text) {
    // An unchanged text sends no signal and spares the host a new read of the property.
    if (impl_->tooltip == text) return;
    impl_->tooltip = text;
    impl_->emit("NewToolTip");
}

// Builds a whole new tree and swaps the root, so a change to one entry means passing the complete
// menu again. The parents and the server hold their own references, and the local ones are
// dropped.
void StatusNotifierItem::set_menu(const std::vector<MenuEntry>& menu) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& entry : menu) {
        DbusmenuMenuitem* item = impl_->make_item(entry);
        dbusmenu_menuitem_child_append(root, item);
        g_object_unref(item);
    }
    dbusmenu_server_set_root(impl_->menu_server, root);
    g_object_unref(root);
}

}  // namespace av::tray
