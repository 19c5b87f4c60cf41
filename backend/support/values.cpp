/*
 * Reads loosely typed JSON values as integers, reals, text or truth values. Lookups go through
 * member(), which treats a non-object like an object without the key. The to_* functions switch on
 * the stored JSON type and pass strings to the text parsers, which check the whole text themselves
 * before the C library converts it. Input that does not fit raises ConversionError, whose text
 * quotes the input or names the kind of value found.
 */
#include "support/values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace bv::values {

namespace {

// The kind of a JSON value, for failure texts ("expected a number, got an array").
const char* kind_of(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::object: return "an object";
    case ojson::value_t::array: return "an array";
    case ojson::value_t::string: return "text";
    case ojson::value_t::boolean: return "a boolean";
    default: return "a number";
    }
}

std::string quoted(std::string_view s) {
    std::string q = "'";
    q.append(s);
    q += "'";
    return q;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into `s` and is valid no longer than the text behind it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Removes single underscores that stand between two digits; returns false when an
// underscore stands anywhere else.
bool strip_underscores(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            // "1_000" becomes "1000", while "_1", "1_", "1__0" and "1_.5" are refused.
            bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                      std::isdigit(static_cast<unsigned char>(s[i + 1]));
            if (!ok) return false;
            continue;
        }
        out.push_back(s[i]);
    }
    return true;
}

}  // namespace

// Text counts by length alone, so "0" and "false" are true. NaN is true as well, since it compares
// unequal to 0.0.
bool truthy(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::null: return false;
    case ojson::value_t::boolean: return v.get<bool>();
    case ojson::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case ojson::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case ojson::value_t::number_float: return v.get<double>() != 0.0;
    case ojson::value_t::string: return !v.get_ref<const std::string&>().empty();
    case ojson::value_t::array:
    case ojson::value_t::object: return !v.empty();
    default: return false;
    }
}

// The pointer leads into `obj`: don't keep it past the object's life or a change to its members.
const ojson* member(const ojson& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

ojson get(const ojson& obj, std::string_view key, ojson def) {
    const ojson* m = member(obj, key);
    return m ? *m : std::move(def);
}

bool is_set(const ojson& obj, std::string_view key) {
    const ojson* m = member(obj, key);
    return m && truthy(*m);
}

// "-1_000" gives -1000. "12.0" and "+ 5" are refused, because after the sign nothing but digits
// and valid underscores may follow.
std::int64_t parse_int_text(std::string_view s) {
    std::string_view t = trim(s);
    std::string digits;
    bool ok = !t.empty();
    bool neg = false;
    if (ok && (t.front() == '+' || t.front() == '-')) {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    ok = ok && !t.empty() && strip_underscores(t, digits) && !digits.empty();
    // strtoull would itself accept white space or a second sign, as in "+-5", so the digits are
    // checked first.
    for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (ok) {
        errno = 0;
        char* end = nullptr;
        unsigned long long u = std::strtoull(digits.c_str(), &end, 10);
        // The magnitude is read unsigned because the negative range reaches one further:
        // 9223372036854775808 fits with a minus sign but not without. errno catches digits too
        // large even for the unsigned type.
        bool fits = errno == 0 && (neg ? u <= 9223372036854775808ULL : u <= 9223372036854775807ULL);
        // Negates in unsigned arithmetic, where the lowest value, -9223372036854775808, cannot
        // overflow.
        if (fits) return neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
        throw ConversionError("integer out of range: " + quoted(s));
    }
    throw ConversionError(quoted(s) + " is not a whole number");
}

double parse_real_text(std::string_view s) {
    std::string_view t = trim(s);
    std::string clean;
    bool ok = !t.empty() && strip_underscores(t, clean);
    if (ok) {
        std::string lower;
        for (char c : clean) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        std::string_view body = lower;
        bool neg = false;
        if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
            neg = body.front() == '-';
            body.remove_prefix(1);
        }
        // The sign is already removed, so "-nan" is accepted too and gives the same NaN.
        if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (body == "inf" || body == "infinity")
            return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        // Only decimal forms: digits, one point, an exponent. No hex, no "0x".
        bool digit_seen = false, point = false, exp = false, exp_digit = false;
        // In "1.5e-3" the digits before the "e" set digit_seen, the sign after it is skipped and
        // the 3 sets exp_digit. ".5" and "5." pass; ".", "e5" and "1e" fail for want of a digit.
        for (std::size_t i = 0; i < body.size() && ok; ++i) {
            char c = body[i];
            if (std::isdigit(static_cast<unsigned char>(c))) {
                (exp ? exp_digit : digit_seen) = true;
            } else if (c == '.' && !point && !exp) {
                point = true;
            } else if (c == 'e' && digit_seen && !exp) {
                exp = true;
                if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
            } else {
                ok = false;
            }
        }
        ok = ok && digit_seen && (!exp || exp_digit);
        // Converts `clean`, which still has its sign. A value too large for a double becomes
        // infinity instead of an error, as with "1e999".
        if (ok) return std::strtod(clean.c_str(), nullptr);
    }
    throw ConversionError(quoted(s) + " is not a number");
}

std::int64_t to_int(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case ojson::value_t::number_integer: return v.get<std::int64_t>();
    // The JSON library stores parsed non-negative integers as unsigned, so an ordinary 5 arrives
    // here.
    case ojson::value_t::number_unsigned: {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ConversionError("integer out of range");
        return static_cast<std::int64_t>(u);
    }
    case ojson::value_t::number_float: {
        double d = v.get<double>();
        if (std::isnan(d)) throw ConversionError("NaN is not a whole number");
        if (std::isinf(d)) throw ConversionError("infinity is not a whole number");
        double t = std::trunc(d);
        // Both limits are 2^63 as a double. +2^63 is one above the largest integer and is refused;
        // -2^63 is the smallest and passes. Casting a value outside this range would be undefined.
        if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) throw ConversionError("integer out of range");
        return static_cast<std::int64_t>(t);
    }
    case ojson::value_t::string: return parse_int_text(v.get_ref<const std::string&>());
    default:
        throw ConversionError(std::string("expected a whole number, got ") + kind_of(v));
    }
}

// Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992.
double to_real(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case ojson::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case ojson::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case ojson::value_t::number_float: return v.get<double>();
    case ojson::value_t::string: return parse_real_text(v.get_ref<const std::string&>());
    default:
        throw ConversionError(std::string("expected a number, got ") + kind_of(v));
    }
}

// Does not convert: the number 5 throws here, where to_text would print it.
std::string text_of(const ojson& v) {
    if (v.is_string()) return v.get<std::string>();
    throw ConversionError(std::string("expected text, got ") + kind_of(v));
}

std::string to_text(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::string: return v.get<std::string>();
    case ojson::value_t::null: return "None";
    case ojson::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case ojson::value_t::number_float: return json_text::real_text(v.get<double>());
    default: return json_text::dump(v);
    }
}

}  // namespace bv::values
