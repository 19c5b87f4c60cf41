// Session files: save, load, list and delete.
//
// Session files may hold hundreds of thousands of candles. Loading parses the text
// straight into the typed records (candles and indicator arrays); the small members go
// through nlohmann. Either way the whole document is checked before the session is
// replaced, so a bad file changes nothing.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "domain/replay_engine.h"
#include "support/fsutil.h"
#include "support/mapped_file.h"
#include "support/log.h"
#include "support/rounding.h"
#include "support/values.h"

namespace bv {

namespace fs = std::filesystem;

namespace {

using I64 = std::int64_t;

[[noreturn]] void bad(const std::string& what) { throw SessionDataError("Invalid session data: " + what); }

// ---------------------------------------------------------------- a strict JSON scanner

class Scanner {
public:
    explicit Scanner(std::string_view t) : begin_(t.data()), p(t.data()), end_(t.data() + t.size()) {}

    [[noreturn]] void fail(const char* what) const {
        throw SessionDataError(std::string("Invalid JSON: ") + what + " at offset " + std::to_string(p - begin_));
    }

    void ws() {
        while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }
    bool at(char c) {
        ws();
        return p < end_ && *p == c;
    }
    void expect(char c) {
        ws();
        if (p >= end_ || *p != c) fail(c == ':' ? "expected ':'" : c == '}' ? "expected '}' or ','" : "unexpected character");
        ++p;
    }
    bool eat(char c) {
        if (at(c)) { ++p; return true; }
        return false;
    }
    void finish() {
        ws();
        if (p != end_) fail("extra data after the document");
    }

    // A string at p: returns its raw content (escapes not decoded) and whether it has any.
    std::string_view raw_string(bool& escaped) {
        ws();
        if (p >= end_ || *p != '"') fail("expected a string");
        const char* s = ++p;
        escaped = false;
        for (;;) {
            // Fast run over plain ASCII.
            while (p < end_ && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\' &&
                   static_cast<unsigned char>(*p) < 0x80)
                ++p;
            if (p >= end_) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') break;
            if (c < 0x20) fail("control character in a string");
            if (c == '\\') {
                escaped = true;
                ++p;
                if (p >= end_) fail("unterminated string");
                char e = *p;
                if (e == 'u') {
                    if (end_ - p < 5) fail("bad \\u escape");
                    for (int k = 1; k <= 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(p[k]))) fail("bad \\u escape");
                    p += 5;
                } else if (std::strchr("\"\\/bfnrt", e) && e != 0) {
                    ++p;
                } else {
                    fail("bad escape");
                }
                continue;
            }
            // UTF-8 sequence.
            int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
            if (len == 0 || end_ - p < len) fail("invalid UTF-8");
            for (int k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) fail("invalid UTF-8");
            p += len;
        }
        std::string_view out(s, static_cast<std::size_t>(p - s));
        ++p;
        return out;
    }

    // A key: its decoded text, then the colon.
    std::string key() {
        bool escaped;
        const char* start = p;
        std::string_view raw = raw_string(escaped);
        std::string k = escaped ? decode(start) : std::string(raw);
        expect(':');
        return k;
    }
    // The same without copying when the key has no escape (the usual case).
    std::string_view key_view(std::string& storage) {
        bool escaped;
        ws();
        const char* start = p;
        std::string_view raw = raw_string(escaped);
        if (escaped) {
            storage = decode(start);
            raw = storage;
        }
        expect(':');
        return raw;
    }

    // A JSON number at p. `integral` tells whether it has neither fraction nor exponent.
    std::string_view number(bool& integral) {
        Number n = number_value();
        integral = n.integral;
        return n.token;
    }

    struct Number {
        std::string_view token;
        bool integral;      // no fraction, no exponent
        bool has_int;       // `i` holds the exact integer
        std::int64_t i;
        double d;           // the value, correctly rounded
    };

