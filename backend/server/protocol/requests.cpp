/*
 * Turns one JSON member into the C++ value a request struct holds, with one overload per member
 * type, chosen by the field read_request is filling. The optional and nested overloads hand on to
 * the plainer ones, so a kind is converted in one place. A value that does not fit ends as a
 * RequestError with a Spanish text for the page.
 */
#include "server/protocol/requests.h"

#include <cmath>

#include "support/values.h"

namespace bv::protocol::detail {

namespace {

// How the page would name a value of the wrong kind.
std::string shown(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::string: return "'" + v.get<std::string>() + "'";
    case ojson::value_t::object: return "un objeto";
    case ojson::value_t::array: return "una lista";
    case ojson::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case ojson::value_t::null: return "null";
    default: return json_text::dump(v);
    }
}

[[noreturn]] void wrong(const ojson& v, std::string_view name, std::string_view wanted) {
    throw RequestError("'" + std::string(name) + "' debe ser " + std::string(wanted) + ", no " + shown(v));
}

// Lets any text through, since only the conversion can tell whether it holds a number; booleans
// fail here, so true is refused instead of counting as 1.
bool numeric(const ojson& v) { return v.is_number() || v.is_string(); }

}  // namespace

void read_value(const ojson& v, std::string& out, std::string_view name) {
    // Leaves `out` alone, which is the struct's default because read_request fills a fresh R.
    if (v.is_null()) return;
    if (!v.is_string()) wrong(v, name, "texto");
    out = v.get<std::string>();
}

void read_value(const ojson& v, std::int64_t& out, std::string_view name) {
    if (!numeric(v)) wrong(v, name, "un n\xC3\xBAmero entero");
    try {
        out = values::to_int(v);
    } catch (const values::ConversionError&) {
        wrong(v, name, "un n\xC3\xBAmero entero");
    }
}

void read_value(const ojson& v, double& out, std::string_view name) {
    if (!numeric(v)) wrong(v, name, "un n\xC3\xBAmero");
    try {
        out = values::to_real(v);
    } catch (const values::ConversionError&) {
        wrong(v, name, "un n\xC3\xBAmero");
    }
}

void read_value(const ojson& v, bool& out, std::string_view) { out = values::truthy(v); }

void read_value(const ojson& v, ojson& out, std::string_view) { out = v; }

void read_value(const ojson& v, Level& out, std::string_view name) {
    out.reset();
    // numeric() rejects booleans, so false needs its own test; true falls through and is refused
    // by the double overload.
    if (v.is_boolean() && !v.get<bool>()) return;
    if (v.is_null() || (numeric(v) && !values::truthy(v))) return;
    double x = 0;
    read_value(v, x, name);
    out = x;
}

void read_value(const ojson& v, LevelChange& out, std::string_view name) {
    Level level;
    read_value(v, level, name);
    // Sets the outer optional even when `level` is empty: null becomes "remove the level", while
    // an absent member never gets here and stays "no change".
    out = level;
}

void read_value(const ojson& v, std::optional<std::int64_t>& out, std::string_view name) {
    out.reset();
    if (v.is_null()) return;
    std::int64_t x = 0;
    read_value(v, x, name);
    out = x;
}

void read_value(const ojson& v, Timeframe& out, std::string_view name) {
    if (!v.is_string()) wrong(v, name, "texto");
    const std::optional<Timeframe> tf = Timeframe::parse(v.get_ref<const std::string&>());
    if (!tf) throw RequestError("Temporalidad no v\xC3\xA1lida: " + v.get<std::string>(), "timeframe_invalid");
    out = *tf;
}

void read_value(const ojson& v, std::optional<Timeframe>& out, std::string_view name) {
    out.reset();
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return;
    Timeframe tf{};
    read_value(v, tf, name);
    out = tf;
}

}  // namespace bv::protocol::detail
