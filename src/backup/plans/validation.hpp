// The checks a plan and a connection pass before they are saved: one sentence for the first rule
// that fails (AppError Sync), and the place helpers the checks, restores and reports share.
#pragma once
#include "backup/plans/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::plans {

// Throws AppError (Sync) with the first failing rule's message.
void validate_job_spec(const JobSpec& spec);
void validate_connection_input(const ConnectionKind& kind);

// A database or image plan names its files by database or machine and removes the older ones it
// finds in its destination folders, so two such plans never share a folder.
bool prunes_its_destinations(const JobSpec& spec);
// The name of another such plan (one of `jobs` other than `id`) with a plain-files destination
// that is, holds or lies inside `target`'s, when `spec` is such a plan and `target` keeps plain
// files.
std::optional<std::string> plan_sharing_destination(const std::vector<SyncJob>& jobs,
                                                    const std::optional<std::string>& id, const JobSpec& spec,
                                                    const Target& target);
// "{destination} is a folder that the plan "{other_plan}" also backs up into. ..."
std::string shared_destination_text(std::string_view destination, std::string_view other_plan);
// The same for every destination of `spec`: AppError (Sync) for the first that is shared.
void check_destinations_of_their_own(const std::vector<SyncJob>& jobs, const std::optional<std::string>& id,
                                     const JobSpec& spec);

// Nothing when the place is complete, else "Choose ... " + label + ".".
std::optional<std::string> describe_place(const Place& place, std::string_view label);

// A folder on a connection as its users read it: SFTP paths that do not start with "/" are in the
// home folder ("~", "~/backups"), every other path starts at "/" ("/srv", "/docs").
std::string connection_display_path(const ConnectionKind& kind, std::string_view path);

// True when `b` is `a` or lies inside it (not symmetric). Local paths are compared as the system
// resolves them, links followed ("/data/./x", "/data//x" and a link to "/data/x" are inside
// "/data"); everything else byte for byte.
bool same_location(const Place& a, const Place& b);
// Whether a connection folder's path starts at "/" (else it lies in the login's home folder).
bool starts_at_root(const ConnectionFolder& folder);
// A folder on connection `connection_id` that does not start at "/" as the folder below `home` (the
// login's home folder on the SFTP server) it is; every other place as it is.
Place place_under_home(const Place& place, const std::string& connection_id, std::string_view home);

// The "Folder ... is not available." text for a local folder that is missing (a drive not
// connected); else nothing.
std::optional<std::string> check_folder_available(const std::string& path);
// The same for a local source; other sources are always available here.
std::optional<std::string> check_source_available(const Source& source);

// Byte-length text rules, shared with the settings commands.
bool is_valid_text(std::string_view text, std::size_t max_bytes);
bool is_valid_host(std::string_view text);

}  // namespace av::plans
