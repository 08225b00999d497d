/*
 * Runs rclone as a child process and turns its output into results, failure texts and renewed
 * tokens. Operations go through run_rclone, mostly by way of run_rclone_for, which adds the
 * context's remote settings and carries tokens renewed by one run into the next. While the child
 * runs, each line of its error stream goes through handle_rclone_error_stream_line, which collects
 * a tail of errors and passes parsed lines to the caller's handler. describe_engine_failure later
 * quotes the last tail line. Copies without a time limit are also watched, and stopped when they
 * no longer move.
 */
#include "backup/engines/rclone.hpp"

#include "backup/engines/failure_texts.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

namespace av::backup {
namespace fs = std::filesystem;

namespace {

// Changes a to z only, whatever the locale; digits, "_" and other bytes stay as they are.
std::string ascii_upper_az(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A file that cannot be read gives the same empty text as an empty file, so the caller finds no
// token in it and goes on.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return in.bad() ? std::string() : buffer.str();
}

}  // namespace

// Sets a remote's option through rclone's environment variables instead of the config text: remote
// "src" and key "type" become RCLONE_CONFIG_SRC_TYPE.
void push_config_line(EngineRemote& remote, std::string_view remote_name, std::string_view key,
                      std::string_view value) {
    remote.env.emplace_back("RCLONE_CONFIG_" + ascii_upper_az(remote_name) + "_" + ascii_upper_az(key),
                            std::string(value));
}

// The text of `extra` is appended directly, so a non-empty base.config must already end with a
// line feed, or the first section header of `extra` would run into its last line.
EngineRemote merge_remote_config(EngineRemote base, EngineRemote extra) {
    for (auto& pair : extra.env) base.env.push_back(std::move(pair));
    if (!extra.config.empty()) {
        base.config += extra.config;
        base.config += '\n';
    }
    // The files move along with the settings that may refer to them, so the merged remote now
    // holds them.
    for (auto& file : extra.temp_files) base.temp_files.push_back(std::move(file));
    return base;
}

std::optional<fs::path> resolve_rclone_binary() {
    return find_engine_program("AMBREL_RCLONE", "ambrel-rclone", "rclone");
}

RcloneEngine locate_rclone(const fs::path& storage_dir) {
    auto program = resolve_rclone_binary();
    if (!program)
        throw AppError::sync("The sync engine (rclone) is missing from this installation. Reinstall Ambervault.");
    return {*program, run_files_dir(storage_dir), storage_dir / "sync-cache"};
}

RunFileHandle write_rclone_run_config(const RcloneEngine& engine, std::string_view config) {
    return RunFile::create(engine.run_dir, "run-", ".conf", config);
}

std::string clean_engine_error_line(std::string_view line) {
    // The markers are tried in this order, not by their place in the line. "12:00:00 ERROR :
    // a.txt: Failed to copy: denied" gives "a.txt: Failed to copy: denied", as "ERROR : " is found
    // first. "Failed to " itself is kept, being part of the message.
    for (std::string_view marker : {"ERROR : ", "CRITICAL: ", "Failed to "}) {
        auto at = line.find(marker);
        if (at == std::string_view::npos) continue;
        auto rest = line.substr(at);
        if (rest.starts_with("ERROR : "))
            rest.remove_prefix(8);
        else if (rest.starts_with("CRITICAL: "))
            rest.remove_prefix(10);
        return std::string(trim_white_space(rest));
    }
    return std::string(line);
}

void handle_rclone_error_stream_line(std::vector<std::string>& tail, std::string_view raw,
                                     const LogLineHandler& on_line) {
    auto parsed = parse_rclone_log_line(raw);
    // Plain text can still come, for example when rclone rejects its arguments. Only lines that
    // speak of an error are kept, and `on_line` is not called for them.
    if (!parsed) {
        auto trimmed = trim_white_space(raw);
        if (trimmed.empty() || trimmed.starts_with("Usage:")) return;
        auto lower = ascii_lower(trimmed);
        if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
            lower.find("fatal") != std::string::npos)
            push_tail_line(tail, clean_engine_error_line(trimmed));
        return;
    }
    // A command ended by a fatal error says why only in its closing "Failed to <command>: …", which
    // current releases write at notice level; keep it, or the failure reads only "Fatal error received".
    const bool closing_failure = parsed->level == "notice" && parsed->msg.starts_with("Failed to ");
    if (is_rclone_error_level(*parsed) || closing_failure) {
        std::string msg(trim_white_space(parsed->msg));
        // Names the file unless the message already does. An empty object is found in any text, so
        // it adds no stray ": ".
        if (parsed->object && parsed->msg.find(*parsed->object) == std::string::npos)
            push_tail_line(tail, *parsed->object + ": " + msg);
        else
            push_tail_line(tail, std::move(msg));
    }
    if (on_line) on_line(*parsed);
}

