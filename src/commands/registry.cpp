#include "dispatcher.hpp"

namespace av {

void register_all_commands(CommandRegistry& registry) {
}

}  // namespace av
