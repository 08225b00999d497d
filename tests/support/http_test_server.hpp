// A loopback HTTP/1.1 server for tests, plain or over TLS, that answers what the test scripts,
// injects faults and records every request.
//
//   av::test::HttpTestServer server;                      // 127.0.0.1, a free port, plain HTTP
//   server.on("/a", [](const auto&) { return av::test::HttpReply::text(200, "hello"); });
//   server.on_any([](const auto& request) { ... });       // everything else (default: 404)
//   ... send requests to server.base_url() + "/a" ...
//   server.wait_until([](const auto& requests) { return requests.size() == 2; });
//   auto seen = server.requests();                       // method, raw target, headers, body
//
// Answers: status, headers and body; Content-Length, chunked or no framing (closed at the end); the body in pieces with
// pauses; a delay before the head or a stall after it (cut short when the client goes away, so
// tests never sleep through them); a connection cut after some body bytes, closed or reset; no
// answer at all; or raw bytes. TLS: give a certificate and key (TestPki makes a test CA and a
// server certificate for 127.0.0.1 and localhost with the openssl tool) and optionally the
// protocol versions, down to TLS 1.0/1.1 at security level 0.
//
// Handlers run on the connection's own thread, one per connection; guard shared state.
// Routes match the target's path exactly (the part before "?", not decoded).
#pragma once
#include "platform/http/http.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace av::test {

// A wait that lasts until the client goes away or the server stops.
inline constexpr std::chrono::milliseconds kUntilClientLeaves = std::chrono::hours(1);

struct RecordedRequest {
    std::string method;
    std::string target;  // exactly as it came: path and query, not decoded (absolute form via a proxy)
    std::string version;
    http::Headers headers;
    std::string body;
    std::size_t connection = 0;  // 1 for the server's first connection, and so on
    // The client went away (or the server stopped) before the answer was complete.
    bool client_left = false;

    std::optional<std::string> header(std::string_view name) const { return http::find_header(headers, name); }
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct HttpReply {
    int status = 200;
    http::Headers headers;  // a Content-Length or Transfer-Encoding given here replaces the server's own
    std::string body;

    bool chunked = false;                      // chunked framing instead of Content-Length
    bool unframed = false;                     // neither: the body ends where the connection closes
    std::size_t piece_size = 0;                // body written in pieces (and chunks) of this size; 0: at once
    std::chrono::milliseconds piece_delay{0};  // pause after each piece but the last

    std::chrono::milliseconds delay_head{0};        // pause before the status line
    std::chrono::milliseconds stall_after_head{0};  // pause between the head and the body
    std::optional<std::size_t> cut_after;           // close after this many body bytes
    bool no_answer = false;                         // close the connection without a byte
    bool reset = false;                             // close with a TCP reset (no_answer, cut_after)
    bool close = false;                             // "Connection: close" and close after the answer
    std::string raw;                                // written verbatim instead of an answer, then closed

    static HttpReply text(int status, std::string body);
    static HttpReply redirect(int status, std::string location);
};

using HttpHandler = std::function<HttpReply(const RecordedRequest&)>;

struct TlsSettings {
    std::filesystem::path certificate_chain;  // PEM: the server certificate, then intermediates
    std::filesystem::path private_key;
    int min_version = 0;  // OpenSSL protocol numbers (TLS1_1_VERSION, ...); 0: the library's default
    int max_version = 0;
    bool legacy = false;  // security level 0: lets TLS 1.0 and 1.1 and old ciphers through
};

class HttpTestServer {
public:
    explicit HttpTestServer(std::optional<TlsSettings> tls = std::nullopt);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
    std::string base_url() const;

    void on(std::string path, HttpHandler handler);
    void on_any(HttpHandler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t connections() const;
    // Waits until `done` holds for the recorded requests; false when `timeout` passes first.
    bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Stops accepting and ends every connection at once (the destructor does it too).
    void stop();

private:
    class Connection;
    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    // Writes one answer; false when the connection must end.
    bool answer(Connection& connection, const RecordedRequest& request, const HttpReply& reply, std::size_t index);
    HttpHandler handler_for(const RecordedRequest& request) const;
    void record_client_left(std::size_t index);

    std::optional<TlsSettings> tls_;
    void* ssl_ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, HttpHandler> routes_;
    HttpHandler fallback_;
    std::vector<RecordedRequest> requests_;
    std::size_t connections_ = 0;
    std::vector<std::shared_ptr<Connection>> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A test certificate authority and a server certificate it signed (for IP 127.0.0.1 and the name
// localhost), made with the openssl tool in a temporary folder that is removed afterwards. A
// missing openssl tool throws std::runtime_error saying so.
// The CA certificate is self-signed, so with its key it also serves as an untrusted server
// identity.
class TestPki {
public:
    explicit TestPki(const std::string& ca_name = "Ambervault Test CA");

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path ca_certificate() const { return dir_ / "ca.pem"; }
    std::filesystem::path ca_key() const { return dir_ / "ca.key"; }
    std::filesystem::path server_certificate() const { return dir_ / "server.pem"; }
    std::filesystem::path server_key() const { return dir_ / "server.key"; }

    TlsSettings server_tls() const { return {server_certificate(), server_key()}; }

    // Runs the openssl tool in the folder; throws with its output when it fails.
    void openssl(const std::vector<std::string>& args) const;

private:
    TempDir dir_;
};

}  // namespace av::test
