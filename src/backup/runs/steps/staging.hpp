// The local staging folder of a destination run, where dumps and images are made before they are
// copied to the destination.
#pragma once
#include <filesystem>
#include <string>

namespace av::runs {

// data folder / "staging" / stem of the plan id: the staging folders of all the plan's
// destinations; nothing is created.
std::filesystem::path plan_staging_path(const std::filesystem::path& data_dir, const std::string& plan_id);

// plan_staging_path / stem of the destination id; nothing is created.
std::filesystem::path staging_path(const std::filesystem::path& data_dir, const std::string& plan_id,
                                   const std::string& destination_id);

}  // namespace av::runs
