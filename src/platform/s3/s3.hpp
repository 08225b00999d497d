// The S3 client: SigV4-signed requests over the http layer, path or virtual-host addressing, XML
// bodies, the five failure kinds, retries with backoff, time limits and cancellation, presigning.
//
// One `S3Client` serves one endpoint, region and key. It is immutable and thread-safe: share it by
// handle between any number of concurrent requests. Every operation is an awaitable that throws
// `S3Failure` on failure; cancelling the awaiting task (its Asio cancellation slot) stops the
// request in flight and throws boost::system::system_error(operation_aborted).
#pragma once
#include "base/time_text.hpp"
#include "platform/http/http.hpp"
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
#include <utility>
#include <vector>

namespace av::s3 {

// ---------------------------------------------------------------------------------------------
// Failures

enum class FailureKind {
    Construction,  // the request could not be built
    Timeout,       // the caller's limit or the layer's own attempt limit passed
    Dispatch,      // no response: name resolution, refused or reset connection, TLS, connect limit
    Response,      // a response that cannot be read: bad XML in a success body, body cut short
    Service,       // the service answered with an error (4xx/5xx, or 200 with Error where possible)
};

// "failed to construct request", "request has timed out", "dispatch failure", "response error",
// "service error".
const char* failure_kind_text(FailureKind kind) noexcept;

class S3Failure : public std::exception {
public:
    struct Details {
        int status = 0;  // HTTP status when an answer came, else 0
        std::optional<std::string> code;
        std::optional<std::string> message;
        std::optional<std::string> request_id;
        std::optional<std::string> region;  // from the answer, when it names one
        std::string host;                   // host[:port] the request went to
        std::vector<std::string> causes;    // underlying causes, outermost first
        std::string key;                    // the object the request named, if any
        std::string condition;              // "If-None-Match" or "If-Match" of a conditional write
    };

    S3Failure(FailureKind kind, Details details);

    FailureKind kind() const noexcept { return kind_; }
    int status() const noexcept { return details_.status; }
    const std::optional<std::string>& code() const noexcept { return details_.code; }
    const std::optional<std::string>& message() const noexcept { return details_.message; }
    const std::optional<std::string>& request_id() const noexcept { return details_.request_id; }
    const std::optional<std::string>& region() const noexcept { return details_.region; }
    const std::string& host() const noexcept { return details_.host; }
    const std::vector<std::string>& causes() const noexcept { return details_.causes; }
    // The object and the write condition of the request that failed (the client fills them in).
    void set_request(std::string key, std::string condition);

    // The short text: the kind's, with what went wrong where the kind alone says too little: an
    // answer that cannot be read (malformed XML, a document type, a cut body), an untrusted
    // certificate, an error inside a 200 answer (its code and message), a redirect.
    std::string kind_text() const;
    // Kind, HTTP status, error code, request id and host only, for the debug log, e.g.
    // ServiceError { status: 404, code: "NoSuchKey", request_id: "4442587FB7D0A2F9", host: "s3.example.com" }
    std::string diagnostic() const;
    // What happened, as a sentence for people: "An object named notes.txt is already in this folder;
    // nothing was overwritten.", "The server at 127.0.0.1:9000 could not be reached (…)." The
    // service's code and request id are not in it; the client logs them with the diagnostic.
    std::string full_text() const;
    // The fixed text of the kind.
    const char* what() const noexcept override { return failure_kind_text(kind_); }

private:
    FailureKind kind_;
    Details details_;
};

// A GetObject body that broke after its first piece reached the caller (no retry is possible
// then), or that does not hold what its answer and the caller promised: fewer or more bytes than
// Content-Length, Content-Range or the size the caller knows, another byte range than asked, or
// bytes whose MD5 differs from a single-part ETag. A whole object whose answer proves none of these
// (no length, an ETag that is not an MD5, no size from the caller) is measured against a HEAD of
// the same ETag. Text: "error reading the object body: " and the cause.
class S3StreamError : public std::exception {
public:
    explicit S3StreamError(std::string cause);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Client settings

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;  // never logged, never part of an error text
};

// Time and randomness behind signing and retries; tests replace them so that nothing sleeps.
struct Hooks {
    std::function<std::chrono::system_clock::time_point()> now;           // signing date
    std::function<rt::awaitable<void>(std::chrono::milliseconds)> sleep;  // retry backoff
    std::function<double()> random_unit;                                  // jitter, uniform in [0, 1)
};

struct RetryPolicy {
    int max_attempts = 3;
    std::chrono::milliseconds base{1000};
    std::chrono::milliseconds cap{20000};
};

struct ClientConfig {
    std::string endpoint;  // "http(s)://host[:port]", optional trailing "/", no path
    std::string region = "us-east-1";
    bool path_style = true;
    Credentials credentials;

