// Decoding of one command's camelCase arguments by key, with the window shell's error texts:
// "invalid args `{key}` for command `{command}`: {reason}".
#pragma once
#include "base/json.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace av {

// A value that does not have the parameter's type; `reason` is the decoder's description.
struct DecodeFailure {
    // Names neither key nor command, because a decoder sees only the value; CommandArgs::call adds
    // both.
    std::string reason;
};

// The text is put together once, in the constructor, so what() can return a pointer into it that
// stays valid as long as the exception object does.
class InvalidArgs : public std::exception {
public:
    InvalidArgs(std::string_view key, std::string_view command, std::string_view reason);
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Decoders for the parameter types the commands use. Custom records decode from Json with their
// own function that throws DecodeFailure.
template <typename T>
T decode_value(const Json& v);

// Owns the command's name and arguments. The plain accessors wrap decode_value in a lambda and go
// through the _with forms, which find the value and hand it to call. A DecodeFailure leaves as
// InvalidArgs; other exceptions from a decoder pass through unchanged.
class CommandArgs {
public:
    CommandArgs(std::string command, Json args);

    const std::string& command() const noexcept { return command_; }
    const Json& raw() const noexcept { return args_; }

    // A required parameter: absent → missing-key text; null or wrong type → the decoder's text.
    template <typename T>
    T required(std::string_view key) const {
        return required_with(key, [](const Json& v) { return decode_value<T>(v); });
    }

    // An optional parameter: an absent key and null both give nothing.
    template <typename T>
    std::optional<T> optional(std::string_view key) const {
        return optional_with(key, [](const Json& v) { return decode_value<T>(v); });
    }

    // Takes any decoder, and the decoder's return type becomes the result. Null counts as present
    // and goes to the decoder, which decides whether to accept it.
    template <typename F>
    auto required_with(std::string_view key, F&& decode) const {
        const Json* v = find(key);
        // fail does not return, so the dereference below cannot meet a null pointer.
        if (!v) fail(key, "command " + command_ + " missing required key " + std::string(key));
        return call(key, *v, decode);
    }

    // The return type is written out because std::nullopt and the decoded value would make plain
    // auto deduce two different types.
    template <typename F>
    auto optional_with(std::string_view key, F&& decode) const -> std::optional<std::invoke_result_t<F, const Json&>> {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return call(key, *v, decode);
    }

private:
    const Json* find(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, const std::string& reason) const;

    // The handler needs no return value, since fail is noreturn.
    template <typename F>
    auto call(std::string_view key, const Json& v, F& decode) const {
        try {
            return decode(v);
        } catch (const DecodeFailure& f) {
            fail(key, f.reason);
        }
    }

    std::string command_;
    Json args_;
};

// "invalid type: integer `5`, expected a string"
[[noreturn]] void throw_invalid_type(const Json& v, std::string_view expected);

// The primary template has no body, so a parameter type without a specialization fails to link
// rather than being converted in some default way.
template <>
inline std::string decode_value<std::string>(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
}

template <>
inline bool decode_value<bool>(const Json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
}

// Accepts whatever is there, so a required Json parameter may be null.
template <>
inline Json decode_value<Json>(const Json& v) {
    return v;
}

namespace detail {
// Converts only a value that fits T. For u8, 300 exceeds 255 and gives "invalid value: integer
// `300`, expected u8"; a string or null reaches the last line and gives "invalid type".
template <typename T>
T decode_integer(const Json& v, std::string_view type_name) {
    // Tested before the signed case, because a value above the int64_t maximum can only be read as
    // unsigned.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            throw DecodeFailure{"invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name)};
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0)
                throw DecodeFailure{"invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name)};
        }
        // The i > 0 test guards the cast: a negative number turned into uint64_t becomes huge, and
        // -5 would be refused for i32. The lower bound is compared as signed, so -2147483649 is
        // refused for i32.
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            throw DecodeFailure{"invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name)};
        return static_cast<T>(i);
    }
    throw_invalid_type(v, type_name);
}
}  // namespace detail

template <>
inline std::uint8_t decode_value<std::uint8_t>(const Json& v) {
    return detail::decode_integer<std::uint8_t>(v, "u8");
}
template <>
inline std::uint16_t decode_value<std::uint16_t>(const Json& v) {
    return detail::decode_integer<std::uint16_t>(v, "u16");
}
template <>
inline std::uint32_t decode_value<std::uint32_t>(const Json& v) {
    return detail::decode_integer<std::uint32_t>(v, "u32");
}
template <>
inline std::uint64_t decode_value<std::uint64_t>(const Json& v) {
    return detail::decode_integer<std::uint64_t>(v, "u64");
}
template <>
inline std::int32_t decode_value<std::int32_t>(const Json& v) {
    return detail::decode_integer<std::int32_t>(v, "i32");
}
template <>
inline std::int64_t decode_value<std::int64_t>(const Json& v) {
    return detail::decode_integer<std::int64_t>(v, "i64");
}

template <>
inline std::vector<std::string> decode_value<std::vector<std::string>>(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    // The first item that is not a string ends the whole decoding, and its reason describes the
    // item without its position: ["a", 5] reports the integer 5. An empty array gives an empty
    // vector.
    for (const auto& item : v) out.push_back(decode_value<std::string>(item));
    return out;
}

}  // namespace av
