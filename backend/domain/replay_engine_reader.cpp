// The session file reader: one strict pass over the text straight into the typed
// records, driven by their field lists. Session files may hold hundreds of thousands of
// candles, so candles and indicator points have loops of their own; every other member is
// read by its type. A value of the wrong kind is refused once its syntax has been checked,
// so text that is no JSON is always told as such.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "domain/replay_engine.h"
#include "support/values.h"

namespace bv {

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

    // A string value, decoded.
    std::string text() {
        ws();
        const char* start = p;
        bool escaped;
        const std::string_view raw = raw_string(escaped);
        return escaped ? decode(start) : std::string(raw);
    }

    // A key, decoded, then the colon. Without copying when the key has no escape (the
    // usual case): the view then points into the text, else into `storage`.
    std::string_view key(std::string& storage) {
        ws();
        const char* start = p;
        bool escaped;
        std::string_view raw = raw_string(escaped);
        if (escaped) {
            storage = decode(start);
            raw = storage;
        }
        expect(':');
        return raw;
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
    [[gnu::always_inline]] Number number() {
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
    // Consumes the literal `word` (null, true, false) when it is next.
    [[gnu::always_inline]] bool eat_word(std::string_view word) {
        ws();
        if (p < end_ && *p == word[0] && static_cast<std::size_t>(end_ - p) >= word.size() &&
            std::memcmp(p, word.data(), word.size()) == 0) {
            p += word.size();
            return true;
        }
        return false;
    }
    [[gnu::always_inline]] bool eat_null() { return eat_word("null"); }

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

    // One value as a JSON tree (members kept as JSON: drawings, settings, the listing's).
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

private:
    const char* begin_;

public:
    const char* p;

private:
    const char* end_;
    std::size_t depth_ = 0;

    void skip_container() {
        if (*p == '{') {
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
        ++p;
        if (eat(']')) return;
        do skip_value();
        while (eat(','));
        expect(']');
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
        default: number();
        }
    }

    void literal(std::string_view word) {
        if (!eat_word(word)) fail("unexpected character");
    }
    // Decodes the string that starts at `start` (its opening quote) and ends before p.
    std::string decode(const char* start) {
        try {
            return ojson::parse(start, p).get<std::string>();
        } catch (const ojson::exception& e) {
            throw SessionDataError(std::string("Invalid JSON: ") + e.what());
        }
    }
};

// Refuses what `what()` names, saying `says`. Kept out of the reading loops: the text of
// a refusal is made only when there is one.
template <class W>
[[noreturn, gnu::cold, gnu::noinline]] void refuse(const W& what, const char* says) {
    bad(what() + says);
}

// Refuses the value at the scanner, of the wrong kind for `what()`, once its syntax is
// checked: text that is no JSON is told as such first.
template <class W>
[[noreturn, gnu::cold, gnu::noinline]] void wrong(Scanner& sc, const W& what, const char* says) {
    sc.skip_value();
    refuse(what, says);
}

// The members of an object, each handed to `on_member(key)`, which reads or skips its
// value; `what()` names the object when the value is no object.
template <class W, class F>
void each_member(Scanner& sc, std::string& storage, W&& what, F&& on_member) {
    if (!sc.eat('{')) wrong(sc, what, " is no object");
    if (sc.eat('}')) return;
    do on_member(sc.key(storage));
    while (sc.eat(','));
    sc.expect('}');
}

// The items of an array, each read by `on_item(index)`; `what()` names the array.
template <class W, class F>
void each_item(Scanner& sc, W&& what, F&& on_item) {
    if (!sc.eat('[')) wrong(sc, what, " is no array");
    if (sc.eat(']')) return;
    std::size_t i = 0;
    do on_item(i++);
    while (sc.eat(','));
    sc.expect(']');
}

// ---------------------------------------------------------------- values by type

// Integers as they are, reals truncated toward zero.
template <class W>
I64 read_int(Scanner& sc, W&& what) {
    if (!sc.at_number()) wrong(sc, what, " is no number");
    const Scanner::Number n = sc.number();
    if (n.has_int) return n.i;
    if (!std::isfinite(n.d) || n.d >= 9.2e18 || n.d <= -9.2e18) refuse(what, " is out of range");
    return static_cast<I64>(n.d);
}

template <class W>
double read_real(Scanner& sc, W&& what) {
    if (!sc.at_number()) wrong(sc, what, " is no number");
    return sc.number().d;
}

// A real, or NaN for null.
template <class W>
double read_real_or_nan(Scanner& sc, W&& what) {
    return sc.eat_null() ? NAN : read_real(sc, what);
}

template <class W>
std::string read_text(Scanner& sc, W&& what) {
    if (!sc.at('"')) wrong(sc, what, " is no text");
    return sc.text();
}

template <class W>
void read_member(Scanner& sc, std::string& out, W&& what) { out = read_text(sc, what); }
template <class W>
void read_member(Scanner& sc, double& out, W&& what) { out = read_real(sc, what); }
template <class W>
void read_member(Scanner& sc, I64& out, W&& what) { out = read_int(sc, what); }
template <class W>
void read_member(Scanner& sc, bool& out, W&& what) {
    if (sc.eat_word("true")) out = true;
    else if (sc.eat_word("false")) out = false;
    else wrong(sc, what, " is neither true nor false");
}
template <class W>
void read_member(Scanner& sc, ojson& out, W&&) { out = sc.value_tree(); }
// "BUY" is a buy; any other text a sell.
template <class W>
void read_member(Scanner& sc, Side& out, W&& what) {
    out = read_text(sc, what) == to_text(Side::buy) ? Side::buy : Side::sell;
}
template <class E, class W>
    requires std::is_enum_v<E>
void read_member(Scanner& sc, E& out, W&& what) {
    const std::string text = read_text(sc, what);
    const auto e = enum_from_text<E>(text);
    if (!e) bad(what() + " is unknown: '" + text + "'");
    out = *e;
}
template <class W>
void read_member(Scanner& sc, std::vector<std::string>& out, W&& what) {
    out.clear();
    each_item(sc, what, [&](std::size_t) { out.push_back(read_text(sc, [&] { return what() + " entry"; })); });
}
// A chart's study setups, read as the page's are (StudyError names the member at fault).
template <class W>
void read_member(Scanner& sc, studies::ChartStudies& out, W&& what) {
    if (sc.eat_null()) {
        out = studies::ChartStudies();
        return;
    }
    const ojson tree = sc.value_tree();
    try {
        out = studies::ChartStudies(studies::read_study_setups(tree));
    } catch (const studies::StudyError& e) {
        bad(what() + ": " + e.what());
    }
}
// The records read further down.
template <class W>
void read_member(Scanner& sc, CandlesRef& out, W&& what);
template <class W>
void read_member(Scanner& sc, Challenge& out, W&& what);
template <class W>
void read_member(Scanner& sc, std::vector<Trade>& out, W&& what);
template <class W>
void read_member(Scanner& sc, std::vector<TradeEdit>& out, W&& what);
template <class W>
void read_member(Scanner& sc, std::vector<Candle>& out, W&& what);
template <class W>
void read_member(Scanner& sc, IndicatorSet& out, W&& what);

template <class T, class W>
void read_member(Scanner& sc, std::optional<T>& out, W&& what) {
    if (sc.eat_null()) {
        out.reset();
        return;
    }
    T x{};
    read_member(sc, x, what);
    out = std::move(x);
}

// A described record: each member named in `Fields` read into its field, the others
// skipped or, with `strict`, refused; a required field missing is refused. Returns which
// fields were found (bit i: field i).
template <const auto& Fields, class R, class W>
std::uint64_t read_record(Scanner& sc, R& r, W&& what, bool strict, const char* lacks) {
    static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>> <= 64);
    std::uint64_t seen = 0;
    std::string storage;
    each_member(sc, storage, what, [&](std::string_view k) {
        bool known = false;
        for_each_field_indexed(Fields, [&](const auto& f, std::size_t i) {
            if (known || f.name != k) return;
            known = true;
            seen |= std::uint64_t{1} << i;
            read_member(sc, r.*f.member, [&] { return what() + " " + std::string(f.name); });
        });
        if (known) return;
        if (strict) bad(what() + " has the unknown member '" + std::string(k) + "'");
        sc.skip_value();
    });
    for_each_field_indexed(Fields, [&](const auto& f, std::size_t i) {
        if (f.required && !(seen & (std::uint64_t{1} << i))) bad(what() + lacks + std::string(f.name) + "'");
    });
    return seen;
}

template <class W>
void read_member(Scanner& sc, CandlesRef& out, W&& what) {
    read_record<kCandlesRefFields>(sc, out, what, false, " lacks the member '");
}

// The challenge: a small object, read by the challenge's own reader.
template <class W>
void read_member(Scanner& sc, Challenge& out, W&& what) {
    const ojson tree = sc.value_tree();
    try {
        out = read_challenge(tree);
    } catch (const ChallengeError& e) {
        bad(what() + ": " + e.what());
    }
}

// A trade of the session file: every member known, the required ones present.
template <class W>
Trade read_trade(Scanner& sc, W&& where) {
    Trade t;
    const std::uint64_t seen = read_record<kTradeFileFields>(sc, t, where, true, " lacks the field '");
    // Trades of earlier files never moved their stop-loss: it is the one they opened with.
    bool has_initial = false;
    for_each_field_indexed(kTradeFileFields, [&](const auto& f, std::size_t i) {
        if (f.name == "initial_stop_loss") has_initial = seen & (std::uint64_t{1} << i);
    });
    if (!has_initial && t.stop_loss && *t.stop_loss != 0.0) t.initial_stop_loss = t.stop_loss;
    return t;
}

// A trade list of the session file; `what()` names the list.
template <class W>
void read_member(Scanner& sc, std::vector<Trade>& out, W&& what) {
    out.clear();
    each_item(sc, what, [&](std::size_t i) {
        out.push_back(read_trade(sc, [&] { return "trade " + std::to_string(i) + " of " + what(); }));
    });
}

// The journal of trade edits: each an object of `at` and the trade `before`, in time order.
template <class W>
void read_member(Scanner& sc, std::vector<TradeEdit>& out, W&& what) {
    out.clear();
    std::string storage;
    each_item(sc, what, [&](std::size_t i) {
        const auto where = [&] { return "edit " + std::to_string(i) + " of " + what(); };
        const auto not_an_edit = [&] { bad(where() + " is no object of 'at' and 'before'"); };
        if (!sc.at('{')) {
            sc.skip_value();
            not_an_edit();
        }
        TradeEdit edit;
        bool has_at = false, has_before = false;
        each_member(sc, storage, where, [&](std::string_view k) {
            if (k == "at") {
                edit.at = read_int(sc, [&] { return where() + " at"; });
                has_at = true;
            } else if (k == "before") {
                edit.before = read_trade(sc, where);
                has_before = true;
            } else {
                sc.skip_value();
            }
        });
        if (!has_at || !has_before) not_an_edit();
        if (!out.empty() && edit.at < out.back().at) bad(where() + " goes back in time");
        out.push_back(std::move(edit));
    });
}

// ---------------------------------------------------------------- candles and indicators

// Refuses candle `i`, which lacks one of the members `seen` (bit i: member i of time,
// open, high, low, close) does not hold.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_candle(std::size_t i, unsigned seen) {
    static constexpr const char* kNames[] = {"time", "open", "high", "low", "close"};
    unsigned s = 0;
    while (seen & (1u << s)) ++s;
    bad("candle " + std::to_string(i) + " lacks '" + kNames[s] + "'");
}

