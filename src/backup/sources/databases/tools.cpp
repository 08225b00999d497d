/*
 * Finds the command-line client of a database engine, starts it without inherited connection
 * variables and turns its run into a result the caller can read. find_database_tool picks the
 * program, db_tool_command builds the command, and run_db_tool runs it, sending standard output to
 * memory or through a DumpSink to a private file. Error lines pass classify_tool_line on their way
 * to the result, and tool_failure_text makes the user's sentence from the last one. The probe
 * results are shared by the whole process behind a mutex; the other functions keep their state in
 * the call.
 */
#include "backup/sources/databases/tools.hpp"

#include "backup/engines/engine_process.hpp"
#include "backup/engines/markers.hpp"
#include "backup/plans/log_targets.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "platform/runtime/attempt.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

// POSIX leaves this declaration to the program; db_tool_command walks the array up to its null
// end.
extern char** environ;

namespace av::sources {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptErrorLines = 20;

// The error code is tested last because file_size reports a failure as the largest value, which
// would pass the "> 0" test by itself. A missing path, a folder and an empty file all give false.
bool is_nonempty_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// Whether a tool starts ("--version" exits 0 within 15 s); asked once per path per process.
std::mutex probe_mutex;
// Call it with probe_mutex held, for reading as well as for adding.
std::map<fs::path, bool>& probe_cache() {
    static std::map<fs::path, bool> cache;
    return cache;
}

// A failed start is cached like a good one, so a tool repaired while the process runs is still
// passed over until the next start of the process.
rt::awaitable<bool> tool_starts(const fs::path& tool) {
    {
        // The lock ends with this block, before the co_await: a coroutine may resume on another
        // thread, and a mutex must be unlocked by the thread that locked it. Two callers may
        // therefore probe the same tool at once.
        std::lock_guard lock(probe_mutex);
        if (auto it = probe_cache().find(tool); it != probe_cache().end()) co_return it->second;
    }
    process::Command cmd;
    cmd.program = tool.string();
    cmd.args = {"--version"};
    cmd.time_limit = std::chrono::seconds(15);
    cmd.keep_last_bytes = 256;
    cmd.stop_reading_at_exit = true;
    auto out = co_await rt::attempt<AppError>(process::run(std::move(cmd)));
    const bool starts = out && !out->timed_out && out->status.success();
    if (!starts) log::target(plans::kDumpsLog)->warn("{} does not start on this computer", tool.string());
    std::lock_guard lock(probe_mutex);
    // emplace keeps an entry that a concurrent probe added first; this caller still returns its
    // own result.
    probe_cache().emplace(tool, starts);
    co_return starts;
}

// "16" > "9.6" > "9": dotted numbers compared part by part, other names after them by bytes.
bool newer_version_name(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& s) {
        std::vector<std::uint64_t> out;
        std::size_t i = 0;
        // "<=" lets a trailing dot yield one last empty piece, so "16." is rejected as a version
        // instead of being read as "16".
        while (i <= s.size()) {
            auto dot = s.find('.', i);
            auto piece = s.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
            // The whole piece must be digits: "16beta" stops at "b" and makes the whole name a
            // non-version, as does a number too large for 64 bits.
            if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size())
                return std::optional<decltype(out)>();
            out.push_back(v);
            if (dot == std::string::npos) break;
            i = dot + 1;
        }
        return std::optional<decltype(out)>(std::move(out));
    };
    auto pa = parts(a), pb = parts(b);
    // Vectors compare part by part, so {16} beats {9, 6}, and {9, 6} beats its own prefix {9}.
    // Names with equal numbers, such as "016" and "16", fall back to bytes, which keeps the order
    // strict for std::sort.
    if (pa && pb) return *pa != *pb ? *pa > *pb : a > b;
    if (pa != std::nullopt) return true;
    if (pb != std::nullopt) return false;
    return a > b;
}

}  // namespace

