// Exact JSON text forms.
//
// Every text the system writes is pure ASCII: characters outside it become \uXXXX
// escapes (lower-case hex, surrogate pairs beyond the BMP). Numbers follow one rule
// everywhere: integers plain; reals in the shortest form that reads back to the same
// double, whole values with ".0", exponent form below 1e-4 and from 1e16 up
// (1e-05, 1.5e-05, 1e+16). NaN and infinities are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bv {

using ojson = nlohmann::ordered_json;

namespace json_text {

enum class Style {
    compact,   // {"a":1,"b":[1,2]}            WebSocket frames
    line,      // {"a": 1, "b": [1, 2]}        session and drawings files
    indented,  // two spaces per level         config.json, session.json
};

// Shortest round-trip text of a real with ".0" for whole values; "nan", "inf",
// "-inf" for the non-finite ones (console lines print these; JSON writers do not).
std::string real_text(double v);
void append_real(std::string& out, double v);   // JSON: non-finite -> null
// The same text written at `p`, which has room for kRealChars; returns its end.
inline constexpr std::size_t kRealChars = 40;
char* put_real(char* p, double v);
void append_int(std::string& out, std::int64_t v);
void append_string(std::string& out, std::string_view s);  // quoted, escaped, ASCII

// Writers of whole trees. They keep their own stack, so no nesting depth can exhaust
// the thread's.
std::string dump(const ojson& v, Style style = Style::compact);
void append_value(std::string& out, const ojson& v, Style style = Style::compact);

// Nesting allowed in untrusted JSON (messages, files, configuration).
inline constexpr std::size_t kMaxDepth = 256;

// Thrown by parse() for a document nested deeper than allowed.
struct DepthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether no array or object in `text` opens deeper than `limit` levels (strings are
// skipped; the rest of the syntax is not checked). Linear, no allocation.
bool within_depth(std::string_view text, std::size_t limit = kMaxDepth);

// Parses untrusted text: a document nested deeper than `limit` throws DepthError before
// any tree is built; malformed text throws nlohmann's parse errors.
ojson parse(std::string_view text, std::size_t limit = kMaxDepth);

// A message read without building a tree (nlohmann's SAX parser): the text of its
// top-level "type" member when that is a text, and its number of values (every scalar,
// array and object), counted up to `max_values` + 1, where reading stops.
struct Outline {
    std::string type;
    std::size_t values = 0;
    std::string error;   // nlohmann's text for malformed JSON found before reading stopped
};
Outline outline(std::string_view text, std::size_t max_values);

// The text of the top-level member `key` of the object in `text` (a key written without
// escapes), or nothing when `text` is no object or has no such member.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

// Bounds on a value kept on disk for the page (drawings, UI state, configuration).
struct StoreLimits {
    std::size_t bytes;   // of the written text
    std::size_t depth;   // containers nested in one another
};

// The text of `v` in `style`, or nothing when it would exceed either limit. Writing
// stops as soon as a limit is passed, so an oversized value costs no more than the limit.
std::optional<std::string> dump_within(const ojson& v, Style style, StoreLimits limits);

// Streaming writer for large typed payloads: no JSON tree is built.
// Separators follow the style (compact or line); indented is not supported here.
class Writer {
public:
    explicit Writer(Style style = Style::compact) : line_(style == Style::line) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& value(double v);
    Writer& value(std::int64_t v);
    Writer& value(int v) { return value(static_cast<std::int64_t>(v)); }
    Writer& value(bool v);
    Writer& value(std::string_view v);
    Writer& value(const char* v) { return value(std::string_view(v)); }
    Writer& value(const std::string& v) { return value(std::string_view(v)); }
    Writer& value(const ojson& v);
    Writer& null();
    // A value already written as JSON text (trusted to be valid ASCII JSON).
    Writer& raw(std::string_view json);

    template <class T>
    Writer& field(std::string_view k, const T& v) { key(k); return value(v); }

    std::string& str() { return out_; }
    // True for the line style (", " and ": " separators), false for compact.
    bool line_style() const { return line_; }
    std::string take() { return std::move(out_); }
    void reserve(std::size_t n) { out_.reserve(n); }

private:
    void sep();
    std::string out_;
    std::vector<bool> first_;   // per open container: no element written yet
    bool after_key_ = false;
    bool line_;
};

}  // namespace json_text
}  // namespace bv
