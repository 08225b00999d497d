/*
 * Serves scripted HTTP replies on a loopback port, with or without TLS, and records the requests
 * it gets. One thread accepts connections and hands each to a thread of its own, which reads a
 * request, records it, asks the handler for a reply and lets answer() send it, stalling or cutting
 * where the reply says so. The routes, recorded requests and open connections are shared under
 * mutex_, while handlers and socket traffic run outside it. stop() wakes the blocked threads and
 * joins them. TestPki makes a short-lived CA and server certificate with the openssl program.
 */
#include "http_test_server.hpp"

#include "platform/process/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace av::test {
namespace {

// Limits how much is buffered in search of the end of a head or line. Bodies read by length are
// not held to it.
constexpr std::size_t kMaxHead = 64 * 1024;

const char* reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Informational replies, 204 and 304 have no body in HTTP, so answer() sends neither a framing
// header nor body bytes for them.
bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Also drops a trailing "\r", which header lines keep because serve() splits the head at "\n"
// alone.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    // Given both ends of both ranges, std::equal is false for different lengths. The casts matter
    // because tolower() is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The size line of a chunk is hexadecimal: 26 becomes "1a".
std::string hex(std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
}

std::string openssl_errors() {
    std::string text;
    // Empties this thread's OpenSSL error queue, so that a later report does not repeat old
    // errors.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += buffer;
        text += "\n";
    }
    return text;
}

}  // namespace