// Candles: objects with time, open, high, low and close (volume 0 when absent or null);
// other members skipped.
template <class W>
void read_member(Scanner& sc, std::vector<Candle>& out, W&& what) {
    out.clear();
    std::string storage;
    each_item(sc, what, [&](std::size_t i) {
        const auto where = [&] { return "candle " + std::to_string(i); };
        Candle c{};
        unsigned seen = 0;
        each_member(sc, storage, where, [&](std::string_view k) {
            const int slot = k == "time" ? 0 : k == "open" ? 1 : k == "high" ? 2 : k == "low" ? 3 : k == "close" ? 4
                           : k == "volume" ? 5 : -1;
            if (slot < 0) {
                sc.skip_value();
                return;
            }
            seen |= 1u << slot;
            const auto member = [&] { return where() + " " + std::string(k); };
            switch (slot) {
            case 0: c.time = read_int(sc, member); break;
            case 1: c.open = read_real(sc, member); break;
            case 2: c.high = read_real(sc, member); break;
            case 3: c.low = read_real(sc, member); break;
            case 4: c.close = read_real(sc, member); break;
            case 5: c.volume = sc.eat_null() ? 0 : read_int(sc, member); break;
            }
        });
        if ((seen & 0x1F) != 0x1F) refuse_candle(i, seen);
        out.push_back(c);
    });
}