namespace {

// Whether a run still moves: its statistics (bytes, files, checks, deletions, listed entries) or a
// line about one file. Written by the run's line handler, read by its watchdog on another task.
class StallWatch {
public:
    explicit StallWatch(std::chrono::steady_clock::duration limit) : limit_(limit) {}

    void see(const LogLine& line) {
        std::lock_guard lock(mutex_);
        if (line.stats) {
            const auto& s = *line.stats;
            // Speed, totals and the error count are left out: they can change while no work gets
            // done.
            Figures now{s.bytes, s.transfers, s.checks, s.deletes, s.listed, s.server_side_copy_bytes};
            // Statistics come at a steady pace even when nothing moves, so only changed figures
            // count. The first ones always do, as there is nothing to compare them with.
            if (!figures_ || now != *figures_) {
                figures_ = now;
                moved_at_ = std::chrono::steady_clock::now();
            }
        } else if (line.object && !is_rclone_error_level(line)) {
            // Errors about a file are not progress; otherwise a run that only fails and retries
            // would never count as stalled.
            moved_at_ = std::chrono::steady_clock::now();
        }
    }
    // Nothing moved for the limit since the run started or last moved.
    bool stalled() const {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::now() - moved_at_ >= limit_;
    }
    std::chrono::steady_clock::duration limit() const { return limit_; }

private:
    using Figures = std::array<std::uint64_t, 6>;
    const std::chrono::steady_clock::duration limit_;
    mutable std::mutex mutex_;
    std::optional<Figures> figures_;
    // Starts at construction, so a run that never reports anything also stalls after the limit.
    std::chrono::steady_clock::time_point moved_at_ = std::chrono::steady_clock::now();
};

// Raises `stop` when the run stalls (and sets `stalled`) or when the owner's cancel fires, then
// waits to be cancelled together with the run.
rt::awaitable<void> watch_for_stall(std::shared_ptr<StallWatch> watch, CancelSource& stop, bool& stalled,
                                    std::optional<CancelSignal> cancel) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Looks ten times per limit, within 10 ms and 30 s: a limit of 5 s is checked every 500 ms,
    // one of 10 minutes every 30 s. A stall is therefore noticed about one step late at most.
    const auto step = std::clamp<std::chrono::steady_clock::duration>(
        watch->limit() / 10, std::chrono::milliseconds(10), std::chrono::seconds(30));
    for (;;) {
        asio::steady_timer tick(ex, step);
        if (cancel) {
            auto first = co_await (cancel->wait() || tick.async_wait(asio::use_awaitable));
            // Index 0 is the owner's cancel. `stalled` stays false, which lets run_rclone tell a
            // cancel from a stall.
            if (first.index() == 0) break;
        } else {
            co_await tick.async_wait(asio::use_awaitable);
        }
        if (watch->stalled()) {
            stalled = true;
            break;
        }
    }
    stop.set(true);
    // Returning here would win the "||" in run_rclone and drop the child's result, which is read
    // there as the first alternative. The timer has no real end, so the wait lasts until the child
    // has ended and "||" cancels this task.
    asio::steady_timer end(ex, std::chrono::steady_clock::time_point::max());
    co_await end.async_wait(asio::use_awaitable);
}

std::string duration_text(std::chrono::steady_clock::duration d) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // Whole minutes are given as minutes; 90 seconds stays in seconds, and fractions of a second
    // are dropped.
    if (seconds >= 60 && seconds % 60 == 0)
        return count_text(static_cast<std::uint64_t>(seconds / 60), "minute", "minutes");
    return count_text(static_cast<std::uint64_t>(seconds), "second", "seconds");
}

}  // namespace

