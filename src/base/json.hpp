// JSON for the whole back end: an order-keeping document type (records are written with their keys
// in declaration order) and the strict reading the stores need.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace av {

using Json = nlohmann::ordered_json;

namespace json {

// How deep arrays and objects may nest in a parsed text.
inline constexpr int kMaxDepth = 128;

// Parses one JSON text. Unlike the plain parser it refuses an object that repeats a key, values
// nested deeper than kMaxDepth, and trailing content. Throws AppError (SerializationError) with the reader's description.
Json parse_strict(std::string_view text);

// Same, but answers nothing instead of throwing; `error` receives the description.
std::optional<Json> try_parse_strict(std::string_view text, std::string* error = nullptr);

// Compact text form (no spaces), as records are stored and sent.
std::string compact(const Json& value);
// Appends `text` as a JSON string, byte for byte as compact() writes it.
void append_string(std::string& out, std::string_view text);

// Indented text form (two spaces), as the small settings stores are written.
std::string pretty(const Json& value);

// The text, or null when there is none.
Json optional_text(const std::optional<std::string>& value);

// How a value is named in decoding errors: "integer `5`", "string \"x\"", "null", "a map"...
std::string describe_value(const Json& value);

}  // namespace json
}  // namespace av
