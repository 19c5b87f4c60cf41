// JSON forms of the replay's windows, the session list and the session file, written
// with the records' one streaming output (domain/json_out.h).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "domain/replay_engine.h"
#include "domain/challenge_json.h"
#include "domain/higher_timeframe.h"
#include "domain/json_out.h"
#include "support/values.h"

namespace bv {

using namespace json_out;

// The object is parsed from the streamed text instead of being built by hand, so both forms have
// the same fields and number format.
ojson trade_json(const Trade& t) { return ojson::parse(json_out::text(t)); }

ojson stats_json(const std::optional<Statistics>& s) { return ojson::parse(json_out::text(s)); }

void write_candle_window(json_text::Writer& w, const CandleWindow& win) {
    w.begin_object();
    w.key("candles");
    json_out::write(w, win.candles);
    w.key("indicators");
    // The indicators key is written in both cases; without a session it holds an empty object, so
    // a reader need not test for a missing key.
    if (win.has_session) write_points(w, win.indicators);
    else w.begin_object().end_object();
    w.field("local_focus", win.local_focus);
    w.field("global_offset", win.global_offset);
    w.field("has_more_history", win.has_more_history);
    w.end_object();
}

void write_historical_page(json_text::Writer& w, const HistoricalPage& page) {
    w.begin_object();
    w.key("candles");
    json_out::write(w, page.candles);
    w.key("indicators");
    if (page.has_session) write_points(w, page.indicators);
    else w.begin_object().end_object();
    w.field("has_more", page.has_more);
    w.field("new_offset", page.new_offset);
    w.end_object();
}

void write_session_list(json_text::Writer& w, const std::vector<SessionListEntry>& entries) {
    write_with(w, [&](auto& o) {
        app_array(o, std::span<const SessionListEntry>(entries),
                  [](auto& out, const SessionListEntry& e) { app_record<kSessionListFields>(out, e); });
    });
}

ojson session_list_json(const std::vector<SessionListEntry>& entries) {
    json_text::Writer w;
    write_session_list(w, entries);
    return ojson::parse(w.str());
}

// Gives a starting size in bytes for the output buffers, from rough costs per element and not an
// exact count. A session with 1000 candles and nothing else gives 256 + 120000 = 120256.
std::size_t json_out::payload_estimate(const ReplayState& st) {
    const auto& ind = st.all_indicators;
    std::size_t points = 0, raw = 0;
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        points += ind.points[k].size();
        raw += ind.raw[k].size();
    }
    return 256 + st.all_candles.size() * 120 + points * 40 + raw * 12 +
           (st.open_trades.size() + st.closed_trades.size() + st.future_trades.size() + st.pending_trades.size()) * 340;
}

// The session file's own members (found by the record writer as overloads of its own).
namespace json_out {
// These overloads choose the form by the member's type, so a new member of one of these types in
// the session file is written the same way without further code.
template <class O>
void app_member(O& o, const std::vector<Candle>& v) { app_candles(o, v); }
template <class O>
void app_member(O& o, const IndicatorSet& v) { app_full_set(o, v); }
// Session files keep the trades' event moments too.
template <class O>
void app_member(O& o, const Trade& t) { app_record<kTradeFileFields>(o, t); }
template <class O>
void app_member(O& o, const TradeEdit& e) { app_record<kTradeEditFields>(o, e); }

}  // namespace json_out

namespace json_out {
template <class O>
void app_member(O& o, const CandlesRef& ref) { app_record<kCandlesRefFields>(o, ref); }
template <class O>
void app_member(O& o, const studies::ChartStudies& set) {
    // The setups are first gathered into a JSON array, which is then written by the overload for
    // plain JSON values.
    ojson list = ojson::array();
    for (const studies::StudySetup& s : set.setups()) list.push_back(studies::study_setup_json(s));
    app_member(o, list);
}
}  // namespace json_out

namespace {

// The session file's members: with a candle reference, all_candles holds only the candles
// after those it names, and the indicator set is left out when it holds their settings.
struct SessionFileMembers : AllMembers {
    const ReplayState& st;
    // The indicators may be left out only when the reference holds their settings, since
    // complete_session_candles calculates them again from those. A reference without settings
    // keeps them in the file, as nothing could restore them.
    bool leaves_out(std::string_view name) const {
        return (name == "all_indicators" && st.candles_ref && st.candles_ref->indicators) ||
               (name == "studies" && st.studies.empty());
    }
    template <class O, class V>
    void write(O& o, std::string_view name, const V& v) const {
        if constexpr (std::is_same_v<V, std::vector<Candle>>) {
            if (st.candles_ref) {
                // The count is clamped to between 0 and the number of candles, so that subspan
                // stays in range. With 1000 candles and a count of 900, the last 100 are written;
                // those are the ones complete_session_candles appends to the stored ones.
                const std::size_t named = std::min(v.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, st.candles_ref->count)));
                app_candles(o, std::span<const Candle>(v).subspan(named));
                return;
            }
        }
        AllMembers::write(o, name, v);
    }
};

// The empty braces initialise the AllMembers base, and `st` the reference the policy consults
// while the record is written.
template <class O>
void app_session_file(O& o, const ReplayState& st) { app_record<kSessionFileFields>(o, st, SessionFileMembers{{}, st}); }

}  // namespace

// Gives the file's text as a string of its own, with the same members as with_session_file_text.
std::string session_file_text(const ReplayState& st) {
    std::string s;
    s.reserve(payload_estimate(st));
    OutT<std::string, true> o{s};
    app_session_file(o, st);
    return s;
}

// Hands the text to `consume` as a view into a local buffer. The view is valid only during that
// call, so a consumer that needs the text later must copy it; an exception from it passes through
// to the caller.
void with_session_file_text(const ReplayState& st, const std::function<void(std::string_view)>& consume) {
    HugeBuf buf(payload_estimate(st));
    OutT<HugeBuf, true> o{buf};
    app_session_file(o, st);
    consume(buf.view());
}

}  // namespace bv
