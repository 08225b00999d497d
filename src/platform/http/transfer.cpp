/*
 * Turns one Request into a configured libcurl easy handle, and libcurl's result back into a
 * Response or an Error. The constructor checks the request and sets the options; during the
 * transfer libcurl calls the static callbacks with the Transfer as their user pointer, and these
 * feed the request body and collect the answer. An exception caught in a callback is stored rather
 * than thrown through libcurl's C code, and finish puts it before libcurl's own result code. The
 * flags the callbacks leave behind also decide which ErrorKind a failure becomes. Pausing is
 * shared work: pace records the wish, the next read or write callback carries it out, and
 * resume_now lifts it.
 */
#include "platform/http/transfer.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/http/tls.hpp"
#include "platform/http/web_url.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace av::http {
namespace {

// Request bodies larger than this are not reserved up front (a wrong Content-Length must not
// allocate gigabytes).
constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;
constexpr long kReceiveBuffer = 64 * 1024;

// libcurl calls this while it prepares a new TLS connection, before the handshake, so a transfer
// over plain http never causes the trust configuration to be built.
CURLcode prepare_ssl_context(CURL*, void* ssl_ctx, void* tls) {
    static_cast<LazyTlsConfig*>(tls)->get().apply(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

// A CR or LF would end the header line and let the rest pass as another header; a NUL would cut
// the C string handed to curl_slist_append.
bool is_header_value(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; without it the view would end after "\r\n".
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Returns a view into the argument, so the caller's buffer must outlive it. CR and LF are stripped
// at the end only, which is enough to make the blank line "\r\n" empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

class MemorySource final : public BodySource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read(char* buffer, std::size_t capacity) override {
        // position_ never passes the size, so the subtraction cannot wrap. Ten bytes read with a
        // capacity of 4 come out as 4, 4, 2 and then 0.
        std::size_t n = std::min(capacity, bytes_.size() - position_);
        std::copy_n(bytes_.data() + position_, n, buffer);
        position_ += n;
        return n;
    }
    void rewind() override { position_ = 0; }

private:
    std::string bytes_;
    std::size_t position_ = 0;
};

// Sends part of a file without loading it into memory. Opening and measuring happen in the
// constructor, so a missing or short file is reported before any connection is made. The object
// owns the descriptor.
class FileRangeSource final : public BodySource {
public:
    explicit FileRangeSource(FileRange range) : range_(std::move(range)) {
        fd_ = ::open(range_.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw Error(ErrorKind::Build, "cannot open " + range_.path.string() + ": " + os_error_text(errno));
        struct stat info {};
        // The destructor does not run for a constructor that throws, so the descriptor has to be
        // closed by hand on this path.
        if (::fstat(fd_, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < range_.offset + range_.length) {
            ::close(fd_);
            throw Error(ErrorKind::Build, range_.path.string() + " is shorter than the part to send");
        }
    }
    ~FileRangeSource() override { ::close(fd_); }

    std::uint64_t size() const override { return range_.length; }
    std::size_t read(char* buffer, std::size_t capacity) override {
        // The minimum is taken in 64 bits before narrowing, and it keeps the read inside the range
        // even when the file goes on after it.
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, range_.length - position_));
        if (wanted == 0) return 0;
        ssize_t n;
        // pread takes the position as an argument and leaves the descriptor's own offset alone, so
        // rewind only has to reset position_. A call interrupted by a signal is repeated.
        do n = ::pread(fd_, buffer, wanted, static_cast<off_t>(range_.offset + position_));
        while (n < 0 && errno == EINTR);
        if (n < 0) throw Error(ErrorKind::Build, "cannot read " + range_.path.string() + ": " + os_error_text(errno));
        // wanted is above zero here, so a result of 0 can only mean end of file: the file was cut
        // after the constructor measured it.
        if (n == 0) throw Error(ErrorKind::Build, range_.path.string() + " became shorter while it was sent");
        position_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    void rewind() override { position_ = 0; }

private:
    FileRange range_;
    int fd_ = -1;
    std::uint64_t position_ = 0;
};

// Empties the string and file alternatives of the body by moving from them. A caller's own source
// is shared instead, and rewound first because an earlier request may have read from it.
std::shared_ptr<BodySource> make_source(Body& body) {
    if (auto* bytes = std::get_if<std::string>(&body)) return std::make_shared<MemorySource>(std::move(*bytes));
    if (auto* range = std::get_if<FileRange>(&body)) return std::make_shared<FileRangeSource>(std::move(*range));
    if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&body)) {
        if (!*source) throw Error(ErrorKind::Build, "the request body source is missing");
        (*source)->rewind();
        return *source;
    }
    // No body at all becomes an empty source, so a POST without one still announces a length of 0.
    return std::make_shared<MemorySource>(std::string());
}

// "host[:port]" of a URL, for log lines: no user info, path or query.
std::string host_of(std::string_view url) {
    const std::string bare = without_user_info(url);
    auto start = bare.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    return bare.substr(start, bare.find_first_of("/?#", start) - start);
}

// libcurl follows these when asked to, given a Location.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects: long for plain numbers, curl_off_t for the _LARGE ones. Hence the casts and the 1L at
// the calls.
template <typename T>
void set(CURL* easy, CURLoption option, T value) {
    if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK)
        throw Error(ErrorKind::Build, std::string("cannot set up the request: ") + curl_easy_strerror(code));
}

}  // namespace

