// The image step's maker for a collector source: one image set per run, named after the paired
// server, streamed from its collector into the staging folder.
#pragma once
#include "backup/runs/steps/image_step.hpp"

#include <filesystem>
#include <memory>

namespace av::runs {

// Finds the source's paired collector and this computer's identity; throws AppError with the
// "no longer paired" text or the store's or keyring's own.
rt::awaitable<std::unique_ptr<ImageMaker>> connect_collector_maker(const RunContext& context,
                                                                   const plans::ImageSource& source,
                                                                   std::filesystem::path staging);

}  // namespace av::runs
