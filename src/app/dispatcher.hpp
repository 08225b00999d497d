// Routes every command call of the page to its body. Synchronous bodies run at once; asynchronous
// ones become tasks on the runtime. Each call is answered exactly once.
#pragma once
#include "base/command_args.hpp"
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace av {

class App;

// Answers one call: success with a JSON value, failure with an error text. A responder dropped
// without an answer (its task died) answers with an error, so the page never waits forever.
class Responder {
public:
    using Send = std::function<void(bool ok, const Json& value)>;
    explicit Responder(Send send);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void resolve(const Json& value);
    void reject(const std::string& text);
    bool answered() const noexcept { return answered_.load(); }

private:
    Send send_;
    std::atomic<bool> answered_{false};
};

enum class CommandKind { Sync, Async };

using SyncBody = std::function<Json(App&, const CommandArgs&)>;
using AsyncBody = std::function<rt::awaitable<Json>(App&, CommandArgs)>;

// Bodies by name. Each module registers its own; a registered name is a command of this build.
class CommandRegistry {
public:
    void add_sync(std::string_view name, SyncBody body);
    void add_async(std::string_view name, AsyncBody body);
    // A synchronous command that touches files: answered the same way, but run on a blocking
    // worker instead of the calling (GTK) thread.
    void add_sync_off_main(std::string_view name, SyncBody body);

    struct Entry {
        CommandKind kind;
        SyncBody sync;
        AsyncBody async;
        bool offload = false;
    };
    const Entry* find(std::string_view name) const;
    bool has_body(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    Entry& entry(std::string_view name, CommandKind kind);
    std::vector<std::pair<std::string, Entry>> entries_;
};

// Handles one call. False for an unknown name: the call is not answered here and the caller
// rejects it with `command_not_found_text`.
bool dispatch_command(App& app, const CommandRegistry& registry, const std::string& name, Json args,
                      std::shared_ptr<Responder> responder);

std::string command_not_found_text(std::string_view name);

// The text a failed body answers with: AppError text, TextError text, or the exception's own text.
std::string error_text_of(std::exception_ptr error);

}  // namespace av
