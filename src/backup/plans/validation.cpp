/*
 * Decides whether a plan or a connection may be stored, throwing an AppError with text for the
 * user at the first rule that fails. A plan is checked from its name and source through each
 * destination to its filters, command and guard limits; later checks rely on earlier ones having
 * passed. Places are compared by containment after normalization, both within a plan and against
 * the other plans' destinations. The checks keep no state, but comparing local folders and testing
 * their availability look at the file system, so those answers can change between calls.
 */
#include "backup/plans/validation.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "platform/http/web_url.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace av::plans {
namespace fs = std::filesystem;
namespace {

// Does not return, so code after a failed check may rely on the condition it tested.
[[noreturn]] void refuse(std::string text) { throw AppError::sync(std::move(text)); }

// Empty text passes here, unlike in `is_valid_text`; a caller that needs a value tests for it
// separately. The limit counts bytes, not characters.
bool free_text(std::string_view text, std::size_t max) {
    return text.size() <= max && !contains_control_character(text);
}

bool has_any(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}

// "C:" followed by `after` (a Windows path as the user typed it).
bool starts_with_drive(std::string_view path, std::string_view after) {
    // The length test comes first because it makes the two index accesses valid. With `after` set
    // to a backslash, "C:\Temp" passes and "C:Temp" does not; with an empty `after`, both pass.
    return path.size() >= 2 + after.size() && is_ascii_alpha(path[0]) && path[1] == ':' &&
           path.substr(2).starts_with(after);
}

// True for empty text, so callers that need at least one character must check that themselves.
bool only_chars(std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// LVM itself does not allow a leading hyphen, and a tool could take such a name for an option.
bool is_lvm_name(std::string_view text) {
    return !text.empty() && text.size() <= 127 && text.front() != '-' && only_chars(text, "+_.-");
}

// Splits at the first slash and needs a valid name on both sides: "vg0/root" passes, while "root",
// "vg0/" and "a/b/c" are refused.
bool is_group_volume(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    auto volume = text.substr(slash + 1);
    return is_lvm_name(text.substr(0, slash)) && volume.find('/') == std::string_view::npos && is_lvm_name(volume);
}

// Takes a number followed by one unit letter in either case: "10G" is split into "10" and "G". A
// bare "10" fails because its last character is not a unit.
bool is_valid_snapshot_size(std::string_view text) {
    text = trim_white_space(text);
    if (text.empty() || std::string_view("GMgm").find(text.back()) == std::string_view::npos) return false;
    std::string number(text.substr(0, text.size() - 1));
    // Plain decimal notation only: digits with at most one point.
    if (number.empty() || !only_chars(number, ".") || std::count(number.begin(), number.end(), '.') > 1 ||
        number == ".")
        return false;
    // Text that cannot be parsed becomes 0 and is then refused by the lower bound, together with a
    // real zero. The upper bound applies to the number alone, whatever the unit.
    double value = parse_decimal(number).value_or(0);
    return value > 0 && value <= 1000000;
}

// White space is trimmed only to detect a blank pattern; the length and the other tests look at
// the text as given.
bool is_valid_filter_pattern(std::string_view text) {
    return text.size() <= 1024 && !trim_white_space(text).empty() && !contains_control_character(text) &&
           text.find('\\') == std::string_view::npos;
}

// A path made only of separators becomes empty, which `is_path_within` takes as the root that
// contains everything.
std::string_view trim_trailing_separators(std::string_view text) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
    return text;
}

// True when `inner` is `outer` or lies below it, so the order of the arguments matters. The
// comparison is purely textual and case-sensitive; callers resolve links and dots beforehand.
bool is_path_within(std::string_view outer, std::string_view inner) {
    outer = trim_trailing_separators(outer);
    inner = trim_trailing_separators(inner);
    if (outer.size() == inner.size()) return outer == inner;
    if (outer.empty()) return true;
    // The character after the shared prefix must be a separator. "/data/a" contains "/data/a/b",
    // but not "/data/ab", although the text of the first is a prefix of both.
    return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
           (inner[outer.size()] == '/' || inner[outer.size()] == '\\');
}

// A local folder as the system resolves it, links followed ("/backups" and a link to it are one
// folder); where it cannot be resolved (a drive not connected), its lexical normal form.
std::string resolved_local_path(const std::string& path) {
    std::error_code ec;
    // The weak form resolves the part of the path that exists and keeps the rest, so a destination
    // folder that has not been created yet still gets a comparable path.
    auto resolved = fs::weakly_canonical(fs::path(path), ec);
    return (ec ? fs::path(path).lexically_normal() : resolved).native();
}

// A connection path that does not start at "/" without its "~" or "~/" (the home folder).
std::string_view without_home_sign(std::string_view path) {
    // A lone "~" becomes empty, the home folder itself. "~/docs" becomes "docs", the same as a
    // path typed without the sign, while a name such as "~old" stays whole.
    if (path == "~") return {};
    if (path.starts_with("~/")) path.remove_prefix(2);
    return path;
}

// A connection folder as the server resolves it: whether it starts at the root, and the path
// with "~" (the home folder), ".", "..", repeated and outer "/" resolved, so that "/srv/./data"
// and "/srv/data" are one folder.
std::pair<bool, std::string> connection_folder_key(std::string_view path) {
    auto p = trim_white_space(path);
    // Must be read before the slashes are stripped: "/data" and "data" both end up with the key
    // "data" and differ only in this flag.
    bool rooted = p.starts_with('/');
    p = without_home_sign(p);
    // The added slash gives the normalizer an absolute path. "~/docs/./a/" becomes "/docs/a/" here
    // and the key "docs/a" below; the home folder gives an empty key.
    auto normal = fs::path("/" + std::string(p)).lexically_normal().generic_string();
    std::string_view key = normal;
    while (key.starts_with('/')) key.remove_prefix(1);
    while (key.ends_with('/')) key.remove_suffix(1);
    return {rooted, std::string(key)};
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
    auto first = text.find_first_not_of(chars);
    // Text made only of `chars` has no first character to keep, and the subtraction below would be
    // wrong for it.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// The scheme of an address as typed ("https" of "https://..."), lower-cased, or nothing.
std::optional<std::string> scheme_of(std::string_view url) {
    auto colon = url.find(':');
    // Without this test, ":8080" would yield an empty scheme.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = url.substr(0, colon);
    // An address typed without a scheme can still yield one: "nas:443/dav" gives "nas", which
    // callers then refuse as a wrong scheme. "bob@nas:443" gives nothing because of the "@".
    for (char c : scheme)
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return ascii_lower(scheme);
}

bool is_loopback_host(std::string host) {
    // An IPv6 host may stand in brackets, which the address parser does not take: "[::1]" is
    // tested as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = ascii_lower(host);
    if (host == "localhost") return true;
    boost::system::error_code ec;
    // Only a literal address is parsed and no name is looked up. A host name other than
    // "localhost" sets the error code and counts as remote, even if it would resolve to this
    // computer.
    auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

void check_webdav_url(std::string_view url) {
    constexpr const char* kEnter = "Enter the WebDAV address, starting with https://.";
    constexpr const char* kHttps = "Use an https:// WebDAV address so passwords and files are encrypted in transit.";
    // The scheme is tested before the full parse so that an http address gets the message about
    // encryption rather than the general one.
    auto scheme = scheme_of(url);
    if (!scheme) refuse(kEnter);
    if (*scheme != "https") refuse(kHttps);
    try {
        (void)validate_web_url(url);
    } catch (const AppError&) {
        // The password belongs in the connection's secret, never in a stored address.
        auto authority = url.substr(std::min(url.size(), url.find("//") + 2));
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (authority.find('@') != std::string_view::npos)
            refuse("Leave the user name and password out of the WebDAV address; enter them in their own fields.");
        refuse(kEnter);
    }
}

void check_identity_url(std::string_view url) {
    constexpr const char* kEnter =
        "Enter the identity (Keystone) address, such as https://keystone.example.com:5000/v3.";
    constexpr const char* kHttps = "The identity address must start with https://.";
    auto scheme = scheme_of(url);
    if (!scheme) refuse(kEnter);
    if (*scheme != "https" && *scheme != "http") refuse(kHttps);
    WebUrl parsed;
    try {
        parsed = validate_web_url(url);
    } catch (const AppError&) {
        refuse(kEnter);
    }
    // The application credential's secret would cross the network in the clear.
    if (parsed.scheme == "http" && !is_loopback_host(parsed.host)) refuse(kHttps);
}

void check_database(const DatabaseSource& db) {
    if (db.host.size() > 255 || trim_white_space(db.host).empty() || contains_control_character(db.host) ||
        contains_white_space(db.host) || db.port == 0)
        refuse("Enter the database server address and port.");
    if (!free_text(db.user, 256)) refuse("Enter a valid user name.");
    // A blank user is accepted for MongoDB, and for SQL Server when Windows authentication is on.
    // With SQL Server, the flag has to be set as well; for another engine it has no effect.
    if (trim_white_space(db.user).empty() && db.engine != DatabaseEngine::Mongodb &&
        !(db.engine == DatabaseEngine::Sqlserver && db.windows_auth))
        refuse("Enter the database user name.");
    // An empty list passes, since there is then no name to fail.
    bool names_ok = db.databases.size() <= 200 &&
                    std::all_of(db.databases.begin(), db.databases.end(),
                                [](const std::string& n) { return is_valid_text(n, 128) && !has_any(n, "/\\\"`]"); });
    if (!names_ok) refuse("Database names must be 1 to 128 characters, without slashes or quotes.");
    if (!free_text(db.auth_database, 128)) refuse("Enter a valid authentication database.");
    // The folder checks below concern SQL Server alone; other engines may hold any text in these
    // fields.
    if (db.engine != DatabaseEngine::Sqlserver) return;
    auto server = trim_white_space(db.server_folder);
    // At least one character must follow the colon, so "D:" alone is not a folder.
    bool drive = server.size() >= 3 && starts_with_drive(server, "");
    bool server_ok = (server.substr(0, 2) == "\\\\" || server.substr(0, 1) == "/" || drive) && server.size() <= 1024 &&
                     server.find('\'') == std::string_view::npos && server.find('\0') == std::string_view::npos;
    if (!server_ok)
        refuse("Enter the folder SQL Server writes backups to, such as D:\\SQLBackup or \\\\nas\\sqlbackup.");
    // This computer reads the backups from a folder of its own: a Windows path would be a folder
    // relative to wherever the program was started.
    auto local = trim_white_space(db.local_folder);
    if (!local.empty() && local.front() != '/')
        refuse("Enter the same folder as this computer sees it, or leave it empty.");
    // `server` cannot be empty here, because the check above demands a slash, two backslashes or a
    // drive at its start; that makes `front` valid. A server folder starting with "/" can stand
    // for the local one too, so leaving the local folder empty is accepted only then.
    if (local.empty() && server.front() != '/')
        refuse(
            "SQL Server writes its backups to a Windows folder: enter the same folder as this computer sees it, "
            "such as /mnt/sqlbackup.");
}

void check_image(const ImageSource& image) {
    constexpr const char* kSnapshotSize = "Enter the snapshot size as a number with G or M, such as 10G.";
    // This platform is checked completely in this block and returns, so the rules below about
    // machines, connection and temporary folder do not apply to it. Its disk list may be empty,
    // and so may its snapshot size.
    if (image.platform == ImagePlatform::Collector) {
        if (!is_valid_text(image.collector_id, 64)) refuse("Choose the server (Ambervault Collector).");
        bool disks_ok = image.machines.size() <= 32 &&
                        std::all_of(image.machines.begin(), image.machines.end(),
                                    [](const std::string& d) { return is_valid_text(d, 64) && only_chars(d, "._-"); });
        if (!disks_ok) refuse("Choose the disks to back up.");
        if (!trim_white_space(image.snapshot_size).empty() && !is_valid_snapshot_size(image.snapshot_size))
            refuse(kSnapshotSize);
        bool excludes_ok = image.exclude.size() <= 50 &&
                           std::all_of(image.exclude.begin(), image.exclude.end(), [](const std::string& e) {
                               bool drive = starts_with_drive(e, "\\");
                               return (e.substr(0, 1) == "/" || drive) && free_text(e, 1024);
                           });
        if (!excludes_ok) refuse("Enter each folder to leave out as a full path, such as /var/cache.");
        return;
    }
    const char* choose = image.platform == ImagePlatform::Kvm ? "Choose the virtual machines to back up."
                         : image.platform == ImagePlatform::Openstack
                             ? "Choose the instances to back up."
                             : "Choose the volumes to back up, as group/volume.";
    if (image.machines.empty() || image.machines.size() > 100) refuse(choose);
    for (const auto& entry : image.machines) {
        // The slash is among the refused characters, so "vg0/root" fails this test and gets
        // through only by the next line, and only for LVM. The other characters have a meaning in
        // a shell.
        if (is_valid_text(entry, 255) && !has_any(entry, "/\\'\"`$;&|")) continue;
        if (image.platform == ImagePlatform::Lvm && is_group_volume(entry)) continue;
        refuse(choose);
    }
    if (image.platform == ImagePlatform::Openstack) {
        check_identity_url(trim_white_space(image.auth_url));
        if (!is_valid_text(image.credential_id, 128) || image.region.size() > 128)
            refuse("Enter the application credential ID.");
        return;
    }
    if (image.connection_id.empty()) refuse("Choose the SSH (SFTP) connection of the server.");
    auto temp = trim_white_space(image.temp_dir);
    // The allowed characters leave out spaces, quotes and shell signs. The root itself is refused,
    // so the images always get a folder below it.
    if (temp.empty() || temp.front() != '/' || temp.size() > 1024 || temp == "/" || !only_chars(temp, "/._-"))
        refuse("Enter a folder on the server for the images while they are copied, such as /var/backups/ambrel.");
    if (image.platform != ImagePlatform::Lvm) return;
    if (!is_valid_snapshot_size(image.snapshot_size)) refuse(kSnapshotSize);
    // The first loop also lets a plain name such as "root" through, whatever the platform. For LVM
    // every entry must name its group as well, hence this second pass.
    for (const auto& entry : image.machines)
        if (!is_group_volume(entry)) refuse("Enter each volume as group/volume, such as vg0/root.");
}

bool schedule_ok(const Schedule& s) {
    auto time_ok = s.hour <= 23 && s.minute <= 59;
    // Days of the month stop at 28 because every month has that many, so a monthly or yearly run
    // is never skipped in February. Fields that the chosen kind does not use are not checked.
    switch (s.kind) {
    case ScheduleKind::Manual: return true;
    case ScheduleKind::Interval: return true;  // checked with its own message
    case ScheduleKind::Daily: return time_ok;
    case ScheduleKind::Weekly: return s.weekday <= 6 && time_ok;
    case ScheduleKind::Monthly: return s.day >= 1 && s.day <= 28 && time_ok;
    case ScheduleKind::Yearly: return s.month >= 1 && s.month <= 12 && s.day >= 1 && s.day <= 28 && time_ok;
    }
    return false;
}

bool retention_ok(const Retention& r) {
    return r.last <= 1000 && r.daily <= 1000 && r.weekly <= 1000 && r.monthly <= 1000 && r.yearly <= 1000;
}

// The first operand is widened to 64 bits, which widens the whole sum, so large counts cannot wrap
// round to zero and look like "keep nothing".
std::uint64_t retention_sum(const Retention& r) {
    return std::uint64_t{r.last} + r.daily + r.weekly + r.monthly + r.yearly;
}

// A connection folder or storage place that is the top of its server or bucket.
bool is_top_folder(const Place& place, std::string_view connection_trim) {
    // `connection_trim` says which outer characters do not count as a folder name; with "/", the
    // path "//" is a top folder. Local folders are never reported as top folders.
    if (const auto* c = std::get_if<ConnectionFolder>(&place)) return trim_chars(c->path, connection_trim).empty();
    if (const auto* s = std::get_if<AmbrelPlace>(&place)) return s->prefix.empty();
    return false;
}

// `n` is the position shown to the user and starts at 1, so `t` is `spec.targets[n - 1]` and the
// earlier destinations are those below that index.
void check_target(const JobSpec& spec, const Target& t, std::size_t n) {
    const std::string pos = std::to_string(n);
    if (auto message = describe_place(t.destination, "for destination " + pos)) refuse(*message);
    // 10080 minutes are 7 days of 24 hours. `schedule_ok` accepts every interval, so this is the
    // place that bounds it.
    if (t.schedule.kind == ScheduleKind::Interval && (t.schedule.minutes < 15 || t.schedule.minutes > 10080))
        refuse("Repeat every 15 minutes to 7 days.");
    if (!schedule_ok(t.schedule)) refuse("Choose a valid time for the schedule.");
    if (!retention_ok(t.retention)) refuse("Keep at most 1,000 snapshots per period.");
    if (t.bandwidth_kib != 0 && (t.bandwidth_kib < 64 || t.bandwidth_kib > 1048576))
        refuse("Bandwidth must be unlimited, or 64 to 1,048,576 KiB/s.");
    if (t.mode == TargetMode::Mirror && t.skip_existing)
        refuse("\"Only add missing files\" works with Copy, not Mirror.");
    // Containment is tested in both directions: with the source "/data", the destinations "/data",
    // "/data/copy" and "/" are all refused. Sources without a folder, such as a database, have
    // nothing to compare.
    if (auto source_place = source_folder_place(spec.source)) {
        if (same_location(*source_place, t.destination) || same_location(t.destination, *source_place))
            refuse("Destination " + pos + " is the source folder, or inside it. Choose another folder.");
    }

    bool dump_or_image =
        std::holds_alternative<DatabaseSource>(spec.source) || std::holds_alternative<ImageSource>(spec.source);
    bool is_image = std::holds_alternative<ImageSource>(spec.source);
    bool is_database = std::holds_alternative<DatabaseSource>(spec.source);
    bool encrypted = t.engine == Engine::Encrypted;
    if (encrypted &&
        (std::holds_alternative<ConnectionFolder>(spec.source) || std::holds_alternative<AmbrelPlace>(spec.source)))
        refuse(
            "Encrypted snapshots are made from a folder on this computer or a database. Keep files as they are for "
            "this source.");
    if (encrypted && is_image) refuse("Server images are kept as compressed qcow2 files, not encrypted snapshots.");
    // The number of copies matters only where separate copies pile up: dumps, images and dated
    // folders. A plain copy into one folder may carry any value here.
    if (!encrypted && (dump_or_image || t.dated_folders) && (t.keep < 1 || t.keep > 1000))
        refuse("Keep 1 to 1,000 copies at each destination.");
    // The order of these branches matters. Encrypted files are settled first, which is why a
    // database with dated folders is accepted here but refused in the next branch, where the files
    // are not encrypted.
    if (t.encrypt_files) {
        if (is_image || encrypted)
            refuse("Encrypted files are for a folder, a server, object storage or database dumps.");
        if (is_database && !t.dated_folders) refuse("Encrypted database dumps go into a new dated folder at each run.");
        // Both signs are trimmed, so "/", "~" and "~/" all count as the top folder, as does an
        // empty path.
        if (std::holds_alternative<ConnectionFolder>(t.destination) && is_top_folder(t.destination, "/~"))
            refuse("Choose a folder on the server for the encrypted files, not its top folder.");
        if (std::holds_alternative<AmbrelPlace>(t.destination) && is_top_folder(t.destination, ""))
            refuse("Choose a folder in the bucket for the encrypted files, not the bucket root.");
        if (t.dated_folders && t.skip_existing)
            refuse("\"Only add missing files\" does not apply when each run gets its own folder.");
    } else if (t.dated_folders) {
        if (dump_or_image || encrypted)
            refuse(
                "A folder per run is for files kept as they are, from a folder, a server or object storage, and for "
                "encrypted database dumps.");
        if (t.skip_existing) refuse("\"Only add missing files\" does not apply when each run gets its own folder.");
    } else if (encrypted) {
        // Any single period is enough: keeping only the last 1 gives a sum of 1 and passes.
        if (retention_sum(t.retention) == 0)
            refuse("Keep at least one snapshot: set how many to keep per day, week, month or year.");
        if (std::holds_alternative<ConnectionFolder>(t.destination) && is_top_folder(t.destination, "/"))
            refuse("Choose a folder on the server for the encrypted backup, not its top folder.");
        if (std::holds_alternative<AmbrelPlace>(t.destination) && is_top_folder(t.destination, ""))
            refuse("Choose a folder in the bucket for the encrypted backup, not the bucket root.");
    }
    // Compares with earlier destinations only, so of two equal ones the later is named in the
    // message. For the first, `n` is 1 and the loop does not run.
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (spec.targets[i].destination == t.destination)
            refuse("Destination " + pos + " is the same as an earlier one.");
    // An empty id is accepted and may occur more than once; only ids that are set must differ.
    if (!t.id.empty()) {
        bool repeated = std::any_of(spec.targets.begin(), spec.targets.begin() + static_cast<std::ptrdiff_t>(n - 1),
                                    [&](const Target& earlier) { return earlier.id == t.id; });
        if (t.id.size() > 64 || repeated) refuse("Destinations need different ids.");
    }
}

}  // namespace

// Length and control characters are judged on the trimmed text, so surrounding white space neither
// counts nor fails. A caller that stores the text still holds it untrimmed.
bool is_valid_text(std::string_view text, std::size_t max_bytes) {
    auto trimmed = trim_white_space(text);
    return !trimmed.empty() && trimmed.size() <= max_bytes && !contains_control_character(trimmed);
}

// White space is refused anywhere, also at the ends, so the host can be used without trimming. The
// test for blank text runs before `front`, which needs at least one character.
bool is_valid_host(std::string_view text) {
    // A leading "-" would reach ssh-keyscan and the copy tools as an option.
    return text.size() <= 255 && !trim_white_space(text).empty() && !contains_control_character(text) &&
           !contains_white_space(text) && text.find('/') == std::string_view::npos && text.front() != '-';
}

// Returns the message instead of throwing, with `label` completing the sentence: "for destination
// 2" ends it as "on this computer for destination 2."
std::optional<std::string> describe_place(const Place& place, std::string_view label) {
    std::string suffix = std::string(label) + ".";
    if (const auto* local = std::get_if<LocalFolder>(&place)) {
        if (local->path.empty() || local->path.front() != '/' || local->path.size() > 4096)
            return "Choose a folder on this computer " + suffix;
    } else if (const auto* c = std::get_if<ConnectionFolder>(&place)) {
        if (c->connection_id.empty() || !free_text(c->path, 4096))
            return "Choose a connection and a folder on it " + suffix;
    } else {
        const auto& s = std::get<AmbrelPlace>(place);
        // A prefix is empty for the whole bucket or ends with a slash and does not start with one:
        // "docs/" passes, "docs" and "/docs/" do not.
        bool prefix_ok = s.prefix.empty() || (s.prefix.back() == '/' && s.prefix.front() != '/');
        if (s.profile_id.empty() || s.bucket.empty() || s.bucket.size() > 255 || s.prefix.size() > 1024 || !prefix_ok)
            return "Choose a storage profile, bucket and folder " + suffix;
    }
    return std::nullopt;
}

// Despite the name, this asks whether `b` is `a` or lies inside it. Callers that want any overlap
// call it twice with the arguments swapped. Places of different kinds never match.
bool same_location(const Place& a, const Place& b) {
    if (a.index() != b.index()) return false;
    if (const auto* la = std::get_if<LocalFolder>(&a)) {
        const auto& lb = std::get<LocalFolder>(b);
        return is_path_within(resolved_local_path(la->path), resolved_local_path(lb.path));
    }
    if (const auto* ca = std::get_if<ConnectionFolder>(&a)) {
        const auto& cb = std::get<ConnectionFolder>(b);
        auto [a_rooted, a_path] = connection_folder_key(ca->path);
        auto [b_rooted, b_path] = connection_folder_key(cb.path);
        // A path from the root and one from the home folder never match here, as the home folder's
        // own path is unknown. `place_under_home` turns the second kind into the first once it is
        // known.
        return ca->connection_id == cb.connection_id && a_rooted == b_rooted && is_path_within(a_path, b_path);
    }
    const auto& sa = std::get<AmbrelPlace>(a);
    const auto& sb = std::get<AmbrelPlace>(b);
    return sa.profile_id == sb.profile_id && sa.bucket == sb.bucket && is_path_within(sa.prefix, sb.prefix);
}

bool starts_at_root(const ConnectionFolder& folder) { return trim_white_space(folder.path).starts_with('/'); }

// Other connections, other kinds of place and rooted paths come back unchanged. With the home
// "/home/user/", both "docs" and "~/docs" become "/home/user/docs"; with the home "/", they become
// "/docs".
Place place_under_home(const Place& place, const std::string& connection_id, std::string_view home) {
    const auto* folder = std::get_if<ConnectionFolder>(&place);
    if (!folder || folder->connection_id != connection_id || starts_at_root(*folder)) return place;
    return ConnectionFolder{connection_id, std::string(trim_trailing_separators(home)) + "/" +
                                               std::string(without_home_sign(trim_white_space(folder->path)))};
}

std::optional<std::string> check_folder_available(const std::string& path) {
    std::error_code ec;
    // The error code form does not throw: a folder that is missing, unreachable or not a folder at
    // all gives the same message.
    if (fs::is_directory(path, ec)) return std::nullopt;
    return "Folder " + path +
           " is not available. If it is on a USB or external drive, connect the drive; the plan runs again at its next "
           "time.";
}

// Only a local folder can be tested here; for every other source, no message means that nothing
// was checked.
std::optional<std::string> check_source_available(const Source& source) {
    const auto* local = std::get_if<LocalFolder>(&source);
    return local ? check_folder_available(local->path) : std::nullopt;
}

// Throws at the first rule broken, so the user sees one message at a time. Whether another plan
// uses the same destination is not part of this; `check_destinations_of_their_own` answers that
// with the list of plans.
void validate_job_spec(const JobSpec& spec) {
    if (!is_valid_text(spec.name, 120)) refuse("Use a plan name of 1 to 120 characters.");
    if (auto place = source_folder_place(spec.source)) {
        if (auto message = describe_place(*place, "to back up")) refuse(*message);
    } else if (const auto* db = std::get_if<DatabaseSource>(&spec.source)) {
        check_database(*db);
    } else {
        check_image(std::get<ImageSource>(spec.source));
    }
    if (spec.targets.empty()) refuse("Add at least one destination.");
    if (spec.targets.size() > 10) refuse("A plan can have at most 10 destinations.");
    for (std::size_t i = 0; i < spec.targets.size(); ++i) check_target(spec, spec.targets[i], i + 1);

    // The limit is shared by both lists: 60 patterns to include and 41 to leave out are refused
    // together.
    bool filters_ok = spec.include.size() + spec.exclude.size() <= 100 &&
                      std::all_of(spec.include.begin(), spec.include.end(),
                                  [](const std::string& p) { return is_valid_filter_pattern(p); }) &&
                      std::all_of(spec.exclude.begin(), spec.exclude.end(),
                                  [](const std::string& p) { return is_valid_filter_pattern(p); });
    if (!filters_ok) refuse("Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes.");
    bool any_encrypted = std::any_of(spec.targets.begin(), spec.targets.end(),
                                     [](const Target& t) { return t.engine == Engine::Encrypted; });
    if (any_encrypted && std::holds_alternative<LocalFolder>(spec.source) && !spec.include.empty())
        refuse("Encrypted backups take the whole folder; use \"Skip these files\" to leave files out.");
    std::string without_tabs = spec.before_command;
    // A tab is a control character and would fail the test below, though it is harmless in a
    // command line. It is replaced in a copy, so the command keeps its tabs, while a line break is
    // still refused.
    std::replace(without_tabs.begin(), without_tabs.end(), '\t', ' ');
    if (!free_text(without_tabs, 4096))
        refuse("The command to run first must be one line of at most 4,096 characters.");
    if (spec.guard.max_changed_percent < 1 || spec.guard.max_changed_percent > 100 ||
        spec.guard.max_changed_files < 1 || spec.guard.max_changed_files > 1000000)
        refuse("The ransomware guard needs a limit of 1\u2013100% and 1\u20131,000,000 files.");
}

bool prunes_its_destinations(const JobSpec& spec) {
    return std::holds_alternative<DatabaseSource>(spec.source) || std::holds_alternative<ImageSource>(spec.source);
}

std::string shared_destination_text(std::string_view destination, std::string_view other_plan) {
    return std::string(destination) + " is a folder that the plan \"" + std::string(other_plan) +
           "\" also backs up into. Give each database or image plan a folder of its own.";
}

// Returns the name of the first other plan whose destination overlaps `target`. Overlap counts in
// both directions, so "/backups" and "/backups/db" clash whichever plan is being saved. Only
// database and image plans that write plain files take part, on both sides.
std::optional<std::string> plan_sharing_destination(const std::vector<SyncJob>& jobs,
                                                    const std::optional<std::string>& id, const JobSpec& spec,
                                                    const Target& target) {
    if (!prunes_its_destinations(spec) || target.engine != Engine::Files) return std::nullopt;
    for (const auto& other : jobs) {
        // A plan being edited is in `jobs` under its own id and must not clash with itself.
        // Without an id, as for a new plan, every job is compared.
        if ((id && other.id == *id) || !prunes_its_destinations(other.spec)) continue;
        for (const auto& theirs : other.spec.targets)
            if (theirs.engine == Engine::Files && (same_location(target.destination, theirs.destination) ||
                                                   same_location(theirs.destination, target.destination)))
                return other.spec.name;
    }
    return std::nullopt;
}

void check_destinations_of_their_own(const std::vector<SyncJob>& jobs, const std::optional<std::string>& id,
                                     const JobSpec& spec) {
    for (std::size_t n = 0; n < spec.targets.size(); ++n)
        if (auto other = plan_sharing_destination(jobs, id, spec, spec.targets[n]))
            refuse(shared_destination_text("Destination " + std::to_string(n + 1), *other));
}

void validate_connection_input(const ConnectionKind& kind) {
    constexpr const char* kServer = "Enter the server address, port and user name.";
    // The generic lambda is compiled once for each connection kind and keeps only the matching
    // branch. A kind without a branch here is accepted unchecked, so a new one needs its own.
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, SftpKind> || std::is_same_v<K, FtpsKind>) {
                if (!is_valid_host(k.host) || k.port == 0 || trim_white_space(k.user).empty() ||
                    !free_text(k.user, 512))
                    refuse(kServer);
                if constexpr (std::is_same_v<K, SftpKind>) {
                    // The key file is optional; when one is set, it must be an absolute path.
                    if (k.key_file && (k.key_file->empty() || k.key_file->front() != '/'))
                        refuse("Choose the private key file.");
                }
            } else if constexpr (std::is_same_v<K, SmbKind>) {
                // Unlike SFTP and FTPS, an SMB connection may have an empty user name.
                if (!is_valid_host(k.host) || k.port == 0 || !free_text(k.user, 512) || !free_text(k.domain, 512))
                    refuse(kServer);
            } else if constexpr (std::is_same_v<K, WebdavKind>) {
                check_webdav_url(trim_white_space(k.url));
                static constexpr std::string_view vendors[] = {"other",     "rclone",     "owncloud",
                                                               "nextcloud", "sharepoint", "sharepoint-ntlm"};
                // The type must match one of the listed words exactly, including lower case.
                if (std::find(std::begin(vendors), std::end(vendors), k.vendor) == std::end(vendors) ||
                    !free_text(k.user, 512))
                    refuse("Choose the WebDAV server type.");
            } else if constexpr (std::is_same_v<K, OnedriveKind>) {
                if (k.drive_id.empty() ||
                    (k.drive_type != "documentLibrary" && k.drive_type != "personal" && k.drive_type != "business"))
                    refuse("Choose a OneDrive or SharePoint library.");
            }
        },
        kind);
}

std::string connection_display_path(const ConnectionKind& kind, std::string_view path) {
    auto strip_slashes = [](std::string_view s) {
        while (s.starts_with('/')) s.remove_prefix(1);
        while (s.ends_with('/')) s.remove_suffix(1);
        return s;
    };
    auto p = trim_white_space(path);
    // Only SFTP distinguishes the home folder from the root. For the other kinds "docs/" is shown
    // as "/docs" and an empty path as "/"; an SFTP path from the root takes the same way, so
    // "/srv/" becomes "/srv".
    if (!std::holds_alternative<SftpKind>(kind) || p.starts_with('/')) return "/" + std::string(strip_slashes(p));
    if (p == "~")
        p = {};
    else if (p.starts_with("~/"))
        p.remove_prefix(2);
    auto rest = strip_slashes(p);
    // What remains is relative to the home folder: "docs/" and "~/docs" are both shown as
    // "~/docs", an empty path or "~/" as "~".
    return rest.empty() ? std::string("~") : "~/" + std::string(rest);
}

}  // namespace av::plans
