/*
 * Looks up arguments by key and throws the two kinds of failure: a bare reason for a value of the
 * wrong type, and the full text with key and command.
 */
#include "base/command_args.hpp"

namespace av {

InvalidArgs::InvalidArgs(std::string_view key, std::string_view command, std::string_view reason)
    : text_("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
            "`: " + std::string(reason)) {}

CommandArgs::CommandArgs(std::string command, Json args) : command_(std::move(command)), args_(std::move(args)) {}

const Json* CommandArgs::find(std::string_view key) const {
    // Arguments that are not an object behave as if every key were absent.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

void CommandArgs::fail(std::string_view key, const std::string& reason) const {
    throw InvalidArgs(key, command_, reason);
}

void throw_invalid_type(const Json& v, std::string_view expected) {
    throw DecodeFailure{"invalid type: " + json::describe_value(v) + ", expected " + std::string(expected)};
}

}  // namespace av