HttpReply HttpReply::text(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::redirect(int status, std::string location) {
    HttpReply reply;
    reply.status = status;
    reply.headers.push_back({"Location", std::move(location)});
    return reply;
}

// One accepted connection: the socket, TLS when on, and bytes read ahead.
class HttpTestServer::Connection {
public:
    Connection(int fd, std::size_t id) : fd_(fd), id_(id) {}
    ~Connection() {
        if (ssl_) {
            // The TLS goodbye is sent only on an orderly end; after a failure or a cut the client
            // must see the stream break off.
            if (!abrupt_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    std::size_t id() const { return id_; }

    bool handshake(SSL_CTX* ctx) {
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        if (SSL_accept(ssl_) == 1) return true;
        // A failed handshake also rules out SSL_shutdown(), hence the abrupt mark.
        ERR_clear_error();
        abrupt_ = true;
        return false;
    }

    // The request head up to its blank line; nothing when the client closed between requests.
    std::optional<std::string> read_head() {
        for (;;) {
            if (auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
                // Keeps the line end of the last header and drops the blank line. For "GET /
                // HTTP/1.1" with no headers, end is 14: the head is 16 characters and 18 leave the
                // buffer. What remains is the start of the body or of the next request.
                std::string head = buffer_.substr(0, end + 2);
                buffer_.erase(0, end + 4);
                return head;
            }
            if (buffer_.size() > kMaxHead || !fill()) return std::nullopt;
        }
    }

    // Appends to `out` rather than replacing it, which lets read_chunked() collect a body chunk by
    // chunk.
    bool read_exact(std::size_t n, std::string& out) {
        while (buffer_.size() < n)
            if (!fill()) return false;
        out.append(buffer_, 0, n);
        buffer_.erase(0, n);
        return true;
    }

    bool read_line(std::string& line) {
        for (;;) {
            if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return true;
            }
            if (buffer_.size() > kMaxHead || !fill()) return false;
        }
    }

    bool read_chunked(std::string& out) {
        std::string line;
        for (;;) {
            if (!read_line(line)) return false;
            // Parsing stops at the first character that is not a hex digit, so a chunk extension
            // after ";" is ignored. "5", "hello", "0" and an empty line give the body "hello".
            std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
            if (size == 0) break;
            std::string crlf;
            if (!read_exact(size, out) || !read_exact(2, crlf)) return false;
        }
        // Reads past trailer lines up to the empty line, so that the next request starts at the
        // right byte.
        do
            if (!read_line(line)) return false;
        while (!line.empty());
        return true;
    }

    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // Either call may take only part of the bytes; the loop goes on with the rest.
            // MSG_NOSIGNAL makes a plain send to a vanished client fail instead of raising
            // SIGPIPE.
            ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                abrupt_ = true;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits `duration`; false as soon as the client goes away or the server stops.
    bool wait(std::chrono::milliseconds duration) {
        auto deadline = std::chrono::steady_clock::now() + duration;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            // Asks only for the client's hang-up, so request bytes that arrive early do not end
            // the wait.
            pollfd p{fd_, POLLRDHUP, 0};
            // The cap keeps the value within poll's int. A wait of 90 seconds polls for 60, then
            // the loop works out the 30 that are left.
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                abrupt_ = true;
                return false;
            }
        }
    }

    // Ends the connection abruptly: no TLS close, a FIN or (reset) a TCP reset.
    void cut(bool reset) {
        abrupt_ = true;
        if (reset) {
            // Lingering for zero seconds makes close() send a reset instead of a normal FIN.
            linger option{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        // Keeps interrupt() from shutting down a descriptor number that was just closed and may
        // already belong to another socket.
        std::lock_guard lock(fd_mutex_);
        if (reset) {
            ::close(fd_);
            // Tells the destructor and interrupt() that the socket is already closed.
            fd_ = -1;
        } else {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }

    // From the server's stop(): unblocks the connection's thread.
    void interrupt() {
        std::lock_guard lock(fd_mutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    // Adds whatever has arrived to the buffer, blocking until there is something. False means the
    // client closed, the read failed or interrupt() shut the socket down.
    bool fill() {
        char chunk[16 * 1024];
        ssize_t n;
        do n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        while (!ssl_ && n < 0 && errno == EINTR);
        if (n <= 0) {
            if (ssl_) ERR_clear_error();
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::size_t id_;
    SSL* ssl_ = nullptr;
    // Set once the connection failed or was cut on purpose; the destructor then skips the TLS
    // close.
    bool abrupt_ = false;
    std::string buffer_;
    // Guards fd_ between cut() on the connection's own thread and interrupt() on the thread that
    // stops the server.
    std::mutex fd_mutex_;
};

HttpTestServer::HttpTestServer(std::optional<TlsSettings> tls) : tls_(std::move(tls)) {
    // TLS writes to a vanished client must fail, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls_) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        ssl_ctx_ = ctx;
        // Level 0 admits old protocol versions and weak keys. It is set before the certificate is
        // loaded, because OpenSSL checks that against the level as well.
        if (tls_->legacy) {
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
        }
        if (tls_->min_version) SSL_CTX_set_min_proto_version(ctx, tls_->min_version);
        if (tls_->max_version) SSL_CTX_set_max_proto_version(ctx, tls_->max_version);
        if (SSL_CTX_use_certificate_chain_file(ctx, tls_->certificate_chain.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls_->private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
            // The destructor does not run when the constructor throws, so the context is freed
            // here.
            SSL_CTX_free(ctx);
            throw std::runtime_error("test server: cannot load the TLS identity: " + openssl_errors());
        }
    }

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still 0, so the system picks a free one; getsockname() writes it
    // back for port_.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before close(), which may change errno.
        std::string reason = std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
        throw std::runtime_error("test server: cannot listen on 127.0.0.1: " + reason);
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and the TLS context are ready for the new thread.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    stop();
    // Freed only after stop() has joined the threads that make their TLS sessions from it.
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void HttpTestServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Set under the same lock that accept_loop() takes after accepting: a new connection is
        // either already in open_ and interrupted here, or closed by the acceptor itself.
        stopping_ = true;
        for (auto& connection : open_) connection->interrupt();
    }
    ::shutdown(listener_, SHUT_RDWR);
    // Joined without the mutex, which the acceptor and the connection threads need in order to
    // finish.
    acceptor_.join();
    ::close(listener_);
    // No thread is added once the acceptor has ended.
    for (auto& thread : threads_) thread.join();
    changed_.notify_all();
}

std::string HttpTestServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::on(std::string path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier handler for the same path. Routes are looked up per request, so the
    // change also holds for connections that are already open.
    routes_[std::move(path)] = std::move(handler);
}

void HttpTestServer::on_any(HttpHandler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpTestServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool HttpTestServer::wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // `done` runs with mutex_ held, so it must judge by the list it is given and not call
    // requests() or other locking methods of the server.
    return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

void HttpTestServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        // stop() shuts the listener down to wake accept4(); a connection that slipped in just
        // before is closed unserved.
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        // Ids count from 1, in the order of acceptance. The thread shares ownership, so the
        // connection lives until both it and open_ have let go.
        auto connection = std::make_shared<Connection>(fd, ++connections_);
        open_.push_back(connection);
        threads_.emplace_back([this, connection] { serve(connection); });
    }
}

// Prefers the handler of the exact path, then the fallback, then a 404. It returns a copy, so the
// handler runs without the mutex and may block or call the server's own methods.
HttpHandler HttpTestServer::handler_for(const RecordedRequest& request) const {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(request.path()); it != routes_.end()) return it->second;
    if (fallback_) return fallback_;
    return [](const RecordedRequest&) { return HttpReply::text(404, ""); };
}

void HttpTestServer::record_client_left(std::size_t index) {
    {
        std::lock_guard lock(mutex_);
        requests_[index].client_left = true;
    }
    changed_.notify_all();
}

void HttpTestServer::serve(std::shared_ptr<Connection> connection) {
    // Takes the connection out of open_, so that stop() no longer reaches for it.
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        std::erase(open_, connection);
    };
    if (ssl_ctx_ && !connection->handshake(static_cast<SSL_CTX*>(ssl_ctx_))) {
        finish();
        return;
    }
    for (;;) {
        auto head = connection->read_head();
        // The client closed between requests, the head grew too long, or the server is stopping.
        if (!head) break;

        RecordedRequest request;
        std::istringstream lines(*head);
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        first >> request.method >> request.target >> request.version;
        while (std::getline(lines, line)) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            request.headers.push_back({std::string(trim(std::string_view(line).substr(0, colon))),
                                       std::string(trim(std::string_view(line).substr(colon + 1)))});
        }
        // A client that sends this header may hold its body back until it sees the interim reply,
        // so that goes out before the body is read.
        if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue"))
            connection->write_all("HTTP/1.1 100 Continue\r\n\r\n");
        bool body_read = true;
        // Chunked encoding wins over a length. A request with neither has no body, and body_read
        // stays true.
        if (auto encoding = request.header("transfer-encoding"); encoding && iequals(*encoding, "chunked"))
            body_read = connection->read_chunked(request.body);
        else if (auto length = request.header("content-length"))
            body_read = connection->read_exact(std::strtoull(length->c_str(), nullptr, 10), request.body);
        // A request whose body breaks off is not recorded and gets no reply.
        if (!body_read) break;
        request.connection = connection->id();

        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            index = requests_.size();
            // Recorded before the handler runs, so wait_until() can see a request while its
            // handler is still blocking. The index lets answer() mark this entry if the client
            // leaves.
            requests_.push_back(request);
        }
        changed_.notify_all();

        HttpReply reply;
        try {
            reply = handler_for(request)(request);
        } catch (const std::exception& e) {
            // An exception must not leave the thread, which would end the test program; the client
            // gets its text instead.
            reply = HttpReply::text(500, std::string("test handler failed: ") + e.what());
        }
        if (!answer(*connection, request, reply, index)) break;
    }
    finish();
}

// Sends the reply in the order delay, head, stall, body. True means the connection can take
// another request; false makes serve() drop it.
bool HttpTestServer::answer(Connection& connection, const RecordedRequest& request, const HttpReply& reply,
                            std::size_t index) {
    auto client_left = [&] {
        record_client_left(index);
        return false;
    };
    // The server cuts here by itself, so the request is not marked as left by the client.
    if (reply.no_answer) {
        connection.cut(reply.reset);
        return false;
    }
    if (reply.delay_head.count() > 0 && !connection.wait(reply.delay_head)) return client_left();
    // Raw bytes replace the whole reply, status line included, and the connection ends after them.
    if (!reply.raw.empty()) {
        if (!connection.write_all(reply.raw)) return client_left();
        connection.cut(false);
        return false;
    }

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& header : reply.headers) head += header.name + ": " + header.value + "\r\n";
    // Framing headers set by the handler are left alone, so a reply can announce a length that
    // differs from its body.
    const bool framed_by_caller =
        http::find_header(reply.headers, "content-length") || http::find_header(reply.headers, "transfer-encoding");
    if (!framed_by_caller && has_body(reply.status) && !reply.unframed)
        head += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                              : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close || reply.unframed) head += "Connection: close\r\n";
    head += "\r\n";
    if (!connection.write_all(head)) return client_left();
    if (reply.stall_after_head.count() > 0 && !connection.wait(reply.stall_after_head)) return client_left();

    // A HEAD request gets the same headers as a GET, Content-Length included, but no body.
    if (request.method != "HEAD" && has_body(reply.status)) {
        const std::string& body = reply.body;
        const std::size_t end = reply.cut_after ? std::min(*reply.cut_after, body.size()) : body.size();
        // Without a piece size the body goes out in one piece.
        const std::size_t piece = reply.piece_size ? reply.piece_size : std::max<std::size_t>(body.size(), 1);
        // A body of 10 with pieces of 4 is sent as 4, 4 and 2; with cut_after 6 it is 4 and 2,
        // then the cut. In chunked form "abcd" goes out as the size line "4", the data and a line
        // end.
        for (std::size_t at = 0; at < end;) {
            const std::size_t n = std::min(piece, end - at);
            std::string bytes = reply.chunked ? hex(n) + "\r\n" + body.substr(at, n) + "\r\n" : body.substr(at, n);
            if (!connection.write_all(bytes)) return client_left();
            at += n;
            // Compares with the full body, not with `end`: a delay also comes before a cut, but
            // not after the body's last byte.
            if (at < body.size() && reply.piece_delay.count() > 0 && !connection.wait(reply.piece_delay))
                return client_left();
        }
        // An unframed body ends where the connection ends. A cut leaves out the closing chunk,
        // even when cut_after reaches the end of the body.
        if (reply.cut_after || reply.unframed) {
            connection.cut(reply.reset);
            return false;
        }
        if (reply.chunked && !connection.write_all("0\r\n\r\n")) return client_left();
    }
    auto connection_header = request.header("connection");
    // Only HTTP/1.1 is kept open, where that is the default unless a side asks to close.
    return !reply.close && request.version == "HTTP/1.1" &&
           !(connection_header && iequals(*connection_header, "close"));
}

