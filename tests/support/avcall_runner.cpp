/*
 * Builds the avcall command line, runs the process to its end and turns its output into values a
 * test can check. The functions stack: the one-call form goes through run_avcall, which takes its
 * command from avcall_command. Standard output carries the answers, one JSON text per line, while
 * standard error is kept whole as the log.
 */
#include "avcall_runner.hpp"

#include "platform/runtime/runtime.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace av::test {

process::Command avcall_command(const std::filesystem::path& storage, const std::vector<std::string>& options,
                                const std::vector<std::pair<std::string, Json>>& calls) {
    const char* avcall = std::getenv("AV_AVCALL");
    if (!avcall) throw std::runtime_error("AV_AVCALL is not set: run the tests through ctest");
    process::Command command;
    command.program = avcall;
    command.args = {"--storage", storage.string()};
    command.args.insert(command.args.end(), options.begin(), options.end());
    // Each call becomes two arguments, its name and then its JSON, after the options: one call
    // with --events gives --storage, folder, --events, name, args.
    for (const auto& [name, args] : calls) {
        command.args.push_back(name);
        command.args.push_back(json::compact(args));
    }
    return command;
}

AvcallRun run_avcall(const std::filesystem::path& storage, const std::vector<std::pair<std::string, Json>>& calls,
                     const EnvPairs& env, const std::vector<std::string>& options) {
    auto command = avcall_command(storage, options, calls);
    command.env.set = env;
    command.time_limit = std::chrono::minutes(2);
    auto output = rt::block_on(process::run(std::move(command)));

    AvcallRun run;
    run.log = output.stderr_text;
    // A process that ended without an exit code reads as -1.
    run.exit_code = output.status.code.value_or(-1);
    std::istringstream lines(output.stdout_text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) run.answers.push_back(json::parse_strict(line));
    return run;
}

Json avcall_one(const std::filesystem::path& storage, const std::string& command, const Json& args,
                const EnvPairs& env) {
    auto run = run_avcall(storage, {{command, args}}, env);
    // The log goes into the message because a wrong count says nothing of the cause. The exit code
    // is not checked here.
    if (run.answers.size() != 1)
        throw std::runtime_error("avcall gave " + std::to_string(run.answers.size()) + " answers; log:\n" + run.log);
    return run.answers.front();
}

}  // namespace av::test
