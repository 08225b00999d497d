// The log targets of the backup side, each named once: the planner's own, and those of the copy
// steps, the encrypted snapshots, the database dumps and the machine images.
#pragma once
#include <string_view>

namespace av::plans {

inline constexpr std::string_view kSyncJobsLog = "ambrel_data_lib::syncjobs";
inline constexpr std::string_view kStoreLog = "ambrel_data_lib::syncjobs::store";
inline constexpr std::string_view kRunnerLog = "ambrel_data_lib::syncjobs::runner";
inline constexpr std::string_view kResticLog = "ambrel_data_lib::syncjobs::restic";
inline constexpr std::string_view kEncryptedLog = "ambrel_data_lib::syncjobs::encrypted";
inline constexpr std::string_view kDumpsLog = "ambrel_data_lib::syncjobs::dumps";
inline constexpr std::string_view kImagesLog = "ambrel_data_lib::syncjobs::images";

}  // namespace av::plans
