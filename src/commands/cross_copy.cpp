/*
 * Works out the key an object gets when a selected file or folder is copied under another prefix.
 * The selected item's last path segment is kept as the name, and for a folder the rest of the
 * source key follows it.
 */
#include "commands/cross_copy.hpp"

#include "error.hpp"

namespace av {
namespace {

constexpr std::size_t kMaxDestinationKeyBytes = 1024;

}  // namespace

std::string map_copy_destination_key(const CopyItem& item, const std::string& source_key, const std::string& prefix) {
    // A folder key must end in "/", because the lines below cut that one character off.
    if (item.key.empty() || (item.is_folder && !item.key.ends_with('/')))
        throw AppError::config("Select files or named folders, not a bucket root.");
    std::string_view path = item.key;
    if (item.is_folder) path.remove_suffix(1);
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty()) throw AppError::config("Invalid source name");

    std::string tail;
    if (item.is_folder) {
        if (!source_key.starts_with(item.key)) throw AppError::s3("Source listing returned an unrelated key.");
        // Folder "photos/2024/" with source "photos/2024/a/b.jpg" gives name "2024" and tail
        // "/a/b.jpg", so prefix "backup/" yields "backup/2024/a/b.jpg". The prefix must bring its
        // own slash.
        tail = "/" + source_key.substr(item.key.size());
    } else if (source_key != item.key) {
        throw AppError::config("Source key mismatch");
    }
    std::string destination = prefix;
    destination.append(name).append(tail);
    if (destination.size() > kMaxDestinationKeyBytes) throw AppError::config("Destination key exceeds 1,024 bytes.");
    return destination;
}

}  // namespace av