    // Checks and converts a number in one pass. Up to 15 significant digits without an
    // exponent the value is mantissa / 10^decimals, which one division rounds correctly;
    // other forms go through from_chars.
    Number number_value() {
        ws();
        const char* s = p;
        Number n{{}, true, false, 0, 0.0};
        bool neg = false;
        if (p < end_ && *p == '-') { neg = true; ++p; }
        if (p >= end_) fail("expected a value");
        std::uint64_t mant = 0;
        int ndig = 0, frac = 0;
        bool exp = false;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p < end_ && *p >= '0' && *p <= '9') {
                if (ndig < 19) mant = mant * 10 + static_cast<unsigned>(*p - '0');
                ++ndig;
                ++p;
            }
        } else {
            fail("expected a value");
        }
        if (p < end_ && *p == '.') {
            n.integral = false;
            ++p;
            if (p >= end_ || *p < '0' || *p > '9') fail("bad number");
            while (p < end_ && *p >= '0' && *p <= '9') {
                if (ndig < 19) mant = mant * 10 + static_cast<unsigned>(*p - '0');
                if (mant != 0) ++ndig;
                ++frac;
                ++p;
            }
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            n.integral = false;
            exp = true;
            ++p;
            if (p < end_ && (*p == '+' || *p == '-')) ++p;
            if (p >= end_ || *p < '0' || *p > '9') fail("bad number");
            while (p < end_ && *p >= '0' && *p <= '9') ++p;
        }
        n.token = std::string_view(s, static_cast<std::size_t>(p - s));
        if (!exp && ndig <= 18) {
            if (n.integral) {
                n.has_int = true;
                n.i = neg ? -static_cast<std::int64_t>(mant) : static_cast<std::int64_t>(mant);
                n.d = static_cast<double>(n.i);
                return n;
            }
            if (mant < (1ULL << 53) && frac <= 22) {
                static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
                n.d = static_cast<double>(mant) / kPow10[frac];
                if (neg) n.d = -n.d;
                return n;
            }
        }
        auto r = std::from_chars(n.token.data(), n.token.data() + n.token.size(), n.d);
        if (r.ec != std::errc()) n.d = std::strtod(std::string(n.token).c_str(), nullptr);
        if (n.integral) {
            auto ri = std::from_chars(n.token.data(), n.token.data() + n.token.size(), n.i);
            n.has_int = ri.ec == std::errc();
        }
        return n;
    }

    bool at_number() {
        ws();
        return p < end_ && (*p == '-' || (*p >= '0' && *p <= '9'));
    }
    bool eat_null() {
        ws();
        if (end_ - p >= 4 && std::memcmp(p, "null", 4) == 0) { p += 4; return true; }
        return false;
    }

    // Skips one value, checking its syntax. Arrays and objects nest at most
    // json_text::kMaxDepth deep, which bounds the recursion.
    void skip_value() {
        ws();
        if (p >= end_) fail("expected a value");
        if (*p == '{' || *p == '[') {
            if (depth_ >= json_text::kMaxDepth) fail("nesting deeper than 256 levels");
            ++depth_;
            skip_container();
            --depth_;
            return;
        }
        skip_scalar();
    }

    // One value as a JSON tree (small members).
    ojson value_tree() {
        ws();
        const char* s = p;
        skip_value();
        try {
            return ojson::parse(s, p);
        } catch (const ojson::exception& e) {
            throw SessionDataError(std::string("Invalid JSON: ") + e.what());
        }
    }

    const char* begin_;
    const char* p;
    const char* end_;

