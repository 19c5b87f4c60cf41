/*
 * Turns JSON values into text and reads text back, with limits on nesting and size. Output goes
 * through append_string and put_real whether it comes from a tree (append_tree) or from a Writer,
 * so both give the same escapes and number forms. On the way in, parse scans the nesting before it
 * builds a tree, while outline and member_text pick out facts without building one. A Writer keeps
 * its separator state between calls, so its begin, key, value and end calls must come in JSON
 * order.
 */
#include "support/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace bv::json_text {

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned cp) {
    char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
    out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Invalid bytes give U+FFFD and advance by one.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // Gives the six payload bits of a continuation byte, or -1 when the byte is of another kind or
    // lies past the end, so a cut-off sequence counts as invalid.
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 >= 0) { i += 2; return ((b0 & 0x1F) << 6) | c1; }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            unsigned cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
            // Refuses overlong forms and the surrogate range, which UTF-8 may not encode.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) { i += 3; return cp; }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            unsigned cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
            // Refuses overlong forms and anything above the last Unicode code point.
            if (cp >= 0x10000 && cp <= 0x10FFFF) { i += 4; return cp; }
        }
    }
    // Stepping one byte lets the next byte be tried as a start of its own: E2 82 41 gives U+FFFD
    // twice and then the letter A.
    i += 1;
    return 0xFFFD;
}

void newline_indent(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void append_scalar(std::string& out, const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case ojson::value_t::number_integer: append_int(out, v.get<std::int64_t>()); return;
    // Kept apart from the signed case because values above the int64 maximum would not survive
    // append_int.
    case ojson::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case ojson::value_t::number_float: append_real(out, v.get<double>()); return;
    case ojson::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case ojson::value_t::array: out += "[]"; return;
    case ojson::value_t::object: out += "{}"; return;
    default: out += "null"; return;   // null, binary, discarded
    }
}

// Writes `root` with an explicit stack of open containers. Returns false, leaving the
// text unfinished, as soon as more than `max_bytes` were written or a container would
// open deeper than `max_depth`.
bool append_tree(std::string& out, const ojson& root, Style style, std::size_t max_bytes, std::size_t max_depth) {
    // The text may already hold earlier output; the byte limit counts from here.
    const std::size_t base = out.size();
    const bool indented = style == Style::indented;
    const char* sep = style == Style::line ? ", " : ",";
    const char* colon = style == Style::compact ? ":" : ": ";
    // An open container and its next unwritten member. Both point into root, which must stay
    // unchanged during the walk.
    struct Open {
        const ojson* v;
        ojson::const_iterator it;
    };
    std::vector<Open> stack;
    const ojson* next = &root;
    for (;;) {
        // Checked once per step, so the text can run past the limit by one member before the walk
        // stops.
        if (out.size() - base > max_bytes) return false;
        if (next) {
            const ojson& v = *next;
            next = nullptr;
            if (v.is_array() || v.is_object()) {
                // Empty containers count as well: with max_depth 1, [1] is written but [[]] is
                // refused.
                if (stack.size() >= max_depth) return false;
                if (v.empty()) {
                    out += v.is_array() ? "[]" : "{}";
                } else {
                    out.push_back(v.is_array() ? '[' : '{');
                    stack.push_back({&v, v.cbegin()});
                }
            } else {
                append_scalar(out, v);
            }
        }
        // Nothing is open, so root is complete; the size is compared again because this step may
        // have added to it.
        if (stack.empty()) return out.size() - base <= max_bytes;
        Open& top = stack.back();
        const int level = static_cast<int>(stack.size());
        if (top.it == top.v->cend()) {
            // The closing bracket lines up with the line that opened it, one level left of the
            // members. Empty containers never get here and stay on one line.
            if (indented) newline_indent(out, level - 1);
            out.push_back(top.v->is_array() ? ']' : '}');
            stack.pop_back();
            continue;
        }
        if (top.it != top.v->cbegin()) out += sep;
        if (indented) newline_indent(out, level);
        if (top.v->is_object()) {
            append_string(out, top.it.key());
            out += colon;
        }
        // The member is written on the next pass. The iterator moves on first, because opening a
        // child pushes onto the stack and may invalidate top.
        next = &*top.it;
        ++top.it;
    }
}

void append_value_at(std::string& out, const ojson& v, Style style) {
    // The largest size_t stands for no limit, so the result is always true and can be ignored.
    append_tree(out, v, style, static_cast<std::size_t>(-1), static_cast<std::size_t>(-1));
}

}  // namespace

