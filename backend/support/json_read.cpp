/*
 * Checks and converts simdjson On-Demand values, which the parser validates only as they are read.
 * A reader inside with_document takes each member's name through key, then reads the value itself,
 * skips it with walk or turns it into a tree. Errors from either parser become SyntaxError. Values
 * must be consumed in document order, and expect_end belongs after the last one.
 */
#include "support/json_read.h"

#include <cstring>

namespace bv::json_read {

PaddedText::PaddedText(std::string_view text) {
    text_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    text_.append(text);
    text_.append(simdjson::SIMDJSON_PADDING, '\0');
}

void fail(simdjson::error_code code) { throw SyntaxError(simdjson::error_message(code)); }

// Without a backslash the result points into the JSON text itself; otherwise the parser unescapes
// the key into its own buffer. Either way the view must not outlive the document.
std::string_view key(od::field& f) {
    // The raw key runs from just after its opening quote to the next quote when it
    // holds no backslash.
    const char* s = reinterpret_cast<const char*>(f.key().raw());
    const char* p = s;
    while (*p != '"' && *p != '\\') {
        if (static_cast<unsigned char>(*p) < 0x20) throw SyntaxError("control character in a key");
        ++p;
    }
    if (*p == '"') return {s, static_cast<std::size_t>(p - s)};
    std::string_view k;
    if (auto err = f.unescaped_key().get(k)) fail(err);
    return k;
}

void walk(od::value v, std::size_t depth) {
    const od::json_type type = v.type();
    switch (type) {
    case od::json_type::object:
        // A container met at depth kMaxDepth still passes; one directly inside it throws.
        if (depth > json_text::kMaxDepth) throw SyntaxError("nesting deeper than 256 levels");
        for (od::field f : v.get_object()) {
            // Called for its checks alone; the name is dropped.
            key(f);
            walk(f.value(), depth + 1);
        }
        return;
    case od::json_type::array:
        if (depth > json_text::kMaxDepth) throw SyntaxError("nesting deeper than 256 levels");
        for (od::value item : v.get_array()) walk(item, depth + 1);
        return;
    case od::json_type::number: {
        double d;
        // Asking for the number is what makes the parser check all its digits.
        if (auto err = v.get_double().get(d)) fail(err);
        return;
    }
    case od::json_type::string: {
        std::string_view s;
        if (auto err = v.get_string().get(s)) fail(err);
        return;
    }
    case od::json_type::boolean: {
        bool b;
        if (auto err = v.get_bool().get(b)) fail(err);
        return;
    }
    case od::json_type::null:
        // The type comes from the first letter, so a misspelt null gets this far.
        if (!v.is_null()) fail(simdjson::N_ATOM_ERROR);
        return;
    }
}

ojson tree(od::value v) {
    std::string_view raw;
    const od::json_type type = v.type();
    switch (type) {
    case od::json_type::object: {
        od::object o = v.get_object();
        // Finding the raw text also moves the parser past the whole container.
        raw = o.raw_json();
        break;
    }
    case od::json_type::array: {
        od::array a = v.get_array();
        raw = a.raw_json();
        break;
    }
    default: raw = v.raw_json_token(); break;
    }
    try {
        return json_text::parse(raw);
    } catch (const std::exception& e) {
        throw SyntaxError(e.what());
    }
}

void expect_end(od::document& doc) {
    // The location after the value read is past the end unless something follows.
    const char* rest;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) throw SyntaxError("extra data after the document");
}

}  // namespace bv::json_read
