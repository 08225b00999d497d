// Start-up of quick upload and the desktop options: the `QuickUpload` and `Desktop` states, and the
// hand-over of a second launch's "--upload" arguments.
#pragma once
#include <filesystem>

namespace av {

class App;

void setup_quick_upload(App& app, const std::filesystem::path& storage_dir);

}  // namespace av