private:
    std::size_t depth_ = 0;

    void skip_container() {
        switch (*p) {
        case '{': {
            ++p;
            if (eat('}')) return;
            do {
                bool e;
                raw_string(e);
                expect(':');
                skip_value();
            } while (eat(','));
            expect('}');
            return;
        }
        case '[': {
            ++p;
            if (eat(']')) return;
            do skip_value();
            while (eat(','));
            expect(']');
            return;
        }
        }
    }

    void skip_scalar() {
        switch (*p) {
        case '"': {
            bool e;
            raw_string(e);
            return;
        }
        case 't': literal("true"); return;
        case 'f': literal("false"); return;
        case 'n': literal("null"); return;
        default: {
            bool integral;
            number(integral);
        }
        }
    }

    void literal(const char* word) {
        std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p) < n || std::memcmp(p, word, n) != 0) fail("unexpected character");
        p += n;
    }
    // Decodes the string that starts at `start` (its opening quote).
    std::string decode(const char* start) {
        const char* q = start;
        while (*q != '"') ++q;
        const char* stop = p;   // just after the closing quote
        try {
            return ojson::parse(q, stop).get<std::string>();
        } catch (const ojson::exception& e) {
            throw SessionDataError(std::string("Invalid JSON: ") + e.what());
        }
    }
};

// An integer field from a scanned number: integers as they are, reals truncated.
I64 to_i64(const Scanner::Number& n) {
    if (n.has_int) return n.i;
    if (!std::isfinite(n.d) || n.d >= 9.2e18 || n.d <= -9.2e18) bad("integer out of range: " + std::string(n.token));
    return static_cast<I64>(n.d);
}

// ---------------------------------------------------------------- typed records from trees

bool is_num(const ojson& v) { return v.is_number(); }

I64 int_of(const ojson& v, const std::string& what) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            bad(what + " is out of range");
        return v.get<I64>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) bad(what + " is out of range");
        return static_cast<I64>(d);
    }
    bad(what + " is no number");
}

double real_of(const ojson& v, const std::string& what) {
    if (!is_num(v)) bad(what + " is no number");
    return v.get<double>();
}

std::string text_of(const ojson& v, const std::string& what) {
    if (!v.is_string()) bad(what + " is no text");
    return v.get<std::string>();
}

std::vector<Candle> candles_from_tree(const ojson& v) {
    if (!v.is_array()) bad("all_candles is no array");
    std::vector<Candle> out;
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& c : v) {
        const std::string where = "candle " + std::to_string(i++);
        if (!c.is_object()) bad(where + " is no object");
        auto need = [&](const char* k) -> const ojson& {
            auto it = c.find(k);
            if (it == c.end()) bad(where + " lacks '" + k + "'");
            return *it;
        };
        Candle cd{};
        cd.time = int_of(need("time"), where + " time");
        cd.open = real_of(need("open"), where + " open");
        cd.high = real_of(need("high"), where + " high");
        cd.low = real_of(need("low"), where + " low");
        cd.close = real_of(need("close"), where + " close");
        auto vol = c.find("volume");
        cd.volume = (vol == c.end() || vol->is_null()) ? 0 : int_of(*vol, where + " volume");
        out.push_back(cd);
    }
    return out;
}

std::vector<IndicatorPoint> points_from_tree(const ojson& v, const std::string& name) {
    std::vector<IndicatorPoint> out;
    if (v.is_null()) return out;
    if (!v.is_array()) bad("indicator list " + name + " is no array");
    out.reserve(v.size());
    for (const auto& p : v) {
        if (!p.is_object()) bad("a point of " + name + " is no object");
        auto t = p.find("time");
        auto val = p.find("value");
        if (t == p.end() || val == p.end()) bad("a point of " + name + " lacks time or value");
        out.push_back({int_of(*t, name + " time"), val->is_null() ? NAN : real_of(*val, name + " value")});
    }
    return out;
}

std::vector<double> raw_from_tree(const ojson& v, const std::string& name) {
    std::vector<double> out;
    if (v.is_null()) return out;
    if (!v.is_array()) bad("raw " + name + " is no array");
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(e.is_null() ? NAN : real_of(e, "raw " + name + " entry"));
    return out;
}

