// The tray's menu as data: what `build_tray_menu` makes from the plan list and the ready update,
// and the two pieces of process-wide state it shows.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace av::tray {

struct TrayPlan {
    std::string id;
    std::string name;
};

struct MenuEntry {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    std::vector<MenuEntry> children;
};

inline constexpr std::size_t kMaxTrayPlans = 30;
inline constexpr std::size_t kMaxPlanNameChars = 60;

// Top to bottom: the update item and a separator when `version` is set, "Open Ambervault", "Run
// backup plan now" with the first 30 plans (disabled without plans), a separator, "Quit Ambervault".
// Texts in the current interface language; plan names as stored, cut to 60 characters, with each
// "_" doubled so that the menu shows it instead of taking it for an access key.
std::vector<MenuEntry> build_tray_menu(const std::vector<TrayPlan>& plans, const std::optional<std::string>& version);

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count);

// Copies of the process-wide plan list and ready version.
std::vector<TrayPlan> tray_plans();
std::optional<std::string> tray_update_version();
// Replace them; true when the menu must be rebuilt (the plans: always; the version: when changed).
bool store_tray_plans(std::vector<TrayPlan> plans);
bool store_tray_update_version(std::optional<std::string> version);

}  // namespace av::tray