// Simultaneous first callers wait for a single build. If the build throws, the flag stays unset
// and the next call tries again. The reference is valid as long as this object lives.
const tls::ClientConfig& LazyTlsConfig::get() {
    std::call_once(built_, [this] { config_ = tls::build_tls_client_config(); });
    return *config_;
}

// libcurl keeps the address of tls for its SSL callback, so the LazyTlsConfig must outlive the
// transfer. The checks come before the handle exists and need no cleanup when they throw.
Transfer::Transfer(Request request, LazyTlsConfig& tls) : request_(std::move(request)) {
    if (!is_http_token(request_.method)) throw Error(ErrorKind::Build, "invalid request method");
    if (request_.url.empty()) throw Error(ErrorKind::Build, "the request has no URL");
    for (const auto& header : request_.headers) {
        if (!is_http_token(header.name)) throw Error(ErrorKind::Build, "invalid header name");
        if (!is_header_value(header.value))
            throw Error(ErrorKind::Build, "header " + header.name + " holds bytes that cannot be sent");
    }

    easy_ = curl_easy_init();
    if (!easy_) throw Error(ErrorKind::Build, "cannot create a request");
    // From here on a throw would leak the handle and the lists, since the destructor of a
    // half-built object never runs; the catch block releases them.
    try {
        set(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
        set(easy_, CURLOPT_URL, request_.url.c_str());
        set(easy_, CURLOPT_PATH_AS_IS, 1L);
        // The same list limits redirects, so an https_only request cannot be led on to plain http;
        // libcurl then stops with CURLE_UNSUPPORTED_PROTOCOL, which finish puts into words.
        const char* protocols = request_.https_only ? "https" : "http,https";
        set(easy_, CURLOPT_PROTOCOLS_STR, protocols);
        set(easy_, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        set(easy_, CURLOPT_NOSIGNAL, 1L);
        set(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        set(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        set(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

        set(easy_, CURLOPT_FOLLOWLOCATION, request_.max_redirects > 0 ? 1L : 0L);
        set(easy_, CURLOPT_MAXREDIRS, static_cast<long>(std::max(request_.max_redirects, 0)));
        // An empty string turns proxies off altogether; leaving the option unset would let libcurl
        // take one from environment variables.
        if (request_.proxy == Proxy::None) set(easy_, CURLOPT_PROXY, "");

        set(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));
        set(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout.count()));
        set(easy_, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request_.low_speed_bytes));
        set(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request_.low_speed_time.count()));

        if (!request_.resolve.empty()) {
            // Pinned addresses must decide the connection: no pooled connection made through
            // other addresses, and no entries left in the name cache shared by other requests.
            for (const auto& entry : request_.resolve) {
                // On failure curl_slist_append returns null and leaves the old list as it was.
                // Checking before the assignment keeps the earlier entries reachable for release.
                auto* list = curl_slist_append(resolve_list_, entry.c_str());
                if (!list) throw Error(ErrorKind::Build, "cannot set up the request");
                resolve_list_ = list;
            }
            own_dns_ = curl_share_init();
            if (!own_dns_ || curl_share_setopt(own_dns_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
                throw Error(ErrorKind::Build, "cannot set up the request");
            set(easy_, CURLOPT_SHARE, own_dns_);
            set(easy_, CURLOPT_RESOLVE, resolve_list_);
            set(easy_, CURLOPT_FRESH_CONNECT, 1L);
            set(easy_, CURLOPT_FORBID_REUSE, 1L);
        }

        set(easy_, CURLOPT_SSLVERSION,
            static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
        // With verification on, libcurl's own peer and host name checks stay at their defaults,
        // which are on; the callback adds the program's trust policy.
        if (request_.verify_tls) {
            set(easy_, CURLOPT_SSL_CTX_FUNCTION, &prepare_ssl_context);
            set(easy_, CURLOPT_SSL_CTX_DATA, &tls);
        } else {
            set(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
            set(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        // The roots are the TLS policy's; libcurl's own store holds only a caller's extra roots.
        set(easy_, CURLOPT_CAINFO, request_.extra_ca_file ? request_.extra_ca_file->c_str() : nullptr);
        set(easy_, CURLOPT_CAPATH, static_cast<const char*>(nullptr));

        set(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(easy_, CURLOPT_HEADERDATA, this);
        set(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        set(easy_, CURLOPT_WRITEDATA, this);
        set(easy_, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
        set(easy_, CURLOPT_PREREQDATA, this);
        // libcurl calls the progress function only when NOPROGRESS is 0, and its default is 1.
        if (request_.on_upload_progress) {
            set(easy_, CURLOPT_NOPROGRESS, 0L);
            set(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
            set(easy_, CURLOPT_XFERINFODATA, this);
        }
        configure_method_and_body();
        configure_headers();
    } catch (...) {
        release();
        throw;
    }
}

Transfer::~Transfer() { release(); }

// The easy handle goes first because it still uses the share and both lists; a share cannot be
// cleaned up while a handle is attached. The pointers are nulled so that a second call does
// nothing.
void Transfer::release() {
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    if (own_dns_) curl_share_cleanup(own_dns_);
    own_dns_ = nullptr;
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    curl_slist_free_all(resolve_list_);
    resolve_list_ = nullptr;
}

// Chooses between three setups: HEAD, a plain request without a body, and an upload. A DELETE
// without a body takes the second, a POST without one the third with length 0.
void Transfer::configure_method_and_body() {
    const auto& method = request_.method;
    const bool has_body = !std::holds_alternative<std::monostate>(request_.body);
    if (method == "HEAD") {
        if (has_body) throw Error(ErrorKind::Build, "a HEAD request carries no body");
        set(easy_, CURLOPT_NOBODY, 1L);
        return;
    }
    if (!has_body && method != "POST" && method != "PUT" && method != "PATCH") {
        set(easy_, CURLOPT_HTTPGET, 1L);
        // HTTPGET sets the behaviour, a request without a body; CUSTOMREQUEST replaces only the
        // method word that is sent.
        if (method != "GET") set(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
        return;
    }
    // Upload mode for every body: the bytes go out as they are, with their length and no
    // Content-Type of libcurl's own.
    body_ = make_source(request_.body);
    set(easy_, CURLOPT_UPLOAD, 1L);
    set(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    set(easy_, CURLOPT_READFUNCTION, &Transfer::on_read);
    set(easy_, CURLOPT_READDATA, this);
    set(easy_, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    set(easy_, CURLOPT_SEEKDATA, this);
    // Upload mode says PUT by itself, so any other method has to be named.
    if (method != "PUT") set(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// libcurl keeps a pointer to this list and no copy, so header_list_ must live until the easy
// handle is cleaned up.
void Transfer::configure_headers() {
    auto append = [this](const std::string& line) {
        auto* list = curl_slist_append(header_list_, line.c_str());
        if (!list) throw Error(ErrorKind::Build, "cannot set up the request");
        header_list_ = list;
    };
    // Waiting for 100 Continue costs a round trip and some servers never answer it.
    append("Expect:");
    // A name with a bare colon tells libcurl to leave the header out, as with Expect above. A
    // header with an empty value is therefore written "X-A;", which libcurl sends as "X-A:".
    for (const auto& header : request_.headers)
        append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    set(easy_, CURLOPT_HTTPHEADER, header_list_);
}

// The time runs from construction, and head_done_ stays false over followed redirects, so one
// head_timeout covers the whole chain of hops. Zero or a negative value means no limit.
std::optional<std::chrono::steady_clock::time_point> Transfer::head_deadline() const {
    if (request_.head_timeout.count() <= 0 || head_done_) return std::nullopt;
    return started_ + request_.head_timeout;
}

bool Transfer::head_overdue(std::chrono::steady_clock::time_point now) const {
    auto deadline = head_deadline();
    return deadline && now >= *deadline;
}

// Both flags are cleared before curl_easy_pause because that call may run on_write at once with
// held-back data: a pause_wanted_ still set would pause again, and a new pause set during the call
// must not be overwritten afterwards. A pause no callback has acted on yet needs only the flag
// cleared.
void Transfer::resume_now() {
    pause_wanted_ = false;
    if (!paused_) return;
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
}

// Called after the bytes have moved, so a refusal takes effect at the next callback, not for this
// piece. The flag is only set here; resume_now clears it.
void Transfer::pace(std::size_t bytes) {
    if (request_.pace && !request_.pace(bytes, resume_)) pause_wanted_ = true;
}

// Receives one header line per call, not null-terminated. Any return value other than n makes
// libcurl end the transfer with CURLE_WRITE_ERROR.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    try {
        if (line.starts_with("HTTP/")) {
            // A new head: an interim 1xx answer or a redirect hop replaces the previous one.
            self->response_.headers.clear();
            self->head_done_ = false;
            auto space = line.find(' ');
            // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. The
            // copy into a string gives atoi its terminator.
            self->block_status_ =
                space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        } else if (trim(line).empty()) {
            self->end_of_head();
        } else if (line.front() == ' ' || line.front() == '\t') {
            // A line that starts with a blank continues the previous header's value; it is joined
            // with a single space, and dropped when there is no header before it.
            if (!self->response_.headers.empty()) {
                auto& value = self->response_.headers.back().value;
                value += ' ';
                value += trim(line);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Only the first colon separates, so the colons in a value such as a URL stay in it.
            self->response_.headers.push_back(
                {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
        }
    } catch (...) {
        self->callback_error_ = std::current_exception();
        return 0;
    }
    return n;
}

void Transfer::end_of_head() {
    // Interim 1xx heads are not reported: after a 103 and then a 200, only the 200 gets past this
    // line.
    if (head_done_ || block_status_ < 200) return;
    // A redirect without a Location header, or with max_redirects at 0, is the final answer and
    // goes to the caller.
    if (request_.max_redirects > 0 && is_followed_redirect(block_status_) && find_header(response_.headers, "location"))
        return;  // libcurl goes on to the next hop
    head_done_ = true;
    response_.status = block_status_;
    if (!request_.on_body) {
        if (auto length = find_header(response_.headers, "content-length")) {
            // Text that is not a number gives 0. The value serves only as an early refusal and a
            // size hint; on_write counts the bytes that really arrive.
            auto value = std::strtoull(length->c_str(), nullptr, 10);
            // A HEAD answer's length is the resource's; no body follows.
            if (request_.max_body_bytes != 0 && value > request_.max_body_bytes && request_.method != "HEAD")
                throw Error(ErrorKind::Transfer, answer_too_large(request_.max_body_bytes));
            response_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(value, kMaxReserve)));
        }
    }
    // Runs before the first body byte is delivered. What it throws is caught in on_header and ends
    // the transfer.
    if (request_.on_headers) request_.on_headers(response_.status, response_.headers);
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    // This must come before any use of data: after a pause libcurl delivers the same bytes again,
    // so bytes taken here would count twice.
    if (self->pause_wanted_) {
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    try {
        if (self->request_.on_body) {
            if (!self->request_.on_body(std::string_view(data, n))) {
                // The 0 returned next looks to libcurl like any failed write; this flag lets
                // kind_of report Aborted instead of Transfer.
                self->stopped_by_caller_ = true;
                return 0;
            }
        } else {
            const auto cap = self->request_.max_body_bytes;
            // Also covers answers that announce no length. With a cap of 100 and 90 bytes held, 10
            // more pass and 11 fail.
            if (cap != 0 && self->response_.body.size() + n > cap)
                throw Error(ErrorKind::Transfer, answer_too_large(cap));
            self->response_.body.append(data, n);
        }
        self->pace(n);
    } catch (...) {
        self->callback_error_ = std::current_exception();
        return 0;
    }
    return n;
}

std::size_t Transfer::on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->pause_wanted_) {
        self->paused_ = true;
        return CURL_READFUNC_PAUSE;
    }
    try {
        const std::uint64_t left = self->body_->size() - self->body_sent_;
        // Never asks for more than the announced length: with size 10, 8 sent and room for 16384,
        // the source is asked for 2.
        const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{size * count}, left));
        // Zero tells libcurl that the body is complete.
        if (capacity == 0) return 0;
        const std::size_t n = self->body_->read(buffer, capacity);
        // A body shorter than its announced length would leave the server waiting for the rest.
        if (n == 0) throw Error(ErrorKind::Build, "the request body ended before its announced length");
        self->body_sent_ += n;
        self->pace(n);
        return n;
    } catch (...) {
        self->callback_error_ = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// libcurl asks for this when it must send the body again, for instance after a redirect. Only a
// return to the start is supported.
int Transfer::on_seek(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
        self->body_->rewind();
        // Must be reset together with the source, or on_read would take the bytes of the first
        // attempt as already sent and end the body early.
        self->body_sent_ = 0;
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        self->callback_error_ = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
}

// libcurl calls this once a connection is ready and before the request goes out, so connected_
// separates failures to connect from later ones. It stays set over redirects.
int Transfer::on_prereq(void* self_ptr, char*, char*, int, int) {
    static_cast<Transfer*>(self_ptr)->connected_ = true;
    return CURL_PREREQFUNC_OK;
}

int Transfer::on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Transfer*>(self_ptr);
    try {
        self->request_.on_upload_progress(static_cast<std::uint64_t>(ulnow));
    } catch (...) {
        self->callback_error_ = std::current_exception();
        // A nonzero value makes libcurl abort the transfer; finish then hands out the stored
        // exception.
        return 1;
    }
    return 0;
}

ErrorKind Transfer::kind_of(CURLcode code) const {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Before a connection, a refused scheme; after it, an answer that is not HTTP.
        return connected_ ? ErrorKind::Transfer : ErrorKind::Build;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_READ_ERROR: return ErrorKind::Build;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return ErrorKind::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        // A connection reset before any answer is "no response"; after it, a cut answer.
        return head_done_ || block_status_ != 0 ? ErrorKind::Transfer : ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: {
        // libcurl has one code for both time limits. With a 30 s timeout and a 5 s
        // connect_timeout, a silent host fails after about 5 s: not connected and not overall,
        // hence Connect. Once the 30 s are used up it is Timeout, connected or not.
        const bool overall =
            request_.timeout.count() > 0 && std::chrono::steady_clock::now() - started_ >= request_.timeout;
        return connected_ || overall ? ErrorKind::Timeout : ErrorKind::Connect;
    }
    case CURLE_WRITE_ERROR: return stopped_by_caller_ ? ErrorKind::Aborted : ErrorKind::Transfer;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Aborted;
    default: return ErrorKind::Transfer;
    }
}

// libcurl's texts name hosts, not queries; this keeps it so should one ever quote the URL.
std::string Transfer::redact(std::string message) const {
    auto query_start = request_.url.find('?');
    if (query_start == std::string::npos) return message;
    auto query = std::string_view(request_.url).substr(query_start + 1);
    query = query.substr(0, query.find('#'));
    // An empty search text matches at every position, so the loop below would never end.
    if (query.empty()) return message;
    for (auto at = message.find(query); at != std::string::npos; at = message.find(query, at))
        message.replace(at, query.size(), "…");
    return message;
}

// The response stays empty: what was collected before the failure is not passed on.
Transfer::Outcome Transfer::fail(ErrorKind kind, std::string message) const {
    return {std::make_exception_ptr(Error(kind, std::move(message))), {}};
}

// Bytes waiting on an HTTP/1 connection after a whole answer belong to no request (a body longer
// than its Content-Length, which libcurl stops reading at): the next request sent on it would read
// them as its answer. The connection is shut, so libcurl drops it from its pool instead of reusing it.
void Transfer::shut_connection_with_leftovers() {
    long version = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == CURL_HTTP_VERSION_2_0 ||
        version == CURL_HTTP_VERSION_3)
        return;  // frames may come at any time
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return;
    char byte = 0;
    // MSG_PEEK leaves the byte in place and MSG_DONTWAIT keeps the client's thread from blocking.
    // 0 means the peer has closed and a negative result that nothing could be read, so neither
    // shows leftovers.
    if (::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
    log::target(log::kAppTarget)
        ->warn("{} sent more than its answer; its connection is not used again", host_of(request_.url));
    ::shutdown(socket, SHUT_RDWR);
}

// Moves the collected response out, so it is meant to be called once, and while the easy handle
// still exists, as it queries it.
Transfer::Outcome Transfer::finish(CURLcode code) {
    // For such a failure libcurl knows only that a callback refused; the stored exception holds
    // the real cause.
    if (callback_error_) return {callback_error_, {}};
    if (code != CURLE_OK) {
        // The buffer holds the more detailed text, but libcurl does not fill it for each error;
        // the general text for the code stands in then.
        std::string message = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code);
        if (code == CURLE_WRITE_ERROR && stopped_by_caller_) message = "the body reader stopped the transfer";
        if (code == CURLE_UNSUPPORTED_PROTOCOL && request_.https_only)
            message = connected_ ? "the server redirected to an address that does not use https"
                                 : "the address does not use https";
        if (code == CURLE_PEER_FAILED_VERIFICATION) {
            log::target(tls::kLogTarget)
                ->warn("The certificate of {} was not accepted: {}", host_of(request_.url), message);
            message = "the server's TLS certificate is not trusted (" + message + ")";
        }
        return fail(kind_of(code), redact(std::move(message)));
    }
    // No head was accepted as final, so response_.status was never set; the last status libcurl
    // saw is used.
    if (!head_done_) {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        response_.status = static_cast<int>(status);
    }
    shut_connection_with_leftovers();
    const char* url = nullptr;
    // The string belongs to the easy handle and goes away with it, so the response needs its own
    // copy. After redirects it is the last address.
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response_.effective_url = url;
    return {nullptr, std::move(response_)};
}

}  // namespace av::http
