// The record of the last fatal internal error ("panic.log" in the per-user application folder):
// written on uncaught exceptions, crash signals and broken invariants.
#pragma once
#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

namespace av {

std::filesystem::path panic_log_path(const std::filesystem::path& app_data_dir);

// Makes `write_panic_log` the handler of fatal internal errors: uncaught exceptions and the crash
// signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. "panic.log" goes into `app_data_dir` (nothing
// is written when it is unknown). The process still ends as it would have without the handler.
void install_panic_handler(const std::optional<std::filesystem::path>& app_data_dir);

// Writes "Panic at {location}: {diagnostic}\nBacktrace:\n{backtrace}" (an empty location reads
// "unknown location") to the error log and into "panic.log", replacing its content. Never fails.
void write_panic_log(std::string_view location, std::string_view diagnostic);

// Stops the process on a broken internal invariant, recording where it happened.
[[noreturn]] void fatal_error(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace av