rt::awaitable<RcloneOutput> run_rclone(const RcloneEngine& engine, RcloneRun run) {
    co_await require_engine_version(EngineKind::Rclone, engine.program);
    // The handle must live until the file is read again at the end, because rclone writes renewed
    // tokens into it.
    auto config_file = write_rclone_run_config(engine, run.invocation.config);

    RcloneOutput out;
    // A cancel that came before the start ends the run without a child process.
    if (run.cancel && run.cancel->fired()) {
        out.cancelled = true;
        co_return out;
    }

    // Shared, because the line handler moves into the command and on into the child's run, while
    // the tail is still needed here afterwards.
    auto tail = std::make_shared<std::vector<std::string>>();
    process::Command cmd;
    cmd.program = engine.program.string();
    cmd.args = {"--config", config_file->path().string(), "--cache-dir", engine.cache_dir.string()};
    cmd.args.insert(cmd.args.end(), run.invocation.args.begin(), run.invocation.args.end());
    cmd.env = engine_environment(run.invocation.env);
    cmd.input = std::move(run.input);
    cmd.time_limit = run.time_limit;
    // Takes all rights of group and others from the files the child creates.
    if (run.private_files) cmd.file_mode_mask = 077;
    // Only the long runs have no time limit of their own; those that report statistics (copies)
    // are watched. A listing reports none: its silence is no stall.
    std::shared_ptr<StallWatch> watch;
    const auto& args = run.invocation.args;
    if (!run.time_limit && std::find(args.begin(), args.end(), "--stats") != args.end()) {
        watch = std::make_shared<StallWatch>(engine.stall_limit);
        // The caller's handler is moved into the wrapper before the wrapper takes its place. This
        // has to happen before on_stderr_line below takes the handler, or the watch would see no
        // lines.
        run.on_line = [watch, on_line = std::move(run.on_line)](const LogLine& line) {
            watch->see(line);
            if (on_line) on_line(line);
        };
    }
    cmd.on_stderr_line = [tail, on_line = std::move(run.on_line)](std::string_view line) {
        // Nearly every line is ASCII, which the lossy decoding would only copy.
        if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            handle_rclone_error_stream_line(*tail, line, on_line);
        else
            handle_rclone_error_stream_line(*tail, lossy_utf8(line), on_line);
    };

    std::optional<process::Output> result;
    bool stalled = false;
    if (watch) {
        using namespace boost::asio::experimental::awaitable_operators;
        CancelSource stop;
        // The child listens to `stop` alone; watch_for_stall passes the owner's cancel on to it.
        // `stop` and `stalled` are taken by reference and outlive both tasks, since "||" resumes
        // only when both have ended.
        auto first = co_await (run_engine_child(std::move(cmd), stop.signal(), "the sync engine") ||
                               watch_for_stall(watch, stop, stalled, run.cancel));
        result = std::get<0>(std::move(first));
    } else {
        result = co_await run_engine_child(std::move(cmd), run.cancel, "the sync engine");
    }
    out.tail = std::move(*tail);
    // No result means that the child was stopped. If it ended by itself just as the stall was
    // noticed, there is a result and that one counts.
    if (!result && stalled) {
        // Ended as a failure with what the engine said last, not as the user's cancel.
        std::string line = "no progress for " + duration_text(watch->limit()) + ", so the run was stopped";
        if (!out.tail.empty()) line += " (last error: " + out.tail.back() + ")";
        push_tail_line(out.tail, std::move(line));
    } else if (!result) {
        out.cancelled = true;
    } else {
        out.stdout_bytes = std::move(result->stdout_text);
        out.exit_code = result->status.code;
        if (result->timed_out) push_tail_line(out.tail, std::string(kTimedOutLine));
        // A run that hit its time limit is a failure even with exit code 0.
        out.success = result->status.code == 0 && !result->timed_out;
    }
    // Read after failed and cancelled runs too, since a token may have been renewed before the
    // end.
    out.config_after = read_text_file(config_file->path());
    co_return out;
}

rt::awaitable<RcloneOutput> run_rclone_for(RcloneContext& context, std::vector<std::string> args,
                                           std::optional<std::chrono::steady_clock::duration> time_limit,
                                           LogLineHandler on_line) {
    RcloneRun run;
    // Settings are copied, not moved, because the context serves further runs.
    run.invocation = {std::move(args), context.remote.env, context.remote.config};
    run.cancel = context.cancel;
    run.time_limit = time_limit;
    run.on_line = std::move(on_line);
    run.private_files = context.private_files;
    auto out = co_await run_rclone(context.engine, std::move(run));
    for (auto& saved : context.tokens) {
        auto renewed = refreshed_token_from_config(out.config_after, saved.section, saved.token);
        if (!renewed) continue;
        // The next run writes its config from this text, so it must carry the new token.
        // saved.token changes as well, or the same token would be reported as new after each run.
        context.remote.config = replace_config_value(context.remote.config, saved.section, "token", *renewed);
        saved.token = *renewed;
        if (context.on_token) context.on_token(saved.key, *renewed);
    }
    co_return out;
}

