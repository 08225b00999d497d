/*
 * Finds the body registered under a command's name, runs it on the calling thread, on a blocking
 * worker or as a coroutine, and turns its result or exception into an answer. Both ways of running
 * share answer_exception, which also logs errors the body did not mean to report. The responder is
 * shared with the running task, and its destructor answers if nobody else did.
 */
#include "app/dispatcher.hpp"

#include "app/app.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"

#include <stdexcept>

namespace av {
namespace {

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

void answer_exception(Responder& responder, std::string_view command, std::exception_ptr error) {
    auto text = error_text_of(error);
    try {
        // Rethrowing sorts the error by type: the three empty handlers are for errors that are
        // reported on purpose and need no log entry.
        std::rethrow_exception(error);
    } catch (const AppError&) {
    } catch (const TextError&) {
    } catch (const InvalidArgs&) {
    } catch (...) {
        // Not an error the body meant to report: keep a trace for support.
        log::target(log::kAppTarget)->error("Command {} failed unexpectedly: {}", command, text);
    }
    responder.reject(text);
}

// An asynchronous body, or a synchronous one that touches files and so runs on a blocking worker
// to keep the window responsive.
rt::awaitable<void> run_async(App& app, CommandRegistry::Entry entry, CommandArgs call,
                              std::shared_ptr<Responder> responder) {
    std::exception_ptr failure;
    try {
        // The entry and the call are by-value parameters kept in the coroutine's frame, so the
        // lambda's references stay valid while the worker runs.
        if (entry.kind == S)
            responder->resolve(co_await rt::run_blocking([&] { return entry.sync(app, call); }));
        else
            responder->resolve(co_await entry.async(app, call));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) answer_exception(*responder, call.command(), failure);
}

}  // namespace

Responder::Responder(Send send) : send_(std::move(send)) {}

Responder::~Responder() {
    if (!answered_.load()) reject("The command ended without an answer. Try again.");
}

void Responder::resolve(const Json& value) {
    // exchange returns the earlier value, so when two threads answer at the same time only one
    // sees false and sends.
    if (answered_.exchange(true)) return;
    send_(true, value);
}

void Responder::reject(const std::string& text) {
    if (answered_.exchange(true)) return;
    send_(false, Json(text));
}

CommandRegistry::Entry& CommandRegistry::entry(std::string_view name, CommandKind kind) {
    if (find(name)) throw std::logic_error("command registered twice: " + std::string(name));
    entries_.emplace_back(std::string(name), Entry{kind, {}, {}});
    // The reference points into a vector and may dangle after the next registration, so callers
    // fill in the body at once.
    return entries_.back().second;
}

void CommandRegistry::add_sync(std::string_view name, SyncBody body) { entry(name, S).sync = std::move(body); }

void CommandRegistry::add_sync_off_main(std::string_view name, SyncBody body) {
    auto& e = entry(name, S);
    e.sync = std::move(body);
    e.offload = true;
}

void CommandRegistry::add_async(std::string_view name, AsyncBody body) { entry(name, A).async = std::move(body); }

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    for (const auto& [n, e] : entries_)
        if (n == name) return &e;
    return nullptr;
}

bool CommandRegistry::has_body(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [n, e] : entries_) out.push_back(n);
    return out;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string error_text_of(std::exception_ptr error) {
    try {
        // The first matching handler wins, so the program's own error types stand before
        // std::exception.
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.text();
    } catch (const TextError& e) {
        return e.text();
    } catch (const InvalidArgs& e) {
        return e.text();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

bool dispatch_command(App& app, const CommandRegistry& registry, const std::string& name, Json args,
                      std::shared_ptr<Responder> responder) {
    const auto* entry = registry.find(name);
    if (!entry) return false;

    // Runs on the caller's thread and has answered by the time this returns. Offloaded bodies are
    // also of kind Sync but go on to the task below.
    if (entry->kind == S && !entry->offload) {
        try {
            responder->resolve(entry->sync(app, CommandArgs(name, std::move(args))));
        } catch (...) {
            answer_exception(*responder, name, std::current_exception());
        }
        return true;
    }

    rt::spawn(run_async(app, *entry, CommandArgs(name, std::move(args)), std::move(responder)), "command " + name);
    return true;
}

}  // namespace av
