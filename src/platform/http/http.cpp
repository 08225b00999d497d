#include "platform/http/http.hpp"

#include "base/text.hpp"
#include "platform/http/transfer.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/system_executor.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace av::http {

std::string answer_too_large(std::uint64_t limit) {
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::uint64_t kib = 1 << 10;
    std::string amount = limit % mib == 0   ? std::to_string(limit / mib) + " MiB"
                         : limit % kib == 0 ? std::to_string(limit / kib) + " KiB"
                                            : std::to_string(limit) + " bytes";
    return "the answer is larger than the limit of " + amount;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    const std::string wanted = ascii_lower(name);
    auto same = [&wanted](const Header& header) { return ascii_lower(header.name) == wanted; };
    auto it = std::find_if(headers.begin(), headers.end(), same);
    if (it == headers.end()) return std::nullopt;
    return it->value;
}

namespace {

using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, Response)>;

// The task waiting for an answer, resumed once on its own executor.
class Waiter {
public:
    explicit Waiter(Handler&& handler)
        : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
                                    boost::asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    boost::asio::cancellation_slot slot() const { return boost::asio::get_associated_cancellation_slot(handler_); }

    void resume(Transfer::Outcome outcome) {
        // Boost 1.81's any_completion_handler cannot be move-assigned (it wraps itself): it is
        // only ever move-constructed here.
        boost::asio::dispatch(work_, [handler = Handler(std::move(handler_)), outcome = std::move(outcome)]() mutable {
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(outcome.error, std::move(outcome.response));
        });
    }

private:
    // Keeps the task's executor busy until the task is resumed.
    boost::asio::any_completion_executor work_;
    Handler handler_;
};

// A transfer with the task waiting for it.
struct Job {
    Job(Request&& request, LazyTlsConfig& tls, Handler&& handler)
        : transfer(std::move(request), tls), waiter(std::move(handler)) {}

    Transfer transfer;
    Waiter waiter;
    // The client's thread only.
    bool running = false;    // added to the multi handle and not yet completed
    bool cancelled = false;  // cancelled before it could be added
};

}  // namespace

