// Headless command driver for tests: starts the back end without a window and calls commands by
// name exactly as the page does, one JSON line per answer and (with --events) per event.
//   avcall --storage DIR [--events] [--wait-idle] COMMAND 'JSON' [COMMAND 'JSON' ...]
//   avcall --storage DIR [--events] [--wait-idle] -     (one "COMMAND JSON" per line of standard input)
// The second form keeps one process across calls, so one answer can be used in the next call.
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/storage_dir.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/panic.hpp"
#include "platform/runtime/runtime.hpp"
#include "setup/register_commands.hpp"
#include "setup/setup.hpp"
#include "transfer/manager.hpp"

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex out_mutex;

void print_line(const av::Json& line) {
    std::lock_guard lock(out_mutex);
    std::cout << av::json::compact(line) << '\n' << std::flush;
}

class PrintingShell : public av::WindowShell {
public:
    explicit PrintingShell(bool print_events) : print_events_(print_events) {}
    void emit(std::string_view event, const av::Json& payload) override {
        if (!print_events_) return;
        print_line(av::Json{{"event", event}, {"payload", payload}});
    }

private:
    bool print_events_;
};

// Until no backup run or restore is registered or still finishing (runs the scheduler starts later
// aside), no transfer waits or runs, and the journal holds the last state.
void wait_for_idle(const av::App& app) {
    if (auto runs = av::runs::backup_runs(app)) runs->wait_idle();
    auto transfers = app.try_state<av::TransferManager>();
    if (!transfers) return;
    while (!transfers->is_idle()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    av::rt::block_on(transfers->flush_transfer_journal());
}

int usage() {
    std::cerr << "usage: avcall --storage DIR [--events] [--wait-idle] COMMAND 'JSON' [COMMAND 'JSON' ...]\n"
                 "       avcall --storage DIR [--events] [--wait-idle] -\n";
    return 2;
}

// Calls one command and prints its answer; false when the arguments are not JSON.
bool call_and_print(av::App& app, const av::CommandRegistry& registry, const std::string& name,
                    const std::string& json_args) {
    std::string parse_error;
    auto parsed = av::json::try_parse_strict(json_args, &parse_error);
    if (!parsed) {
        std::cerr << "avcall: arguments of " << name << " are not JSON: " << parse_error << '\n';
        return false;
    }
    std::promise<av::Json> answer;
    auto responder = std::make_shared<av::Responder>([&answer](bool ok, const av::Json& value) {
        answer.set_value(ok ? av::Json{{"ok", value}} : av::Json{{"err", value}});
    });
    auto future = answer.get_future();
    if (!av::dispatch_command(app, registry, name, std::move(*parsed), responder))
        responder->reject(av::command_not_found_text(name));
    responder.reset();
    print_line(future.get());
    return true;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    av::StartupOptions options;
    bool events = false;
    bool wait_idle = false;
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        if (args[i] == "--storage" && i + 1 < args.size())
            options.storage_dir = args[++i];
        else if (args[i] == "--events")
            events = true;
        else if (args[i] == "--wait-idle")
            wait_idle = true;
        else
            return usage();
    }
    const bool from_stdin = args.size() - i == 1 && args[i] == "-";
    if (!options.storage_dir || (!from_stdin && (args.size() - i) % 2 != 0)) return usage();

    // A crash leaves "panic.log" as it would in the program.
    av::install_panic_handler(av::app_data_dir());
    auto app = std::make_shared<av::App>(std::make_shared<PrintingShell>(events));
    av::CommandRegistry registry;
    // On every way out the runtime stops first, while the application its tasks use still exists.
    struct StopRuntime {
        ~StopRuntime() { av::rt::shutdown(); }
    } stop_runtime;
    try {
        av::setup_services(*app, options);
    } catch (const av::AppError& e) {
        std::cerr << "avcall: start-up failed: " << e.text() << '\n';
        return 1;
    }
    av::register_all_commands(registry);

    if (from_stdin) {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.empty()) continue;
            auto space = line.find(' ');
            std::string name = line.substr(0, space);
            std::string json_args = space == std::string::npos ? "{}" : line.substr(space + 1);
            if (!call_and_print(*app, registry, name, json_args)) return 2;
        }
    } else {
        for (; i < args.size(); i += 2)
            if (!call_and_print(*app, registry, args[i], args[i + 1])) return 2;
    }
    if (wait_idle) wait_for_idle(*app);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