// The order matters: the CA key and certificate come first, then the server's key and signing
// request, then the extensions file, and last the CA's signature that uses them all.
TestPki::TestPki(const std::string& ca_name) {
    openssl({"req",
             "-x509",
             "-new",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             ca_key(),
             "-out",
             ca_certificate(),
             "-days",
             "3",
             "-subj",
             "/CN=" + ca_name,
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             server_key(), "-out", dir_ / "server.csr", "-subj", "/CN=localhost"});
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. The address needs an IP entry, since clients do not match it against DNS
    // names.
    std::ofstream(dir_ / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                          "basicConstraints=CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature\n"
                                          "extendedKeyUsage=serverAuth\n";
    openssl({"x509", "-req", "-in", dir_ / "server.csr", "-CA", ca_certificate(), "-CAkey", ca_key(), "-CAcreateserial",
             "-out", server_certificate(), "-days", "3", "-extfile", dir_ / "server.ext"});
}

void TestPki::openssl(const std::vector<std::string>& args) const {
    process::Command command;
    command.program = "openssl";
    command.args = args;
    command.time_limit = std::chrono::minutes(1);
    process::Output output;
    try {
        output = rt::block_on(process::run(std::move(command)));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot run openssl (Debian package openssl): ") + e.what());
    }
    // Names the subcommand, such as "req" or "x509", and adds both output streams to the message.
    if (!output.status.success())
        throw std::runtime_error("openssl " + args.front() + " failed: " + output.stderr_text + output.stdout_text);
}

}  // namespace av::test
