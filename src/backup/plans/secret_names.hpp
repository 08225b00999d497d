// The keyring entries of the backup side: a fixed prefix and an id joined with nothing between
// them. The secret store puts its own service name and account prefix around these names.
#pragma once
#include <string>
#include <string_view>

namespace av::plans {

// "sync-connection-<connection id>": a connection's password, pass phrase or sign-in token.
std::string connection_secret_name(std::string_view connection_id);
// "sync-source-<plan id>": the database password or OpenStack secret of a plan's source.
std::string source_secret_name(std::string_view plan_id);
// "backup-key-<repository id>": the key of an encrypted backup.
std::string backup_key_name(std::string_view repository_id);

}  // namespace av::plans
