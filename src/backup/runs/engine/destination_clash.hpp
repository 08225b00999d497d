// The destination checks a run passes before it writes anything: no data of one kind in the folder
// of another kind's encrypted backup, and no dumps or images in a folder another database or image
// plan prunes (plans saved by an older version may still share one).
#pragma once
#include "backup/runs/engine/run_context.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>

namespace av::runs {

// The refusal's text, or nothing. Folders on one SFTP connection, one typed from the home folder
// ("dumps") and one from the root ("/home/me/dumps"), are compared as the server resolves them,
// its home folder asked for only then; where it cannot be learned they are compared as typed.
rt::awaitable<std::optional<std::string>> destination_clash(const RunContext& context);

}  // namespace av::runs
