// Headless command driver for tests: starts the back end without a window and calls commands by
// name exactly as the page does, one JSON line per answer and (with --events) per event.
//   avcall --storage DIR [--events] [--wait-idle] COMMAND 'JSON' [COMMAND 'JSON' ...]
//   avcall --storage DIR [--events] [--wait-idle] -     (one "COMMAND JSON" per line of standard input)
// The second form keeps one process across calls, so one answer can be used in the next call; it
// ends with its input or at SIGTERM or SIGINT, as the program ends on "Quit".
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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

// The lines of standard input until it ends or a stop signal (SIGTERM, SIGINT) comes: a stop ends
// the driver as the end of its input does, so the runtime stops with its quit clean-up. Made
// before any thread starts, so that every thread keeps the two signals blocked.
class InputLines {
public:
    InputLines() {
        sigemptyset(&stops_);
        sigaddset(&stops_, SIGTERM);
        sigaddset(&stops_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stops_, nullptr);
        signals_ = signalfd(-1, &stops_, SFD_CLOEXEC);
    }
    ~InputLines() { close(signals_); }
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // The next line without its newline; nothing once the input has ended or a stop came.
    std::optional<std::string> next() {
        for (;;) {
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (ended_) return buffer_.empty() ? std::nullopt : std::optional(std::exchange(buffer_, {}));
            pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (fds[1].revents != 0) return std::nullopt;
            char chunk[4096];
            const auto got = read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0)
                ended_ = true;
            else
                buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    sigset_t stops_{};
    int signals_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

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
    std::optional<InputLines> input;
    if (from_stdin) input.emplace();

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
        while (auto next = input->next()) {
            const std::string& line = *next;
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