// A series' points: objects of time and value (null: no value); null for no points.
void read_points(Scanner& sc, std::vector<IndicatorPoint>& out, std::string_view name) {
    out.clear();
    if (sc.eat_null()) return;
    std::string storage;
    const auto list = [&] { return "indicator list " + std::string(name); };
    const auto point = [&] { return "a point of " + std::string(name); };
    each_item(sc, list, [&](std::size_t) {
        IndicatorPoint pt{0, NAN};
        unsigned seen = 0;
        each_member(sc, storage, point, [&](std::string_view k) {
            if (k == "time") {
                pt.time = read_int(sc, [&] { return std::string(name) + " time"; });
                seen |= 1;
            } else if (k == "value") {
                pt.value = read_real_or_nan(sc, [&] { return std::string(name) + " value"; });
                seen |= 2;
            } else {
                sc.skip_value();
            }
        });
        if (seen != 3) refuse(point, " lacks time or value");
        out.push_back(pt);
    });
}

// A series' raw array: numbers, null for NaN; null for no array.
void read_raw(Scanner& sc, std::vector<double>& out, std::string_view name) {
    out.clear();
    if (sc.eat_null()) return;
    const auto list = [&] { return "raw " + std::string(name); };
    each_item(sc, list, [&](std::size_t) {
        out.push_back(read_real_or_nan(sc, [&] { return "raw " + std::string(name) + " entry"; }));
    });
}

