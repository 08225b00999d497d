// Small helpers the benchmarks share: their data folder, trees made once and reused, this
// process's resident and peak memory, wall and CPU time of a step (own and of waited children),
// and shell quoting for the baselines typed as commands.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace av::bench {

// AV_BENCH_DIR, or /var/tmp/<fallback>.
inline std::filesystem::path data_dir(const std::string& fallback) {
    const char* dir = std::getenv("AV_BENCH_DIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/var/tmp") / fallback;
}

// The whole number in the environment variable `name`, or `fallback` when it is unset or empty.
inline long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::stol(text) : fallback;
}

// `dir`, filled by `make` unless a finished one is there already (a marker file beside it says so).
inline std::filesystem::path made_once(const std::filesystem::path& dir,
                                       const std::function<void(const std::filesystem::path&)>& make) {
    auto done = dir;
    done += ".done";
    if (!std::filesystem::exists(done)) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        make(dir);
        std::ofstream(done) << "ok";
    }
    return dir;
}

// A field of /proc/self/status given in kB ("VmRSS", "VmHWM"), in MiB.
inline double status_mib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == key + ":") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// Starts a new peak: VmHWM drops to the current RSS.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Usage {
    double wall = 0, own_cpu = 0, child_cpu = 0;
    double cpu() const { return own_cpu + child_cpu; }
    Usage& operator+=(const Usage& o) {
        wall += o.wall;
        own_cpu += o.own_cpu;
        child_cpu += o.child_cpu;
        return *this;
    }
};

inline double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall time, this process's CPU time and that of the children it waited for while `body` ran.
inline Usage measure(const std::function<void()>& body) {
    const auto own = cpu_seconds(RUSAGE_SELF), children = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            cpu_seconds(RUSAGE_SELF) - own, cpu_seconds(RUSAGE_CHILDREN) - children};
}

// Wall and CPU seconds per round of a step and of its baseline, and how far apart they are
// ("<tag>wall_pct", "<tag>cpu_pct": positive when the step takes longer).
inline void put_pair(benchmark::State& state, const std::string& step, const Usage& a, const std::string& baseline,
                     const Usage& b, double rounds, const std::string& tag = "") {
    state.counters[step + "_s"] = a.wall / rounds;
    state.counters[step + "_cpu_s"] = a.cpu() / rounds;
    state.counters[baseline + "_s"] = b.wall / rounds;
    state.counters[baseline + "_cpu_s"] = b.cpu() / rounds;
    state.counters[tag + "wall_pct"] = 100 * (a.wall - b.wall) / b.wall;
    state.counters[tag + "cpu_pct"] = 100 * (a.cpu() - b.cpu()) / b.cpu();
}

inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// `program` with `args` as typed in a shell: environment pairs first, the error stream to `log`.
inline std::string shell_line(const std::vector<std::pair<std::string, std::string>>& env, const std::string& program,
                              const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::string line;
    for (const auto& [name, value] : env) line += name + "=" + shell_quote(value) + " ";
    line += shell_quote(program);
    for (const auto& arg : args) line += " " + shell_quote(arg);
    return line + " 2> " + shell_quote(log.string());
}

}  // namespace av::bench