IndicatorSet indicators_from_tree(const ojson& v) {
    IndicatorSet s;
    if (v.is_null()) return s;
    if (!v.is_object()) bad("all_indicators is no object");
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        const std::string name(kSeriesNames[k]);
        if (auto it = v.find(name); it != v.end()) s.points[k] = points_from_tree(*it, name);
    }
    auto raw = v.find("raw");
    if (raw != v.end() && !raw->is_null()) {
        if (!raw->is_object()) bad("raw is no object");
        s.has_raw = true;
        for (std::size_t k = 0; k < kSeriesCount; ++k) {
            const std::string name(kSeriesNames[k]);
            if (auto it = raw->find(name); it != raw->end()) s.raw[k] = raw_from_tree(*it, name);
        }
    }
    return s;
}

// A trade member from its JSON value; `what` names it in failures.
void read_member(const ojson& v, std::string& out, const std::string& what) { out = text_of(v, what); }
void read_member(const ojson& v, double& out, const std::string& what) { out = real_of(v, what); }
void read_member(const ojson& v, I64& out, const std::string& what) { out = int_of(v, what); }
void read_member(const ojson& v, ojson& out, const std::string&) { out = v; }
// "BUY" is a buy; any other text a sell.
void read_member(const ojson& v, Side& out, const std::string& what) {
    out = text_of(v, what) == to_text(Side::buy) ? Side::buy : Side::sell;
}
template <class E>
    requires std::is_enum_v<E>
void read_member(const ojson& v, E& out, const std::string& what) {
    const std::string text = text_of(v, what);
    const auto e = enum_from_text<E>(text);
    if (!e) bad(what + " is unknown: '" + text + "'");
    out = *e;
}
void read_member(const ojson& v, std::vector<std::string>& out, const std::string& what) {
    if (!v.is_array()) bad(what + " is no array");
    out.clear();
    for (const auto& e : v) out.push_back(text_of(e, what + " entry"));
}
template <class T>
void read_member(const ojson& v, std::optional<T>& out, const std::string& what) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    T x{};
    read_member(v, x, what);
    out = std::move(x);
}

Trade trade_from_tree(const ojson& v, const std::string& where) {
    if (!v.is_object()) bad(where + " is no object");
    for (const auto& [k, val] : v.items())
        if (!has_field(kTradeFileFields, k)) bad(where + " has the unknown member '" + k + "'");
    for_each_field(kTradeFileFields, [&](const auto& f) {
        if (f.required && !v.contains(f.name)) bad(where + " lacks the field '" + std::string(f.name) + "'");
    });
    Trade t;
    for_each_field(kTradeFileFields, [&](const auto& f) {
        auto it = v.find(f.name);
        if (it != v.end()) read_member(*it, t.*f.member, where + " " + std::string(f.name));
    });
    // Trades of earlier files never moved their stop-loss: it is the one they opened with.
    if (!v.contains("initial_stop_loss") && t.stop_loss && *t.stop_loss != 0.0) t.initial_stop_loss = t.stop_loss;
    return t;
}

// A trade list of the session file; `list` names it.
void read_member(const ojson& v, std::vector<Trade>& out, const std::string& list) {
    if (!v.is_array()) bad(list + " is no array");
    out.clear();
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& t : v) out.push_back(trade_from_tree(t, "trade " + std::to_string(i++) + " of " + list));
}
// The journal of trade edits: each an object of `at` and the trade `before`.
void read_member(const ojson& v, std::vector<TradeEdit>& out, const std::string& list) {
    if (!v.is_array()) bad(list + " is no array");
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string where = "edit " + std::to_string(i) + " of " + list;
        const ojson& e = v[i];
        if (!e.is_object() || !e.contains("at") || !e.contains("before")) bad(where + " is no object of 'at' and 'before'");
        TradeEdit edit;
        read_member(e["at"], edit.at, where + " at");
        edit.before = trade_from_tree(e["before"], where);
        if (!out.empty() && edit.at < out.back().at) bad(where + " goes back in time");
        out.push_back(std::move(edit));
    }
}
void read_member(const ojson& v, std::vector<Candle>& out, const std::string&) { out = candles_from_tree(v); }
void read_member(const ojson& v, IndicatorSet& out, const std::string&) { out = indicators_from_tree(v); }