    RetryPolicy retry;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
    // A body that moves less than one byte per second for this long is aborted (and retried).
    std::chrono::seconds stall_timeout{60};
    // Every answer read whole (all but streamed object bodies) is refused beyond this size.
    std::uint64_t max_answer_bytes = 8 << 20;
    // The overall limit of a GET or HEAD whose answer is read whole, when the caller gives none:
    // listings and small reads end even when an endpoint drips its answer.
    std::chrono::milliseconds answer_timeout{std::chrono::seconds(120)};
    // Host pins in libcurl's resolve form "host:port:addr" (virtual-host names in tests).
    std::vector<std::string> resolve;
    std::optional<std::filesystem::path> extra_ca_file;  // tests' own TLS root
    Hooks hooks;
};

// Per-call limits. The layer's own defaults apply when both are 0: no overall limit, stalled
// bodies aborted by `stall_timeout`.
struct CallOptions {
    // The whole call including retries and backoff.
    std::chrono::milliseconds timeout{0};
    // Until the answer's headers arrive (streamed reads: the body may take longer).
    std::chrono::milliseconds response_timeout{0};
    // Pacing of the request's bodies on every attempt (bandwidth limits, a reader that is behind).
    http::Pacer pace;
};

// Date-times at microsecond precision, written as RFC 3339.
using Timestamp = UtcTime;
using ::av::format_rfc3339;

// Longest validity of a presigned address: one week.
inline constexpr std::uint64_t kMaxPresignSeconds = 604800;

// ---------------------------------------------------------------------------------------------
// Request and answer records

using Body = http::Body;  // empty, memory, file range (rewindable) or a BodySource

// Headers stored with an object: HeadObject reads them, writes and copies carry them.
// Values are raw header texts (Expires and retain-until dates are not reformatted).
struct StoredHeaders {
    std::optional<std::string> cache_control;
    std::optional<std::string> content_disposition;
    std::optional<std::string> content_encoding;
    std::optional<std::string> content_language;
    std::optional<std::string> expires;
    std::optional<std::string> website_redirect_location;
    std::optional<std::string> storage_class;
    std::optional<std::string> server_side_encryption;
    std::optional<std::string> sse_kms_key_id;
    std::optional<std::string> sse_bucket_key_enabled;
    std::optional<std::string> object_lock_mode;
    std::optional<std::string> object_lock_retain_until_date;
    std::optional<std::string> object_lock_legal_hold;
    // User metadata: names without "x-amz-meta-", in answer order.
    std::vector<std::pair<std::string, std::string>> metadata;
};

// Tagging and grant headers of a write ("x-amz-tagging", "x-amz-grant-*").
struct AccessHeaders {
    std::optional<std::string> tagging;
    std::optional<std::string> grant_full_control;
    std::optional<std::string> grant_read;
    std::optional<std::string> grant_read_acp;
    std::optional<std::string> grant_write_acp;
};

// Write preconditions: "If-None-Match: *" (never replace) or "If-Match: <etag>".
struct WriteCondition {
    bool if_none_match_any = false;
    std::optional<std::string> if_match;
};

struct ListedBucket {
    std::string name;
    std::optional<Timestamp> creation_date;
};

struct ListObjectsV2Request {
    std::string bucket;
    std::string prefix;     // always sent, also when empty
    std::string delimiter;  // sent only when not empty
    std::optional<std::string> continuation_token;
    int max_keys = 1000;
};

struct ListedObject {
    std::string key;
    std::optional<Timestamp> last_modified;
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
    std::optional<std::string> storage_class;
};

struct ListObjectsV2Output {
    std::vector<ListedObject> contents;
    std::vector<std::string> common_prefixes;
    bool is_truncated = false;
    std::optional<std::string> next_continuation_token;
};

struct ListObjectVersionsRequest {
    std::string bucket;
    std::string prefix;
    int max_keys = 100;
    std::optional<std::string> key_marker;
    std::optional<std::string> version_id_marker;
};

struct ListedVersion {
    std::string key;
    std::optional<std::string> version_id;
    bool is_latest = false;
    std::optional<Timestamp> last_modified;
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
};

struct ListedDeleteMarker {
    std::string key;
    std::optional<std::string> version_id;
    bool is_latest = false;
    std::optional<Timestamp> last_modified;
};

struct ListObjectVersionsOutput {
    std::vector<ListedVersion> versions;             // answer order
    std::vector<ListedDeleteMarker> delete_markers;  // answer order
    bool is_truncated = false;
    std::optional<std::string> next_key_marker;
    std::optional<std::string> next_version_id_marker;
};

// HeadObject's answer, and the head of a GetObject answer.
struct ObjectHead {
    std::optional<std::int64_t> content_length;
    std::optional<std::string> content_type;
    std::optional<std::string> etag;  // quotes kept
    std::optional<Timestamp> last_modified;
    StoredHeaders stored;
    std::optional<std::string> sse_customer_algorithm;
    std::optional<std::string> version_id;
    bool delete_marker = false;
    std::optional<std::string> content_range;  // "bytes first-last/total" of a range answer
};

// The MD5 an ETag spells (quotes removed, 32 hexadecimal digits), in lower case; nothing for any
// other ETag (multipart, weak...).
std::optional<std::string> etag_md5_hex(std::string_view etag);
// The MD5 of the object's bytes, where the service made its ETag from them: not for multipart
// objects ("-" and a part count) nor for objects encrypted with a KMS or customer key.
std::optional<std::string> object_md5_hex(const ObjectHead& head);

struct HeadObjectRequest {
    std::string bucket;
    std::string key;
    std::optional<std::string> version_id;
};

struct GetObjectRequest {
    std::string bucket;
    std::string key;
    std::optional<std::string> version_id;
    std::optional<std::string> if_match;
    // Called once with the head of a successful answer, before the first piece.
    std::function<void(const ObjectHead&)> on_head;
    // Called for each piece of the body, on the http layer's thread (keep it short). Return false
    // to stop reading: the call then ends normally with `stopped_early`.
    std::function<bool(std::string_view piece)> on_piece;
    // The object's size as the caller knows it (a listing, a queued job); the answer must agree.
    std::optional<std::uint64_t> expected_size;
    // Only bytes first..last (both included); the answer must be exactly that range.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
};

struct GetObjectOutput {
    ObjectHead head;
    bool stopped_early = false;
};

struct PutObjectRequest {
    std::string bucket;
    std::string key;
    Body body;  // memory bodies are signed and get Content-MD5; streamed ones are UNSIGNED-PAYLOAD
    std::optional<std::string> content_type;
    WriteCondition condition;
    StoredHeaders stored;
    AccessHeaders access;
};

struct PutObjectOutput {
    std::optional<std::string> etag;
    std::optional<std::string> version_id;
};

struct CopyObjectRequest {
    std::string bucket;
    std::string key;
    std::string copy_source;  // "bucket/percent-encoded key[?versionId=…]", sent as given
    std::optional<std::string> copy_source_if_match;
    WriteCondition condition;
    std::optional<std::string> metadata_directive;  // "COPY" or "REPLACE"
    std::optional<std::string> tagging_directive;   // "COPY" or "REPLACE"
    std::optional<std::string> content_type;
    StoredHeaders stored;
    AccessHeaders access;
};

struct CopyObjectOutput {
    std::optional<std::string> etag;
    std::optional<std::string> version_id;
    std::optional<Timestamp> last_modified;
};

struct CreateMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::optional<std::string> content_type;
    StoredHeaders stored;
    AccessHeaders access;
};

