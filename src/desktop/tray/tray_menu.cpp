#include "desktop/tray/tray_menu.hpp"

#include "app/i18n.hpp"

#include <mutex>

namespace av::tray {
namespace {

std::mutex plans_mutex;
std::vector<TrayPlan> plans_list;
std::mutex version_mutex;
std::optional<std::string> ready_version;

MenuEntry item(std::string id, std::string label, bool enabled = true) {
    return MenuEntry{MenuEntry::Kind::Item, std::move(id), std::move(label), enabled, {}};
}

MenuEntry separator() { return MenuEntry{MenuEntry::Kind::Separator, {}, {}, true, {}}; }

// Menu hosts read "_" as the mark of the next letter's access key and hide it; "__" shows one.
std::string escape_underscores(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

}  // namespace

std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : lead >> 3 == 30 ? 4 : 1;
        at = std::min(text.size(), at + length);
    }
    return text.substr(0, at);
}

std::vector<MenuEntry> build_tray_menu(const std::vector<TrayPlan>& plans, const std::optional<std::string>& version) {
    MenuEntry sync{MenuEntry::Kind::Submenu, "tray-sync", translate_text("Run backup plan now"), !plans.empty(), {}};
    for (std::size_t i = 0; i < plans.size() && i < kMaxTrayPlans; ++i)
        sync.children.push_back(
            item("tray-sync-run:" + plans[i].id, escape_underscores(first_chars(plans[i].name, kMaxPlanNameChars))));
    std::vector<MenuEntry> menu;
    if (version) {
        menu.push_back(
            item("tray-update", translate_template("Restart to update to {version}", {{"version", *version}})));
        menu.push_back(separator());
    }
    menu.push_back(item("tray-open", translate_text("Open Ambervault")));
    menu.push_back(std::move(sync));
    menu.push_back(separator());
    menu.push_back(item("tray-quit", translate_text("Quit Ambervault")));
    return menu;
}

std::vector<TrayPlan> tray_plans() {
    std::lock_guard lock(plans_mutex);
    return plans_list;
}

std::optional<std::string> tray_update_version() {
    std::lock_guard lock(version_mutex);
    return ready_version;
}

bool store_tray_plans(std::vector<TrayPlan> plans) {
    std::lock_guard lock(plans_mutex);
    plans_list = std::move(plans);
    return true;
}

bool store_tray_update_version(std::optional<std::string> version) {
    std::lock_guard lock(version_mutex);
    if (ready_version == version) return false;
    ready_version = std::move(version);
    return true;
}

}  // namespace av::tray