void append_int(std::string& out, std::int64_t v) {
    // The longest int64 takes 20 characters, sign included.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

namespace {

// Values between 1e-4 and 1e7 that are the double nearest to a decimal of at most
// eight places (prices, indicator values, money): that decimal is their shortest
// round-trip form. m = a * 10^k rounded to an integer is exact below 2^53, and when
// m / 10^k reads back as a, the fewest decimals that do are k less m's trailing zeros.
// For 0 <= x < 2^52, (x + 2^52) - 2^52 is x rounded to the nearest integer.
// Returns the end of the text, or nullptr when the value needs the general form.
char* put_few_decimals(char* p, double v) {
    const double a = std::fabs(v);
    // Below 1e7 the scaled value a * 1e8 stays under 1e15, well inside the 2^52 range the rounding
    // needs. The negated test also turns NaN away.
    if (!(a >= 1e-4 && a < 1e7)) return nullptr;
    // Four places first: most prices and indicator values need no more.
    double m = (a * 1e4 + 0x1p52) - 0x1p52;
    int decimals = 4;
    // Dividing back proves that no digit was lost. 12.5 gives m = 125000 and passes; 0.00012345
    // gives m = 1, fails, and passes with eight places as m = 12345.
    if (m / 1e4 != a) {
        m = (a * 1e8 + 0x1p52) - 0x1p52;
        if (m / 1e8 != a) return nullptr;
        decimals = 8;
    }
    auto n = static_cast<std::uint64_t>(m);
    // Drops trailing zeros: 125000 with 4 decimals becomes 125 with 1, which prints as 12.5.
    while (decimals > 0 && n % 10 == 0) {
        n /= 10;
        --decimals;
    }
    char tmp[32];
    char* const end = tmp + sizeof tmp;
    char* q = end;
    // Digits are written from the right, and running on after n reaches 0 supplies the zeros
    // behind the point: n = 5 with 2 decimals gives 05.
    for (int i = 0; i < decimals; ++i) {
        *--q = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    // A whole number keeps one decimal, so 3 is written 3.0 and still reads back as a real.
    if (decimals == 0) *--q = '0';
    *--q = '.';
    // Runs at least once, so a value below 1 gets its 0 before the point.
    do {
        *--q = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    // The digits came from the absolute value, so the sign is taken from v.
    if (std::signbit(v)) *--q = '-';
    const auto len = static_cast<std::size_t>(end - q);
    std::memcpy(p, q, len);
    return p + len;
}

// Any finite value: the shortest round-trip digits laid out in the fixed or the
// exponent form.
char* put_general(char* out, double v) {
    char buf[40];
    // Without a precision, to_chars gives the fewest digits that read back as the same double, at
    // most 17.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // buf holds [-]d[.ddd]e(+|-)XX: split into digits and decimal exponent.
    const char* p = buf;
    if (*p == '-') { *out++ = '-'; ++p; }
    char digits[24];
    int nd = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp10 = 0;
    // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
    // For 1234.5 the digits are 12345 and exp10 is 3, so decpt is 4 and the point goes after the
    // fourth digit.
    const int decpt = exp10 + 1;  // value = 0.d1d2... * 10^decpt
    auto put = [&](const char* s, int n) {
        std::memcpy(out, s, static_cast<std::size_t>(n));
        out += n;
    };
    auto zeros = [&](int n) {
        std::memset(out, '0', static_cast<std::size_t>(n));
        out += n;
    };
    // The fixed form covers 1e-4 up to but not including 1e16. Outside it, 0.00001 becomes 1e-05
    // and 1e16 becomes 1e+16.
    if (decpt <= -4 || decpt > 16) {
        *out++ = digits[0];
        if (nd > 1) { *out++ = '.'; put(digits + 1, nd - 1); }
        *out++ = 'e';
        *out++ = exp10 < 0 ? '-' : '+';
        const int a = exp10 < 0 ? -exp10 : exp10;
        // The exponent has at least two digits.
        if (a < 10) *out++ = '0';
        out = std::to_chars(out, out + 4, a).ptr;
    } else if (decpt <= 0) {
        // With decpt -3 and digits 123456789 this gives 0.000123456789.
        put("0.", 2);
        zeros(-decpt);
        put(digits, nd);
    } else if (decpt >= nd) {
        // All digits lie before the point: 1e15 is its single digit, 15 zeros and .0.
        put(digits, nd);
        zeros(decpt - nd);
        put(".0", 2);
    } else {
        put(digits, decpt);
        *out++ = '.';
        put(digits + decpt, nd - decpt);
    }
    return out;
}

}  // namespace

// Writes no terminating zero; the returned end gives the length. The buffer at p needs kRealChars
// bytes.
char* put_real(char* p, double v) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(v)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    if (v == 0) {
        // Negative zero keeps its sign, as -0.0.
        if (std::signbit(v)) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    // The quick path declines by returning nullptr before it writes anything, so the general form
    // can start at the same p.
    if (char* end = put_few_decimals(p, v)) return end;
    return put_general(p, v);
}

void append_real(std::string& out, double v) {
    char buf[kRealChars];
    out.append(buf, put_real(buf, v));
}

std::string real_text(double v) {
    // Unlike append_real, this names non-finite values, so the result is not always JSON.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s;
    append_real(s, v);
    return s;
}

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the range tests
        // below.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // Copy a run of plain characters at once.
            std::size_t j = i + 1;
            while (j < s.size()) {
                auto d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        switch (c) {
        // Each continue in this switch goes on with the outer loop; other bytes fall through to
        // the code after it.
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        default: break;
        }
        if (c < 0x20) { append_u_escape(out, c); ++i; continue; }
        // Only bytes from 0x80 up remain here, and decode_utf8 moves i itself.
        unsigned cp = decode_utf8(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out.push_back('"');
}

void append_value(std::string& out, const ojson& v, Style style) { append_value_at(out, v, style); }

std::string dump(const ojson& v, Style style) {
    std::string out;
    append_value_at(out, v, style);
    return out;
}

std::optional<std::string> dump_within(const ojson& v, Style style, StoreLimits limits) {
    std::string out;
    // The unfinished text is dropped, so a caller never sees a partial value.
    if (!append_tree(out, v, style, limits.bytes, limits.depth)) return std::nullopt;
    return out;
}

// Checks nesting and nothing else: bracket kinds are not matched, and malformed text can pass and
// is left to the parser.
bool within_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char c = *p++;
        // Brackets inside strings must not count. A backslash takes the next byte with it, so an
        // escaped quote does not end the string.
        if (c == '"') {
            // Skip the string: to the first quote that no backslash escapes.
            while (p < end && *p != '"') p += (*p == '\\' && end - p > 1) ? 2 : 1;
            if (p < end) ++p;
        } else if (c == '[' || c == '{') {
            // With limit 2, [[1]] passes and [[[1]]] does not.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

ojson parse(std::string_view text, std::size_t limit) {
    // Runs before the parser, so text that is too deep never becomes a tree. It throws DepthError,
    // while malformed text gets nlohmann's own exception.
    if (!within_depth(text, limit))
        throw DepthError("JSON nested deeper than " + std::to_string(limit) + " levels");
    return ojson::parse(text);
}

namespace {

// Receives the parser's events and builds no tree. Returning false from a handler stops the parse.
struct OutlineSax {
    Outline& out;
    std::size_t max_values;
    std::size_t depth = 0;
    bool type_next = false;

    bool value() {
        // Every value clears the flag, so a string nested inside a "type" array or object is not
        // mistaken for the type itself.
        type_next = false;
        // Containers count as values, keys do not. The value that breaks the limit is counted too.
        return ++out.values <= max_values;
    }
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(ojson::number_integer_t) { return value(); }
    bool number_unsigned(ojson::number_unsigned_t) { return value(); }
    bool number_float(ojson::number_float_t, const std::string&) { return value(); }
    bool string(std::string& s) {
        // Must run before value(), which clears the flag. When the key is repeated, the first
        // string that is not empty stays.
        if (type_next && out.type.empty()) out.type = s;
        return value();
    }
    bool binary(ojson::binary_t&) { return value(); }
    bool start_object(std::size_t) {
        ++depth;
        return value();
    }
    bool start_array(std::size_t) {
        ++depth;
        return value();
    }
    bool end_object() {
        --depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(std::string& k) {
        // Depth 1 means the outermost container, so a "type" key in a nested object does not
        // match.
        type_next = depth == 1 && k == "type";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Keeps the message and stops, so a syntax error is reported in the outline, not thrown.
        out.error = e.what();
        return false;
    }
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value starting at `p`, or nullptr when a string, array or object
// in it does not end. Strings are skipped whole and brackets counted, as within_depth
// reads; nothing else is checked.
const char* skip_value(const char* p, const char* end) {
    if (p == end) return nullptr;
    if (*p == '"') {
        ++p;
        while (p < end && *p != '"') p += (*p == '\\' && end - p > 1) ? 2 : 1;
        // The result is one past the closing quote.
        return p < end ? p + 1 : nullptr;
    }
    if (*p == '[' || *p == '{') {
        std::size_t depth = 0;
        while (p && p < end) {
            if (*p == '"') {
                // Recursion goes one level at most, since p is at a quote. A string without an end
                // gives nullptr, which ends the loop and the search.
                p = skip_value(p, end);
                continue;
            }
            const char c = *p++;
            // The first character is an opening bracket, so depth is at least 1 before it is ever
            // lowered.
            if (c == '[' || c == '{') ++depth;
            else if ((c == ']' || c == '}') && --depth == 0) return p;
        }
        return nullptr;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !space(*p)) ++p;
    // A number or word ends at a delimiter, white space or the end of the text. The result equals
    // the start when nothing is there, which member_text tests for.
    return p;
}

const char* skip_space(const char* p, const char* end) {
    while (p < end && space(*p)) ++p;
    return p;
}

}  // namespace

Outline outline(std::string_view text, std::size_t max_values) {
    Outline out;
    OutlineSax sax{out, max_values};
    // The final true makes text after the value an error. The handler writes into out, so the
    // returned flag is not needed.
    ojson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    return out;
}

// Looks at the outermost object only and returns a view into text, valid as long as text is. The
// first of duplicate keys wins, and nothing after the match is examined. For {"a":1,"b":[2,3]} the
// key b gives [2,3].
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
    const char* end = text.data() + text.size();
    const char* p = skip_space(text.data(), end);
    if (p == end || *p != '{') return std::nullopt;
    p = skip_space(p + 1, end);
    while (p < end && *p == '"') {
        const char* k_end = skip_value(p, end);
        if (!k_end) return std::nullopt;
        // The name is compared as written, without its quotes and without unescaping, so a key
        // spelt with an escape does not match its plain form.
        const std::string_view name(p + 1, static_cast<std::size_t>(k_end - 1 - (p + 1)));
        p = skip_space(k_end, end);
        if (p == end || *p != ':') return std::nullopt;
        const char* v = skip_space(p + 1, end);
        const char* v_end = skip_value(v, end);
        // Equal pointers mean the value is absent, as in {"a":,"b":1}.
        if (!v_end || v_end == v) return std::nullopt;
        if (name == key) return std::string_view(v, static_cast<std::size_t>(v_end - v));
        p = skip_space(v_end, end);
        // The closing brace ends the search here too, with the key not found.
        if (p == end || *p != ',') return std::nullopt;
        p = skip_space(p + 1, end);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- Writer

void Writer::sep() {
    // The separator was written before the key, so its value needs none.
    if (after_key_) { after_key_ = false; return; }
    // first_ holds one flag for each open container; at the top level it is empty and nothing is
    // separated.
    if (!first_.empty()) {
        if (!first_.back()) out_ += line_ ? ", " : ",";
        first_.back() = false;
    }
}

// The separator belongs to the enclosing container, so it comes before the new flag is pushed.
Writer& Writer::begin_object() { sep(); out_.push_back('{'); first_.push_back(true); return *this; }
// Needs a matching begin call, since it pops the flag that call pushed.
Writer& Writer::end_object() { out_.push_back('}'); first_.pop_back(); return *this; }
Writer& Writer::begin_array() { sep(); out_.push_back('['); first_.push_back(true); return *this; }
Writer& Writer::end_array() { out_.push_back(']'); first_.pop_back(); return *this; }

Writer& Writer::key(std::string_view k) {
    sep();
    append_string(out_, k);
    out_ += line_ ? ": " : ":";
    // Tells the next sep() to write nothing. The call after key must therefore write that member's
    // value.
    after_key_ = true;
    return *this;
}

Writer& Writer::value(double v) { sep(); append_real(out_, v); return *this; }
Writer& Writer::value(std::int64_t v) { sep(); append_int(out_, v); return *this; }
Writer& Writer::value(bool v) { sep(); out_ += v ? "true" : "false"; return *this; }
Writer& Writer::value(std::string_view v) { sep(); append_string(out_, v); return *this; }
Writer& Writer::value(const ojson& v) {
    sep();
    append_value_at(out_, v, line_ ? Style::line : Style::compact);
    return *this;
}
Writer& Writer::null() { sep(); out_ += "null"; return *this; }
// The text is neither checked nor escaped. An empty one writes just the separator, after which
// write_with appends the value straight to the string.
Writer& Writer::raw(std::string_view json) { sep(); out_.append(json); return *this; }

}  // namespace bv::json_text