// Builds a whole session from the members of a session document. `candles` and
// `indicators` come already typed from the fast path when set; otherwise from `data`.
std::unique_ptr<ReplayState> build_state(const ojson& data, std::optional<std::vector<Candle>> candles,
                                         std::optional<IndicatorSet> indicators) {
    if (!data.is_object()) bad("the document is no object");
    auto typed = [&](std::string_view name) {
        return (name == "all_candles" && candles) || (name == "all_indicators" && indicators);
    };
    for_each_field(kSessionFileFields, [&](const auto& f) {
        if (f.required && !typed(f.name) && !data.contains(f.name))
            bad("missing member '" + std::string(f.name) + "'");
    });
    auto st = std::make_unique<ReplayState>();
    st->created_at = iso_utc_now();
    st->drawings = ojson::array();
    for_each_field(kSessionFileFields, [&](const auto& f) {
        if (typed(f.name)) return;
        auto it = data.find(f.name);
        if (it == data.end()) return;
        auto& member = (*st).*f.member;
        // Optional text may be null: no text.
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>)
            if (!f.required && it->is_null()) {
                member.clear();
                return;
            }
        read_member(*it, member, std::string(f.name));
    });
    if (candles) st->all_candles = std::move(*candles);
    if (indicators) st->all_indicators = std::move(*indicators);
    st->instrument_info = instrument_record(st->instrument);
    st->index_indicators();
    return st;
}

// ---------------------------------------------------------------- fast paths

// Walks the members of an object: `on_member(key)` reads or skips the value and
// answers false to give up. False too when the next value is no object.
template <class F>
bool each_member(Scanner& sc, std::string& storage, F&& on_member) {
    if (!sc.eat('{')) return false;
    if (sc.eat('}')) return true;
    do {
        if (!on_member(sc.key_view(storage))) return false;
    } while (sc.eat(','));
    sc.expect('}');
    return true;
}

// Walks the items of an array with `on_item()`, which answers false to give up.
// False too when the next value is no array.
template <class F>
bool each_item(Scanner& sc, F&& on_item) {
    if (!sc.eat('[')) return false;
    if (sc.eat(']')) return true;
    do {
        if (!on_item()) return false;
    } while (sc.eat(','));
    sc.expect(']');
    return true;
}

// all_candles as an array of candle objects with number members; false (nothing
// consumed that matters: the caller rewinds) on anything else.
bool fast_candles(Scanner& sc, std::vector<Candle>& out) {
    out.clear();
    std::string storage;
    return each_item(sc, [&] {
        Candle c{};
        unsigned seen = 0;
        const bool ok = each_member(sc, storage, [&](std::string_view k) {
            const int slot = k == "time" ? 0 : k == "open" ? 1 : k == "high" ? 2 : k == "low" ? 3 : k == "close" ? 4
                           : k == "volume" ? 5 : -1;
            if (slot < 0) {
                sc.skip_value();
                return true;
            }
            if (!sc.at_number()) return false;
            const auto num = sc.number_value();
            switch (slot) {
            case 0: c.time = to_i64(num); break;
            case 1: c.open = num.d; break;
            case 2: c.high = num.d; break;
            case 3: c.low = num.d; break;
            case 4: c.close = num.d; break;
            case 5: c.volume = to_i64(num); break;
            }
            seen |= 1u << slot;
            return true;
        });
        if (!ok || (seen & 0x1F) != 0x1F) return false;
        out.push_back(c);
        return true;
    });
}

bool fast_points(Scanner& sc, std::vector<IndicatorPoint>& out) {
    out.clear();
    std::string storage;
    return each_item(sc, [&] {
        IndicatorPoint pt{0, NAN};
        unsigned seen = 0;
        const bool ok = each_member(sc, storage, [&](std::string_view k) {
            if (k == "time") {
                if (!sc.at_number()) return false;
                pt.time = to_i64(sc.number_value());
                seen |= 1;
            } else if (k == "value") {
                if (sc.eat_null()) {
                    pt.value = NAN;
                } else {
                    if (!sc.at_number()) return false;
                    pt.value = sc.number_value().d;
                }
                seen |= 2;
            } else {
                sc.skip_value();
            }
            return true;
        });
        if (!ok || seen != 3) return false;
        out.push_back(pt);
        return true;
    });
}

