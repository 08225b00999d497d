// One field table per record, from which both JSON directions are derived.
//
//   template <> struct JsonRecord<Cursor> {
//       static constexpr std::string_view expected = "struct Cursor";
//       static constexpr auto fields = std::tuple{
//           field::required("key_marker", &Cursor::key_marker),
//           field::optional("etag", &Cursor::etag),
//       };
//   };
//   Json j = record_to_json(cursor);            // keys in table order, every key written
//   std::string t = to_json_text(cursor);       // the same as json::compact(j), without the tree
//   Cursor c = record_from_json<Cursor>(j);     // throws DecodeFailure naming the problem
//
// Reading keeps the strict rules: the value must be an object, a required key must be present,
// types and ranges are exact, unknown keys are ignored (repeated keys are refused by
// json::parse_strict before a table sees the document). A value type is read and written through
// `JsonCodec<T>`: strings, booleans, integers, finite doubles, paths, vectors, maps by text,
// optionals, and every type with a `JsonRecord`; specialise it for anything else (an enum, a
// variant), in the file of that type. A codec may also give `static void append(std::string&,
// const T&)`, writing the compact text straight away (large stores are written this way); one
// without it is written through its tree.
#pragma once
#include "base/command_args.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace av {

// Specialise with `expected` (the "expected ..." of a value that is not an object) and `fields`.
template <typename T>
struct JsonRecord;

template <typename T>
concept TabledRecord = requires {
    JsonRecord<T>::fields;
    JsonRecord<T>::expected;
};

// Specialise with `static Json write(const T&)` and `static T read(const Json&)` (throwing
// DecodeFailure).
template <typename T>
struct JsonCodec {
    static Json write(const T& value) { return Json(value); }
    static T read(const Json& value) { return decode_value<T>(value); }
    static void append(std::string& out, const T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            json::append_string(out, value);
        } else if constexpr (std::is_same_v<T, bool>) {
            out += value ? "true" : "false";
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
            out.append(digits, end);
        } else {
            out += json::compact(write(value));
        }
    }
};

template <typename T>
concept AppendsJsonText = requires(std::string& out, const T& value) {
    JsonCodec<T>::append(out, value);
};

// The compact text of `value`, appended to `out`.
template <typename T>
void append_json(std::string& out, const T& value) {
    if constexpr (AppendsJsonText<T>)
        JsonCodec<T>::append(out, value);
    else
        out += json::compact(JsonCodec<T>::write(value));
}

template <typename T>
std::string to_json_text(const T& value) {
    std::string out;
    append_json(out, value);
    return out;
}

namespace field {

enum class Rule {
    Required,        // the key must be present
    Defaulted,       // a missing key keeps the member's default
    Optional,        // std::optional: missing or null is absent, written as null
    OmitWhenAbsent,  // std::optional: missing or null is absent, written only when present
    Incoming,        // read when present, never written (a secret)
};

template <typename R, typename M>
struct Field {
    std::string_view key;
    M R::*member;
    Rule rule;
};

template <typename R, typename M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
    return {key, member, Rule::Required};
}
template <typename R, typename M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
    return {key, member, Rule::Defaulted};
}
template <typename R, typename M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
    return {key, member, Rule::Optional};
}
template <typename R, typename M>
constexpr Field<R, std::optional<M>> omit_when_absent(std::string_view key, std::optional<M> R::*member) {
    return {key, member, Rule::OmitWhenAbsent};
}
template <typename R, typename M>
constexpr Field<R, M> incoming(std::string_view key, M R::*member) {
    return {key, member, Rule::Incoming};
}

}  // namespace field

namespace json_fields_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename R, typename M>
void read_field(const Json& object, R& out, const field::Field<R, M>& f) {
    auto it = object.find(f.key);
    const bool present = it != object.end();
    if constexpr (IsOptional<M>::value) {
        if (f.rule != field::Rule::Required) {
            if (present && !it->is_null()) out.*f.member = JsonCodec<typename M::value_type>::read(*it);
            return;
        }
    }
    if (!present) {
        if (f.rule == field::Rule::Required) throw DecodeFailure{"missing field `" + std::string(f.key) + "`"};
        return;
    }
    out.*f.member = JsonCodec<M>::read(*it);
}

template <typename R, typename M>
void write_field(Json& object, const R& in, const field::Field<R, M>& f) {
    if (f.rule == field::Rule::Incoming) return;
    const M& value = in.*f.member;
    if constexpr (IsOptional<M>::value) {
        if (!value) {
            if (f.rule != field::Rule::OmitWhenAbsent) object[std::string(f.key)] = nullptr;
            return;
        }
    }
    object[std::string(f.key)] = JsonCodec<M>::write(value);
}

template <typename R, typename M>
void append_field(std::string& out, bool& first, const R& in, const field::Field<R, M>& f) {
    if (f.rule == field::Rule::Incoming) return;
    const M& value = in.*f.member;
    if constexpr (IsOptional<M>::value)
        if (!value && f.rule == field::Rule::OmitWhenAbsent) return;
    if (!first) out += ',';
    first = false;
    json::append_string(out, f.key);
    out += ':';
    append_json(out, value);
}

}  // namespace json_fields_detail

