/*
 * Finds the rclone or restic program, checks its version and runs it as a child process that a
 * cancel signal can end. A version check looks in a process-wide table first; on a miss it runs
 * the program, turns its output into a refusal or a version number, and stores what it accepted.
 * Both ways of starting a child rewrite a start failure through the same helper, so the message
 * names the program once. The table is the one piece of shared state here and has its own mutex.
 */
#include "backup/engines/engine_process.hpp"

#include "base/error.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace av::backup {
namespace fs = std::filesystem;

process::Environment engine_environment(const EnvPairs& pairs) {
    process::Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // An entry without "=" gives npos here, and substr then takes the whole entry as the name.
        auto name = entry.substr(0, entry.find('='));
        if (name.starts_with("RCLONE_") || name.starts_with("RESTIC_") || name.starts_with("AWS_"))
            env.unset.emplace_back(name);
    }
    env.set = pairs;
    return env;
}

std::string_view minimum_engine_version(EngineKind kind) { return kind == EngineKind::Rclone ? "1.65.0" : "0.17.1"; }

// Reads the first line only and stops at the first character that is neither digit nor dot:
// "rclone v1.66.0-beta" gives "1.66.0". A line with another lead gives nothing.
std::optional<std::string> parse_engine_version(EngineKind kind, std::string_view output) {
    auto line = output.substr(0, output.find('\n'));
    std::string_view lead = kind == EngineKind::Rclone ? "rclone v" : "restic ";
    if (!line.starts_with(lead)) return std::nullopt;
    line.remove_prefix(lead.size());
    std::size_t end = 0;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.')) ++end;
    // The test for an empty number comes first, because line[0] must not be read on an empty line.
    // A number that begins with a dot is refused too.
    if (end == 0 || !std::isdigit(static_cast<unsigned char>(line[0]))) return std::nullopt;
    return std::string(line.substr(0, end));
}

// Takes one part off each side per round; a side that has run out counts as 0, so "1.65" and
// "1.65.0" are equal. Both texts must hold only digits and dots, since characters are turned into
// digits unchecked; parse_engine_version yields just that.
bool version_less(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& s) -> unsigned long {
        if (s.empty()) return 0;
        auto dot = s.find('.');
        auto part = s.substr(0, dot);
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        unsigned long n = 0;
        for (char c : part) n = n * 10 + static_cast<unsigned long>(c - '0');
        return n;
    };
    while (!a.empty() || !b.empty()) {
        auto x = next(a), y = next(b);
        if (x != y) return x < y;
    }
    return false;
}

