// Reading members of incoming messages.
//
// A default applies only when a member is absent: a member that is present keeps its
// value, null included. "Set" means present and neither null, false, 0, nor an empty
// text, array or object. Conversions follow the page's loose typing: integers truncate
// reals toward zero, read texts holding a whole number and take true/false as 1/0;
// reals read numbers and numeric texts. Anything else throws ConversionError, which
// ends the WebSocket connection with its text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json_text.h"

namespace bv::values {

struct ConversionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The characters (code points) of UTF-8 text: the bytes that start one.
inline std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Truthiness: false for null, false, 0, 0.0, "", [] and {}.
bool truthy(const ojson& v);

// The member, or nullptr when `obj` is no object or lacks it.
const ojson* member(const ojson& obj, std::string_view key);

// The member when present (null included), else `def`.
ojson get(const ojson& obj, std::string_view key, ojson def);

// Present and truthy.
bool is_set(const ojson& obj, std::string_view key);

std::int64_t to_int(const ojson& v);
double to_real(const ojson& v);

// Text form of a value as the system prints it in messages and file names:
// a string as it is, null as "None", booleans as "True"/"False", numbers in their
// shortest text, containers as compact JSON.
std::string to_text(const ojson& v);

// A member that must be text (an instrument name, say): anything else throws
// ConversionError.
std::string text_of(const ojson& v);

// Parses a whole-number text (surrounding white space, an optional sign, digits with
// single underscores between them). Throws ConversionError otherwise.
std::int64_t parse_int_text(std::string_view s);
// Parses a real number text (white space, sign, digits, point, exponent, "nan",
// "inf", "infinity", underscores between digits). Throws ConversionError otherwise.
double parse_real_text(std::string_view s);

}  // namespace bv::values