// One thread drives the multi handle: it adds and removes transfers, runs libcurl's callbacks
// and completes the waiting tasks by posting to their executors. Other threads only queue
// requests (start, cancel, resume) and wake it.
struct Client::Impl {
    Impl() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        if (!multi) throw Error(ErrorKind::Build, "cannot create the HTTP client");
        thread = std::thread([this] { run(); });
    }

    ~Impl() {
        stop();
        curl_multi_cleanup(multi);
    }

    // Ends the client's thread; every transfer still going fails, and later requests fail at once.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
    }

    void start(Request request, Handler handler) {
        std::shared_ptr<Job> job;
        try {
            job = std::make_shared<Job>(std::move(request), tls, std::move(handler));
        } catch (...) {
            Waiter(std::move(handler)).resume({std::current_exception(), {}});
            return;
        }
        std::weak_ptr<Job> weak = job;
        job->transfer.set_resume([this, weak] { queue(resumes, weak); });
        if (auto slot = job->waiter.slot(); slot.is_connected())
            slot.assign([this, weak](boost::asio::cancellation_type) { queue(cancels, weak); });
        {
            std::lock_guard lock(mutex);
            if (!stopping) added.push_back(std::move(job));  // leaves `job` empty
        }
        if (job) {
            job->waiter.resume(stopped_outcome(*job));
            return;
        }
        curl_multi_wakeup(multi);
    }

    void queue(std::vector<std::weak_ptr<Job>>& list, const std::weak_ptr<Job>& job) {
        {
            std::lock_guard lock(mutex);
            list.push_back(job);
        }
        curl_multi_wakeup(multi);
    }

    void run() {
        for (;;) {
            std::vector<std::shared_ptr<Job>> new_jobs;
            std::vector<std::weak_ptr<Job>> to_cancel, to_resume;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                new_jobs.swap(added);
                to_cancel.swap(cancels);
                to_resume.swap(resumes);
            }
            for (auto& weak : to_cancel)
                if (auto job = weak.lock()) cancel(*job);
            for (auto& job : new_jobs) add(std::move(job));
            for (auto& weak : to_resume)
                if (auto job = weak.lock(); job && job->running) job->transfer.resume_now();

            int still_running = 0;
            curl_multi_perform(multi, &still_running);
            collect_finished();
            curl_multi_poll(multi, nullptr, 0, enforce_head_limits(), nullptr);
        }
        // Process end: nobody waits for an answer any more.
        std::vector<std::shared_ptr<Job>> left;
        for (auto& [_, job] : active) left.push_back(job);
        for (auto& job : left) end(*job, stopped_outcome(*job));
        std::vector<std::shared_ptr<Job>> queued;
        {
            std::lock_guard lock(mutex);
            queued.swap(added);
        }
        for (auto& job : queued) job->waiter.resume(stopped_outcome(*job));
    }

    static Transfer::Outcome stopped_outcome(const Job& job) {
        return job.transfer.fail(ErrorKind::Cancelled, "the HTTP client stopped");
    }

    void cancel(Job& job) {
        if (job.running)
            end(job, cancelled_outcome(job));
        else
            job.cancelled = true;  // still queued, or already finished (then nothing happens)
    }

    static Transfer::Outcome cancelled_outcome(const Job& job) {
        return job.transfer.fail(ErrorKind::Cancelled, "the request was cancelled");
    }

    void add(std::shared_ptr<Job> job) {
        if (job->cancelled) {
            job->waiter.resume(cancelled_outcome(*job));
            return;
        }
        CURL* easy = job->transfer.easy();
        if (CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK) {
            job->waiter.resume(job->transfer.fail(ErrorKind::Build, curl_multi_strerror(code)));
            return;
        }
        job->running = true;
        active.emplace(easy, std::move(job));
    }

    // Removes a running transfer and completes its task.
    void end(Job& job, Transfer::Outcome outcome) {
        CURL* easy = job.transfer.easy();
        curl_multi_remove_handle(multi, easy);
        auto owner = active.extract(easy);  // keeps the job alive until completed
        job.running = false;
        job.waiter.resume(std::move(outcome));
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto it = active.find(message->easy_handle);
            if (it == active.end()) continue;
            auto job = it->second;
            CURLcode code = message->data.result;  // `message` is invalid after the removal
            end(*job, job->transfer.finish(code));
        }
    }

    // Fails transfers whose answer head is overdue; answers how long to wait for the next one.
    int enforce_head_limits() {
        using namespace std::chrono;
        constexpr int kIdleWaitMs = 1000;
        auto now = steady_clock::now();
        std::vector<std::shared_ptr<Job>> overdue;
        auto next = now + milliseconds(kIdleWaitMs);
        for (auto& [_, job] : active) {
            if (job->transfer.head_overdue(now))
                overdue.push_back(job);
            else if (auto deadline = job->transfer.head_deadline())
                next = std::min(next, *deadline);
        }
        for (auto& job : overdue) end(*job, job->transfer.fail(ErrorKind::Timeout, "no answer arrived in time"));
        auto wait = duration_cast<milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(wait + 1, 0, kIdleWaitMs));
    }

    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex mutex;  // guards the four members below
    bool stopping = false;
    std::vector<std::shared_ptr<Job>> added;
    std::vector<std::weak_ptr<Job>> cancels;
    std::vector<std::weak_ptr<Job>> resumes;

    std::unordered_map<CURL*, std::shared_ptr<Job>> active;  // the client's thread only
    LazyTlsConfig tls;
};

Client::Client() {
    // Completions are posted to runtime executors: the runtime must outlive this client.
    rt::io();
    impl_ = std::make_unique<Impl>();
    // The tasks waiting for answers are handed back before the runtime drops its waiting tasks.
    stop_with_runtime_ = rt::on_shutdown([impl = impl_.get()] { impl->stop(); });
}

Client::~Client() = default;

Client& Client::shared() {
    static Client client;
    return client;
}

rt::awaitable<Response> Client::send(Request request) {
    // No coroutine frame of its own: the request is checked and started when the task awaits.
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, Response)>(
        [impl = impl_.get()](auto handler, Request request) {
            impl->start(std::move(request), Handler(std::move(handler)));
        },
        boost::asio::use_awaitable, std::move(request));
}

}  // namespace av::http