// The table's members written into an object that may already hold keys (a variant's tag).
template <TabledRecord T>
void write_record_fields(Json& object, const T& record) {
    std::apply([&](const auto&... f) { (json_fields_detail::write_field(object, record, f), ...); },
               JsonRecord<T>::fields);
}

template <TabledRecord T>
Json record_to_json(const T& record) {
    Json object = Json::object();
    write_record_fields(object, record);
    return object;
}

// The table's members as text, each after a comma unless `first`: the inside of an object that may
// already hold keys (a variant's tag).
template <TabledRecord T>
void append_record_fields(std::string& out, bool& first, const T& record) {
    std::apply([&](const auto&... f) { (json_fields_detail::append_field(out, first, record, f), ...); },
               JsonRecord<T>::fields);
}

template <TabledRecord T>
void append_record(std::string& out, const T& record) {
    out += '{';
    bool first = true;
    append_record_fields(out, first, record);
    out += '}';
}

// The table's members read from `object`, which is known to be an object, into `record`.
template <TabledRecord T>
void read_record_fields(const Json& object, T& record) {
    std::apply([&](const auto&... f) { (json_fields_detail::read_field(object, record, f), ...); },
               JsonRecord<T>::fields);
}

template <TabledRecord T>
T record_from_json(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, JsonRecord<T>::expected);
    T record{};
    read_record_fields(value, record);
    return record;
}

template <TabledRecord T>
struct JsonCodec<T> {
    static Json write(const T& value) { return record_to_json(value); }
    static T read(const Json& value) { return record_from_json<T>(value); }
    static void append(std::string& out, const T& value) { append_record(out, value); }
};

template <typename T>
struct JsonCodec<std::optional<T>> {
    static Json write(const std::optional<T>& value) { return value ? JsonCodec<T>::write(*value) : Json(); }
    static std::optional<T> read(const Json& value) {
        if (value.is_null()) return std::nullopt;
        return JsonCodec<T>::read(value);
    }
    static void append(std::string& out, const std::optional<T>& value) {
        if (value)
            append_json(out, *value);
        else
            out += "null";
    }
};

template <typename T>
struct JsonCodec<std::vector<T>> {
    static Json write(const std::vector<T>& values) {
        Json out = Json::array();
        for (const auto& v : values) out.push_back(JsonCodec<T>::write(v));
        return out;
    }
    static std::vector<T> read(const Json& value) {
        if (!value.is_array()) throw_invalid_type(value, "a sequence");
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) out.push_back(JsonCodec<T>::read(item));
        return out;
    }
    static void append(std::string& out, const std::vector<T>& values) {
        out += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            append_json(out, values[i]);
        }
        out += ']';
    }
};

template <typename T>
struct JsonCodec<std::map<std::string, T>> {
    static Json write(const std::map<std::string, T>& values) {
        Json out = Json::object();
        for (const auto& [key, v] : values) out[key] = JsonCodec<T>::write(v);
        return out;
    }
    static std::map<std::string, T> read(const Json& value) {
        if (!value.is_object()) throw_invalid_type(value, "a map");
        std::map<std::string, T> out;
        for (const auto& [key, item] : value.items()) out[key] = JsonCodec<T>::read(item);
        return out;
    }
    static void append(std::string& out, const std::map<std::string, T>& values) {
        out += '{';
        bool first = true;
        for (const auto& [key, v] : values) {
            if (!first) out += ',';
            first = false;
            json::append_string(out, key);
            out += ':';
            append_json(out, v);
        }
        out += '}';
    }
};

// A number that is finite (the writer could not carry NaN or infinity back).
template <>
struct JsonCodec<double> {
    static Json write(double value) { return value; }
    static double read(const Json& value) {
        if (!value.is_number()) throw_invalid_type(value, "a number");
        double d = value.get<double>();
        if (!std::isfinite(d))
            throw DecodeFailure{"invalid value: " + json::describe_value(value) + ", expected a finite number"};
        return d;
    }
};

// A path as its native text; writing refuses one that is not valid UTF-8 (AppError
// SerializationError), since the JSON text could not carry it.
template <>
struct JsonCodec<std::filesystem::path> {
    static Json write(const std::filesystem::path& value) {
        Json text(value.native());
        try {
            (void)text.dump();
        } catch (const Json::exception&) {
            throw AppError::serialization("path contains invalid UTF-8 characters");
        }
        return text;
    }
    static std::filesystem::path read(const Json& value) { return decode_value<std::string>(value); }
    static void append(std::string& out, const std::filesystem::path& value) {
        if (!is_valid_utf8(value.native())) throw AppError::serialization("path contains invalid UTF-8 characters");
        json::append_string(out, value.native());
    }
};

}  // namespace av
