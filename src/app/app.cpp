#include "app/app.hpp"

namespace av {

App::App(std::shared_ptr<WindowShell> shell) : shell_(std::move(shell)) {}

}  // namespace av