std::string describe_engine_failure(const RcloneOutput& output, std::string_view step) {
    std::string text(step);
    // The last tail line is the closest to the end of the run and is taken as the cause; the exit
    // code serves only when there is none.
    if (!output.tail.empty()) return failure_with_cause(step, output.tail.back());
    if (output.exit_code) return text + " failed (rclone exit code " + std::to_string(*output.exit_code) + ").";
    return text + " failed (rclone exit code unknown).";
}

bool is_not_found_message(const RcloneOutput& output) {
    const std::string joined = ascii_lower(join(output.tail, " "));
    // A missing bucket is not a missing folder: callers treat a true result as an empty listing,
    // which would hide a wrong bucket name. One mention in any tail line is enough.
    if (joined.find("bucket") != std::string::npos) return false;
    for (std::string_view needle :
         {"directory not found", "not found", "doesn't exist", "does not exist", "no such file"})
        if (joined.find(needle) != std::string::npos) return true;
    return false;
}

std::optional<std::string> config_value(std::string_view text, std::string_view section, std::string_view key) {
    bool inside = false;
    for (auto raw : split_lines(text)) {
        auto line = trim_white_space(raw);
        if (line.starts_with('[') && line.ends_with(']') && line.size() >= 2) {
            inside = line.substr(1, line.size() - 2) == section;
            continue;
        }
        if (!inside) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The first match wins. Only the first "=" divides the line, so a value may contain more
        // of them, as tokens often do.
        if (trim_white_space(line.substr(0, eq)) == key) return std::string(trim_white_space(line.substr(eq + 1)));
    }
    return std::nullopt;
}

// Rewrites the key's lines within the section and keeps the other lines as they are. A key that is
// not there is not added.
std::string replace_config_value(std::string_view text, std::string_view section, std::string_view key,
                                 std::string_view value) {
    std::string out;
    bool inside = false;
    bool first = true;
    for (auto line : split_lines(text)) {
        if (!first) out += '\n';
        first = false;
        auto trimmed = trim_white_space(line);
        if (trimmed.starts_with('[') && trimmed.ends_with(']') && trimmed.size() >= 2) {
            inside = trimmed.substr(1, trimmed.size() - 2) == section;
        } else if (inside) {
            auto eq = trimmed.find('=');
            if (eq != std::string_view::npos && trim_white_space(trimmed.substr(0, eq)) == key) {
                out += std::string(key) + " = " + std::string(value);
                continue;
            }
        }
        out += line;
    }
    if (text.ends_with('\n')) out += '\n';
    return out;
}

std::optional<std::string> refreshed_token_from_config(std::string_view after, std::string_view section,
                                                       std::string_view saved) {
    auto token = config_value(after, section, "token");
    // An OAuth token is stored as a JSON object, so any other text is ignored. The saved one is
    // trimmed because config_value trims too; otherwise white space alone would look like a
    // renewal.
    if (!token || !token->starts_with('{') || *token == trim_white_space(saved)) return std::nullopt;
    return token;
}

std::string format_location_message(std::string_view base, std::string_view name) {
    // After "src:" no slash is added, as it could turn a path relative to the remote's start into
    // one from its root: "src:" and "a" give "src:a", "src:x" and "a" give "src:x/a".
    if (base.ends_with(':') || base.ends_with('/') || base.ends_with('\\'))
        return std::string(base) + std::string(name);
    return std::string(base) + "/" + std::string(name);
}

