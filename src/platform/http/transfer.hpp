// One request as libcurl sees it: the easy handle with its options, the request body, the
// callbacks that collect the answer, and the mapping of libcurl's result to a Response or an
// Error. Private to the http layer; everything but the constructor runs on the client's thread.
#pragma once
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace av::tls {
class ClientConfig;
}

namespace av::http {

// The program's TLS configuration, built for the first TLS connection and shared by all.
class LazyTlsConfig {
public:
    const tls::ClientConfig& get();

private:
    std::once_flag built_;
    std::shared_ptr<const tls::ClientConfig> config_;
};

class Transfer {
public:
    // Checks the request and sets up the easy handle; throws Error(Build) when it cannot be sent.
    Transfer(Request request, LazyTlsConfig& tls);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_; }

    // The function a pacer calls to restart this transfer after a pause.
    void set_resume(Resume resume) { resume_ = std::move(resume); }
    // Lifts a pause the pacer asked for.
    void resume_now();

    // When the answer's head is overdue, as of `now`.
    bool head_overdue(std::chrono::steady_clock::time_point now) const;
    std::optional<std::chrono::steady_clock::time_point> head_deadline() const;

    // The outcome once libcurl has finished with the transfer.
    struct Outcome {
        std::exception_ptr error;
        Response response;
    };
    Outcome finish(CURLcode code);
    Outcome fail(ErrorKind kind, std::string message) const;

private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    static int on_prereq(void* self, char*, char*, int, int);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

    void release();
    void shut_connection_with_leftovers();
    void configure_method_and_body();
    void configure_headers();
    void end_of_head();
    // Whether the pacer asked to pause; counts the piece that moved.
    void pace(std::size_t bytes);
    ErrorKind kind_of(CURLcode code) const;
    std::string redact(std::string message) const;

    Request request_;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_slist* resolve_list_ = nullptr;
    CURLSH* own_dns_ = nullptr;
    std::shared_ptr<BodySource> body_;
    std::uint64_t body_sent_ = 0;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    Response response_;
    int block_status_ = 0;  // status of the head block being read
    bool head_done_ = false;
    bool connected_ = false;
    bool stopped_by_caller_ = false;
    std::exception_ptr callback_error_;

    Resume resume_;
    bool pause_wanted_ = false;
    bool paused_ = false;
};

}  // namespace av::http
