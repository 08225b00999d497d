/*
 * Reads JSON text strictly and writes values back as compact, indented or descriptive text. Both
 * readers share one parse whose callback throws a private type for a repeated key or too much
 * nesting. try_parse_strict turns those, and the library's own exceptions, into a message, and
 * parse_strict turns that message into an AppError.
 */
#include "base/json.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <set>
#include <vector>

namespace av::json {
namespace {

// Carries the repeated key out of the parser's callback. It is thrown because a callback that
// returns false only drops the value and lets the parse go on.
struct DuplicateKey {
    std::string key;
};
struct TooDeep {};

Json parse_or_throw(std::string_view text) {
    // One set of keys per open object; a repeated key aborts the parse.
    std::vector<std::set<std::string>> open;
    auto callback = [&open](int depth, Json::parse_event_t event, Json& parsed) {
        // Copying or freeing a value recurses once per level: a deep one would overflow a stack.
        if (depth >= kMaxDepth) throw TooDeep{};
        switch (event) {
        case Json::parse_event_t::object_start: open.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!open.empty()) open.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto key = parsed.get<std::string>();
            // insert() reports false for a key the innermost open object already has:
            // {"a":1,"a":2} stops at the second "a", while {"a":{"a":1}} passes because the inner
            // object has its own set.
            if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
            break;
        }
        default: break;
        }
        return true;
    };
    // The flags make syntax errors throw and leave comments in the text a syntax error.
    return Json::parse(text.begin(), text.end(), callback, true, false);
}

}  // namespace

Json parse_strict(std::string_view text) {
    std::string error;
    auto value = try_parse_strict(text, &error);
    if (!value) throw AppError::serialization(error);
    return std::move(*value);
}

// On success `error` is left untouched, so test the returned optional, not the message.
std::optional<Json> try_parse_strict(std::string_view text, std::string* error) {
    try {
        return parse_or_throw(text);
    } catch (const DuplicateKey& dup) {
        if (error) *error = "duplicate field `" + dup.key + "`";
    } catch (const TooDeep&) {
        if (error) *error = "nested more than " + std::to_string(kMaxDepth) + " levels deep";
    } catch (const Json::exception& e) {
        if (error) *error = e.what();
    }
    return std::nullopt;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_string(std::string& out, std::string_view text) {
    // Broken UTF-8 is rare: the library's own replacement keeps those bytes the same as compact().
    if (!is_valid_utf8(text)) {
        out += compact(Json(std::string(text)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Start of the run not yet copied. Unescaped bytes only extend the run, and it is copied in
    // one piece when an escape or the end of the text is reached.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string describe_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
    }
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

}  // namespace av::json
