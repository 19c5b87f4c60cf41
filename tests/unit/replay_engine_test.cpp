// Replay session start, views without look-ahead, and the JSON forms of the views.
#include <cmath>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "domain/replay_engine.h"
#include "domain/json_out.h"
#include "replay_test_util.h"
#include "support/rounding.h"

namespace bv {
namespace {

using testutil::flat_candles;
using testutil::full_indicators;

// 72 hourly candles from 2024-03-14 00:00 UTC: 2024-03-15 00:00 is candle 24.
constexpr std::int64_t T0 = 1710374400;

// One row of the start table. start_date is a JSON value, so text, whole and real numbers and null
// all go through the same start_session argument; log is compared with the complete captured
// output, so a row that expects no text also proves that nothing was printed.
struct StartCase {
    const char* name;
    ojson start_date;
    std::int64_t index;
    std::string log;   // expected console output ("" for none)
};

TEST(ReplayStart, FindsTheStartingCandle) {
    // The target is printed with one decimal even when it is whole. Candle 24 is T0 + 24 * 3600 =
    // 1710374400 + 86400 = 1710460800, the target in the log.
    const std::string found24 = "[REPLAY] Found precise starting index 24 for target 1710460800.0\n";
    // The start is the first candle whose time is not before the target: 1710460800 gives 24,
    // while half a second more passes that candle and gives 25. Text of a date with a time counts
    // from that day's midnight, so 10:30 still gives 24. Text that can't be read falls back to
    // candle 0 with an error line; a date after the last candle, null and zero fall back to 0
    // silently.
    const std::vector<StartCase> cases = {
        {"date text", "2024-03-15", 24, found24},
        {"date and time text", "2024-03-15 10:30", 24, found24},
        {"number", 1710460800, 24, found24},
        {"real number", 1710460800.5, 25, "[REPLAY] Found precise starting index 25 for target 1710460800.5\n"},
        {"digit text", "1710460800", 24, found24},
        {"digit text with a point", "1710460800.5", 25,
         "[REPLAY] Found precise starting index 25 for target 1710460800.5\n"},
        {"two points", "1710460800.5.1", 0,
         "[REPLAY] Error finding start index: '1710460800.5.1' is not a date of the form YYYY-MM-DD\n"},
        {"sign", "-1710460800", 0,
         "[REPLAY] Error finding start index: '-1710460800' is not a date of the form YYYY-MM-DD\n"},
        {"day/month/year", "15/03/2024", 0,
         "[REPLAY] Error finding start index: '15/03/2024' is not a date of the form YYYY-MM-DD\n"},
        {"after the last candle", "2030-01-01", 0, ""},
        {"null", nullptr, 0, ""},
        {"empty text", "", 0, ""},
        {"zero", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayEngine e;
        // The capture wraps start_session alone, so output from anything else can't slip into the
        // comparison with the row's log.
        testing::internal::CaptureStdout();
        e.start_session(flat_candles(72, T0), instrument_record("EUR_USD"), "H1", 1000.0, {}, "2024-01-01", c.start_date);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
        // Even the rows whose start date can't be used must leave a session open, standing on
        // candle 0.
        ASSERT_TRUE(e.session());
        EXPECT_EQ(testutil::state(e).current_index, c.index);
    }
}

// The same engine is started twice. The first session is left playing and with an open trade, so
// the checks on is_playing and open_trades fail if the second start carries anything over.
TEST(ReplayStart, BuildsAFreshSession) {
    ReplayEngine e;
    testutil::start(e, flat_candles(5));
    testutil::state(e).is_playing = true;
    e.open_trade(Side::buy, 0.1);
    e.start_session(flat_candles(10), instrument_record("GBP_USD"), "M5", 5000.0, {}, "", "2024-03-15");
    const ReplayState& st = testutil::state(e);
    EXPECT_EQ(st.instrument, "GBP_USD");
    EXPECT_EQ(st.granularity, "M5");
    EXPECT_EQ(st.all_candles.size(), 10u);
    EXPECT_FALSE(st.is_playing);
    EXPECT_EQ(st.speed, 1.0);
    EXPECT_EQ(st.balance, 5000.0);
    EXPECT_EQ(st.initial_balance, 5000.0);
    EXPECT_TRUE(st.open_trades.empty());
    EXPECT_EQ(st.from_date, "2024-03-15");   // from_date empty: the start date's text
    // With no drawings yet the value is an empty array, not null.
    EXPECT_EQ(st.drawings, ojson::array());
    EXPECT_FALSE(st.all_indicators.has_raw);
    // The fraction is optional in the pattern because iso_utc leaves it out when the microseconds
    // are exactly zero.
    EXPECT_TRUE(std::regex_match(st.created_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
        << st.created_at;
}

// Microseconds are padded to six digits, so 5 becomes .000005 and not .5, and a zero count drops
// the point and the digits altogether.
TEST(ReplayStart, CreatedAtForm) {
    EXPECT_EQ(iso_utc(1714566896, 123456), "2024-05-01T12:34:56.123456+00:00");
    EXPECT_EQ(iso_utc(1714566896, 5), "2024-05-01T12:34:56.000005+00:00");
    EXPECT_EQ(iso_utc(1714566896, 0), "2024-05-01T12:34:56+00:00");
}

// The replayed moment is the end of the current candle; a session of another timeframe
// stands on the last candle that has ended by then.
TEST(ReplayStart, LastCandleEndedByAMoment) {
    ReplayEngine none;
    // Without a session there are no candles to search, and the answer is index 0 instead of a
    // failure.
    EXPECT_EQ(none.last_index_ended_by(1710374400), 0);
    ReplayEngine e;
    const std::int64_t t0 = 1710374400;   // 2024-03-14 00:00 UTC, H1 candles from there
    auto candles = testutil::flat_candles(10, t0, 3600);
    // From here on index and hour differ: index 4 is 04:00, index 5 is 06:00, and the last of the
    // nine candles is index 8 at 09:00. A result worked out by dividing the elapsed time by 3600
    // would be wrong after the gap.
    candles.erase(candles.begin() + 5);   // a gap: 05:00 is missing
    testutil::start(e, candles);
    testutil::state(e).current_index = 2;
    // Candle 2 opens at 02:00 and lasts an hour, so the moment is 03:00, its end and not its
    // opening time.
    EXPECT_EQ(testutil::state(e).replayed_moment(), t0 + 3 * 3600);
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {t0 + 3600, 0},             // the first candle ends exactly then
        {t0 + 3600 - 1, 0},         // none has ended: the first
        {t0 + 3 * 3600 + 900, 2},   // 03:15 (an M15 candle 03:00 ended): 02:00 is the last whole hour
        {t0 + 4 * 3600, 3},
        {t0 + 6 * 3600 + 1800, 4},  // 06:30 inside the gap's neighbour: 04:00 ended, 06:00 not
        {t0 + 7 * 3600, 5},         // 06:00 (index 5 after the gap) ended
        {t0 + 100 * 3600, 8},       // after the history: the last
    };
    for (const auto& [moment, index] : cases) {
        SCOPED_TRACE(moment - t0);
        EXPECT_EQ(e.last_index_ended_by(moment), index);
        // The chosen candle must have ended by the moment. The std::max makes room for the one
        // exception: at t0 + 3599 no candle has ended, yet index 0 is returned, and that candle
        // ends at t0 + 3600.
        EXPECT_LE(testutil::state(e).all_candles[static_cast<std::size_t>(index)].time + 3600, std::max(moment, t0 + 3600));
    }
}

TEST(ReplayViews, NoSessionGivesEmptyResults) {
    ReplayEngine e;
    EXPECT_FALSE(e.get_current_candle());
    EXPECT_TRUE(e.get_visible_candles().empty());
    EXPECT_FALSE(e.current_step_indicator("rsi"));
    auto ind = e.get_current_indicators();
    EXPECT_TRUE(ind.points[RSI].empty() && ind.points[STOCH_K].empty() && ind.points[STOCH_D].empty());

    json_text::Writer w;
    write_candle_window(w, e.get_candles_window(10));
    // With no session the indicators are an empty object, whereas a session's window names its
    // three lists even when one of them is empty.
    EXPECT_EQ(w.str(), R"({"candles":[],"indicators":{},"local_focus":0,"global_offset":0,"has_more_history":false})");
    json_text::Writer p;
    write_historical_page(p, e.get_historical_page(10));
    EXPECT_EQ(p.str(), R"({"candles":[],"indicators":{},"has_more":false,"new_offset":0})");
}

// A session with zero candles is still a session, so these calls get past a check for a missing
// one and have to cope with current_index pointing at no candle. The start date is given as well,
// so the search for it also runs over an empty history.
TEST(ReplayViews, EmptyHistoryDoesNotFail) {
    ReplayEngine e;
    e.start_session({}, instrument_record("EUR_USD"), "H1", 100.0, {}, "2024-01-01", "2024-03-15");
    EXPECT_FALSE(e.get_current_candle());
    EXPECT_TRUE(e.get_visible_candles().empty());
    auto win = e.get_candles_window(0);
    EXPECT_TRUE(win.candles.empty());
    EXPECT_TRUE(e.get_historical_page(100).candles.empty());
    EXPECT_TRUE(e.step_forward(3).first.empty());
    EXPECT_EQ(e.step_backward(2), 0);
}

TEST(ReplayViews, CurrentCandleVisibleCandlesAndIndicators) {
    ReplayEngine e;
    auto candles = flat_candles(10, T0);
    e.start_session(candles, instrument_record("EUR_USD"), "H1", 100.0, full_indicators(candles), "2024-01-01");
    // The tests set current_index directly instead of stepping, so what the views return here
    // depends on that index and not on how it was reached.
    testutil::state(e).current_index = 4;
    ASSERT_TRUE(e.get_current_candle());
    EXPECT_EQ(e.get_current_candle()->time, candles[4].time);
    // The current candle is included: index 4 shows candles 0 to 4, five in all, and the indicator
    // lists end at the same candle.
    EXPECT_EQ(e.get_visible_candles().size(), 5u);

    auto ind = e.get_current_indicators();
    ASSERT_EQ(ind.points[RSI].size(), 5u);
    EXPECT_EQ(ind.points[RSI].back().time, candles[4].time);
    EXPECT_EQ(ind.points[STOCH_D].back().value, 14.25);
    // The cut set holds the point lists only; the raw arrays are not passed on with it.
    EXPECT_FALSE(ind.has_raw);

    testutil::state(e).current_index = 0;
    EXPECT_EQ(e.get_current_indicators().points[RSI].size(), 1u);

    // An index past the end is not clamped to the last candle: the candle is absent and the lists
    // are empty.
    testutil::state(e).current_index = 100;   // outside the history
    EXPECT_FALSE(e.get_current_candle());
    EXPECT_TRUE(e.get_current_indicators().points[RSI].empty());
}

TEST(ReplayViews, LastPointsMatchTheCurrentListsSortedOrNot) {
    ReplayEngine e;
    auto candles = flat_candles(6, T0);
    IndicatorSet s = full_indicators(candles);
    // Unsorted %D list: the last point in list order at or before the current time counts.
    s.points[STOCH_D] = {{candles[3].time, 1.0}, {candles[1].time, 2.0}, {candles[5].time, 3.0}};
    e.start_session(candles, instrument_record("EUR_USD"), "H1", 100.0, s, "2024-01-01");
    // Traced for %D: at i = 0 no point is old enough, so there is none. At 1 and 2 the point of
    // candle 1 gives 2.0. At 3 and 4 it is still 2.0, because candle 1 stands after candle 3 in
    // the list, though candle 3 is later in time. At 5 it is 3.0. A binary search by time, or
    // taking the latest time, would break the match with the lists.
    for (std::int64_t i = 0; i < 6; ++i) {
        testutil::state(e).current_index = i;
        auto ind = e.get_current_indicators();
        auto last = e.current_last_points();
        // The order has to be that of current_last_points, since both are read with the same k.
        const std::vector<IndicatorPoint>* lists[] = {&ind.points[RSI], &ind.points[STOCH_K], &ind.points[STOCH_D]};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::to_string(i) + "/" + std::to_string(k));
            if (lists[k]->empty()) {
                EXPECT_FALSE(last[k]);
            } else {
                ASSERT_TRUE(last[k]);
                EXPECT_EQ(last[k]->time, lists[k]->back().time);
                EXPECT_EQ(last[k]->value, lists[k]->back().value);
            }
        }
    }
}

// current_step_indicator takes the value from the raw array at current_index and the time from the
// candle there. Each array is judged by itself: a null or a missing tail in one doesn't hide the
// others.
TEST(ReplayViews, StepIndicatorReadsTheRawArraysByPosition) {
    ReplayEngine e;
    auto candles = flat_candles(5, T0);
    IndicatorSet s = full_indicators(candles);
    s.raw[RSI][2] = NAN;       // null entry
    s.raw[STOCH_K].resize(3);  // shorter than the history
    s.points[RSI].clear();            // the lists play no part
    e.start_session(candles, instrument_record("EUR_USD"), "H1", 100.0, s, "2024-01-01");

    testutil::state(e).current_index = 1;
    auto p = e.current_step_indicator("rsi");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->time, candles[1].time);
    EXPECT_EQ(p->value, 11.0);
    testutil::state(e).current_index = 2;
    EXPECT_FALSE(e.current_step_indicator("rsi"));
    EXPECT_TRUE(e.current_step_indicator("stoch_k"));
    // Position 3 is just past the three entries left in the %K array, so that key gives nothing,
    // while the full %D array still answers.
    testutil::state(e).current_index = 3;
    EXPECT_FALSE(e.current_step_indicator("stoch_k"));
    EXPECT_TRUE(e.current_step_indicator("stoch_d"));
    // An unknown key gives an empty result, the same as a missing value, and doesn't throw.
    EXPECT_FALSE(e.current_step_indicator("macd"));

