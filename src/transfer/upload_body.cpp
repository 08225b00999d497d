#include "transfer/upload_body.hpp"

#include "base/error.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace av {

// The throttle of the current attempt, shared with the pacer (both run on the http thread; the
// resume timer fires on the runtime).
struct ThrottledFileBody::Shared {
    std::mutex mutex;
    UploadThrottle throttle;
    explicit Shared(UploadThrottle t) : throttle(std::move(t)) {}
};

namespace {
UploadThrottle fresh_throttle(const UploadBodySpec& s) {
    return UploadThrottle(s.meter, s.base, s.limit, s.parts, s.part_index);
}
}  // namespace

ThrottledFileBody::ThrottledFileBody(UploadBodySpec spec)
    : spec_(std::move(spec)), shared_(std::make_shared<Shared>(fresh_throttle(spec_))) {
    fd_ = open_upload_source(spec_.path, spec_.origin.get()).release();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        int error = errno;
        ::close(fd_);
        throw AppError::from_errno(error);
    }
    opened_size_ = st.st_size;
    opened_mtime_ = st.st_mtim;
}

std::string file_range_md5(int fd, std::uint64_t offset, std::uint64_t length) {
    Md5 md5;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
    while (length > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw AppError::from_errno(errno);
        if (n == 0) throw AppError::io("the file ends before the part");
        md5.update({buffer.data(), static_cast<std::size_t>(n)});
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return md5.hex();
}

void ThrottledFileBody::check_unchanged() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw AppError::from_errno(errno);
    // Size and time first; a writer that puts the time back is caught by the bytes, read again
    // while the last ones are held (a single request is under 100 MiB, and just read: cheap).
    if (st.st_size != opened_size_ || st.st_mtim.tv_sec != opened_mtime_.tv_sec ||
        st.st_mtim.tv_nsec != opened_mtime_.tv_nsec ||
        file_range_md5(fd_, spec_.offset, spec_.length) != sent_md5_.hex())
        throw AppError::io("'" + spec_.path.string() +
                           "' changed while it was uploading. Upload it again once nothing is writing to it.");
}

ThrottledFileBody::~ThrottledFileBody() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t ThrottledFileBody::read(char* buffer, std::size_t capacity) {
    std::lock_guard lock(shared_->mutex);
    shared_->throttle.begin_read(std::chrono::steady_clock::now());
    std::uint64_t left = spec_.length - sent_;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
    if (want == 0) return 0;
    ssize_t n;
    do {
        n = ::pread(fd_, buffer, want, static_cast<off_t>(spec_.offset + sent_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw AppError::from_errno(errno);
    // A file that shrank under the upload: send no less than announced, so the request fails
    // instead of storing a short object.
    if (n == 0) throw AppError::io("'" + spec_.path.string() + "' became shorter while it was uploading");
    sent_ += static_cast<std::uint64_t>(n);
    if (spec_.check_unchanged) {
        sent_md5_.update({buffer, static_cast<std::size_t>(n)});
        if (sent_ == spec_.length) check_unchanged();
    }
    shared_->throttle.count(static_cast<std::uint64_t>(n));
    return static_cast<std::size_t>(n);
}

void ThrottledFileBody::rewind() {
    std::lock_guard lock(shared_->mutex);
    sent_ = 0;
    sent_md5_.reset();
    shared_->throttle = fresh_throttle(spec_);
}

http::Pacer ThrottledFileBody::pacer() {
    return [shared = shared_](std::size_t bytes, const http::Resume& resume) {
        std::optional<SteadyTime> until;
        {
            std::lock_guard lock(shared->mutex);
            until = shared->throttle.hold(bytes);
        }
        if (!until || *until <= std::chrono::steady_clock::now()) return true;
        auto timer = std::make_shared<boost::asio::steady_timer>(rt::executor(), *until);
        timer->async_wait([timer, resume](const boost::system::error_code&) { resume(); });
        return false;
    };
}

}  // namespace av
