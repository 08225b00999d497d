/*
 * Stands between an S3 client and a real server and spoils chosen exchanges. The listening server
 * passes each request to handle, which takes at most one fault from the rules, forwards the
 * request unless the fault answers or drops it first, reshapes the answer and logs the outcome.
 * Rules and log are shared between the test and the request handlers, so one mutex guards both; it
 * is not held while a request is forwarded.
 */
#include "s3_fault_proxy.hpp"

#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <cctype>

namespace av::test {
namespace {

// Wrapping the query in ampersands makes whole names match: "partNumber=1&uploads" becomes
// "&partNumber=1&uploads&", where "partNumber" and "uploads" are found but "Number" is not. Names
// are compared as sent, without percent-decoding.
bool has_query_parameter(const std::string& target, const std::string& name) {
    auto q = target.find('?');
    if (q == std::string::npos) return false;
    std::string query = "&" + target.substr(q + 1) + "&";
    return query.find("&" + name + "=") != std::string::npos || query.find("&" + name + "&") != std::string::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The request as the upstream server gets it: same method, target, headers (Host included) and body.
std::optional<http::Response> forward(std::uint16_t upstream, const RecordedRequest& request) {
    http::Request out;
    out.method = request.method;
    out.url = "http://127.0.0.1:" + std::to_string(upstream) + request.target;
    // These three headers concern the client's own connection to the proxy. The upstream
    // connection is a separate one with its own framing.
    for (const auto& h : request.headers)
        if (!iequals(h.name, "content-length") && !iequals(h.name, "connection") && !iequals(h.name, "expect"))
            out.headers.push_back(h);
    // A PUT or POST without bytes still gets an explicit empty body, while an empty GET, HEAD or
    // DELETE leaves the field unset.
    if (!request.body.empty() || request.method == "PUT" || request.method == "POST") out.body = request.body;
    out.timeout = std::chrono::seconds(60);
    try {
        return rt::block_on(http::Client::shared().send(std::move(out)));
    } catch (const http::Error&) {
        // The caller turns this into a dropped connection with status 0, so an unreachable
        // upstream looks to the client like a lost server.
        return std::nullopt;
    }
}

}  // namespace

S3FaultProxy::S3FaultProxy(std::uint16_t upstream_port) : upstream_(upstream_port) {
    server_.on_any([this](const RecordedRequest& request) { return handle(request); });
}

// Stopping comes first because the handler uses the rules, the log and the mutex through this.
S3FaultProxy::~S3FaultProxy() { server_.stop(); }

// Finding a rule and using up one of its times happen under one lock, so two simultaneous requests
// cannot both take the last one. With times = 2 the count goes 2, 1, 0 and the third match falls
// through to later rules. The fault is returned as a copy, so clearing the rules does not disturb
// a request in progress.
std::optional<S3FaultProxy::Fault> S3FaultProxy::take_fault(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    for (auto& rule : rules_) {
        if (rule.times == 0) continue;
        if (!rule.method.empty() && rule.method != request.method) continue;
        if (!rule.path_contains.empty() && request.target.find(rule.path_contains) == std::string::npos) continue;
        if (!rule.query_has.empty() && !has_query_parameter(request.target, rule.query_has)) continue;
        if (rule.times > 0) --rule.times;
        return rule.fault;
    }
    return std::nullopt;
}

HttpReply S3FaultProxy::handle(const RecordedRequest& request) {
    using K = Fault::Kind;
    auto fault = take_fault(request);
    HttpReply reply;
    // Call this last: it returns a copy of reply as it stands. The entry is logged before the
    // answer is handed to the server, so a client that has its answer can already be found in the
    // log.
    auto logged = [&](int status) {
        std::lock_guard lock(mutex_);
        log_.push_back({request.method, request.target, status, request.headers});
        return reply;
    };

    // Returns before forwarding, so the upstream state stays as it was and a retry is the first
    // attempt the server sees.
    if (fault && fault->kind == K::ResetBefore) {
        reply.no_answer = true;
        reply.reset = true;
        return logged(0);
    }
    if (fault && fault->kind == K::Reply) {
        reply.status = fault->status;
        for (const auto& [name, value] : fault->headers) reply.headers.push_back({name, value});
        reply.headers.push_back({"x-amz-request-id", "fault-proxy"});
        // An S3 error body, unless the rule answers with a content type of its own.
        if (!fault->body.empty() && !http::find_header(reply.headers, "Content-Type"))
            reply.headers.push_back({"Content-Type", "application/xml"});
        // A HEAD answer has no body, but it keeps the status and headers of the fault.
        if (request.method != "HEAD") reply.body = fault->body;
        reply.delay_head = fault->delay;
        return logged(reply.status);
    }

    // Runs without the mutex, so the action may itself add rules or read the log.
    if (fault && fault->kind == K::ActFirst) fault->action();
    auto answer = forward(upstream_, request);
    // By now the server may have carried out the request, which the client cannot know; this is
    // the case where a retry repeats work already done.
    if (!answer || (fault && fault->kind == K::ResetAfter)) {
        reply.no_answer = true;
        return logged(0);
    }
    reply.status = answer->status;
    for (const auto& h : answer->headers) {
        // The body may be changed below, so the upstream length would no longer fit. For HEAD it
        // is kept, since there it is the only sign of the object's size.
        bool framing = iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding");
        if (iequals(h.name, "connection") || (framing && request.method != "HEAD")) continue;
        reply.headers.push_back(h);
    }
    reply.body = std::move(answer->body);
    if (fault && fault->kind == K::ReplaceBody) reply.body = fault->body;
    // The body stays whole here and only the cut point is set. For 100 bytes and keep_bytes 10 the
    // client is promised 100 and gets 10, whereas ShortLength shrinks the body itself, so the 10
    // bytes look complete.
    if (fault && fault->kind == K::TruncateBody) reply.cut_after = fault->keep_bytes;
    if (fault && fault->kind == K::CutUnframed) {
        reply.unframed = true;
        // The minimum matters because resize would otherwise pad a shorter body with zero bytes.
        reply.body.resize(std::min(reply.body.size(), fault->keep_bytes));
    }
    if (fault && fault->kind == K::ShortLength) reply.body.resize(std::min(reply.body.size(), fault->keep_bytes));
    if (fault && fault->kind == K::Delay) reply.delay_head = fault->delay;
    if (fault && fault->kind == K::StallAfterHead) reply.stall_after_head = fault->delay;
    if (fault && fault->kind == K::Drip) {
        // The total time grows with the body: 500 bytes at 10 ms take about 5 seconds.
        reply.piece_size = 1;
        reply.piece_delay = fault->delay;
    }
    return logged(reply.status);
}

// A new rule goes behind the existing ones, so an earlier match that is not used up still wins.
void S3FaultProxy::add_rule(Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

// The log is kept, so counts go on including earlier requests.
void S3FaultProxy::clear_rules() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::vector<S3FaultProxy::Logged> S3FaultProxy::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Counts client attempts, including those answered or dropped by a fault. An empty text is found
// in every target, so the default counts by method alone.
int S3FaultProxy::count(const std::string& method, const std::string& contains) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const Logged& l) {
        return (method.empty() || l.method == method) && l.target.find(contains) != std::string::npos;
    }));
}