    // Without raw arrays every key gives null.
    e.start_session(candles, instrument_record("EUR_USD"), "H1", 100.0, {}, "2024-01-01");
    for (const char* k : {"rsi", "stoch_k", "stoch_d"}) EXPECT_FALSE(e.current_step_indicator(k));
}

TEST(ReplayViews, WindowsAndPagesOfALongHistory) {
    ReplayEngine e;
    auto candles = flat_candles(3000, T0, 300);
    e.start_session(candles, instrument_record("EUR_USD"), "M5", 100.0, full_indicators(candles), "2024-01-01");

    // A window ends at the candle asked for and reaches back at most 500 candles before it by
    // default. Only 120 exist before candle 120, so the window starts at 0 and holds 121 candles.
    auto w = e.get_candles_window(120);
    EXPECT_EQ(w.candles.size(), 121u);
    EXPECT_EQ(w.local_focus, 120);
    EXPECT_EQ(w.global_offset, 0);
    EXPECT_FALSE(w.has_more_history);
    EXPECT_EQ(w.indicators.points[RSI].size(), 121u);

    // Here the limit applies: 2000 - 500 = 1500 is the offset, the focus is at 2000 - 1500 = 500
    // within the window, and both ends count, which makes 501 candles. Nothing after the focus is
    // given out.
    w = e.get_candles_window(2000);
    ASSERT_EQ(w.candles.size(), 501u);
    EXPECT_EQ(w.candles.front().time, candles[1500].time);
    EXPECT_EQ(w.candles.back().time, candles[2000].time);
    EXPECT_EQ(w.local_focus, 500);
    EXPECT_EQ(w.global_offset, 1500);
    EXPECT_TRUE(w.has_more_history);
    ASSERT_EQ(w.indicators.points[STOCH_K].size(), 501u);
    EXPECT_EQ(w.indicators.points[STOCH_K].front().time, candles[1500].time);

    // The offset is exclusive: a page from 1500 ends at candle 1499, so it joins the window above
    // without repeating its first candle. new_offset, 1200, is what the next call passes to go on
    // further back.
    auto p = e.get_historical_page(1500, 300);
    ASSERT_EQ(p.candles.size(), 300u);
    EXPECT_EQ(p.candles.front().time, candles[1200].time);
    EXPECT_EQ(p.candles.back().time, candles[1499].time);
    EXPECT_TRUE(p.has_more);
    EXPECT_EQ(p.new_offset, 1200);
    EXPECT_EQ(p.indicators.points[RSI].size(), 300u);

    // Fewer candles are left than the page size, so the page is cut to 0 to 199 instead of
    // starting at a negative index, and has_more turns false.
    p = e.get_historical_page(200, 300);
    ASSERT_EQ(p.candles.size(), 200u);
    EXPECT_EQ(p.candles.front().time, candles[0].time);
    EXPECT_FALSE(p.has_more);
    EXPECT_EQ(p.new_offset, 0);

    // The window ends at the history's end.
    w = e.get_candles_window(5000, 10);
    // A focus outside the 3000 candles gives an empty window and isn't moved back to the last
    // candle.
    EXPECT_TRUE(w.candles.empty());
    w = e.get_candles_window(2999, 10);
    EXPECT_EQ(w.candles.size(), 11u);
}

TEST(ReplayViews, WindowListsLeaveOutNullsAndForeignTimes) {
    ReplayEngine e;
    auto candles = flat_candles(5, T0);
    IndicatorSet s;
    // Two of the four points survive: the NAN one is a null, and the one a second after candle 1
    // matches no candle's time, although it lies within the window's span.
    s.points[RSI] = {{candles[0].time, 1.0}, {candles[1].time, NAN}, {candles[1].time + 1, 2.0}, {candles[2].time, 3.0}};
    s.points[STOCH_K] = {{candles[2].time, 4.0}, {candles[0].time, 5.0}};   // unsorted: list order kept
    e.start_session(candles, instrument_record("EUR_USD"), "H1", 100.0, s, "2024-01-01");
    auto w = e.get_candles_window(2);
    json_text::Writer wr;
    write_candle_window(wr, w);
    const std::string c0 = "{\"time\":1710374400,\"open\":1.1,\"high\":1.101,\"low\":1.099,\"close\":1.1,\"volume\":100}";
    // Parsing allows the indicators to be compared alone. The expected text has stoch_k before
    // stoch_d, so this also relies on ojson keeping members in the order written.
    auto j = ojson::parse(wr.str());
    EXPECT_EQ(j["indicators"].dump(),
              R"({"rsi":[{"time":1710374400,"value":1.0},{"time":1710381600,"value":3.0}],)"
              R"("stoch_k":[{"time":1710381600,"value":4.0},{"time":1710374400,"value":5.0}],"stoch_d":[]})");
    // 12 is the length of the opening {"candles":[ so exactly the first candle's text is compared,
    // including its member order and number forms, which the parsed value would not show.
    EXPECT_EQ(wr.str().substr(0, 12 + c0.size()), "{\"candles\":[" + c0);
    EXPECT_EQ(j["local_focus"], 2);
}

TEST(ReplayJson, TradeObjectHasItsSixteenFieldsInOrder) {
    Trade t;
    t.id = "0a1b2c3d";
    t.instrument = "EUR_USD";
    t.direction = Side::sell;
    t.entry_time = 1700000000;
    t.entry_price = 1.1;
    // Whole numbers are assigned to lot_size and the two pnl members on purpose: they must still
    // be written with a decimal, as 1.0, 100.0 and 1000.0. stop_loss stays unset to show that an
    // absent value is written as null and not left out.
    t.lot_size = 1;
    t.take_profit = 1.09;
    t.exit_time = 1700003600;
    t.exit_price = 1.09;
    t.pnl_pips = 100;
    t.pnl_usd = 1000;
    t.status = TradeStatus::closed;
    t.result = ExitReason::take_profit;
    t.notes = "caf\xc3\xa9, \"ok\"";
    json_text::Writer w;
    json_out::write(w, t);
    EXPECT_EQ(w.str(),
              R"({"id":"0a1b2c3d","instrument":"EUR_USD","direction":"SELL","entry_time":1700000000,)"
              R"("entry_price":1.1,"lot_size":1.0,"stop_loss":null,"take_profit":1.09,"exit_time":1700003600,)"
              R"("exit_price":1.09,"pnl_pips":100.0,"pnl_usd":1000.0,"status":"closed","result":"TP",)"
              R"("risk_percent":0.0,"notes":"caf\u00e9, \"ok\"",)"
              // Members added later follow the sixteen.
              R"("spread_pips":0.0,"commission_per_lot":0.0,"commission_usd":0.0,"costs_usd":0.0,)"
              R"("initial_stop_loss":null,"r_multiple":null,"trailing_stop_pips":null,"trail_since":null,)"
              R"("trail_base":null,"parent_id":null,"tags":[]})");
    // The line style puts a space after each colon and comma, unlike the default style above, but
    // none before closing brackets. The trade is nested under a key to show that the style holds
    // inside an outer object.
    json_text::Writer l(json_text::Style::line);
    l.begin_object().key("t");
    t.notes = nullptr;
    json_out::write(l, t);
    l.end_object();
    EXPECT_NE(l.str().find(R"({"t": {"id": "0a1b2c3d", "instrument": "EUR_USD")"), std::string::npos);
    EXPECT_NE(l.str().find(R"("notes": null, "spread_pips": 0.0, )"), std::string::npos);
    EXPECT_NE(l.str().find(R"("tags": []}})"), std::string::npos);
    // trade_json gives a JSON value instead of text, so the member is read back as a number.
    EXPECT_EQ(trade_json(t)["lot_size"].get<double>(), 1.0);
}

}  // namespace
}  // namespace bv