bool fast_raw(Scanner& sc, std::vector<double>& out) {
    out.clear();
    return each_item(sc, [&] {
        if (sc.eat_null()) {
            out.push_back(NAN);
            return true;
        }
        if (!sc.at_number()) return false;
        out.push_back(sc.number_value().d);
        return true;
    });
}

bool fast_indicators(Scanner& sc, IndicatorSet& out) {
    out = IndicatorSet{};
    if (sc.eat_null()) return true;
    std::string storage;
    return each_member(sc, storage, [&](std::string_view k) {
        if (const int series = series_of(k); series >= 0) {
            auto& list = out.points[static_cast<std::size_t>(series)];
            if (sc.eat_null()) {
                list.clear();
                return true;
            }
            return fast_points(sc, list);
        }
        if (k == "raw") {
            out.has_raw = false;
            for (auto& arr : out.raw) arr.clear();
            if (sc.eat_null()) return true;
            out.has_raw = true;
            return each_member(sc, storage, [&](std::string_view rk) {
                if (const int series = series_of(rk); series >= 0) {
                    auto& arr = out.raw[static_cast<std::size_t>(series)];
                    if (sc.eat_null()) {
                        arr.clear();
                        return true;
                    }
                    return fast_raw(sc, arr);
                }
                sc.skip_value();
                return true;
            });
        }
        sc.skip_value();
        return true;
    });
}

// Number of elements as the listing counts them: array elements, object members or
// the characters of a text; anything else gives no count.
I64 length_of(const ojson& v) {
    if (v.is_array() || v.is_object()) return static_cast<I64>(v.size());
    if (v.is_string()) {
        I64 n = 0;
        for (unsigned char c : v.get_ref<const std::string&>())
            if ((c & 0xC0) != 0x80) ++n;
        return n;
    }
    const char* kind = v.is_null() ? "null" : v.is_boolean() ? "a boolean" : "a number";
    throw std::runtime_error(std::string("a count of elements was expected, not ") + kind);
}

SessionListEntry scan_entry(std::string_view text, const std::string& filename) {
    Scanner sc(text);
    if (!sc.at('{')) {
        sc.skip_value();
        sc.finish();
        throw std::runtime_error("the file holds no JSON object");
    }
    sc.expect('{');
    std::optional<ojson> instrument, granularity, from_date, date, balance, created_at, target_date, name, end_date,
        blind;
    I64 trades = 0;
    if (!sc.eat('}')) {
        do {
            std::string k = sc.key();
            if (k == "instrument") instrument = sc.value_tree();
            else if (k == "granularity") granularity = sc.value_tree();
            else if (k == "from_date") from_date = sc.value_tree();
            else if (k == "date") date = sc.value_tree();
            else if (k == "balance") balance = sc.value_tree();
            else if (k == "created_at") created_at = sc.value_tree();
            else if (k == "target_date") target_date = sc.value_tree();
            else if (k == "name") name = sc.value_tree();
            else if (k == "end_date") end_date = sc.value_tree();
            else if (k == "blind") blind = sc.value_tree();
            else if (k == "closed_trades") {
                if (sc.eat('[')) {
                    trades = 0;
                    if (!sc.eat(']')) {
                        do { sc.skip_value(); ++trades; } while (sc.eat(','));
                        sc.expect(']');
                    }
                } else {
                    trades = length_of(sc.value_tree());
                }
            } else {
                sc.skip_value();
            }
        } while (sc.eat(','));
        sc.expect('}');
    }
    sc.finish();
    SessionListEntry e;
    e.filename = filename;
    e.instrument = instrument.value_or(nullptr);
    e.timeframe = granularity.value_or(nullptr);
    if (from_date && values::truthy(*from_date)) e.date = *from_date;
    else e.date = date.value_or(nullptr);
    e.balance = balance.value_or(nullptr);
    e.trades = trades;
    e.created_at = created_at.value_or(nullptr);
    e.target_date = target_date.value_or(nullptr);
    e.end_date = end_date.value_or(nullptr);
    e.blind = blind.value_or(nullptr);
    // Files without a name (or of older versions) show the default one.
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        e.name = name->get<std::string>();
    } else {
        const auto text = [](const ojson& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
        const std::string day = text(e.target_date).empty() ? text(e.date) : text(e.target_date);
        e.name = default_session_name(text(e.instrument), text(e.timeframe), day, !e.blind.is_null());
    }
    return e;
}

}  // namespace

