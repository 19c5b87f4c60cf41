// Session files (save, load, list, delete) and the CSV export of closed trades.
//
// Session files may hold hundreds of thousands of candles. Loading reads the text with
// simdjson straight into the typed records (candles and indicator arrays); the small
// members become trees through nlohmann. The whole document is checked before the
// session is replaced, so a bad file changes nothing.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/replay_engine.h"
#include "support/fsutil.h"
#include "support/json_read.h"
#include "support/log.h"
#include "support/values.h"

namespace bv {

namespace fs = std::filesystem;

namespace {

using I64 = std::int64_t;

[[noreturn]] void bad(const std::string& what) { throw SessionDataError("Invalid session data: " + what); }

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

Trade trade_from_tree(const ojson& v, const std::string& where) {
    if (!v.is_object()) bad(where + " is no object");
    static const char* const kRequired[] = {"id", "instrument", "direction", "entry_time",
                                            "entry_price", "lot_size", "stop_loss", "take_profit"};
    static const char* const kOptional[] = {"exit_time", "exit_price", "pnl_pips", "pnl_usd",
                                            "status", "result", "risk_percent", "notes"};
    for (const auto& [k, val] : v.items()) {
        bool known = false;
        for (const char* f : kRequired) known = known || k == f;
        for (const char* f : kOptional) known = known || k == f;
        if (!known) bad(where + " has the unknown member '" + k + "'");
    }
    for (const char* f : kRequired)
        if (!v.contains(f)) bad(where + " lacks the field '" + f + "'");
    auto opt_real = [&](const char* k) -> std::optional<double> {
        auto it = v.find(k);
        if (it == v.end() || it->is_null()) return std::nullopt;
        return real_of(*it, where + " " + k);
    };
    Trade t;
    t.id = text_of(v.at("id"), where + " id");
    t.instrument = text_of(v.at("instrument"), where + " instrument");
    t.direction = text_of(v.at("direction"), where + " direction");
    t.entry_time = int_of(v.at("entry_time"), where + " entry_time");
    t.entry_price = real_of(v.at("entry_price"), where + " entry_price");
    t.lot_size = real_of(v.at("lot_size"), where + " lot_size");
    t.stop_loss = opt_real("stop_loss");
    t.take_profit = opt_real("take_profit");
    if (auto it = v.find("exit_time"); it != v.end() && !it->is_null()) t.exit_time = int_of(*it, where + " exit_time");
    t.exit_price = opt_real("exit_price");
    t.pnl_pips = opt_real("pnl_pips");
    t.pnl_usd = opt_real("pnl_usd");
    if (auto it = v.find("status"); it != v.end()) t.status = text_of(*it, where + " status");
    if (auto it = v.find("result"); it != v.end() && !it->is_null()) t.result = text_of(*it, where + " result");
    if (auto it = v.find("risk_percent"); it != v.end()) t.risk_percent = real_of(*it, where + " risk_percent");
    if (auto it = v.find("notes"); it != v.end()) t.notes = *it;
    return t;
}

std::vector<Trade> trades_from_tree(const ojson& data, const char* list) {
    std::vector<Trade> out;
    auto it = data.find(list);
    if (it == data.end()) return out;
    if (!it->is_array()) bad(std::string(list) + " is no array");
    out.reserve(it->size());
    std::size_t i = 0;
    for (const auto& t : *it) out.push_back(trade_from_tree(t, "trade " + std::to_string(i++) + " of " + list));
    return out;
}

// Builds a whole session from the members of a session document other than the candles
// and indicators, which come already typed (nothing when the document lacks them).
std::unique_ptr<ReplayState> build_state(const ojson& data, std::optional<std::vector<Candle>> candles,
                                         std::optional<IndicatorSet> indicators) {
    if (!data.is_object()) bad("the document is no object");
    auto need = [&](const char* k) -> const ojson* {
        auto it = data.find(k);
        return it == data.end() ? nullptr : &*it;
    };
    auto missing = [](const char* k) { bad(std::string("missing member '") + k + "'"); };
    for (const char* k : {"instrument", "granularity", "all_candles", "all_indicators", "current_index", "balance",
                          "initial_balance"}) {
        const std::string_view key(k);
        if (key == "all_candles" ? !candles : key == "all_indicators" ? !indicators : !need(k)) missing(k);
    }
    auto st = std::make_unique<ReplayState>();
    st->instrument = text_of(*need("instrument"), "instrument");
    st->granularity = text_of(*need("granularity"), "granularity");
    st->all_candles = std::move(*candles);
    st->all_indicators = std::move(*indicators);
    st->current_index = int_of(*need("current_index"), "current_index");
    st->balance = real_of(*need("balance"), "balance");
    st->initial_balance = real_of(*need("initial_balance"), "initial_balance");
    st->is_playing = false;
    st->speed = 1.0;
    if (const ojson* f = need("from_date"); f && !f->is_null()) st->from_date = text_of(*f, "from_date");
    if (const ojson* c = need("created_at")) {
        if (!c->is_null()) st->created_at = text_of(*c, "created_at");
    } else {
        st->created_at = iso_utc_now();
    }
    if (const ojson* d = need("drawings")) st->drawings = *d;
    else st->drawings = ojson::array();
    st->open_trades = trades_from_tree(data, "open_trades");
    st->closed_trades = trades_from_tree(data, "closed_trades");
    st->future_trades = trades_from_tree(data, "future_trades");
    st->pending_trades = trades_from_tree(data, "pending_trades");
    st->future_pending_trades = trades_from_tree(data, "future_pending_trades");
    if (const ojson* t = need("target_date"); t && !t->is_null()) st->target_date = text_of(*t, "target_date");
    st->index_indicators();
    return st;
}

// ---------------------------------------------------------------- typed records from the text

namespace od = json_read::od;

// A number member: integers as int64 when they fit (so "-0" is the integer 0, as
// nlohmann reads it), anything else as a real. A failed get_int64 stops at the first
// character that is no digit and leaves the value unread.
template <class What>
bool number_value(od::value v, const What& what, I64& i, double& d) {
    if (v.type() != od::json_type::number) bad(what() + " is no number");
    if (v.get_int64().get(i) == simdjson::SUCCESS) return true;
    d = v.get_double();
    return false;
}

// Any JSON number as a real.
template <class What>
double real_value(od::value v, const What& what) {
    I64 i;
    double d;
    return number_value(v, what, i, d) ? static_cast<double>(i) : d;
}

// An integer member: integers as they are, reals truncated.
template <class What>
I64 int_value(od::value v, const What& what) {
    I64 i;
    double d;
    if (number_value(v, what, i, d)) return i;
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) bad(what() + " is out of range");
    return static_cast<I64>(d);
}

std::vector<Candle> read_candles(od::value v) {
    if (v.type() != od::json_type::array) bad("all_candles is no array");
    static constexpr std::string_view kNames[] = {"time", "open", "high", "low", "close", "volume"};
    std::vector<Candle> out;
    std::size_t i = 0;
    for (od::value c : v.get_array()) {
        auto where = [&] { return "candle " + std::to_string(i); };
        if (c.type() != od::json_type::object) bad(where() + " is no object");
        Candle cd{};
        unsigned seen = 0;
        for (od::field f : c.get_object()) {
            const std::string_view k = json_read::key(f);
            const auto slot = static_cast<std::size_t>(std::find(std::begin(kNames), std::end(kNames), k) - kNames);
            if (slot == std::size(kNames)) {
                json_read::walk(f.value());
                continue;
            }
            auto what = [&] { return where() + " " + std::string(k); };
            seen |= 1u << slot;
            switch (slot) {
            case 0: cd.time = int_value(f.value(), what); break;
            case 1: cd.open = real_value(f.value(), what); break;
            case 2: cd.high = real_value(f.value(), what); break;
            case 3: cd.low = real_value(f.value(), what); break;
            case 4: cd.close = real_value(f.value(), what); break;
            default: cd.volume = f.value().is_null() ? 0 : int_value(f.value(), what); break;
            }
        }
        for (std::size_t n = 0; n < 5; ++n)
            if (!(seen & (1u << n))) bad(where() + " lacks '" + std::string(kNames[n]) + "'");
        out.push_back(cd);
        ++i;
    }
    return out;
}

std::vector<IndicatorPoint> read_points(od::value v, const std::string& name) {
    std::vector<IndicatorPoint> out;
    if (v.is_null()) return out;
    if (v.type() != od::json_type::array) bad("indicator list " + name + " is no array");
    for (od::value p : v.get_array()) {
        if (p.type() != od::json_type::object) bad("a point of " + name + " is no object");
        IndicatorPoint pt{0, NAN};
        unsigned seen = 0;
        for (od::field f : p.get_object()) {
            const std::string_view k = json_read::key(f);
            if (k == "time") {
                pt.time = int_value(f.value(), [&] { return name + " time"; });
                seen |= 1;
            } else if (k == "value") {
                pt.value = f.value().is_null() ? NAN : real_value(f.value(), [&] { return name + " value"; });
                seen |= 2;
            } else {
                json_read::walk(f.value());
            }
        }
        if (seen != 3) bad("a point of " + name + " lacks time or value");
        out.push_back(pt);
    }
    return out;
}

std::vector<double> read_raw(od::value v, const std::string& name) {
    std::vector<double> out;
    if (v.is_null()) return out;
    if (v.type() != od::json_type::array) bad("raw " + name + " is no array");
    for (od::value e : v.get_array())
        out.push_back(e.is_null() ? NAN : real_value(e, [&] { return "raw " + name + " entry"; }));
    return out;
}

IndicatorSet read_indicators(od::value v) {
    IndicatorSet s;
    if (v.is_null()) return s;
    if (v.type() != od::json_type::object) bad("all_indicators is no object");
    for (od::field f : v.get_object()) {
        const std::string k(json_read::key(f));
        if (k == "rsi") s.rsi = read_points(f.value(), k);
        else if (k == "stoch_k") s.stoch_k = read_points(f.value(), k);
        else if (k == "stoch_d") s.stoch_d = read_points(f.value(), k);
        else if (k == "raw") {
            od::value raw = f.value();
            s.has_raw = false;
            s.raw_rsi.clear();
            s.raw_stoch_k.clear();
            s.raw_stoch_d.clear();
            if (raw.is_null()) continue;
            if (raw.type() != od::json_type::object) bad("raw is no object");
            s.has_raw = true;
            for (od::field rf : raw.get_object()) {
                const std::string rk(json_read::key(rf));
                if (rk == "rsi") s.raw_rsi = read_raw(rf.value(), rk);
                else if (rk == "stoch_k") s.raw_stoch_k = read_raw(rf.value(), rk);
                else if (rk == "stoch_d") s.raw_stoch_d = read_raw(rf.value(), rk);
                else json_read::walk(rf.value());
            }
        } else {
            json_read::walk(f.value());
        }
    }
    return s;
}

// Walks the members of the document's object with `on_member(key, value)`. A document
// that is valid JSON but no object throws `no_object`; text that is no JSON throws
// SessionDataError whatever `no_object` says.
template <class NoObject, class F>
void each_top_member(simdjson::padded_string_view text, NoObject&& no_object, F&& on_member) {
    try {
        json_read::with_document(text, [&](od::document& doc) {
            if (doc.type() != od::json_type::object) {
                json_text::parse(std::string_view(text.data(), text.length()));
                no_object();
            }
            for (od::field f : doc.get_object()) {
                on_member(json_read::key(f), f.value());
            }
            json_read::expect_end(doc);
        });
    } catch (const json_read::SyntaxError& e) {
        throw SessionDataError(std::string("Invalid JSON: ") + e.what());
    } catch (const json_text::DepthError& e) {
        throw SessionDataError(std::string("Invalid JSON: ") + e.what());
    } catch (const ojson::exception& e) {
        throw SessionDataError(std::string("Invalid JSON: ") + e.what());
    }
}

// The rest of an open file in one read into a string of its size (session files run
// to hundreds of megabytes). Throws std::runtime_error when it cannot be read.
std::string read_whole_fd(int fd, const fs::path& path) {
    struct stat sb {};
    std::string out;
    if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<std::size_t>(sb.st_size));
    char buf[1 << 16];
    for (;;) {
        // Read straight into the string's spare capacity when there is some.
        std::size_t room = out.capacity() - out.size();
        std::size_t old = out.size();
        const bool direct = room >= sizeof buf;
        if (direct) out.resize(out.capacity());
        const ssize_t n = direct ? ::read(fd, out.data() + old, room) : ::read(fd, buf, sizeof buf);
        const int err = errno;
        if (direct) out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && err == EINTR) continue;
        if (n < 0)
            throw std::runtime_error(std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                                     path.string() + "'");
        if (n == 0) break;
        if (!direct) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A whole session file as text with the parser's padding after it: mapped when it can
// be (no copy, no zero-fill; the pages come straight from the page cache), else read.
// The mapping lies at the start of a zeroed anonymous one that is longer by the
// padding. Only a regular file is opened, without following a link and without
// blocking (fsutil::open_regular). The mapping sees the file as it was opened: session
// files are only ever replaced by a rename, never written in place.
class FileText {
public:
    explicit FileText(const fs::path& path) {
        const int fd = fsutil::open_regular(path);
        struct stat sb {};
        if (::fstat(fd, &sb) == 0 && sb.st_size > 0) {
            const auto size = static_cast<std::size_t>(sb.st_size);
            void* area = ::mmap(nullptr, size + simdjson::SIMDJSON_PADDING, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (area != MAP_FAILED) {
                if (::mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED) {
                    map_ = area;
                    size_ = size;
                } else {
                    ::munmap(area, size + simdjson::SIMDJSON_PADDING);
                }
            }
        }
        try {
            if (!map_) {
                copy_ = read_whole_fd(fd, path);
                copy_.append(simdjson::SIMDJSON_PADDING, '\0');
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
    ~FileText() {
        if (map_) ::munmap(map_, size_ + simdjson::SIMDJSON_PADDING);
    }
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;

    simdjson::padded_string_view text() const {
        if (map_) return simdjson::padded_string_view(static_cast<const char*>(map_), size_, size_ + simdjson::SIMDJSON_PADDING);
        return simdjson::padded_string_view(copy_.data(), copy_.size() - simdjson::SIMDJSON_PADDING, copy_.size());
    }

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::string copy_;
};

// ---------------------------------------------------------------- CSV

// A text cell that a spreadsheet would run as a formula gets a leading apostrophe.
std::string text_cell(std::string v) {
    if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos) v.insert(0, 1, '\'');
    return v;
}

void csv_field(std::string& out, std::string_view v) {
    if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(v);
        return;
    }
    out.push_back('"');
    for (char c : v) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string real_cell(const std::optional<double>& v) {
    if (!v || *v == 0.0) return {};
    std::string s;
    json_text::append_real(s, *v);
    return s;
}

std::string number_text(double v) {
    std::string s;
    json_text::append_real(s, v);
    return s;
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
    const char* type = v.is_null() ? "NoneType" : v.is_boolean() ? "bool" : v.is_number_float() ? "float" : "int";
    throw std::runtime_error(std::string("object of type '") + type + "' has no len()");
}

SessionListEntry scan_entry(simdjson::padded_string_view text, const std::string& filename) {
    std::optional<ojson> instrument, granularity, from_date, date, balance, created_at, target_date;
    I64 trades = 0;
    auto no_object = [] { throw std::runtime_error("the file holds no JSON object"); };
    each_top_member(text, no_object, [&](std::string_view k, od::value v) {
        if (k == "instrument") instrument = json_read::tree(v);
        else if (k == "granularity") granularity = json_read::tree(v);
        else if (k == "from_date") from_date = json_read::tree(v);
        else if (k == "date") date = json_read::tree(v);
        else if (k == "balance") balance = json_read::tree(v);
        else if (k == "created_at") created_at = json_read::tree(v);
        else if (k == "target_date") target_date = json_read::tree(v);
        else if (k == "closed_trades" && v.type() == od::json_type::array) {
            trades = 0;
            for (od::value t : v.get_array()) {
                json_read::walk(t);
                ++trades;
            }
        } else if (k == "closed_trades") {
            trades = length_of(json_read::tree(v));
        } else {
            json_read::walk(v);
        }
    });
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
    return e;
}

}  // namespace

// ---------------------------------------------------------------- operations

namespace {

// Reads a whole session document; the session changes only when all of it is good.
void load_padded(ReplayEngine& engine, simdjson::padded_string_view text) {
    ojson rest = ojson::object();
    std::optional<std::vector<Candle>> candles;
    std::optional<IndicatorSet> indicators;
    auto no_object = [] { bad("the document is no object"); };
    each_top_member(text, no_object, [&](std::string_view k, od::value v) {
        if (k == "all_candles") candles = read_candles(v);
        else if (k == "all_indicators") indicators = read_indicators(v);
        else rest[std::string(k)] = json_read::tree(v);
    });
    engine.state = build_state(rest, std::move(candles), std::move(indicators));
}

}  // namespace

std::string ReplayEngine::session_file_name() const {
    if (!state) return {};
    const ReplayState& st = *state;
    std::string date;
    for (char c : st.from_date)
        if (c != '-') date.push_back(c);
    std::string name = fsutil::last_component(st.instrument + "_" + st.granularity + "_" + date + ".json");
    if (auto problem = fsutil::name_problem(name)) throw std::invalid_argument(*problem);
    return name;
}

bool ReplayEngine::session_file_conflicts(const std::string& name) const {
    if (!state || name.empty()) return false;
    const fs::path path = backtests_dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    try {
        FileText file(path);
        const SessionListEntry e = scan_entry(file.text(), name);
        return !(e.created_at.is_string() && e.created_at.get_ref<const std::string&>() == state->created_at);
    } catch (const std::exception&) {
        return true;
    }
}

std::string ReplayEngine::save_session() {
    if (!state) return {};
    const ReplayState& st = *state;
    const std::string name = session_file_name();
    fs::create_directories(backtests_dir);
    with_session_file_text(st, [&](std::string_view text) { fsutil::atomic_write(backtests_dir / name, text); });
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
    load_session_text(json_text::dump(data));
}

void ReplayEngine::load_session_text(std::string_view text) {
    load_padded(*this, json_read::PaddedText(text).view());
}

void ReplayEngine::load_session_file(const fs::path& path) {
    FileText file(path);
    load_padded(*this, file.text());
}

std::string ReplayEngine::export_csv() const {
    if (!state) return {};
    std::string out = "#,Direction,EntryTime,EntryPrice,ExitTime,ExitPrice,Lots,StopLoss,TakeProfit,PnL_pips,PnL_usd,"
                      "Result,Notes\r\n";
    I64 row = 0;
    for (const auto& t : state->closed_trades) {
        std::string cells[13];
        cells[0] = std::to_string(++row);
        cells[1] = text_cell(t.direction);
        cells[2] = local_minute(t.entry_time);
        cells[3] = number_text(t.entry_price);
        if (t.exit_time && *t.exit_time != 0) cells[4] = local_minute(*t.exit_time);
        cells[5] = real_cell(t.exit_price);
        cells[6] = number_text(t.lot_size);
        cells[7] = real_cell(t.stop_loss);
        cells[8] = real_cell(t.take_profit);
        cells[9] = real_cell(t.pnl_pips);
        cells[10] = real_cell(t.pnl_usd);
        if (t.result) cells[11] = text_cell(*t.result);
        if (t.notes.is_string()) cells[12] = text_cell(t.notes.get<std::string>());
        else if (!t.notes.is_null()) cells[12] = text_cell(values::to_text(t.notes));
        for (int i = 0; i < 13; ++i) {
            if (i) out.push_back(',');
            csv_field(out, cells[i]);
        }
        out += "\r\n";
    }
    return out;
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
            if (fs::is_directory(path, sec)) throw std::runtime_error("[Errno 21] Is a directory: '" + path.string() + "'");
            FileText file(path);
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
