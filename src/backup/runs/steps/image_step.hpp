// The image step: one image set per machine of an image source, each copied with rclone into
// "<destination>/<machine folder>/<run stamp>.unfinished/", checked there, moved to
// "<run stamp>/", and the machine's older whole sets beyond `keep` removed. Each machine keeps
// its folder from run to run (the destination's remembered folders). The platforms only make the
// sets (`ImageMaker`); connecting, copying, checking, keeping and the run record are shared by
// all of them.
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "backup/sources/images/image_set.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::runs {

// What a platform gives the image step once it is connected.
class ImageMaker {
public:
    virtual ~ImageMaker() = default;
    // The machine entries of the run: the source's list unless the platform names its own.
    virtual std::vector<std::string> entries(const plans::ImageSource& source) const { return source.machines; }
    // One machine's image set, made under the step's `folder` for it; a failure is the attempt's
    // text, never an exception.
    virtual rt::awaitable<rt::TextAttempt<sources::ImageSet>> make(const std::string& machine,
                                                                   const std::string& folder) = 0;
    // The engine remote "src" that reads OnServer sets; nothing when the platform makes local sets only.
    virtual std::optional<backup::EngineRemote> server_remote() const { return std::nullopt; }
    // Clean-up at the end of the step, after a cancel too. Never throws.
    virtual rt::awaitable<void> finish() { co_return; }
};

// The names of a machine folder that are this step's run stamps ("%Y-%m-%dT%H%M%SZ", trailing "/"
// ignored), beyond the newest `keep`, oldest first.
std::vector<std::string> image_runs_beyond_keep(std::string_view listing, std::uint32_t keep);

// Runs the image step of a destination run. Never throws: every failure is the record's.
rt::awaitable<plans::RunRecord> run_image_step(const RunContext& context, const plans::ImageSource& source);

}  // namespace av::runs
