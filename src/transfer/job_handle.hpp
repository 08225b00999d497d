// One running job as its road sees it: the manager's calls about that job and no other. A road
// holds this instead of the manager and the job's id, so it cannot touch another job by mistake.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "transfer/manager.hpp"
#include "transfer/records.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace av {

class JobHandle {
public:
    JobHandle(std::shared_ptr<TransferManager> manager, const TransferJob& job);

    const std::string& id() const { return id_; }
    // The job as the manager holds it now; nothing once it left the list.
    std::optional<TransferJob> current() const;
    // Whether the job is still listed and InProgress.
    bool in_progress() const;
    // Throws ConfigError unless the job is InProgress: the road must stop.
    void ensure_in_progress() const;

    void set_progress(std::uint64_t bytes) const;
    void set_total_bytes(std::uint64_t total) const;
    void set_phase(std::string phase, std::uint64_t total, std::uint64_t processed) const;
    void set_multipart_resume(std::optional<MultipartResume> value) const;
    void record_uploaded_part(UploadedPart part) const;
    // Puts the result in place and marks the job Completed, unless it was cancelled or removed.
    void complete(const std::function<void()>& commit) const;

    // Waits for `n` bytes of a streamed piece under the job's bandwidth limit; throws when the job
    // is no longer in progress (before and after the wait) or the count would overflow.
    rt::awaitable<void> pace(std::uint64_t n) const;

    TransferTiming timing() const;
    std::size_t part_concurrency() const;

private:
    std::shared_ptr<TransferManager> manager_;
    std::string id_;
    std::uint64_t bandwidth_limit_;
    std::shared_ptr<SpeedMeter> speed_meter_;
};

}  // namespace av
