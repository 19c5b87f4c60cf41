// A replay's name, its end date, the start of a blind backtest and when a replay is saved
// on its own.
#include <algorithm>
#include <cmath>

#include "domain/replay_engine.h"

namespace bv {

namespace {

// Throws before anything is touched, so the setters that go through here change nothing when no
// replay is loaded.
ReplayState& needs_session(const std::unique_ptr<ReplayState>& state) {
    if (!state) throw std::logic_error("this operation needs a replay session");
    return *state;
}

std::string trimmed(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

void ReplayEngine::set_name(std::string name) {
    ReplayState& st = needs_session(state);
    name = trimmed(std::move(name));
    // A name of blanks alone is trimmed to nothing and stored as no name, which makes
    // session_display_name fall back to the default one.
    if (name.empty()) st.name.reset();
    else st.name = std::move(name);
}

void ReplayEngine::set_end_date(std::optional<std::string> end_date) { needs_session(state).end_date = std::move(end_date); }

// Returns true only when the journal id was replaced, here by the session's own id. An id is kept
// if it has 1 to 32 characters, all digits or lowercase a to f.
bool ReplayEngine::keep_journal() {
    ReplayState& st = needs_session(state);
    const auto is_id = [](const std::string& id) {
        return !id.empty() && id.size() <= 32 &&
               id.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    if (st.journal_id && is_id(*st.journal_id)) return false;
    st.journal_id = st.session_id;
    return true;
}

void ReplayEngine::set_blind(std::optional<BlindState> blind) { needs_session(state).blind = blind; }

void ReplayEngine::set_file_name(std::string file_name) {
    ReplayState& st = needs_session(state);
    st.file_name = std::move(file_name);
    st.file_stamp = {};   // read before the first save decides whose it is
}

std::string default_session_name(std::string_view instrument, std::string_view granularity, std::string_view date,
                                  bool blind) {
    std::string out;
    // Empty parts leave no double space: "EURUSD", "H1" and no date give "EURUSD H1". A blind
    // replay puts its fixed words in the date's place, so the name does not give the period away.
    for (std::string_view part : {instrument, granularity, blind ? std::string_view("a ciegas") : date}) {
        if (part.empty()) continue;
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

std::string session_display_name(const ReplayState& st) {
    if (st.name && !st.name->empty()) return *st.name;
    return default_session_name(st.instrument, st.granularity, st.target_date.empty() ? st.from_date : st.target_date,
                                st.blind.has_value());
}

std::optional<std::int64_t> end_date_limit(std::string_view end_date) {
    const auto day = parse_ymd(end_date);
    if (!day) return std::nullopt;
    // One day is added so that the end date itself still falls within the limit.
    return *day + 86400;
}

int blind_span_days(std::string_view granularity) {
    if (granularity == "M1") return 90;
    if (granularity == "M5") return 180;
    if (granularity == "M15" || granularity == "M30") return 365;
    if (granularity == "H1") return 730;
    if (granularity == "H4") return 1095;
    return 1825;
}

// Maps u, meant to run from 0 to 1, evenly onto the indices lo to hi. The candles must be in
// ascending time order for the binary search. With 10000 candles and lo at 2000, room is 500 and
// hi 9499, so u = 0.5 gives 2000 + floor(0.5 * 7500) = 5750.
std::int64_t blind_start_index(std::span<const Candle> candles, std::string_view granularity, double u) {
    const auto n = static_cast<std::int64_t>(candles.size());
    if (n == 0) return 0;
    const std::int64_t warm_until = candles.front().time + std::int64_t{date_buffer_days(granularity)} * 86400;
    std::int64_t lo = std::lower_bound(candles.begin(), candles.end(), warm_until,
                                       [](const Candle& c, std::int64_t t) { return c.time < t; }) -
                      candles.begin();
    // A history shorter than the warm-up: its middle, as much before as after.
    if (lo >= n) lo = n / 2;
    // Keeps up to 500 candles after the start to replay, or half of what remains when the history
    // is short.
    const std::int64_t room = std::min<std::int64_t>(500, (n - lo) / 2);
    const std::int64_t hi = std::max(lo, n - 1 - room);
    if (!(u >= 0)) u = 0;   // NaN included
    const auto pick = lo + static_cast<std::int64_t>(std::floor(u * static_cast<double>(hi - lo + 1)));
    // With u = 1 the pick lands one past hi, which the clamp brings back.
    return std::clamp(pick, lo, hi);
}

TradeMark trade_mark(const ReplayState& st) {
    return {st.open_trades.size(),   st.pending_trades.size(),        st.closed_trades.size(),
            st.future_trades.size(), st.future_pending_trades.size(), st.trade_edits.size()};
}

bool autosave_due(const TradeMark& saved, const TradeMark& now, bool playing, double seconds_since_save) {
    // A changed count is due at once, even while paused; elapsed time matters only during
    // playback.
    return saved != now || (playing && seconds_since_save >= kAutoSaveSeconds);
}

}  // namespace bv
