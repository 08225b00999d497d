// One line for an error and the errors nested inside it (std::nested_exception), outermost first,
// joined by ": "; a cause whose text the line already holds adds nothing.
#pragma once
#include <exception>
#include <string>

namespace av {

std::string error_chain_text(const std::exception& error);

}  // namespace av