std::string strip_remote_name(std::string_view path) {
    // For messages to the user: "dst:photos" becomes "/photos" and "src:" becomes "/". Paths with
    // another prefix stay unchanged.
    for (std::string_view remote : {"src:", "dst:", "ambrelcrypt:"}) {
        if (!path.starts_with(remote)) continue;
        auto rest = path.substr(remote.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        return "/" + std::string(rest);
    }
    return std::string(path);
}

rt::awaitable<std::string> obscure_password(const RcloneEngine& engine, std::string_view password) {
    RcloneRun run;
    // "-" makes rclone read the password from its standard input, so it does not appear among the
    // process arguments.
    run.invocation.args = {"obscure", "-"};
    run.input = std::string(password);
    run.time_limit = std::chrono::seconds(30);
    auto out = co_await run_rclone(engine, std::move(run));
    auto text = std::string(trim_white_space(lossy_utf8(out.stdout_bytes)));
    if (!out.success || text.empty())
        throw AppError::sync(describe_engine_failure(out, "Preparing the saved password"));
    co_return text;
}

rt::awaitable<std::optional<FileListing>> rclone_list_folder(RcloneContext& context, std::string path,
                                                             std::vector<std::string> extra_args,
                                                             bool missing_is_empty) {
    // Each line is size, tab, path, as parse_lsf_listing expects.
    std::vector<std::string> args = {"lsf",         "-R", "--files-only", "--format",      "sp",
                                     "--separator", "\t", "--fast-list",  "--use-json-log"};
    auto connection = co_await reading_connection_args(context.engine);
    args.insert(args.end(), connection.begin(), connection.end());
    // Extra options must come before "--", after which everything is a path.
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.insert(args.end(), {"--", path});
    auto out = co_await run_rclone_for(context, std::move(args), std::nullopt);
    // Nothing means cancelled. A missing folder, where allowed, gives an empty listing with its
    // flag set, so callers can tell the two apart.
    if (out.cancelled) co_return std::nullopt;
    if (out.success) co_return FileListing{parse_lsf_listing(lossy_utf8(out.stdout_bytes)), false};
    if (missing_is_empty && is_not_found_message(out)) co_return FileListing{{}, true};
    throw AppError::sync(describe_engine_failure(out, "Listing " + strip_remote_name(path)));
}

rt::awaitable<std::optional<std::map<std::string, std::uint64_t>>> rclone_list_files(
    RcloneContext& context, std::string path, std::vector<std::string> extra_args, bool missing_is_empty) {
    auto listing = co_await rclone_list_folder(context, std::move(path), std::move(extra_args), missing_is_empty);
    if (!listing) co_return std::nullopt;
    co_return std::move(listing->files);
}

std::vector<std::string> parse_lsf_folders(std::string_view listing) {
    std::vector<std::string> names;
    LineReader lines(listing);
    while (auto read = lines.next()) {
        // lsf ends folder names with "/", which is cut off here.
        auto line = *read;
        while (line.ends_with('/')) line.remove_suffix(1);
        if (!line.empty()) names.emplace_back(line);
    }
    return names;
}

std::map<std::string, std::uint64_t> parse_lsf_listing(std::string_view listing) {
    std::map<std::string, std::uint64_t> files;
    for (auto line : split_lines(listing)) {
        // The first tab ends the size; later ones belong to the path. The path is not trimmed,
        // since file names may begin or end with spaces.
        auto tab = line.find('\t');
        if (tab == std::string_view::npos || tab + 1 >= line.size()) continue;
        auto size_text = std::string(trim_white_space(line.substr(0, tab)));
        std::uint64_t size = 0;
        try {
            std::size_t used = 0;
            long long n = std::stoll(size_text, &used, 10);
            // A size that is negative, not a plain number or too large counts as 0, but the file
            // stays in the listing. rclone gives -1 for an unknown size.
            if (used == size_text.size() && n > 0) size = static_cast<std::uint64_t>(n);
        } catch (const std::exception&) {}
        files[std::string(line.substr(tab + 1))] = size;
    }
    return files;
}

rt::awaitable<std::vector<std::string>> reading_connection_args(const RcloneEngine& engine, std::size_t checked_files) {
    auto version = co_await require_engine_version(EngineKind::Rclone, engine.program);
    if (version_less(version, "1.67")) co_return std::vector<std::string>{};
    // One connection per 32 files, from 1 to 4: 0 or 31 files give 1, 100 give 3, and 128 or more
    // give 4.
    const auto connections = std::clamp<std::size_t>(checked_files / 32, 1, 4);
    co_return std::vector<std::string>{"--sftp-connections", std::to_string(connections)};
}

std::vector<std::string> rclone_transfer_args(std::string source, std::string destination,
                                              std::uint32_t bandwidth_kib) {
    std::vector<std::string> args = {"copy"};
    // Brings in "--stats", by which run_rclone recognises a run to watch for stalls.
    push_progress_log_args(args);
    // "--no-traverse" looks up the given files at the destination instead of listing all of it.
    for (const char* a : {"--retries", "3", "--low-level-retries", "10", "--no-traverse"}) args.emplace_back(a);
    push_bandwidth_limit(args, bandwidth_kib);
    args.insert(args.end(), {"--", std::move(source), std::move(destination)});
    return args;
}

void push_progress_log_args(std::vector<std::string>& args) {
    // The statistics are logged at INFO, so the log level must let INFO through or no progress
    // would arrive.
    for (const char* a : {"--use-json-log", "--log-level", "INFO", "--stats", "2s", "--stats-log-level", "INFO"})
        args.emplace_back(a);
}

void push_bandwidth_limit(std::vector<std::string>& args, std::uint32_t kib) {
    // 0 means no limit, so the option is left out. Otherwise rclone reads the suffix "k" as KiB
    // per second: 512 gives "512k".
    if (kib == 0) return;
    args.emplace_back("--bwlimit");
    args.push_back(std::to_string(kib) + "k");
}

}  // namespace av::backup