// ---------------------------------------------------------------- operations

std::string ReplayEngine::session_file_name() const {
    if (!state) return {};
    const ReplayState& st = *state;
    if (!st.file_name.empty()) return st.file_name;
    std::string tail;
    if (st.blind) {
        tail = "blind_" + st.session_id.substr(0, 8);
    } else {
        for (char c : st.from_date)
            if (c != '-') tail.push_back(c);
    }
    std::string name = fsutil::last_component(st.instrument + "_" + st.granularity + "_" + tail + ".json");
    if (auto problem = fsutil::name_problem(name)) throw std::invalid_argument(*problem);
    return name;
}

std::string ReplayEngine::free_session_file_name() const {
    const std::string first = session_file_name();
    if (first.empty() || !session_file_conflicts(first)) return first;
    const std::string stem = first.substr(0, first.size() - 5);   // without ".json"
    for (int n = 2; n < 10000; ++n) {
        std::string name = stem + "_" + std::to_string(n) + ".json";
        if (auto problem = fsutil::name_problem(name)) throw std::invalid_argument(*problem);
        if (!session_file_conflicts(name)) return name;
    }
    throw std::runtime_error("No queda ning\xC3\xBAn nombre de archivo libre para " + first);
}

namespace {

// Size and modification time of a regular file; zeros when it cannot be read.
std::pair<std::uintmax_t, std::int64_t> stamp_of(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {};
    const auto size = fs::file_size(path, ec);
    if (ec) return {};
    const auto time = fs::last_write_time(path, ec);
    if (ec) return {};
    return {size, static_cast<std::int64_t>(time.time_since_epoch().count())};
}

}  // namespace

bool ReplayEngine::session_file_conflicts(const std::string& name) const {
    if (!state || name.empty()) return false;
    const fs::path path = backtests_dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    // The file as this replay last wrote it (the automatic saves of a long replay).
    if (name == state->file_name && state->file_stamp.first != 0 && stamp_of(path) == state->file_stamp) return false;
    try {
        MappedFile file(path);
        const SessionListEntry e = scan_entry(file.text(), name);
        return !(e.created_at.is_string() && e.created_at.get_ref<const std::string&>() == state->created_at);
    } catch (const std::exception&) {
        return true;
    }
}

namespace {

// The first figure of the account that is not finite ("balance", "lot_size", ...), or
// nothing. Such a figure is written as null, which the session reader refuses.
std::optional<std::string_view> non_finite_figure(const ReplayState& st) {
    if (!std::isfinite(st.balance)) return "balance";
    if (!std::isfinite(st.initial_balance)) return "initial_balance";
    if (!std::isfinite(st.spread_pips)) return "spread_pips";
    if (!std::isfinite(st.commission_per_lot)) return "commission_per_lot";
    std::optional<std::string_view> found;
    for (const auto* list : {&st.open_trades, &st.closed_trades, &st.future_trades, &st.pending_trades,
                             &st.future_pending_trades})
        for (const Trade& t : *list)
            for_each_field(kTradeFields, [&](const auto& f) {
                using M = std::decay_t<decltype(t.*f.member)>;
                if constexpr (std::is_same_v<M, double>) {
                    if (!found && !std::isfinite(t.*f.member)) found = f.name;
                } else if constexpr (std::is_same_v<M, std::optional<double>>) {
                    if (!found && t.*f.member && !std::isfinite(*(t.*f.member))) found = f.name;
                }
            });
    return found;
}

}  // namespace