namespace {

std::string engine_label(EngineKind kind) {
    return kind == EngineKind::Rclone ? "The sync engine (rclone)" : "The encrypted backup engine (restic)";
}

// Keyed by path, size and change time: a replaced program is asked again.
std::string program_key(const fs::path& program) {
    struct stat st {};
    // Follows links, so a link pointed at another program gets a new key. If the file cannot be
    // examined the bare path is the key, and the run of the program has to report the trouble.
    if (::stat(program.c_str(), &st) != 0) return program.native();
    return program.native() + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

// Guards the table below, and is held only for a lookup or an insert.
std::mutex checked_mutex;
std::map<std::string, std::string> checked;  // program key -> version found

}  // namespace

rt::awaitable<std::string> require_engine_version(EngineKind kind, const fs::path& program) {
    auto key = program_key(program);
    {
        // The inner block releases the lock before the co_await below: a suspended coroutine must
        // not hold a mutex. Two first calls at once may therefore both run the program; emplace
        // then keeps the entry that came first.
        std::lock_guard lock(checked_mutex);
        if (auto found = checked.find(key); found != checked.end()) co_return found->second;
    }
    process::Command cmd;
    cmd.program = program.string();
    cmd.args = {"version"};
    cmd.env = engine_environment({});
    cmd.time_limit = std::chrono::seconds(30);
    process::Output out;
    try {
        out = co_await process::run(std::move(cmd));
    } catch (const AppError& e) {
        throw AppError::sync(
            "Could not start " +
            (kind == EngineKind::Rclone ? std::string("the sync engine") : std::string("the encrypted backup engine")) +
            " (" + program.string() + "): " + start_failure_text(program.string(), e.detail()));
    }
    // A refused program throws before anything is stored, so it is asked again next time. Past
    // this line the output is known to parse, which is what allows the dereference below.
    if (auto refusal = engine_version_refusal(kind, out.stdout_text)) throw AppError::sync(*refusal);
    auto version = *parse_engine_version(kind, out.stdout_text);
    std::lock_guard lock(checked_mutex);
    checked.emplace(key, version);
    co_return version;
}

// A version equal to the minimum is accepted. Output that does not parse is reported as version
// "unknown".
std::optional<std::string> engine_version_refusal(EngineKind kind, std::string_view output) {
    auto found = parse_engine_version(kind, output);
    auto need = minimum_engine_version(kind);
    if (found && !version_less(*found, need)) return std::nullopt;
    return engine_label(kind) + " of this installation is version " + found.value_or("unknown") +
           "; Ambervault needs version " + std::string(need) + " or newer. Reinstall Ambervault.";
}

rt::awaitable<std::optional<process::Output>> run_engine_child(process::Command command,
                                                               const std::optional<CancelSignal>& cancel,
                                                               std::string_view label) {
    namespace asio = boost::asio;
    // Copied now because the command is moved into the run, and the error text below still needs
    // the name.
    std::string program = command.program;
    // The engines write each log line on its own: woken for every one, the runner would spend more
    // on wake-ups than on the lines (tens of microseconds each, thousands a second in a copy of
    // small files).
    command.gather_lines = std::chrono::milliseconds(5);
    try {
        if (!cancel) co_return co_await process::run(std::move(command));
        auto executor = co_await asio::this_coro::executor;
        // Whichever of the two finishes first makes the group cancel the other, and the group
        // completes only when both have ended. So the child's run is over before the code goes on,
        // even after a cancel.
        auto [order, run_error, output, cancel_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, process::run(std::move(command)), asio::deferred),
                asio::co_spawn(executor, cancel->wait(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::deferred);
        (void)cancel_error;
        // Index 1 is the cancel wait. Without a run error the child still ended normally although
        // the cancel came first, and its output is returned below.
        if (order[0] == 1 && run_error) co_return std::nullopt;  // killed and reaped by the cancel
        if (run_error) std::rethrow_exception(run_error);
        co_return std::move(output);
    } catch (const AppError& e) {
        // Tells a start failure from other input/output errors by its text; those pass on
        // unchanged.
        if (e.kind() == AppError::Kind::IoError && e.detail().starts_with("Could not start "))
            throw AppError::sync("Could not start " + std::string(label) + " (" + program +
                                 "): " + start_failure_text(program, e.detail()));
        throw;
    }
}

// Empty lines take no place, so they cannot push a real error out of the tail.
void push_tail_line(std::vector<std::string>& tail, std::string text) {
    if (text.empty()) return;
    if (tail.size() >= kTailLines) tail.erase(tail.begin());
    tail.push_back(std::move(text));
}

// A detail without the expected lead is returned whole.
std::string start_failure_text(const std::string& program, const std::string& detail) {
    std::string lead = "Could not start " + program + ": ";
    return detail.starts_with(lead) ? detail.substr(lead.size()) : detail;
}

std::optional<fs::path> find_engine_program(const char* env_name, std::string_view beside_name,
                                            std::string_view path_name) {
    // The error code is looked at last on purpose: on failure file_size returns the largest value,
    // which would pass the size test.
    auto usable = [](const fs::path& p) {
        std::error_code ec;
        return !p.empty() && fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
    };
    // A variable that is set but names no usable file is passed over, and the search goes on.
    if (const char* v = std::getenv(env_name); v && usable(v)) return fs::path(v);
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) {
        auto beside = self.parent_path() / beside_name;
        if (usable(beside)) return beside;
    }
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        for (;;) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            // An empty PATH entry, which a shell takes as the current folder, is skipped.
            if (!dir.empty()) {
                auto candidate = fs::path(dir) / path_name;
                if (usable(candidate)) return candidate;
            }
            // Must come before the step past the colon: npos + 1 is 0, so the last folder would be
            // tried forever.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

}  // namespace av::backup
