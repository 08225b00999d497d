// A StatusNotifierItem on the session bus with its menu exported through libdbusmenu: the tray
// icon as desktop panels show it. Main thread only.
#pragma once
#include "desktop/tray/tray_menu.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace av::tray {

class StatusNotifierItem {
public:
    struct Handlers {
        std::function<void(const std::string& id)> menu;  // a menu item was clicked
        std::function<void()> activate;                   // the icon was clicked with the left button
    };

    // Registers the item with the session's StatusNotifierWatcher. Throws std::runtime_error when
    // there is no session bus, no watcher, or no host that shows items.
    StatusNotifierItem(std::string id, std::string tooltip, GdkPixbuf* icon, std::vector<MenuEntry> menu,
                       Handlers handlers);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    void set_tooltip(const std::string& text);
    // Replaces the whole menu.
    void set_menu(const std::vector<MenuEntry>& menu);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace av::tray