std::optional<fs::path> find_in_version_folders(const fs::path& parent, std::string_view prefix,
                                                std::string_view tool) {
    std::vector<std::string> versions;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable parent from throwing: the loop ends and
    // the names gathered so far are used, possibly none.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Only the part after the prefix is kept for sorting: "pgsql-16" with the prefix "pgsql-"
        // gives "16". An empty prefix takes every name, and those that are not versions sort to
        // the end.
        if (name.starts_with(prefix)) versions.push_back(name.substr(prefix.size()));
    }
    std::sort(versions.begin(), versions.end(), newer_version_name);
    for (const auto& v : versions) {
        auto candidate = parent / (std::string(prefix) + v) / "bin" / tool;
        // A newer version folder without this tool does not end the search; the next older one is
        // tried.
        if (is_nonempty_file(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace {

// The dump file: created for this user only, emptied when it exists.
UniqueFd open_private_output(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link
    // cannot redirect the dump. O_CLOEXEC keeps the descriptor out of the programs started later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw AppError::from_errno(errno);
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) throw AppError::from_errno(errno);
    // The mode given to open counts only for a file it creates; an existing 0644 file would stay
    // readable by others without this. Devices and pipes keep their mode.
    if (S_ISREG(st.st_mode) && ::fchmod(owned.get(), 0600) != 0) throw AppError::from_errno(errno);
    return owned;
}

// A type apart from AppError, so that run_db_tool can catch a dump file that cannot be written and
// report it as a message, while a tool that cannot start still throws.
struct WriteFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// write may take fewer bytes than offered, so the loop advances by what was taken; a signal before
// the first byte (EINTR) just repeats the call.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw WriteFailure(os_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Standard output into a file, as it comes or through gzip (level 6), never held whole.
class DumpSink {
public:
    // 15 is zlib's largest window and the added 16 selects a gzip header and trailer instead of
    // zlib's own. When this throws, the destructor does not run, so deflateEnd is not called on a
    // stream that was not set up.
    DumpSink(const fs::path& path, bool gzip) : fd_(open_private_output(path)), gzip_(gzip) {
        if (gzip_ && deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw AppError::io("Could not start the gzip encoder.");
    }
    ~DumpSink() {
        if (gzip_) deflateEnd(&z_);
    }
    // A copy would share the encoder's internal state and end it twice.
    DumpSink(const DumpSink&) = delete;
    DumpSink& operator=(const DumpSink&) = delete;

    // The cast is needed because zlib's input pointer is not const by default; deflate only reads
    // from it. One chunk must fit zlib's uInt. The input is used up before the call returns, so
    // the caller may reuse its buffer.
    void write(std::string_view data) {
        if (!gzip_) return write_all(fd_.get(), data.data(), data.size());
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = static_cast<uInt>(data.size());
        deflate_out(Z_NO_FLUSH);
    }
    // Call it once, after the last write. Without it a gzip file lacks its final block and
    // trailer. The result of close is checked because some file systems report a failed write only
    // there, and release keeps the destructor from closing the descriptor again.
    void finish() {
        if (gzip_) deflate_out(Z_FINISH);
        if (::close(fd_.release()) != 0) throw WriteFailure(os_error_text(errno));
    }

private:
    // Runs deflate until it has nothing more to give for this flush mode, writing each filled part
    // of the buffer. With 300,000 bytes pending at Z_FINISH, the first pass writes 262,144 and the
    // second 37,856.
    void deflate_out(int flush) {
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
            z_.avail_out = static_cast<uInt>(buffer_.size());
            int rc = deflate(&z_, flush);
            // Z_BUF_ERROR is let through: it only means that no progress was possible, as with
            // empty input or when the last pass filled the buffer exactly.
            if (rc == Z_STREAM_ERROR) throw WriteFailure("the gzip encoder failed");
            write_all(fd_.get(), buffer_.data(), buffer_.size() - z_.avail_out);
            // Without a flush, room left in the buffer shows that the input is used up. At the end
            // only Z_STREAM_END does, since the trailer may still be waiting.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return;
        }
    }

    UniqueFd fd_;
    bool gzip_;
    // Zeroed because deflateInit2 reads the allocator fields, where null selects zlib's own
    // allocator.
    z_stream z_{};
    std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};

std::string starts_upper(std::string_view name) {
    std::string upper(name);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

}  // namespace

// SQL Server has null names, so a caller must rule it out before making strings or paths from
// them. MySQL and MongoDB use their dump tool for the check as well.
const EngineTools& engine_tools(DatabaseEngine engine) {
    static const EngineTools postgres{"pg_dump", "psql", "PostgreSQL", "postgresql"};
    static const EngineTools mysql{"mysqldump", "mysqldump", "MySQL / MariaDB", "mysql"};
    static const EngineTools mongodb{"mongodump", "mongodump", "MongoDB", "mongodb"};
    static const EngineTools sqlserver{nullptr, nullptr, "SQL Server", nullptr};
    switch (engine) {
    case DatabaseEngine::Postgres: return postgres;
    case DatabaseEngine::Mysql: return mysql;
    case DatabaseEngine::Mongodb: return mongodb;
    case DatabaseEngine::Sqlserver: break;
    }
    return sqlserver;
}

std::string install_hint(DatabaseEngine engine) {
    switch (engine) {
    case DatabaseEngine::Postgres:
        return "Ubuntu, Debian: sudo apt install postgresql-client. Fedora, RHEL: sudo dnf install postgresql. pg_dump "
               "must be as new as the server: for a newer server, install postgresql-client-<version> from "
               "apt.postgresql.org (postgresql<version> from yum.postgresql.org).";
    case DatabaseEngine::Mysql:
        return "Ubuntu, Debian: sudo apt install mysql-client (mariadb-client for MariaDB). Fedora, RHEL: sudo dnf "
               "install mysql (mariadb for MariaDB).";
    case DatabaseEngine::Mongodb:
        return "Install the MongoDB Database Tools (.deb or .rpm) from www.mongodb.com/try/download/database-tools.";
    case DatabaseEngine::Sqlserver: break;
    }
    return {};
}

// Empty PATH entries, as in "/usr/bin::/bin", are skipped; a shell would read them as the current
// folder. The versioned PostgreSQL folders come last, so a pg_dump on PATH wins even over a newer
// one there.
std::optional<fs::path> find_system_tool(std::string_view folder_name, std::string_view tool) {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (true) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            if (!dir.empty()) {
                fs::path candidate = fs::path(std::string(dir)) / tool;
                if (is_nonempty_file(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (folder_name == "postgresql") {
        if (auto found = find_in_version_folders("/usr/lib/postgresql", "", tool)) return found;
        if (auto found = find_in_version_folders("/usr", "pgsql-", tool)) return found;
    }
    return std::nullopt;
}

rt::awaitable<fs::path> find_database_tool(const std::optional<fs::path>& tools_dir, DatabaseEngine engine,
                                           bool for_check) {
    // Must come first: the tool names of SQL Server are null, and a std::string cannot be made
    // from null.
    if (engine == DatabaseEngine::Sqlserver) throw AppError::sync("SQL Server needs no tool.");
    const auto& e = engine_tools(engine);
    const std::string tool = for_check ? e.check_tool : e.dump_tool;
    auto places = [&](const fs::path& dir) {
        return std::vector<fs::path>{dir / "bin" / tool, dir / e.folder_name / "bin" / tool,
                                     dir / e.folder_name / tool};
    };
    // The order is the precedence: the folder from the environment is tried before the caller's.
    std::vector<fs::path> folders;
    if (const char* env = std::getenv("AMBREL_DBTOOLS_DIR")) folders.emplace_back(env);
    if (tools_dir) folders.push_back(*tools_dir);
    for (const auto& folder : folders) {
        for (const auto& place : places(folder)) {
            if (!is_nonempty_file(place)) continue;
            if (co_await tool_starts(place)) co_return place;
            break;  // the folder's own tool does not start here: give the folder up
        }
    }
    // A system tool is returned without a start test, so one that cannot run shows up only when it
    // is used.
    if (auto found = find_system_tool(e.folder_name, tool)) co_return *found;
    // Chooses the error text only: a tool present in tools_dir was already tried above and did not
    // start, which calls for other advice than a tool that is absent.
    bool bundled = false;
    if (tools_dir)
        for (const auto& place : places(*tools_dir)) bundled = bundled || is_nonempty_file(place);
    if (bundled)
        throw AppError::sync("The " + tool + " that comes with Ambervault cannot start on this computer. Install the " +
                             e.display_name + " client tools here, or update the system.");
    throw AppError::sync(tool + " (" + e.display_name +
                         ") is not installed on this computer. On Linux, Ambervault uses the " + e.display_name +
                         " client tools installed on the system. " + install_hint(engine));
}

// Sets only the program and the variables to remove; the caller adds arguments and limits. The
// upper-case copy serves the comparison, so "pghost" matches "PG" too, while the name is unset in
// its own spelling.
process::Command db_tool_command(const fs::path& tool) {
    process::Command cmd;
    cmd.program = tool.string();
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        auto upper = starts_upper(lossy_utf8(name));
        for (std::string_view prefix : {"PG", "MYSQL", "SQLCMD", "MONGO"})
            if (upper.starts_with(prefix)) {
                cmd.env.unset.emplace_back(name);
                break;
            }
    }
    return cmd;
}

namespace {

// The tool's run, then the dump file's last bytes (WriteFailure when the file cannot take them);
// nothing when it was cancelled.
rt::awaitable<std::optional<process::Output>> run_into_sink(process::Command command,
                                                            std::optional<backup::CancelSignal> cancel,
                                                            DumpSink* sink) {
    // Built before the command is moved away. It has to match the start of the runner's own
    // message word for word, because that is how a failed start is told from other Sync errors
    // below.
    const auto start_failure = "Could not start the database tool (" + command.program + "): ";
    auto out =
        co_await rt::attempt<AppError>(backup::run_engine_child(std::move(command), cancel, "the database tool"));
    if (!out) {
        const auto& e = out.failure();
        // One text for every database tool that cannot start, followed by the system's reason.
        if (e.kind() != AppError::Kind::Sync || !e.detail().starts_with(start_failure)) throw e;
        throw AppError::sync("Could not start the database tool: " + e.detail().substr(start_failure.size()));
    }
    // A cancelled or timed-out run leaves the file unfinished. A tool that exits with an error
    // still gets its file completed; the exit status is judged in run_db_tool.
    if (*out && !(*out)->timed_out && sink) sink->finish();
    co_return std::move(*out);
}

}  // namespace

rt::awaitable<ToolRun> run_db_tool(process::Command command, std::chrono::steady_clock::duration limit,
                                   ToolOutput output, std::optional<backup::CancelSignal> cancel) {
    ToolRun run;
    std::vector<std::string> lines;
    std::string kept;
    std::unique_ptr<DumpSink> sink;
    // The callbacks hold references to locals of this coroutine, which stay alive in its frame
    // until the awaited run is over.
    command.on_stderr_line = [&lines](std::string_view line) {
        auto text = classify_tool_line(line);
        if (!text) return;
        // Drops the oldest line at 20, as the last lines usually name the cause. Chatter was
        // filtered out before and takes no place.
        if (lines.size() >= kKeptErrorLines) lines.erase(lines.begin());
        lines.push_back(std::move(*text));
    };
    if (output.kind == ToolOutput::Kind::Memory) {
        command.on_stdout_data = [&kept](std::string_view data) {
            // The limit is tested before the append, so the chunk that crosses it is kept whole
            // and later ones are dropped. The tool's output is still read, and the run does not
            // fail for it.
            if (kept.size() < kMemoryOutputLimit) kept.append(data);
        };
    } else {
        // Opened before the cancel test below, so even a run cancelled beforehand creates or
        // empties the file. A file that cannot be opened throws AppError from here.
        sink = std::make_unique<DumpSink>(output.path, output.kind == ToolOutput::Kind::GzipFile);
        command.on_stdout_data = [&](std::string_view data) {
            sink->write(data);
            // Counted after the write succeeded, in the tool's own bytes, so for gzip it differs
            // from the file's size.
            run.bytes_written += data.size();
        };
    }
    command.time_limit = limit;
    if (cancel && cancel->fired()) {
        run.cancelled = true;
        co_return run;
    }

    auto ran = co_await rt::attempt<WriteFailure>(run_into_sink(std::move(command), cancel, sink.get()));
    std::optional<std::string> write_error;
    std::optional<process::Output> out;
    if (ran)
        out = std::move(*ran);
    else
        write_error = ran.failure().what();
    run.messages = std::move(lines);
    // Added after the tool's lines because tool_failure_text shows the last message; a full disk
    // then wins over what the tool said. The timeout text below relies on the same order.
    if (write_error) run.messages.push_back("could not write the dump: " + *write_error);
    // No output has two causes, a cancel or a failed write, and only the first may count as
    // cancelled.
    run.cancelled = !out && !write_error;
    const bool timed_out = out && out->timed_out;
    if (timed_out) run.messages.emplace_back("the tool did not finish in time");
    run.stdout_text = lossy_utf8(kept);
    run.ok = out && out->status.success() && !timed_out && !write_error;
    co_return run;
}

std::string tool_failure_text(const ToolRun& run, std::string_view what) {
    if (run.cancelled) return std::string(what) + " was cancelled.";
    if (!run.messages.empty()) return std::string(what) + " failed: " + run.messages.back();
    return std::string(what) + " failed.";
}

// Takes the first word that starts with a digit and holds a dot, after removing leading "v"s:
// "pg_dump (PostgreSQL) 16.2" gives "16.2", and "v1.2," gives "1.2". Without such a word the name
// stands alone.
std::string tool_version_text(std::string_view name, std::string_view output) {
    std::size_t i = 0;
    while (i < output.size()) {
        while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
        std::size_t start = i;
        while (i < output.size() && !std::isspace(static_cast<unsigned char>(output[i]))) ++i;
        auto token = output.substr(start, i - start);
        while (!token.empty() && (token.front() == 'v' || token.front() == 'V')) token.remove_prefix(1);
        if (token.empty() || !std::isdigit(static_cast<unsigned char>(token.front())) ||
            token.find('.') == std::string_view::npos)
            continue;
        while (!token.empty() && (token.back() == ',' || token.back() == ';')) token.remove_suffix(1);
        return std::string(name) + " " + std::string(token);
    }
    return std::string(name);
}

namespace {
// A tool that cannot start or runs out of time gives an empty Output. The callers then fall back
// to the bare file name, or to "not MariaDB", instead of failing. The exit status is not looked
// at.
rt::awaitable<process::Output> version_output(const fs::path& tool) {
    auto cmd = db_tool_command(tool);
    cmd.args = {"--version"};
    cmd.time_limit = std::chrono::seconds(60);
    cmd.keep_last_bytes = 64 * 1024;
    auto out = co_await rt::attempt<AppError>(process::run(std::move(cmd)));
    if (out && !out->timed_out) co_return std::move(*out);
    co_return process::Output{};
}
}  // namespace

rt::awaitable<std::string> probe_tool_version(const fs::path& tool) {
    auto out = co_await version_output(tool);
    // Standard output goes first, so its version number wins over one on standard error.
    co_return tool_version_text(lossy_utf8(tool.filename().string()), lossy_utf8(out.stdout_text + out.stderr_text));
}

rt::awaitable<bool> is_mariadb_tool(const fs::path& tool) {
    auto out = co_await version_output(tool);
    co_return out.stdout_text.find("MariaDB") != std::string::npos;
}

// Returns the first word whose part before the dot is a whole number: "PostgreSQL 16.2" gives 16
// and "8.0.36-log" gives 8. "16beta1", "v16.2" and numbers beyond 32 bits are passed over.
std::optional<std::uint32_t> parse_major_version(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        auto token = text.substr(start, i - start);
        auto part = token.substr(0, token.find('.'));
        // from_chars does not accept a plus sign.
        if (part.starts_with('+')) part.remove_prefix(1);
        if (part.empty()) continue;
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec == std::errc() && p == part.data() + part.size()) return v;
    }
    return std::nullopt;
}

// With 16 the packages read postgresql-client-16 and postgresql16; an unknown version leaves a
// placeholder for the user to fill in.
std::string pg_version_advice(std::optional<std::uint32_t> server_major) {
    std::string v = server_major ? std::to_string(*server_major) : "<version>";
    return "pg_dump must be as new as the server: install the PostgreSQL " + v +
           " client on this computer (Ubuntu, Debian: postgresql-client-" + v +
           " from apt.postgresql.org; Fedora, RHEL: postgresql" + v + " from yum.postgresql.org).";
}

// Matching uses a lower-case copy, while the kept text has its own case. The chatter test runs
// before the prefixes are cut, because some of its patterns include the tool's name.
std::optional<std::string> classify_tool_line(std::string_view line) {
    auto trimmed = trim_white_space(line);
    if (trimmed.empty()) return std::nullopt;
    auto lower = ascii_lower(trimmed);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    if (lower.starts_with("mysqldump: [warning] using a password") || has("deprecated") ||
        (has("writing") && has("documents")) || lower.starts_with("pg_dump: reading") ||
        lower.starts_with("pg_dump: dumping") || has("done dumping") || has("percent processed") ||
        lower.starts_with("processed ") || has("% complete") ||
        // libpq's note on the private password file this program wrote.
        lower.starts_with("password retrieved from file"))
        return std::nullopt;
    for (std::string_view prefix : {"pg_dump: error: ", "psql: error: ", "mysqldump: ", "mysql: "})
        while (trimmed.starts_with(prefix)) trimmed.remove_prefix(prefix.size());
    return std::string(trimmed);
}

// The descriptor is dropped at once; only the file with its 0600 mode is wanted. An existing file
// is emptied.
void create_private_file(const fs::path& path) { (void)open_private_output(path); }

// Does not throw on a file system error, so cleanup cannot hide the result of the run. A folder
// that is already gone is no reason for a warning.
void remove_dump_folder(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        log::target(plans::kDumpsLog)->warn("Could not remove the dumps in {}: {}", folder.string(), ec.message());
}

std::string dump_work_folder_name(const fs::path& dump_folder) {
    // A path with a trailing slash has an empty filename, so "/data/dumps/" takes "dumps" from its
    // parent path, the same as "/data/dumps".
    auto last = dump_folder.filename().empty() ? dump_folder.parent_path().filename() : dump_folder.filename();
    return "ambrel-data-" + backup::safe_file_stem(lossy_utf8(last.string()));
}

}  // namespace av::sources