// The indicator set: the series' point lists and, when present, their raw arrays (null
// for none); other members skipped.
template <class W>
void read_member(Scanner& sc, IndicatorSet& out, W&& what) {
    out = IndicatorSet{};
    if (sc.eat_null()) return;
    std::string storage;
    each_member(sc, storage, what, [&](std::string_view k) {
        if (const int series = series_of(k); series >= 0) {
            read_points(sc, out.points[static_cast<std::size_t>(series)], k);
        } else if (k == "raw") {
            out.has_raw = false;
            for (auto& arr : out.raw) arr.clear();
            if (sc.eat_null()) return;
            out.has_raw = true;
            std::string raw_storage;
            each_member(sc, raw_storage, [] { return std::string("raw"); }, [&](std::string_view rk) {
                if (const int series = series_of(rk); series >= 0) read_raw(sc, out.raw[static_cast<std::size_t>(series)], rk);
                else sc.skip_value();
            });
        } else {
            sc.skip_value();
        }
    });
}

// Whether the text's value is an object. When it is not, the whole text is checked
// first, so that text that is no JSON is refused as such.
bool object_document(Scanner& sc) {
    if (sc.at('{')) return true;
    sc.skip_value();
    sc.finish();
    return false;
}

}  // namespace

// ---------------------------------------------------------------- documents

std::unique_ptr<ReplayState> read_session_text(std::string_view text) {
    Scanner sc(text);
    if (!object_document(sc)) bad("the document is no object");
    auto st = std::make_unique<ReplayState>();
    st->created_at = iso_utc_now();
    st->drawings = ojson::array();
    std::string storage;
    std::uint64_t seen = 0;
    each_member(sc, storage, [] { return std::string("the document"); }, [&](std::string_view k) {
        bool known = false;
        for_each_field_indexed(kSessionFileFields, [&](const auto& f, std::size_t i) {
            if (known || f.name != k) return;
            known = true;
            seen |= std::uint64_t{1} << i;
            auto& member = (*st).*f.member;
            // Optional text may be null: no text.
            if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>)
                if (!f.required && sc.eat_null()) {
                    member.clear();
                    return;
                }
            read_member(sc, member, [&] { return std::string(f.name); });
        });
        if (!known) sc.skip_value();
    });
    sc.finish();
    // A file keeping its indicator settings in its candle reference holds no indicator set.
    const bool computed_indicators = st->candles_ref && st->candles_ref->indicators;
    for_each_field_indexed(kSessionFileFields, [&](const auto& f, std::size_t i) {
        if (!f.required || (seen & (std::uint64_t{1} << i))) return;
        if (computed_indicators && f.name == "all_indicators") return;
        bad("missing member '" + std::string(f.name) + "'");
    });
    if (const auto& ref = st->candles_ref; ref && (ref->count <= 0 || ref->to < ref->from || ref->to == INT64_MAX))
        bad("candles_ref names no candles");
    st->instrument_info = instrument_record(st->instrument);
    st->index_indicators();
    return st;
}

namespace {

// Number of elements as the listing counts them: array elements, object members or
// the characters of a text; anything else gives no count.
I64 length_of(const ojson& v) {
    if (v.is_array() || v.is_object()) return static_cast<I64>(v.size());
    if (v.is_string()) return static_cast<I64>(values::utf8_chars(v.get_ref<const std::string&>()));
    const char* kind = v.is_null() ? "null" : v.is_boolean() ? "a boolean" : "a number";
    throw std::runtime_error(std::string("a count of elements was expected, not ") + kind);
}

}  // namespace

SessionListEntry read_session_entry(std::string_view text, const std::string& filename) {
    Scanner sc(text);
    if (!object_document(sc)) throw std::runtime_error("the file holds no JSON object");
    std::optional<ojson> instrument, granularity, from_date, date, balance, created_at, target_date, name, end_date,
        blind;
    I64 trades = 0;
    std::string storage;
    each_member(sc, storage, [] { return std::string("the document"); }, [&](std::string_view k) {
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
        else if (k == "closed_trades" && sc.at('[')) {
            trades = 0;
            each_item(sc, [] { return std::string(); }, [&](std::size_t) {
                sc.skip_value();
                ++trades;
            });
        } else if (k == "closed_trades") {
            trades = length_of(sc.value_tree());
        } else {
            sc.skip_value();
        }
    });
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

}  // namespace bv
