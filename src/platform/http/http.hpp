// The one HTTP client of the program (S3, the cloud account, URL imports, updates): libcurl driven
// by one multi handle, awaitable from the runtime, cancellable, with streaming bodies and time limits.
//
// Every request: the URL path sent as given, Expect: 100-continue never sent, bodies never decoded
// (Content-Encoding is the caller's business), HTTP/2 over TLS when the server offers it, HTTP/1.1
// otherwise, and the program's TLS policy (TLS 1.2 and 1.3, system roots then built-in roots).
#pragma once
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace av::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, names compared without case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// A request body read piece by piece. It must be able to start again from its first byte, so a
// retried request re-reads it from its source. Called on the client's thread; an exception thrown
// here fails the request with that exception.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills up to `capacity` bytes; 0 only at the end.
    virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
    virtual void rewind() = 0;
};

// A byte range of a local file, opened when the request starts.
struct FileRange {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// No body, bytes in memory, a file range, or a source. A request without a body sends no
// Content-Length, except POST, PUT and PATCH, which send "Content-Length: 0".
using Body = std::variant<std::monostate, std::string, FileRange, std::shared_ptr<BodySource>>;

enum class Proxy {
    None,         // never a proxy (S3 default, the public-address checks)
    Environment,  // the usual proxy variables
};

// Wakes a paused transfer. Callable from any thread, any number of times; does nothing once the
// transfer has ended.
using Resume = std::function<void()>;
// Bandwidth pacing: told of every piece of either body after it has moved. Answering false pauses
// the transfer before its next piece until `resume` is called.
using Pacer = std::function<bool(std::size_t bytes, const Resume& resume)>;

struct Request {
    std::string method = "GET";
    std::string url;  // sent exactly as given: no dot-segment removal, no re-encoding
    Headers headers;
    Body body;

    // Whole-request limit, 0 for none. Reaching it fails with ErrorKind::Timeout.
    std::chrono::milliseconds timeout{0};
    // Limit for the answer's status and headers to arrive, counted from the start; 0 for none.
    // Reaching it fails with ErrorKind::Timeout; once the head is in, only `timeout` applies.
    std::chrono::milliseconds head_timeout{0};
    // Limit for name resolution, the connection and the TLS handshake (ErrorKind::Connect).
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Abort when fewer than `low_speed_bytes` per second flow for `low_speed_time` (0: off).
    std::uint32_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};

    int max_redirects = 0;  // 0: 3xx answers are returned as they are
    // Only https, the address and every redirect: anything else fails with ErrorKind::Build
    // ("the address does not use https") or, for a redirect, ErrorKind::Transfer.
    bool https_only = false;
    Proxy proxy = Proxy::None;
    // Pins host names to addresses: "host:port:addr[,addr]" (libcurl's resolve form). A pinned
    // request uses a fresh connection of its own and shares no name cache with other requests.
    std::vector<std::string> resolve;
    // Extra trusted roots for tests (a PEM file).
    std::optional<std::filesystem::path> extra_ca_file;
    // Server certificate and host name checks. Off only where the user chose so for one service
    // (an OpenStack cloud with a self-signed certificate); never a default.
    bool verify_tls = true;

    // Streaming answer: called for each piece of the body as it arrives (on the client's own
    // thread; keep it short). Return false to stop reading; the request then fails with
    // ErrorKind::Aborted. An exception thrown here fails the request with that exception.
    // Without it, the body is collected into Response::body.
    std::function<bool(std::string_view piece)> on_body;
    // A collected body larger than this fails the request with ErrorKind::Transfer and the text
    // of `answer_too_large`, as soon as it is known (Content-Length) or reached; 0: no cap.
    std::uint64_t max_body_bytes = 0;
    // Called once with the final status and headers before the first body piece (on the client's
    // thread).
    std::function<void(int status, const Headers& headers)> on_headers;
    // Bytes of the request body sent so far (on the client's thread).
    std::function<void(std::uint64_t sent)> on_upload_progress;
    // Optional pacing of both bodies (see Pacer).
    Pacer pace;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
    std::string effective_url;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

enum class ErrorKind {
    Build,      // the request could not be made (bad URL, bad header bytes, unreadable body file)
    Connect,    // no response: name resolution, refused or reset connection, TLS failure, the
                // connect limit, a connection closed before any answer
    Timeout,    // the request's own limit, the head limit or the low-speed limit
    Transfer,   // the answer started but could not be read to its end, or was not HTTP
    Aborted,    // the body callback asked to stop
    Cancelled,  // the awaiting task was cancelled
};

// Messages name the host at most: never a query string (presigned signatures) or a header value.
class Error : public std::exception {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    ErrorKind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ErrorKind kind_;
    std::string message_;
};

// "the answer is larger than the limit of {}": the limit in MiB, KiB or bytes, whichever is whole.
std::string answer_too_large(std::uint64_t limit);

class Client {
public:
    // The process-wide client; its connections are pooled and reused.
    static Client& shared();

    // Sends one request and waits for the whole answer. A 4xx/5xx answer is a Response, not an
    // error. Cancelling the awaiting operation (its Asio cancellation slot, any cancellation type)
    // removes the transfer at once and throws Error(Cancelled). The awaiting task resumes on its
    // own executor.
    rt::awaitable<Response> send(Request request);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

private:
    Client();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<void> stop_with_runtime_;
};

}  // namespace av::http
