#include "setup.hpp"

#include "app.hpp"

namespace av {

void setup_services(App& app, const StartupOptions& options) {
}

}  // namespace av
