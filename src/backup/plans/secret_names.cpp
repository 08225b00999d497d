/*
 * Joins prefix and id unchecked; changing a prefix would leave secrets stored under the old name
 * unfound.
 */
#include "backup/plans/secret_names.hpp"

namespace av::plans {

std::string connection_secret_name(std::string_view id) { return "sync-connection-" + std::string(id); }
std::string source_secret_name(std::string_view id) { return "sync-source-" + std::string(id); }
std::string backup_key_name(std::string_view id) { return "backup-key-" + std::string(id); }

}  // namespace av::plans