// The named initializers leave other fields at their defaults, and a caller can still add headers
// or a delay to the result.
S3FaultProxy::Fault S3FaultProxy::reply(int status, std::string body) {
    return {.kind = Fault::Kind::Reply, .status = status, .body = std::move(body)};
}

S3FaultProxy::Fault S3FaultProxy::reset_before() { return {.kind = Fault::Kind::ResetBefore}; }
S3FaultProxy::Fault S3FaultProxy::reset_after() { return {.kind = Fault::Kind::ResetAfter}; }

S3FaultProxy::Fault S3FaultProxy::truncate_body(std::size_t keep_bytes) {
    return {.kind = Fault::Kind::TruncateBody, .keep_bytes = keep_bytes};
}

S3FaultProxy::Fault S3FaultProxy::cut_unframed(std::size_t keep_bytes) {
    return {.kind = Fault::Kind::CutUnframed, .keep_bytes = keep_bytes};
}

S3FaultProxy::Fault S3FaultProxy::short_length(std::size_t keep_bytes) {
    return {.kind = Fault::Kind::ShortLength, .keep_bytes = keep_bytes};
}

S3FaultProxy::Fault S3FaultProxy::replace_body(std::string body) {
    return {.kind = Fault::Kind::ReplaceBody, .body = std::move(body)};
}

S3FaultProxy::Fault S3FaultProxy::delay(std::chrono::milliseconds delay) {
    return {.kind = Fault::Kind::Delay, .delay = delay};
}

// The action runs in the request's handler while the client waits for its answer.
S3FaultProxy::Fault S3FaultProxy::act_first(std::function<void()> action) {
    return {.kind = Fault::Kind::ActFirst, .action = std::move(action)};
}

S3FaultProxy::Fault S3FaultProxy::stall_after_head(std::chrono::milliseconds delay) {
    return {.kind = Fault::Kind::StallAfterHead, .delay = delay};
}

S3FaultProxy::Fault S3FaultProxy::drip(std::chrono::milliseconds every) {
    return {.kind = Fault::Kind::Drip, .delay = every};
}

// Both texts are inserted as given, without XML escaping.
std::string S3FaultProxy::error_xml(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
           "</Message><RequestId>fault-proxy</RequestId></Error>";
}

}  // namespace av::test
