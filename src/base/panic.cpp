/*
 * Records why the process is dying, with a backtrace, and then lets it end. Uncaught exceptions
 * and fatal_error go through write_panic_log, which allocates and uses the log; crash signals go
 * through on_fatal_signal, which works with stack buffers and direct system calls. Both take the
 * panic file's path from global buffers that install_panic_handler fills, and write no file while
 * these are unset.
 */
#include "base/panic.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/temp_file.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>

namespace av {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxFrames = 64;

// Fixed at install time: the crash-signal handler may not allocate.
char g_panic_dir[PATH_MAX];
// A zero first byte means there is no panic file; both reporting paths test it before opening
// anything.
char g_panic_file[PATH_MAX];

struct FatalSignal {
    int number;
    const char* name;
    const char* description;
};
// This table both selects the signals to handle and names them in the report. A further entry also
// needs a larger array size.
constexpr std::array<FatalSignal, 5> kFatalSignals = {{
    {SIGSEGV, "SIGSEGV", "invalid memory access"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic fault"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "abort"},
}};

std::string panic_header(std::string_view location, std::string_view diagnostic) {
    return "Panic at " + std::string(location.empty() ? "unknown location" : location) + ": " +
           std::string(diagnostic) + "\nBacktrace:\n";
}

std::string demangle(const char* name) {
    int status = 0;
    // The demangler returns memory from malloc, hence std::free as the deleter. If it fails, the
    // mangled name is used.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string current_exception_diagnostic() {
    auto error = std::current_exception();
    if (!error) return "terminate called without an active exception";
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string prefix = "uncaught exception of type " + (type ? demangle(type->name()) : std::string("unknown"));
    // Rethrowing is the way to reach the exception's text by type. AppError is tried before
    // std::exception, so its diagnostic() is used even where both handlers would match.
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return prefix + ": " + e.diagnostic();
    } catch (const std::exception& e) {
        return prefix + ": " + e.what();
    } catch (...) {
        return prefix;
    }
}

[[noreturn]] void on_terminate() {
    write_panic_log("", current_exception_diagnostic());
    // The abort below ends the process; it is not a second failure to record.
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// --- Crash signals: only async-signal-safe calls from here on. ---

void write_text(int fd, const char* text) {
    // write() may take only part of the text, so the loop goes on from where it stopped.
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// `buf` must already hold a terminated string. Text that does not fit is cut off, with one byte
// always kept for the terminator.
void append(char* buf, std::size_t size, const char* text) {
    std::size_t used = std::strlen(buf);
    while (*text && used + 1 < size) buf[used++] = *text++;
    buf[used] = '\0';
}

void append_hex(char* buf, std::size_t size, std::uintptr_t value) {
    // Room for "0x", two digits per byte and the terminator: 19 characters for an 8-byte value.
    char digits[2 + 2 * sizeof value + 1] = "0x";
    int n = 2;
    for (int shift = 8 * sizeof value - 4; shift >= 0; shift -= 4) {
        unsigned d = (value >> shift) & 0xF;
        // Leading zeros are skipped until a digit has been written (n > 2). The last digit is
        // written regardless, so 0 gives "0x0" and 0x1a0 gives "0x1a0".
        if (d || n > 2 || shift == 0) digits[n++] = "0123456789abcdef"[d];
    }
    digits[n] = '\0';
    append(buf, size, digits);
}

void make_parents(const char* dir) {
    char path[PATH_MAX];
    std::size_t len = std::strlen(dir);
    if (len == 0 || len >= sizeof path) return;
    std::memcpy(path, dir, len + 1);
    // Cuts the path at each separator and creates that prefix: "/a/b" makes "/a", then "/a/b".
    // Starting at 1 skips the root, and running to `len` includes the full path. Folders that
    // already exist make mkdir fail harmlessly, so its result is ignored.
    for (std::size_t i = 1; i <= len; ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        char saved = path[i];
        path[i] = '\0';
        ::mkdir(path, 0700);
        path[i] = saved;
    }
}

// The signal is blocked while its handler runs, so the raise at the end takes effect on return,
// with the default action in place.
void on_fatal_signal(int number, siginfo_t* info, void*) {
    const FatalSignal* sig = nullptr;
    for (const auto& s : kFatalSignals)
        if (s.number == number) sig = &s;

    char header[512] = "Panic at unknown location: fatal signal ";
    append(header, sizeof header, sig ? sig->name : "?");
    append(header, sizeof header, " (");
    append(header, sizeof header, sig ? sig->description : "unknown");
    append(header, sizeof header, ")");
    if (info && info->si_code > 0) {  // raised by the kernel for a fault, not sent
        append(header, sizeof header, " at address ");
        append_hex(header, sizeof header, reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    append(header, sizeof header, "\nBacktrace:\n");

    void* frames[kMaxFrames];
    int count = ::backtrace(frames, kMaxFrames);
    // Stands in for the error-level log line: the log's own writers are not safe here.
    write_text(STDERR_FILENO, header);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);

    if (g_panic_file[0]) {
        make_parents(g_panic_dir);
        // O_TRUNC makes each crash replace the previous report.
        int fd = ::open(g_panic_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            write_text(fd, header);
            ::backtrace_symbols_fd(frames, count, fd);
            ::close(fd);
        }
    }
    // End the process the way the signal would have.
    ::signal(number, SIG_DFL);
    ::raise(number);
}

}  // namespace

fs::path panic_log_path(const fs::path& app_data_dir) { return app_data_dir / "panic.log"; }

void install_panic_handler(const std::optional<fs::path>& app_data_dir) {
    // Cleared first, so a repeated call without a folder, or with a path too long for the buffers,
    // turns the file off instead of keeping the old path.
    g_panic_dir[0] = g_panic_file[0] = '\0';
    if (app_data_dir) {
        std::string dir = app_data_dir->string();
        std::string file = panic_log_path(*app_data_dir).string();
        // The file's path is longer than its folder's, so this one check covers both copies,
        // terminators included.
        if (file.size() < sizeof g_panic_file) {
            std::memcpy(g_panic_dir, dir.c_str(), dir.size() + 1);
            std::memcpy(g_panic_file, file.c_str(), file.size() + 1);
        }
    }

    // The first backtrace loads the unwinder, which allocates: do it now, not in a crash.
    void* frames[1];
    ::backtrace(frames, 1);

    // A stack overflow can only be reported from a stack of its own.
    static std::array<char, 64 * 1024> alt_stack;
    // The buffer is static because the kernel uses it long after this function returns. The
    // setting applies to the calling thread alone.
    stack_t ss{};
    ss.ss_sp = alt_stack.data();
    ss.ss_size = alt_stack.size();
    ::sigaltstack(&ss, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO supplies the fault address, SA_ONSTACK selects the stack above, and SA_RESETHAND
    // restores the default action on entry, so the same fault inside the handler ends the process
    // instead of looping.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const auto& s : kFatalSignals) ::sigaction(s.number, &action, nullptr);

    std::set_terminate(on_terminate);
}

void write_panic_log(std::string_view location, std::string_view diagnostic) {
    std::string text = panic_header(location, diagnostic);
    void* frames[kMaxFrames];
    int count = ::backtrace(frames, kMaxFrames);
    // The strings lie in the same block as the pointer array, so one free releases everything. The
    // result is null when memory runs out, and each frame is then written as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    for (int i = 0; i < count; ++i) {
        text += symbols ? symbols.get()[i] : "?";
        text += '\n';
    }
    // Logged before the file is tried, so the report survives a failed write. The "{}" format
    // keeps braces in the text from being read as placeholders.
    log::target(log::kAppTarget)->error("{}", text);

    if (!g_panic_file[0]) return;
    std::error_code ec;
    fs::create_directories(g_panic_dir, ec);
    try {
        write_file_in_place(g_panic_file, text);
    } catch (const AppError&) {
        // Nothing more can be done about a failure while failing.
    }
}

// The location reads file:line:column. SIGABRT is reset before the abort because on_fatal_signal
// would otherwise overwrite the report just written with one about the abort itself.
void fatal_error(std::string_view message, std::source_location where) {
    std::string location =
        std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
    write_panic_log(location, message);
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace av
