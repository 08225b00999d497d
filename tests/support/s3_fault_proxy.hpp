// A loopback HTTP/1.1 proxy in front of an S3 server (usually MotoServer) that changes answers by
// rule, for the failures no real server shows on demand: 5xx/SlowDown sequences, resets, cut
// bodies, bad XML, 200-with-Error, slow answers.
//
// Usage:
//   av::test::S3FaultProxy proxy(moto.port());          // listens on a free loopback port
//   client_config.endpoint = proxy.endpoint();          // path style, any credentials
//   proxy.add_rule({.method = "PUT", .query_has = "partNumber", .times = 2,
//                   .fault = S3FaultProxy::reply(503, S3FaultProxy::error_xml("SlowDown", "Reduce"))});
//   ... run the client ...
//   EXPECT_EQ(proxy.count("PUT", "partNumber"), 3);
//
// Rules are tried in the order added; the first rule that matches a request and is not used up
// applies to it (each application uses one of its `times`; -1 never runs out). Requests that no
// rule matches are forwarded unchanged (with their own Host header, so signatures still hold).
// Every request is logged with the status the client got (0 when the connection was dropped).
// Built on HttpTestServer (the listening side) and av::http::Client (the upstream side).
#pragma once
#include "http_test_server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace av::test {

class S3FaultProxy {
public:
    struct Fault {
        enum class Kind {
            Reply,           // answer `status`/`headers`/`body` without forwarding, `delay` late
            ResetBefore,     // drop the connection without forwarding
            ResetAfter,      // forward (the server acts), then drop the connection unanswered
            TruncateBody,    // forward, then send the headers and only `keep_bytes` of the body
            CutUnframed,     // forward, then send no Content-Length and close after `keep_bytes`
            ShortLength,     // forward, then announce and send only `keep_bytes` of the body, cleanly
            ReplaceBody,     // forward, then answer the server's status with `body` instead
            Delay,           // forward, then hold the answer back for `delay` (less if the client leaves)
            StallAfterHead,  // forward, then send the status and headers and hold the body for `delay`
            Drip,            // forward, then send the body one byte at a time, `delay` apart
            ActFirst,        // run `action` (the test changes the server meanwhile), then forward
        };
        Kind kind = Kind::Reply;
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t keep_bytes = 0;
        std::chrono::milliseconds delay{0};
        std::function<void()> action;
    };

    struct Rule {
        std::string method;         // empty: any
        std::string path_contains;  // in the request target (path and query); empty: any
        std::string query_has;      // a query parameter name that must be present; empty: any
        int times = 1;              // -1: every matching request
        Fault fault;
    };

    struct Logged {
        std::string method;
        std::string target;
        int status = 0;
        http::Headers headers;  // as the client sent them
    };

    // Forwards to 127.0.0.1:upstream_port.
    explicit S3FaultProxy(std::uint16_t upstream_port);
    ~S3FaultProxy();
    S3FaultProxy(const S3FaultProxy&) = delete;
    S3FaultProxy& operator=(const S3FaultProxy&) = delete;

    std::string endpoint() const { return server_.base_url(); }
    std::uint16_t port() const { return server_.port(); }

    void add_rule(Rule rule);
    void clear_rules();
    std::vector<Logged> requests() const;
    // Requests whose method equals `method` (empty: any) and whose target contains `contains`.
    int count(const std::string& method, const std::string& contains = "") const;

    static Fault reply(int status, std::string body = {});
    static Fault reset_before();
    static Fault reset_after();
    static Fault truncate_body(std::size_t keep_bytes);
    static Fault cut_unframed(std::size_t keep_bytes);
    static Fault short_length(std::size_t keep_bytes);
    static Fault replace_body(std::string body);
    static Fault delay(std::chrono::milliseconds delay);
    static Fault stall_after_head(std::chrono::milliseconds delay);
    static Fault drip(std::chrono::milliseconds every);
    static Fault act_first(std::function<void()> action);
    // "<Error><Code>…</Code><Message>…</Message><RequestId>fault-proxy</RequestId></Error>"
    static std::string error_xml(const std::string& code, const std::string& message);

private:
    std::optional<Fault> take_fault(const RecordedRequest& request);
    HttpReply handle(const RecordedRequest& request);

    std::uint16_t upstream_;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<Logged> log_;
    HttpTestServer server_;  // last: stopped before the state its handler uses
};

}  // namespace av::test
