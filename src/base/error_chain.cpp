/*
 * Follows nested exceptions from the outermost inwards and joins their messages with ": ".
 */
#include "base/error_chain.hpp"

namespace av {
namespace {

void append_causes(const std::exception& error, std::string& text) {
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        std::string own = cause.what();
        // Skips a message the text already contains, but the causes below it are still visited.
        if (!own.empty() && text.find(own) == std::string::npos) {
            text += ": ";
            text += own;
        }
        // Recurses inside the handler, while the caught cause is still alive.
        append_causes(cause, text);
    } catch (...) {}
}

}  // namespace

std::string error_chain_text(const std::exception& error) {
    std::string text = error.what();
    append_causes(error, text);
    return text;
}

}  // namespace av
