/*
 * Chooses between English and Vietnamese and translates native texts from a fixed table. One
 * atomic flag holds the current choice and is read at each translation. load_ui_language sets it
 * from the saved file, or else from the environment, and remembers the folder;
 * set_interface_language changes it, saves it there and renews the Help menu. Until a first load
 * has named the folder, a change lasts only for the running process.
 */
#include "app/i18n.hpp"

#include "app/help_menu.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

namespace av {
namespace fs = std::filesystem;

// Relaxed access is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> ui_vietnamese{false};

namespace {

// The English text is the lookup key and must match exactly, placeholders included. Singular and
// plural forms are separate rows.
struct NativeText {
    std::string_view english;
    std::string_view vietnamese;
};

// Other subsystems pass exactly these English texts; a text missing here stays English.
constexpr std::array<NativeText, 32> kNativeTexts = {{
    {"Open Ambervault", "Mở Ambervault"},
    {"Quit Ambervault", "Thoát Ambervault"},
    {"Run backup plan now", "Chạy kế hoạch sao lưu ngay"},
    {"Uploading", "Đang tải lên"},
    {"{count} file queued.", "Đã xếp {count} file vào hàng chờ."},
    {"{count} files queued.", "Đã xếp {count} file vào hàng chờ."},
    {"Upload not started", "Chưa tải lên được"},
    {"{count} transfer finished.", "Xong {count} lượt truyền."},
    {"{count} transfers finished.", "Xong {count} lượt truyền."},
    {"{done} finished, {failed} failed. Open the app to retry.", "Xong {done}, lỗi {failed}. Mở ứng dụng để thử lại."},
    {"Ambervault — {count} transfer left · {percent}% · {rate}",
     "Ambervault — còn {count} lượt truyền · {percent}% · {rate}"},
    {"Ambervault — {count} transfers left · {percent}% · {rate}",
     "Ambervault — còn {count} lượt truyền · {percent}% · {rate}"},
    {"Sync stopped: possible ransomware", "Đã dừng đồng bộ: nghi ngờ ransomware"},
    {"\"{name}\" was stopped before writing anything. Open Ambervault to review the changes.",
     "\"{name}\" đã dừng trước khi ghi bất cứ gì. Mở Ambervault để xem các thay đổi."},
    {"Sync failed", "Đồng bộ thất bại"},
    {"Sync finished with warnings", "Đồng bộ xong, có cảnh báo"},
    {"Sync not started", "Chưa chạy được đồng bộ"},
    {"Restore finished", "Khôi phục xong"},
    {"Save the decryption key", "Hãy lưu khoá giải mã"},
    {"\"{name}\" is now backed up encrypted. Save its key file in Ambervault: without it the backup cannot be restored "
     "on another computer.",
     "\"{name}\" đã được sao lưu mã hoá. Hãy lưu file khoá trong Ambervault: thiếu file này sẽ không khôi phục được "
     "trên máy khác."},
    {"Upload with Ambervault", "Tải lên bằng Ambervault"},
    {"Restart to update to {version}", "Khởi động lại để cập nhật lên {version}"},
    {"Ambervault {version} is ready", "Ambervault {version} đã sẵn sàng"},
    {"Open Ambervault and restart it to finish updating.", "Mở Ambervault và khởi động lại để hoàn tất cập nhật."},
    {"Update not installed", "Chưa cài được bản cập nhật"},
    {"The update server did not answer.", "Máy chủ cập nhật không phản hồi."},
    {"The download took too long.", "Tải bản cập nhật quá lâu."},
    {"No update is ready to install.", "Chưa có bản cập nhật nào sẵn sàng để cài."},
    {"Could not install version {version}: {error}", "Không cài được phiên bản {version}: {error}"},
    {"Help", "Trợ giúp"},
    {"Ambervault Guide", "Hướng dẫn sử dụng Ambervault"},
    {"Choose destination…", "Chọn nơi tải lên…"},
}};

constexpr const char* kLanguageFile = "ui-language";

// Where the choice is saved: the storage folder given to the first `load_ui_language`.
std::mutex language_dir_mutex;
// Guarded by language_dir_mutex; empty until the first load.
std::optional<fs::path> language_dir;

std::string trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto begin = s.find_first_not_of(ws);
    if (begin == std::string_view::npos) return {};
    // Some character is not white space here, so the second search succeeds. For " vi " it starts
    // at 1, ends at 2 and keeps 2 characters.
    return std::string(s.substr(begin, s.find_last_not_of(ws) - begin + 1));
}

// Nothing means the file could not be opened or read. The text is not checked here;
// load_ui_language accepts only the two known codes.
std::optional<std::string> read_saved_language(const fs::path& dir) {
    std::ifstream in(dir / kLanguageFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return trim(content);
}

void save_language(const std::string& code) {
    std::optional<fs::path> dir;
    {
        // Copies the path and releases the lock before the disk work, so a slow write does not
        // hold up other users of the folder.
        std::lock_guard lock(language_dir_mutex);
        dir = language_dir;
    }
    if (!dir) return;
    try {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        // Turned into an AppError so that one handler covers both the folder and the file. The
        // failure is only logged, and the language stays changed for this run.
        if (ec) throw AppError::from_error_code(ec);
        write_file_in_place(*dir / kLanguageFile, code);
    } catch (const AppError& e) {
        log::target("ambrel_data_lib::i18n")->warn("Could not save the interface language: {}", e.detail());
    }
}

}  // namespace

std::string translate_text(std::string_view english) {
    if (ui_vietnamese.load(std::memory_order_relaxed)) {
        for (const auto& row : kNativeTexts)
            if (row.english == english) return std::string(row.vietnamese);
    }
    return std::string(english);
}

std::string translate_template(std::string_view english,
                               const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = translate_text(english);
    for (const auto& [name, value] : values) {
        const std::string placeholder = "{" + name + "}";
        // The search goes on behind the inserted value. Otherwise a value that contains its own
        // placeholder, such as "{name}" for name, would be replaced again without end. Later pairs
        // do search the values inserted earlier.
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

std::string system_language(const EnvLookup& env) {
    std::optional<std::string> locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = env(name);
        // The first variable that is not empty decides, even if it names another language:
        // LC_ALL=C with LANG=vi_VN gives "en". An empty one counts as unset.
        if (locale && !locale->empty()) break;
        locale.reset();
    }
    if (!locale) return "en";
    std::string name = ascii_lower(trim(*locale));
    if (name == "vi") return "vi";
    // The third character must be a separator: "vi_VN.UTF-8" counts as Vietnamese, while "vie"
    // does not.
    if (name.size() > 2 && name.starts_with("vi") && std::string_view("-_.@").find(name[2]) != std::string_view::npos)
        return "vi";
    return "en";
}

void load_ui_language(const fs::path& storage_dir, const EnvLookup& env) {
    {
        std::lock_guard lock(language_dir_mutex);
        // Only the first folder is kept for saving; a later call still reads from the folder it
        // was given.
        if (!language_dir) language_dir = storage_dir;
    }
    auto saved = read_saved_language(storage_dir);
    // A missing file or any other content falls back to the system's language.
    std::string code = saved && (*saved == "vi" || *saved == "en") ? *saved : system_language(env);
    ui_vietnamese.store(code == "vi", std::memory_order_relaxed);
}

rt::awaitable<bool> set_interface_language(App& app, std::string language) {
    if (language != "vi" && language != "en") throw TextError("Unknown language: " + language);
    bool vietnamese = language == "vi";
    if (ui_vietnamese.load(std::memory_order_relaxed) == vietnamese) co_return false;
    // Set before the menu is rebuilt, because translate_text reads this flag. Asking for the
    // current language has already returned false above, without a save or a rebuild.
    ui_vietnamese.store(vietnamese, std::memory_order_relaxed);
    // By reference: g++ 12 destroys the by-value captures of a lambda inside co_await twice.
    co_await rt::run_blocking([&language] { save_language(language); });
    rebuild_help_menu(app);
    co_return true;
}

}  // namespace av
