// The replay's messages: whole message texts in the compact style, written straight
// from the engine's records.
#include "server/protocol/replay_messages.h"
#include "server/protocol/study_messages.h"

#include "domain/challenge_json.h"

#include "domain/higher_timeframe.h"
#include "domain/json_out.h"
#include "support/values.h"

namespace bv {

using namespace json_out;

namespace {

// trade_sl_hit for a trade closed at its stop-loss, trade_tp_hit otherwise.
std::string_view hit_type(const Trade& t) {
    return t.result == ExitReason::stop_loss ? "trade_sl_hit" : "trade_tp_hit";
}

// Counts every loaded candle, also those the replay has not revealed yet, as a signed number like
// the cursor.
std::int64_t total_of(const ReplayState& st) { return static_cast<std::int64_t>(st.all_candles.size()); }

// Only sizes the reserve: a low guess costs a reallocation, not correctness. With 2 open, 1
// pending and 7 closed trades it gives 512 + 360 * 10 = 4112 bytes.
std::size_t trades_estimate(const ReplayState& st) {
    return 512 + 360 * (st.open_trades.size() + st.pending_trades.size() + st.closed_trades.size());
}

// Writes the play loop's step message. [tail_begin, tail_end) receives the span of
// ,"open_trades":[...],"pending_trades":[...],"closed_trades":[...],"stats":{...}
// which the iteration's hit messages share.
std::string play_step_text(const ReplayEngine& engine, std::span<const Candle> revealed, std::size_t& tail_begin,
                           std::size_t& tail_end) {
    // The callers have checked that there is a session and that `revealed` holds a candle; both
    // are used below without a test.
    const ReplayState& st = *engine.session();
    std::string s;
    s.reserve(trades_estimate(st) + 256 + revealed.size() * 200);
    Compact o{s};
    // While the chart shows a view, the periods from the one holding the first revealed
    // candle on (the first may have been forming), with their points.
    const bool view = shows_view(engine);
    HigherTimeframeView periods;
    if (view) periods = view_periods_since(engine, revealed.front().time).view;
    // Counts the candles the message will carry, not the ones revealed: five revealed candles
    // inside one period of the view still make a replay_candle.
    const bool single = view ? periods.candles.size() == 1 : revealed.size() == 1;
    const std::int64_t cur = shown_index(engine);
    s.push_back('{');
    o.first_key("type"); o.text(single ? "replay_candle" : "replay_batch");
    o.next_key("current_index"); o.integer(cur);
    // Trails the index by 500 and stops at zero: index 1200 gives 700, index 300 gives 0.
    o.next_key("global_offset"); o.integer(std::max<std::int64_t>(0, cur - 500));
    o.next_key("total"); o.integer(shown_total(engine));
    o.next_key("balance"); o.real(st.balance);
    o.next_key("instrument"); o.text(st.instrument);
    o.next_key("timeframe"); o.text(shown_timeframe(engine));
    // Kept as offsets rather than pointers, since `s` may reallocate while it grows. The span
    // starts with the comma before open_trades and ends before candle and session_id, so it can be
    // pasted into another object after any member.
    tail_begin = s.size();
    app_trade_lists(o, st);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    tail_end = s.size();
    if (view) {
        if (single) {
            o.next_key("candle"); app_candle(o, periods.candles.front());
            o.next_key("indicators");
            app_per_series(o, [&](std::size_t k) {
                const auto& pts = periods.indicators.points[k];
                // The newest point of the series stands for the single period; a series without
                // points passes nullopt and so still gets its turn in the per-series output.
                app_opt_point(o, pts.empty() ? std::nullopt : std::optional<IndicatorPoint>(pts.back()));
            });
        } else {
            o.next_key("candles"); app_candles(o, periods.candles);
            o.next_key("indicators"); app_point_lists(o, periods.indicators);
            o.next_key("all_indicators"); app_point_lists(o, periods.indicators);
        }
    } else if (single) {
        o.next_key("candle"); app_candle(o, revealed.front());
        o.next_key("indicators");
        app_per_series(o, [&](std::size_t k) { app_opt_point(o, engine.step_indicator_at(static_cast<int>(k), cur)); });
    } else {
        o.next_key("candles"); app_candles(o, revealed);
        // Points of the revealed positions, read from the raw arrays.
        o.next_key("indicators");
        const std::size_t ind_begin = s.size();
        // Assumes `revealed` ends at the cursor: with index 120 and 3 revealed candles the
        // positions are 118, 119 and 120.
        const std::int64_t first = cur - static_cast<std::int64_t>(revealed.size()) + 1;
        app_per_series(o, [&](std::size_t k) {
            s.push_back('[');
            bool any = false;
            for (std::int64_t i = first; i <= cur; ++i) {
                auto p = engine.step_indicator_at(static_cast<int>(k), i);
                // A position without a value is skipped, so a list can be shorter than `revealed`.
                // That is why the comma depends on `any` and not on the position.
                if (!p) continue;
                if (any) o.comma();
                any = true;
                app_point(o, *p);
            }
            s.push_back(']');
        });
        // Both keys carry the same lists; copying the text just written saves reading every point
        // a second time.
        const std::string ind = s.substr(ind_begin);
        o.next_key("all_indicators");
        s += ind;
    }
    o.next_key("session_id"); o.text(st.session_id);
    s.push_back('}');
    return s;
}

// `tail` must begin with its own comma, because it is appended directly after the balance. The
// balance is the session's present one, so all hits of one iteration show the same figure, not the
// balance after each single trade.
std::string play_hit_with(const ReplayEngine& engine, const Trade& trade, std::string_view tail) {
    const ReplayState& st = *engine.session();
    std::string s;
    s.reserve(tail.size() + 600);
    Compact o{s};
    s.push_back('{');
    o.first_key("type"); o.text(hit_type(trade));
    o.next_key("trade"); app_trade(o, trade);
    o.next_key("balance"); o.real(st.balance);
    s += tail;
    s.push_back('}');
    return s;
}

}  // namespace

// Returns the messages in sending order: the step, the study values when there are any, then one
// hit for each closed trade. Two closed trades make at most four messages. The step has to stay
// first, as the hits cut their shared tail out of it, which spares writing the trade lists and
// statistics again for each one.
std::vector<std::string> play_iteration_messages(const ReplayEngine& engine, std::span<const Candle> revealed,
                                                 std::span<const Trade> closed) {
    std::vector<std::string> out;
    if (!engine.session() || revealed.empty()) return out;
    out.reserve(2 + closed.size());
    std::size_t tb = 0, te = 0;
    out.push_back(play_step_text(engine, revealed, tb, te));
    if (std::string studies = replay_studies_since(engine, revealed.front().time); !studies.empty())
        out.push_back(std::move(studies));
    for (const auto& t : closed) {
        // A view into the first message's text, valid because that string is not changed after it
        // was written.
        std::string_view tail(out.front().data() + tb, te - tb);
        out.push_back(play_hit_with(engine, t, tail));
    }
    return out;
}

// The same step text without studies or hits; the tail offsets are filled in and dropped.
std::string play_step_message(const ReplayEngine& engine, std::span<const Candle> revealed) {
    if (!engine.session() || revealed.empty()) return {};
    std::size_t tb, te;
    return play_step_text(engine, revealed, tb, te);
}

// For a hit sent on its own: builds the tail that play_iteration_messages takes from the step
// message, with the same members in the same order, so both ways give the same layout.
std::string play_hit_message(const ReplayEngine& engine, const Trade& trade) {
    if (!engine.session()) return {};
    std::string tail;
    Compact o{tail};
    app_trade_lists(o, *engine.session());
    o.next_key("stats");
    app_stats(o, engine.get_statistics());
    return play_hit_with(engine, trade, tail);
}

// Fills in the engine's own last points, cursor and candle count, and leaves the writing to the
// overload below.
std::string step_candle_message(const ReplayEngine& engine, const Candle& candle) {
    if (!engine.session()) return {};
    return step_candle_message(engine, candle, engine.current_last_points(), engine.session()->current_index,
                               total_of(*engine.session()));
}

// Candle, points, index and total come from the caller, while balance, trades and statistics are
// read from the session as it is now. `points` needs an entry for each series, as it is indexed by
// series number.
std::string step_candle_message(const ReplayEngine& engine, const Candle& candle,
                                const PerSeries<std::optional<IndicatorPoint>>& points, std::int64_t index,
                                std::int64_t total) {
    if (!engine.session()) return {};
    const ReplayState& st = *engine.session();
    std::string s;
    s.reserve(trades_estimate(st) + 512);
    Compact o{s};
    s.push_back('{');
    o.first_key("type"); o.text("replay_candle");
    o.next_key("candle"); app_candle(o, candle);
    o.next_key("indicators");
    app_per_series(o, [&](std::size_t k) { app_opt_point(o, points[k]); });
    o.next_key("current_index"); o.integer(index);
    o.next_key("total"); o.integer(total);
    o.next_key("balance"); o.real(st.balance);
    app_trade_lists(o, st);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    o.next_key("session_id"); o.text(st.session_id);
    s.push_back('}');
    return s;
}

// Smaller than the play loop's hit: it carries the statistics but no trade lists.
std::string step_hit_message(const ReplayEngine& engine, const Trade& trade) {
    if (!engine.session()) return {};
    std::string s;
    Compact o{s};
    s.push_back('{');
    o.first_key("type"); o.text(hit_type(trade));
    o.next_key("trade"); app_trade(o, trade);
    o.next_key("balance"); o.real(engine.session()->balance);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    s.push_back('}');
    return s;
}


std::string loaded_session_message(const ReplayEngine& engine) {
    if (!engine.session()) return {};
    const ReplayState& st = *engine.session();
    std::string s;
    s.reserve(payload_estimate(st));
    Compact o{s};
    s.push_back('{');
    o.first_key("type"); o.text("backtest_loaded_session");
    // The revealed part only: candles through the cursor and their indicator values.
    const auto visible = engine.get_visible_candles();
    o.next_key("candles"); app_candles(o, visible);
    o.next_key("all_indicators");
    // The indicator values are bounded by the last visible candle's time and the visible count, so
    // later ones are not given away. With nothing visible there is no last candle to read, and
    // INT64_MIN takes the place of its time.
    app_full_set(o, st.all_indicators, visible.empty() ? INT64_MIN : visible.back().time, visible.size());
    o.next_key("current_index"); o.integer(st.current_index);
    o.next_key("total"); o.integer(total_of(st));
    o.next_key("balance"); o.real(st.balance);
    o.next_key("instrument"); o.text(st.instrument);
    o.next_key("granularity"); o.text(st.granularity);
    app_trade_lists(o, st);
    o.next_key("initial_balance"); o.real(st.initial_balance);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    o.next_key("drawings");
    // Drawings that count as empty are written as [], so the member is present either way.
    if (values::truthy(st.drawings)) o.value(st.drawings);
    else s.append("[]");
    o.next_key("instrument_info"); o.value(instrument_json(st.instrument_info));
    o.next_key("spread_pips"); o.real(st.spread_pips);
    o.next_key("commission_per_lot"); o.real(st.commission_per_lot);
    o.next_key("session_id"); o.text(st.session_id);
    // Writes name, end_date and blind through the field list that the other session messages use,
    // so they stay alike here. The false is the same as in message_text, where members also follow
    // an earlier one.
    app_members<protocol::SessionInfo::fields>(o, protocol::session_info(st), false);
    o.next_key("target_date"); o.text(st.target_date);
    o.next_key("challenge"); app_member(o, st.challenge);
    s.push_back('}');
    return s;
}

// The values are matched by position, so their order must follow the declaration of SessionInfo:
// name, end_date, blind.
protocol::SessionInfo protocol::session_info(const ReplayState& st) {
    return {session_display_name(st), st.end_date, st.blind};
}

}  // namespace bv
