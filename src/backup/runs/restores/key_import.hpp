// Key file import: the key of an encrypted backup made elsewhere (or kept after the keyring was
// lost) is proven against what lies at the chosen place before it is stored in the keyring and the
// place is remembered in the plan store.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "platform/runtime/runtime.hpp"

#include <string>

namespace av {
class App;
}

namespace av::runs {

// For object storage the user chooses the profile only: the bucket and prefix come from the key
// file. Emits "sync-changed" unless the key and the record were already there. Throws AppError
// with the user's text.
rt::awaitable<plans::Repository> import_key_file(App& app, plans::SyncService& service, std::string path,
                                                 plans::Place place);

}  // namespace av::runs