struct UploadPartRequest {
    std::string bucket;
    std::string key;
    std::string upload_id;
    int part_number = 1;
    Body body;  // a file range or BodySource is re-read from its start on a retry
};

struct UploadPartCopyRequest {
    std::string bucket;
    std::string key;
    std::string upload_id;
    int part_number = 1;
    std::string copy_source;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> copy_source_range;  // first, last byte
    std::optional<std::string> copy_source_if_match;
};

struct ListPartsRequest {
    std::string bucket;
    std::string key;
    std::string upload_id;
    std::optional<int> part_number_marker;
};

struct ListedPart {
    int part_number = 0;
    std::optional<std::int64_t> size;
    std::optional<std::string> etag;
};

struct ListPartsOutput {
    std::vector<ListedPart> parts;
    bool is_truncated = false;
    std::optional<int> next_part_number_marker;
};

struct CompletedPart {
    int part_number = 0;
    std::string etag;
};

struct CompleteMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string upload_id;
    std::vector<CompletedPart> parts;
    WriteCondition condition;
};

struct CompleteMultipartUploadOutput {
    std::optional<std::string> etag;  // may be empty on some servers; HeadObject has the real one
    std::optional<std::string> version_id;
};

struct Grantee {
    std::string type;  // the xsi:type text: CanonicalUser, AmazonCustomerByEmail, Group, or other
    std::optional<std::string> id;
    std::optional<std::string> display_name;
    std::optional<std::string> email_address;
    std::optional<std::string> uri;
};