// The file written must load again: one that would not never replaces the saved one.
std::string ReplayEngine::save_session() {
    if (!state) return {};
    return save_session_as(session_file_name());
}

std::string ReplayEngine::autosave_session() {
    if (!state) return {};
    return save_session_as(free_session_file_name());
}

std::string ReplayEngine::save_session_as(const std::string& name) {
    ReplayState& st = *state;
    if (auto figure = non_finite_figure(st))
        throw std::runtime_error("La sesi\xC3\xB3n no se puede guardar: '" + std::string(*figure) +
                                 "' no es un n\xC3\xBAmero finito");
    fs::create_directories(backtests_dir);
    with_session_file_text(st, [&](std::string_view text) { fsutil::atomic_write(backtests_dir / name, text); });
    st.file_name = name;
    st.file_stamp = stamp_of(backtests_dir / name);
    return name;
}

bool ReplayEngine::delete_session(const std::string& filename) {
    std::string name = fsutil::last_component(filename);
    if (name.empty() || fsutil::name_problem(name)) return false;
    fs::path p = backtests_dir / name;
    std::error_code ec;
    auto s = fs::symlink_status(p, ec);
    if (ec || !fs::exists(s) || fs::is_directory(s)) return false;
    return fs::remove(p, ec) && !ec;
}

void ReplayEngine::load_session(const ojson& data) {
    auto st = build_state(data, std::nullopt, std::nullopt);
    state = std::move(st);
}

void ReplayEngine::load_session_text(std::string_view text) {
    Scanner sc(text);
    if (!sc.at('{')) {
        sc.skip_value();
        sc.finish();
        bad("the document is no object");
    }
    sc.expect('{');
    ojson rest = ojson::object();
    std::optional<std::vector<Candle>> candles;
    std::optional<IndicatorSet> indicators;
    if (!sc.eat('}')) {
        do {
            std::string k = sc.key();
            if (k == "all_candles") {
                const char* at = sc.p;
                std::vector<Candle> v;
                if (fast_candles(sc, v)) {
                    candles = std::move(v);
                } else {
                    sc.p = at;
                    candles = candles_from_tree(sc.value_tree());
                }
            } else if (k == "all_indicators") {
                const char* at = sc.p;
                IndicatorSet s;
                if (fast_indicators(sc, s)) {
                    indicators = std::move(s);
                } else {
                    sc.p = at;
                    indicators = indicators_from_tree(sc.value_tree());
                }
            } else {
                rest[k] = sc.value_tree();
            }
        } while (sc.eat(','));
        sc.expect('}');
    }
    sc.finish();
    auto st = build_state(rest, std::move(candles), std::move(indicators));
    state = std::move(st);
}

void ReplayEngine::load_session_file(const fs::path& path) {
    MappedFile file(path);
    load_session_text(file.text());
}

std::vector<SessionListEntry> ReplayEngine::list_sessions() const {
    std::vector<SessionListEntry> out;
    std::error_code ec;
    if (!fs::is_directory(backtests_dir, ec)) return out;
    for (fs::directory_iterator it(backtests_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const fs::path path = backtests_dir / name;
        try {
            std::error_code sec;
            if (fs::is_directory(path, sec)) fsutil::throw_file_error("read", path, EISDIR);
            MappedFile file(path);
            out.push_back(scan_entry(file.text(), name));
        } catch (const std::exception& e) {
            log_line("Error reading session file " + path.string() + ": " + e.what());
        }
    }
    auto key = [](const SessionListEntry& e) -> std::string_view {
        return e.created_at.is_string() ? std::string_view(e.created_at.get_ref<const std::string&>()) : std::string_view();
    };
    std::stable_sort(out.begin(), out.end(), [&](const SessionListEntry& a, const SessionListEntry& b) {
        return key(a) > key(b);
    });
    return out;
}

}  // namespace bv
