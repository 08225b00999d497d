/*
 * Runs restic for one repository and turns what it prints into values the rest of the program can
 * use. An invocation built by restic_env holds the program, options and environment;
 * restic_command adds a subcommand to it, and run_restic starts the child, follows its two output
 * streams and fills a ResticOutput. Creating and opening a repository then decide by exit code,
 * and their errors are worded by describe_restic_failure. The remaining functions start no
 * process: they build retention options and snapshot paths, and read backup messages, snapshot
 * lists and the output of a forget. The invocation has to outlive the run, because it owns the run
 * files the child may still be reading.
 */
#include "backup/engines/restic.hpp"

#include "backup/engines/failure_texts.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace av::backup {
using namespace plans;
namespace fs = std::filesystem;

namespace {

// Tested before a line is added, not after: text of 67,108,863 bytes still takes one more whole
// line, and lines after that are dropped while the run goes on.
constexpr std::size_t kMaxStdoutText = 64 * 1024 * 1024 - 1;

// The lenient reader: a value that is no object, a missing key and a member of another type all
// give nothing. Callers can therefore compare the result with a string directly, since an empty
// optional equals no string.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<fs::path> locate_restic() { return find_engine_program("AMBREL_RESTIC", "ambrel-restic", "restic"); }

fs::path require_restic() {
    auto program = locate_restic();
    if (!program)
        throw AppError::sync("The encrypted backup engine is missing from this installation. Reinstall Ambervault.");
    return *program;
}

// The password goes to restic through the environment, so it does not appear among the command's
// arguments. The run files in `keep_alive` belong to the invocation from here on.
ResticInvocation restic_env(fs::path program, const fs::path& storage_dir, std::string repository,
                            std::vector<std::string> options, std::string_view password, EnvPairs extra_env,
                            std::vector<RunFileHandle> keep_alive) {
    ResticInvocation inv;
    inv.program = std::move(program);
    inv.cache_dir = storage_dir / "backup-cache";
    inv.repository = std::move(repository);
    inv.options = std::move(options);
    // Reads `inv.repository` because the parameter `repository` has already been moved from.
    inv.env = {{"RESTIC_REPOSITORY", inv.repository},
               {"RESTIC_PASSWORD", std::string(password)},
               {"RESTIC_CACHE_DIR", lossy_utf8(inv.cache_dir.native())},
               {"RESTIC_PROGRESS_FPS", "0.5"}};
    for (auto& pair : extra_env) inv.env.push_back(std::move(pair));
    inv.keep_alive = std::move(keep_alive);
    return inv;
}

process::Command restic_command(const ResticInvocation& invocation, std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = invocation.program.string();
    // The invocation's options come first and the subcommand with its own arguments follows, so
    // `args` has to begin with the subcommand.
    cmd.args = invocation.options;
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = engine_environment(invocation.env);
    return cmd;
}

// Picks the lines of standard error worth showing to a user; other lines give nothing and so never
// reach the tail. A JSON error for item "/a" with the message "access denied" becomes "/a: access
// denied", and "Fatal: wrong password" becomes "wrong password".
std::optional<std::string> clean_restic_error_line(std::string_view raw) {
    auto line = trim_white_space(raw);
    if (line.empty()) return std::nullopt;
    if (line.starts_with('{')) {
        auto doc = json::try_parse_strict(line);
        if (!doc || !doc->is_object() || text_member(*doc, "message_type") != "error") return std::nullopt;
        std::string message = "error";
        auto ptr = nlohmann::json_pointer<std::string>("/error/message");
        // The `contains` test has to come first: indexing a mutable document with a pointer to a
        // missing member would insert it. Without a text there, the message stays the plain word
        // "error".
        if (doc->contains(ptr) && (*doc)[ptr].is_string()) message = (*doc)[ptr].get<std::string>();
        auto item = text_member(*doc, "item");
        // The item goes in front only when the message does not name it already, so a path is not
        // shown twice.
        if (item && !item->empty() && message.find(*item) == std::string::npos) return *item + ": " + message;
        return message;
    }
    // The lower-case copy serves the tests only; the returned text keeps its own case.
    auto lower = ascii_lower(line);
    if (!(lower.starts_with("fatal:") || lower.starts_with("error") || lower.find("failed") != std::string::npos ||
          lower.find("wrong password") != std::string::npos))
        return std::nullopt;
    // Loops because the prefix can be repeated: "Fatal: Fatal: no access" is cut down to "no
    // access".
    for (;;) {
        if (line.starts_with("Fatal: "))
            line.remove_prefix(7);
        else if (line.starts_with("fatal: "))
            line.remove_prefix(7);
        else
            break;
    }
    return std::string(line);
}

// Prepares the cache folder and checks the engine's version before anything is started; both can
// throw. Once the child runs, a non-zero exit, a cancel and a passed time limit are reported in
// the ResticOutput, so callers have to look at `cancelled` and `success`.
rt::awaitable<ResticOutput> run_restic(const ResticInvocation& invocation, ResticRun run) {
    std::error_code ec;
    fs::create_directories(invocation.cache_dir, ec);
    if (ec) throw AppError::from_error_code(ec);
    co_await require_engine_version(EngineKind::Restic, invocation.program);

    ResticOutput out;
    // A signal that fired before this point starts no child at all; the output then has no exit
    // code and `success` stays false.
    if (run.cancel && run.cancel->fired()) {
        out.cancelled = true;
        co_return out;
    }
    struct Collected {
        std::string text;
        std::vector<std::string> tail;
    };
    // Shared because the two line handlers move away with the command, while this function still
    // needs what they gathered once the child is done.
    auto collected = std::make_shared<Collected>();
    auto cmd = restic_command(invocation, std::move(run.args));
    cmd.time_limit = run.time_limit;
    cmd.on_stdout_line = [collected, collect = run.collect_stdout,
                          on_message = std::move(run.on_message)](std::string_view raw) {
        auto line = lossy_utf8(raw);
        if (collect && collected->text.size() <= kMaxStdoutText) {
            collected->text += line;
            collected->text += '\n';
        }
        // The line has been collected by now, so a caller can have both the full text and the
        // messages. Only lines that begin with a brace are parsed: an array, such as a snapshot
        // list, reaches the caller through `stdout_text` alone.
        if (!on_message) return;
        auto trimmed = trim_white_space(line);
        if (!trimmed.starts_with('{')) return;
        auto doc = json::try_parse_strict(trimmed);
        if (doc && doc->is_object()) on_message(*doc);
    };
    cmd.on_stderr_line = [collected](std::string_view raw) {
        if (auto text = clean_restic_error_line(lossy_utf8(raw))) push_tail_line(collected->tail, std::move(*text));
    };
    auto result = co_await run_engine_child(std::move(cmd), run.cancel, "the encrypted backup engine");
    out.stdout_text = std::move(collected->text);
    out.tail = std::move(collected->tail);
    // No result means the run was cancelled. The text and tail gathered up to then have already
    // been handed to `out`.
    if (!result) {
        out.cancelled = true;
        co_return out;
    }
    out.exit_code = result->status.code;
    // Added last on purpose: describe_restic_failure quotes the last line of the tail, so the time
    // limit becomes the stated cause. A child that was timed out is no success, even with exit
    // code 0.
    if (result->timed_out) out.tail.emplace_back(kTimedOutLine);
    out.success = result->status.code == 0 && !result->timed_out;
    co_return out;
}

// The short form for commands whose whole output is read afterwards: it collects standard output,
// but has no cancel signal and no message handler.
rt::awaitable<ResticOutput> run_restic(const ResticInvocation& invocation, std::vector<std::string> args,
                                       std::optional<std::chrono::steady_clock::duration> time_limit) {
    ResticRun run;
    run.args = std::move(args);
    run.time_limit = time_limit;
    co_return co_await run_restic(invocation, std::move(run));
}

// Exit codes with a known meaning win over whatever restic wrote, then comes the last line of the
// tail, then the bare code. With exit code 1 and an empty tail, the step "Restoring" gives
// "Restoring failed (exit code 1)."
std::string describe_restic_failure(const ResticOutput& output, std::string_view step) {
    std::string text(step);
    if (output.exit_code == kResticLocked)
        return text + " failed: the encrypted backup is in use by another computer or run. Try again later.";
    if (output.exit_code == kResticWrongPassword) return text + " failed: the key does not open this encrypted backup.";
    if (!output.tail.empty()) return failure_with_cause(step, output.tail.back());
    if (output.exit_code) return text + " failed (exit code " + std::to_string(*output.exit_code) + ").";
    return text + " failed (exit code unknown).";
}

rt::awaitable<void> create_restic_repository(const ResticInvocation& invocation) {
    std::vector<std::string> args = {"init", "--json"};
    auto out = co_await run_restic(invocation, std::move(args), std::chrono::seconds(300));
    // Any outcome but success throws, a passed time limit of 300 seconds included, so a normal
    // return means that restic reported the repository as created.
    if (!out.success) throw AppError::sync(describe_restic_failure(out, "Creating the encrypted backup"));
}

namespace {

// Reading the config needs the repository's key, which makes this a cheap test of both the place
// and the password. With "--no-lock" it writes no lock, so it also works where another run holds
// one.
rt::awaitable<ResticOutput> read_repository_config(const ResticInvocation& invocation) {
    std::vector<std::string> args = {"cat", "config", "--no-lock"};
    co_return co_await run_restic(invocation, std::move(args), std::chrono::seconds(120));
}

constexpr std::string_view kOpenStep = "Opening the encrypted backup";

}  // namespace

rt::awaitable<bool> open_restic_repository(const ResticInvocation& invocation) {
    auto out = co_await read_repository_config(invocation);
    if (out.exit_code == 0 && out.success) co_return true;
    // Only restic's own code for a missing repository gives false. An unreachable place throws
    // instead, so that a caller does not take it for an empty one and create a repository there.
    if (out.exit_code == kResticNoRepository) co_return false;
    throw AppError::sync(describe_restic_failure(out, kOpenStep));
}

// Differs from open_restic_repository in one point: a refused password is returned as a result
// here, where the other function throws.
rt::awaitable<RepositoryAccess> probe_restic_repository(const ResticInvocation& invocation) {
    auto out = co_await read_repository_config(invocation);
    if (out.exit_code == 0 && out.success) co_return RepositoryAccess::Opens;
    if (out.exit_code == kResticNoRepository) co_return RepositoryAccess::Missing;
    if (out.exit_code == kResticWrongPassword) co_return RepositoryAccess::WrongKey;
    throw AppError::sync(describe_restic_failure(out, kOpenStep));
}

// A count of zero leaves its rule out. With last 3, daily 7 and zeros elsewhere the result is
// "--keep-last 3 --keep-daily 7" as four separate arguments; with zeros throughout it is empty.
std::vector<std::string> restic_retention_flags(const Retention& r) {
    std::vector<std::string> flags;
    for (auto [option, count] :
         {std::pair{"--keep-last", r.last}, std::pair{"--keep-daily", r.daily}, std::pair{"--keep-weekly", r.weekly},
          std::pair{"--keep-monthly", r.monthly}, std::pair{"--keep-yearly", r.yearly}}) {
        if (count == 0) continue;
        flags.emplace_back(option);
        flags.push_back(std::to_string(count));
    }
    return flags;
}

std::uint64_t json_count(const Json& object, std::string_view key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A number can be stored as signed even when it is not negative, for example when it was set
    // from an int in code. Negative numbers and fractions fall through to 0.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// Folds one message of a running backup into `progress`. The result tells the caller whether the
// byte and file counters were refreshed; path lists and the summary change without that signal.
bool apply_backup_message(BackupProgress& progress, const Json& message) {
    auto type = text_member(message, "message_type");
    if (!type) return false;
    if (*type == "verbose_status") {
        auto item = text_member(message, "item");
        if (!item || item->empty()) return false;
        auto action = text_member(message, "action");
        // A trailing separator marks a folder. New and modified folders share one list, and
        // neither kind is mixed into the file lists.
        if (item->ends_with('/') || item->ends_with('\\')) {
            if ((action == "new" || action == "modified") && progress.changed_folders.size() < kMaxReportedPaths)
                progress.changed_folders.push_back(*item);
            return false;
        }
        // Each list stops growing at kMaxReportedPaths, so their sizes are no totals for a large
        // backup; the counts in the summary are.
        if (action == "new" && progress.new_paths.size() < kMaxReportedPaths)
            progress.new_paths.push_back(*item);
        else if (action == "modified" && progress.modified_paths.size() < kMaxReportedPaths)
            progress.modified_paths.push_back(*item);
        return false;
    }
    if (*type == "summary") {
        // Kept whole, so that summary_snapshot_id and summary_count can look up members later
        // without a field for each.
        progress.summary = message;
        return false;
    }
    if (*type == "status") {
        // The counters are replaced, not added to, as each message carries running totals. A
        // member left out of a message sets its counter to 0.
        progress.bytes_done = json_count(message, "bytes_done");
        progress.total_bytes = json_count(message, "total_bytes");
        progress.files_done = json_count(message, "files_done");
        progress.total_files = json_count(message, "total_files");
        return true;
    }
    return false;
}

// Gives nothing both before the summary has arrived and when the summary names no snapshot.
std::optional<std::string> summary_snapshot_id(const BackupProgress& progress) {
    if (!progress.summary) return std::nullopt;
    return text_member(*progress.summary, "snapshot_id");
}

std::uint64_t summary_count(const BackupProgress& progress, std::string_view key) {
    return progress.summary ? json_count(*progress.summary, key) : 0;
}

// Turns a local path into the form restic uses inside a snapshot, where a drive is a top folder.
// "c:\Work\Docs\" becomes "/C/Work/Docs", "c:\" becomes "/C" and "/home/x/" becomes "/home/x".
// Without a drive letter only trailing separators are removed.
std::string restic_snapshot_path(std::string_view path) {
    while (path.ends_with('/') || path.ends_with('\\')) path.remove_suffix(1);
    // A path made of separators alone has been stripped to nothing by now and stands for the root.
    if (path.empty()) return "/";
    // std::isalpha is only defined for values an unsigned char can hold, hence the cast. The bound
    // of 0x80 keeps out bytes that some locales count as letters.
    auto letter = static_cast<unsigned char>(path[0]);
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(letter) && letter < 0x80) {
        std::string rest(path.substr(2));
        std::replace(rest.begin(), rest.end(), '\\', '/');
        // Leading slashes go because one is put back below; when nothing follows the colon, the
        // search finds nothing and the erase covers an empty text.
        rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
        std::string out = "/";
        out += static_cast<char>(std::toupper(letter));
        if (!rest.empty()) out += "/" + rest;
        return out;
    }
    return std::string(path);
}

namespace {

// The strict counterpart of text_member: a missing key and a wrong type each throw an error that
// names the key.
std::string required_text(const Json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) throw AppError::serialization(std::string("missing field `") + key + "`");
    if (!it->is_string())
        throw AppError::serialization(std::string("invalid type for `") + key + "`: " + json::describe_value(*it) +
                                      ", expected a string");
    return it->get<std::string>();
}

std::vector<std::string> text_list(const Json& v, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : v) {
        // One entry of another type rejects the whole list instead of being left out.
        if (!item.is_string())
            throw AppError::serialization(std::string("invalid type in `") + key + "`: " + json::describe_value(item) +
                                          ", expected a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Newest first, by instant.
void sort_newest_first(std::vector<Snapshot>& snapshots) {
    // The engine writes local times with their offset and a varying number of fraction digits, so
    // the texts do not sort as the instants do. A time that does not parse goes last.
    std::vector<std::pair<std::optional<UtcTime>, Snapshot>> keyed;
    keyed.reserve(snapshots.size());
    // The time is parsed before the snapshot is moved: std::move is only a cast here, and the pair
    // takes the contents after both arguments have been evaluated.
    for (auto& s : snapshots) keyed.emplace_back(parse_iso8601(s.time), std::move(s));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // A parsed time comes before an unparsed one, and two unparsed times count as equal. That
        // keeps the ordering consistent, and the stable sort leaves equal entries in the order
        // restic gave them.
        if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
        return *a.first > *b.first;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) snapshots[i] = std::move(keyed[i].second);
}

}  // namespace

// Digits alone also keep out a leading dash, which would read as an option, and a colon, which
// would begin a path inside the snapshot. The word "latest" is refused as well.
bool is_snapshot_id(std::string_view id) {
    return id.size() >= 4 && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Only the two ids and the time are required. For the other members null counts as absent, while a
// value of the wrong type throws.
Snapshot snapshot_from_json(const Json& v) {
    if (!v.is_object())
        throw AppError::serialization("invalid type: " + json::describe_value(v) + ", expected struct Snapshot");
    Snapshot s;
    s.id = required_text(v, "id");
    s.short_id = required_text(v, "short_id");
    s.time = required_text(v, "time");
    if (auto it = v.find("hostname"); it != v.end() && !it->is_null()) s.hostname = required_text(v, "hostname");
    if (auto it = v.find("paths"); it != v.end() && !it->is_null()) {
        if (!it->is_array())
            throw AppError::serialization("invalid type for `paths`: " + json::describe_value(*it) +
                                          ", expected a sequence");
        s.paths = text_list(*it, "paths");
    }
    // Absent tags stay unset, which is different from an empty array.
    if (auto it = v.find("tags"); it != v.end() && !it->is_null()) {
        if (!it->is_array())
            throw AppError::serialization("invalid type for `tags`: " + json::describe_value(*it) +
                                          ", expected a sequence");
        s.tags = text_list(*it, "tags");
    }
    if (auto it = v.find("summary"); it != v.end() && !it->is_null()) {
        if (!it->is_object())
            throw AppError::serialization("invalid type for `summary`: " + json::describe_value(*it) +
                                          ", expected struct SnapshotSummary");
        // The counts are read leniently: one that is missing or mistyped becomes 0 and does not
        // reject the snapshot.
        s.summary = SnapshotSummary{json_count(*it, "total_files_processed"), json_count(*it, "total_bytes_processed"),
                                    json_count(*it, "data_added")};
    }
    return s;
}

// Writes the shape snapshot_from_json reads. Unset tags and an unset summary become null, which
// that function takes as absent, so a snapshot survives the round trip.
Json snapshot_to_json(const Snapshot& s) {
    Json j = Json::object();
    j["id"] = s.id;
    j["short_id"] = s.short_id;
    j["time"] = s.time;
    j["hostname"] = s.hostname;
    j["paths"] = s.paths;
    j["tags"] = s.tags ? Json(*s.tags) : Json(nullptr);
    if (s.summary) {
        Json summary = Json::object();
        summary["total_files_processed"] = s.summary->total_files_processed;
        summary["total_bytes_processed"] = s.summary->total_bytes_processed;
        summary["data_added"] = s.summary->data_added;
        j["summary"] = std::move(summary);
    } else {
        j["summary"] = nullptr;
    }
    return j;
}

std::vector<Snapshot> parse_snapshot_list(std::string_view text) {
    auto doc = json::parse_strict(trim_white_space(text));
    if (!doc.is_array())
        throw AppError::serialization("invalid type: " + json::describe_value(doc) + ", expected a sequence");
    std::vector<Snapshot> list;
    // A single malformed entry throws, so a caller gets the complete list or none.
    for (const auto& item : doc) list.push_back(snapshot_from_json(item));
    sort_newest_first(list);
    return list;
}

namespace {

// The groups array of "forget --json"; some restic versions print prune's progress lines around it.
std::optional<Json> forget_groups(std::string_view forget_output) {
    // When the entire output is one JSON document, that document decides: anything but an array
    // gives nothing, and no line search follows.
    if (auto doc = json::try_parse_strict(trim_white_space(forget_output)); doc)
        return doc->is_array() ? std::optional(std::move(*doc)) : std::nullopt;
    LineReader lines(forget_output);
    while (auto read = lines.next()) {
        auto line = trim_white_space(*read);
        // The array has to stand on a line of its own. A progress line such as "[0:05] 100%" also
        // begins with a bracket, but fails to parse and the search goes on.
        if (!line.starts_with('[')) continue;
        if (auto doc = json::try_parse_strict(line); doc && doc->is_array()) return doc;
    }
    return std::nullopt;
}

// The snapshots a group lists under `key` ("keep" or "remove"); none when it lists none.
const Json& group_list(const Json& group, std::string_view key) {
    // Static because the function returns a reference, which must not point to a local. In the
    // other case the reference points into `group`, so the caller has to keep the groups alive.
    static const Json none = Json::array();
    if (!group.is_object()) return none;
    auto it = group.find(key);
    return it != group.end() && it->is_array() ? *it : none;
}

}  // namespace

// Two groups that removed 2 and 1 snapshots give 3. Output without a groups array gives 0, the
// same as a forget that removed nothing.
std::uint64_t count_removed_snapshots(std::string_view forget_output) {
    auto groups = forget_groups(forget_output);
    std::uint64_t n = 0;
    if (groups)
        for (const auto& group : *groups) n += group_list(group, "remove").size();
    return n;
}

// Compares trees, as snapshots with the same tree id refer to the same content. With kept trees a1
// and b2, a removed snapshot of a1 leaves nothing unused, while one of c3 gives false unless it is
// `repeated`. A forget that removed nothing gives true.
bool forget_left_no_data_unused(std::string_view forget_output, std::string_view repeated) {
    auto groups = forget_groups(forget_output);
    if (!groups) return false;
    std::set<std::string> kept;
    // All groups are gathered before any removal is judged, because a tree removed in one group
    // may be kept in another.
    for (const auto& group : *groups)
        for (const auto& snapshot : group_list(group, "keep"))
            if (auto tree = text_member(snapshot, "tree")) kept.insert(std::move(*tree));
    for (const auto& group : *groups)
        for (const auto& snapshot : group_list(group, "remove")) {
            // The ids are compared as whole texts, so `repeated` has to be the full id; a short
            // one would match nothing.
            if (!repeated.empty() && text_member(snapshot, "id") == repeated) continue;
            auto tree = text_member(snapshot, "tree");
            if (!tree || !kept.contains(*tree)) return false;
        }
    return true;
}

}  // namespace av::backup