struct Grant {
    std::optional<Grantee> grantee;
    std::optional<std::string> permission;
};

struct ObjectAcl {
    std::optional<std::string> owner_id;
    std::optional<std::string> owner_display_name;
    std::vector<Grant> grants;  // answer order
};

struct Tag {
    std::string key;
    std::string value;
};

struct DeleteObjectRequest {
    std::string bucket;
    std::string key;
    std::optional<std::string> if_match;
};

struct DeleteError {
    std::string key;
    std::optional<std::string> code;
    std::optional<std::string> message;
};

// ---------------------------------------------------------------------------------------------

class S3Client {
public:
    // Throws S3Failure(Construction) when the endpoint is not "http(s)://host[:port]".
    explicit S3Client(ClientConfig config);
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    const std::string& endpoint() const noexcept;
    const std::string& region() const noexcept;
    bool path_style() const noexcept;
    const std::string& access_key_id() const noexcept;

    rt::awaitable<std::vector<ListedBucket>> list_buckets(CallOptions options = {}) const;
    // The LocationConstraint text; empty when the answer has none (the caller reads "us-east-1").
    rt::awaitable<std::string> get_bucket_location(std::string bucket, CallOptions options = {}) const;
    rt::awaitable<ListObjectsV2Output> list_objects_v2(ListObjectsV2Request request, CallOptions options = {}) const;
    rt::awaitable<ListObjectVersionsOutput> list_object_versions(ListObjectVersionsRequest request,
                                                                 CallOptions options = {}) const;
    // The Status text; none when the bucket never had versioning.
    rt::awaitable<std::optional<std::string>> get_bucket_versioning(std::string bucket, CallOptions options = {}) const;
    // A 404 carries the code "NotFound" (HEAD answers have no body).
    rt::awaitable<ObjectHead> head_object(HeadObjectRequest request, CallOptions options = {}) const;
    rt::awaitable<GetObjectOutput> get_object(GetObjectRequest request, CallOptions options = {}) const;
    // For a streamed GET of at most `max_bytes` (a text load): the answer limit plus one second
    // per 64 KiB, so an endpoint that drips its body cannot hold the reader for ever.
    CallOptions bounded_read_options(std::uint64_t max_bytes) const;
    // 409/412 answers are service failures with that status.
    rt::awaitable<PutObjectOutput> put_object(PutObjectRequest request, CallOptions options = {}) const;
    rt::awaitable<CopyObjectOutput> copy_object(CopyObjectRequest request, CallOptions options = {}) const;
    // The upload id.
    rt::awaitable<std::string> create_multipart_upload(CreateMultipartUploadRequest request,
                                                       CallOptions options = {}) const;
    // The part's ETag.
    rt::awaitable<std::string> upload_part(UploadPartRequest request, CallOptions options = {}) const;
    rt::awaitable<std::string> upload_part_copy(UploadPartCopyRequest request, CallOptions options = {}) const;
    rt::awaitable<ListPartsOutput> list_parts(ListPartsRequest request, CallOptions options = {}) const;
    rt::awaitable<CompleteMultipartUploadOutput> complete_multipart_upload(CompleteMultipartUploadRequest request,
                                                                           CallOptions options = {}) const;
    rt::awaitable<void> abort_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                                               CallOptions options = {}) const;
    rt::awaitable<ObjectAcl> get_object_acl(std::string bucket, std::string key, std::optional<std::string> version_id,
                                            CallOptions options = {}) const;
    // One of the canned ACLs: private, public-read, public-read-write, authenticated-read,
    // aws-exec-read, bucket-owner-read, bucket-owner-full-control.
    rt::awaitable<void> put_object_acl(std::string bucket, std::string key, std::string canned_acl,
                                       CallOptions options = {}) const;
    rt::awaitable<std::vector<Tag>> get_object_tagging(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       CallOptions options = {}) const;
    rt::awaitable<void> delete_object(DeleteObjectRequest request, CallOptions options = {}) const;
    // The per-key errors of the answer. A key that XML cannot carry fails the whole call
    // with S3Failure(Construction).
    rt::awaitable<std::vector<DeleteError>> delete_objects(std::string bucket, std::vector<std::string> keys,
                                                           CallOptions options = {}) const;
    rt::awaitable<void> create_bucket(std::string bucket, CallOptions options = {}) const;
    rt::awaitable<void> delete_bucket(std::string bucket, CallOptions options = {}) const;
    // The policy JSON as stored. No policy: S3Failure with code "NoSuchBucketPolicy".
    rt::awaitable<std::string> get_bucket_policy(std::string bucket, CallOptions options = {}) const;
    rt::awaitable<void> put_bucket_policy(std::string bucket, std::string policy, CallOptions options = {}) const;
    rt::awaitable<void> delete_bucket_policy(std::string bucket, CallOptions options = {}) const;
    // Whether the bucket has an object-lock configuration. No configuration: S3Failure with the
    // service's code (ObjectLockConfigurationNotFoundError on AWS).
    rt::awaitable<bool> get_object_lock_configuration(std::string bucket, CallOptions options = {}) const;

    // A presigned GetObject address valid for `expires_in` seconds from now (0 to 604,800).
    // Above a week: S3Failure(Construction) whose cause is the one-week text.
    struct PresignGetObject {
        std::string bucket;
        std::string key;
        std::uint64_t expires_in = 0;
        std::optional<std::string> response_content_disposition;
        std::optional<std::string> response_content_type;
    };
    std::string presign_get_object(const PresignGetObject& request) const;

private:
    rt::awaitable<void> confirm_whole_object(const GetObjectRequest& request, const ObjectHead& answer,
                                             std::uint64_t received) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Writes whose answer was lost

// A conditional write whose earlier attempt landed but whose answer was lost (a retry, or libcurl's
// own resend on a dropped keep-alive connection) comes back refused: 412, or NoSuchUpload for a
// completion. Whether `failure` is such a refusal.
bool may_have_landed(const S3Failure& failure);

// Whether the object now carries `etag`, the ETag the write gives it: then the write is done, and
// nothing can be lost by saying so. False when the object cannot be read.
rt::awaitable<bool> write_landed(const S3Client& client, std::string bucket, std::string key, std::string etag,
                                 CallOptions options = {});

// The refusal a write to `key` with `condition` gets from a server whose object there has the ETag
// `current` (none: no object), without sending it; none when the condition holds. For a look-up
// before a long write.
std::optional<S3Failure> condition_refusal(const WriteCondition& condition, const std::string& key,
                                           const std::optional<std::string>& current);

}  // namespace av::s3
