// Studies on the charts: the values the replay sends never come from a candle after the
// clock (every kind, steps, play batches, rewinds, folded views), the live chart's tick
// values equal a full computation, study sets are kept in session files and bad sets are
// refused naming the member.
#include <gtest/gtest.h>

#include <random>

#include "domain/higher_timeframe.h"
#include "domain/studies.h"
#include "replay_test_util.h"
#include "server/live_handlers.h"
#include "server/protocol/requests.h"
#include "server/protocol/study_messages.h"
#include "study_test_util.h"

using namespace bv;
using studies::StudyResult;
using studies::StudySetup;
using studies::testutil::all_setups;
using studies::testutil::random_candles;

namespace {

// The rows message `msg` ({times, studies}) holds, for each of its times, the values a
// computation over `candles` (the chart's candles up to that row's, nothing later) gives
// for the last candle of `upto(time)`.
template <class Upto>
void expect_rows(const ojson& msg, std::span<const StudySetup> setups, Upto&& upto, const std::string& where) {
    const ojson& times = msg.at("times");
    const ojson& got = msg.at("studies");
    ASSERT_EQ(got.size(), setups.size()) << where;
    for (std::size_t j = 0; j < times.size(); ++j) {
        const std::int64_t t = times[j].get<std::int64_t>();
        const std::vector<Candle> prefix = upto(t);
        ASSERT_FALSE(prefix.empty()) << where;
        ASSERT_EQ(prefix.back().time, t) << where;
        for (std::size_t s = 0; s < setups.size(); ++s) {
            const StudyResult want = studies::compute_study(setups[s], prefix);
            ASSERT_EQ(got[s].at("id"), setups[s].id) << where;
            for (std::size_t k = 0; k < want.lines.size(); ++k) {
                const ojson& v = got[s].at("lines")[k].at("values")[j];
                const double w = want.lines[k].values.back();
                const std::string at = where + " " + setups[s].id + "." + std::string(want.lines[k].name) + " t=" +
                                       std::to_string(t);
                if (std::isfinite(w)) EXPECT_EQ(v.is_number() ? v.get<double>() : -1e300, w) << at;
                else EXPECT_TRUE(v.is_null()) << at << " got " << v.dump();
            }
        }
    }
}

// Candles 0..the one at time `t`.
std::vector<Candle> candles_upto(std::span<const Candle> all, std::int64_t t) {
    const auto end = std::upper_bound(all.begin(), all.end(), t, [](std::int64_t x, const Candle& c) { return x < c.time; });
    return {all.begin(), end};
}

// Random moves of a replay: steps of 1 to 5 candles (a play batch), now and then a rewind,
// each answered by the studies message the server sends after it; `since` is the step's
// first revealed candle (none after a rewind, answered with whole views).
template <class Check>
void random_walk(ReplayEngine& e, std::uint32_t seed, int moves, Check&& check) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> bars(1, 5), back(1, 40), pick(0, 9);
    for (int m = 0; m < moves && !e.session()->at_last_candle(); ++m) {
        if (pick(rng) == 0) {
            e.step_backward(back(rng));
            check(replay_studies_message(e, shown_index(e) - 500), "rewind " + std::to_string(m), std::nullopt);
            continue;
        }
        const auto [revealed, closed] = e.step_forward(bars(rng));
        if (revealed.empty()) break;
        check(replay_studies_since(e, revealed.front().time), "step " + std::to_string(m), revealed.front().time);
    }
}

// Side chart `slot`'s studies message among `messages` (the side charts' messages of a
// move), checked to end at the period holding the clock and to hold values computed over
// the periods of the revealed candles only; whether its last period was forming.
bool expect_side_studies(const ReplayEngine& e, const std::vector<std::string>& messages, std::size_t slot,
                         std::span<const StudySetup> setups, const std::string& where) {
    const ReplayState::SideChart& side = e.session()->side_charts[slot];
    const std::vector<Candle> periods = aggregate_candles(e.get_visible_candles(), timeframe_seconds(side.timeframe));
    int found = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const ojson msg = ojson::parse(messages[i]);
        if (msg.at("type") != "replay_studies") continue;
        EXPECT_TRUE(msg.contains("slot")) << where;
        if (msg.value("slot", -1) != static_cast<int>(slot)) continue;
        ++found;
        // Right after its chart's view, with the same periods.
        const ojson view = ojson::parse(messages.at(i - 1));
        EXPECT_EQ(view.at("slot"), slot) << where;
        EXPECT_EQ(view.at("candles").size(), msg.at("times").size()) << where;
        EXPECT_EQ(msg.at("timeframe"), side.timeframe) << where;
        EXPECT_EQ(msg.at("times").back(), periods.back().time) << where;
        expect_rows(msg, setups, [&](std::int64_t t) { return candles_upto(periods, t); }, where + " slot " + std::to_string(slot));
    }
    EXPECT_EQ(found, 1) << where;
    const std::size_t next = static_cast<std::size_t>(e.session()->current_index + 1);
    return next < e.session()->all_candles.size() &&
           period_start(e.session()->all_candles[next].time, timeframe_seconds(side.timeframe)) == periods.back().time;
}

}  // namespace

// The property behind every replay study message: the values sent for the candle at the
// clock equal a computation over the candles up to it, for every kind, through steps,
// batches, rewinds (a restart of the state) and steps after them (the state going on).
// The same for a chart beside the replay, over its periods of the revealed candles (the
// last one forming), through a change of its timeframe; a side chart without studies sends
// its view only.
TEST(ReplayStudies, ValuesComeOnlyFromRevealedCandles) {
    const std::vector<StudySetup> setups = all_setups();
    for (std::uint32_t seed : {11u, 12u}) {
        const std::vector<Candle> candles = random_candles(260, seed);
        ReplayEngine e;
        testutil::start(e, candles);
        e.set_studies(setups);
        e.set_side_chart(0, "H2", ojson::object());
        e.set_side_chart(1, "H4", ojson::object());
        e.set_side_studies(1, setups);
        int messages = 0, forming = 0;
        random_walk(e, seed, 150, [&](const std::string& text, const std::string& where, std::optional<std::int64_t> since) {
            ASSERT_FALSE(text.empty()) << where;
            const ojson msg = ojson::parse(text);
            EXPECT_EQ(msg.at("type"), "replay_studies");
            EXPECT_FALSE(msg.contains("slot")) << where;
            EXPECT_EQ(msg.at("times").back(), e.session()->current_candle()->time) << where;
            expect_rows(msg, setups, [&](std::int64_t t) { return candles_upto(candles, t); }, where);
            if (++messages == 40) {
                // Cleared, the chart sends an empty view and keeps its set; at another
                // timeframe its studies are computed again over its periods.
                e.set_side_chart(1, "", ojson());
                EXPECT_EQ(side_chart_messages(e, 1).size(), 1u) << where;
                e.set_side_chart(1, "D", ojson::object());
                forming += expect_side_studies(e, side_chart_messages(e, 1), 1, setups, where + " to D");
            }
            const std::vector<std::string> sides = side_charts_messages(e, since);
            EXPECT_EQ(sides.size(), 3u) << where;   // the H2 view, the side chart's view and its studies
            forming += expect_side_studies(e, sides, 1, setups, where);
        });
        EXPECT_GT(messages, 50);
        EXPECT_GT(forming, 20) << "moves that end inside a side chart's period";
    }
}

// A folded view (a higher timeframe of the revealed candles) computes its studies over its
// periods: the forming period's values are those of its revealed part.
TEST(ReplayStudies, FoldedViewUsesItsPeriodsUpToTheClock) {
    const std::vector<StudySetup> setups = all_setups();
    const std::vector<Candle> candles = random_candles(400, 21);
    ReplayEngine e;
    testutil::start(e, candles);
    e.set_studies(setups);
    e.step_forward(30);
    ASSERT_TRUE(set_view(e, "H4", ojson::object()));
    int forming = 0;
    random_walk(e, 21, 60, [&](const std::string& text, const std::string& where, std::optional<std::int64_t>) {
        const ojson msg = ojson::parse(text);
        EXPECT_EQ(msg.at("timeframe"), "H4");
        // The periods of the revealed candles, the last one holding the clock.
        const std::vector<Candle> periods = aggregate_candles(e.get_visible_candles(), 4 * 3600);
        EXPECT_EQ(msg.at("times").back(), periods.back().time) << where;
        forming += shown_forming(e);
        expect_rows(msg, setups, [&](std::int64_t t) { return candles_upto(periods, t); }, where);
    });
    EXPECT_GT(forming, 10) << "steps that end inside a period";
}

// Without studies no message is sent; a set is kept in the session file (its last member)
// and read back, and a file without it loads with none.
TEST(ReplayStudies, SetKeptInSessionFiles) {
    const std::vector<Candle> candles = random_candles(40, 3);
    ReplayEngine e;
    testutil::start(e, candles);
    e.step_forward(5);
    EXPECT_EQ(replay_studies_since(e, e.session()->current_candle()->time), "");
    const std::string plain = session_file_text(*e.session());
    EXPECT_EQ(plain.find("\"studies\""), std::string::npos);
    EXPECT_TRUE(read_session_text(plain)->studies.empty());

    const std::vector<StudySetup> setups = all_setups();
    e.set_studies(setups);
    const std::string text = session_file_text(*e.session());
    const std::size_t at = text.rfind(", \"studies\": [");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("\"", text.find(']', at + 14)), std::string::npos) << "studies is the last member";
    EXPECT_EQ(read_session_text(text)->studies.setups(), setups);

    std::string bad = text;
    bad.replace(bad.find("\"period\": 20"), 12, "\"period\": 0");
    try {
        read_session_text(bad);
        ADD_FAILURE() << "a study with period 0 was read";
    } catch (const SessionDataError& e) {
        EXPECT_NE(std::string(e.what()).find("params.period"), std::string::npos) << e.what();
    }
}

// A chart's study set as the page sends it: bad ones are refused with studies_invalid and
// a text naming the member at fault.
TEST(StudyRequests, BadSetsNameTheMember) {
    struct Case {
        const char* studies;
        const char* member;
    };
    const Case cases[] = {
        {R"({"kind": "sma"})", "studies"},
        {R"([{"kind": "sma", "params": {"period": 0}}])", "params.period"},
        {R"([{"kind": "ema", "params": {"source": "median"}}])", "params.source"},
        {R"([{"kind": "macd", "params": {"fast": 2.5}}])", "params.fast"},
        {R"([{"kind": "bollinger", "params": {"multiplier": -1}}])", "params.multiplier"},
        {R"([{"kind": "psar", "params": {"step": 0.3, "max": 0.2}}])", "params.max"},
        {R"([{"kind": "rsi2"}])", "kind"},
        {R"([{"kind": "sma", "colour": "red"}])", "colour"},
        {R"([{"kind": "sma", "id": "a"}, {"kind": "ema", "id": "a"}])", "studies[1].id"},
        {R"([{"kind": "sma", "period": 5}])", "period"},
    };
    for (const Case& c : cases) {
        try {
            read_studies_request(ojson::parse(c.studies));
            ADD_FAILURE() << c.studies << " was read";
        } catch (const protocol::RequestError& e) {
            EXPECT_EQ(e.code, "studies_invalid") << c.studies;
            EXPECT_NE(std::string(e.what()).find(c.member), std::string::npos) << c.studies << ": " << e.what();
        }
    }
    EXPECT_EQ(read_studies_request(ojson::parse(R"([{"kind": "sma"}, {"kind": "sma", "id": "sma-2"}])")).size(), 2u);
    ojson many = ojson::array();
    for (std::size_t i = 0; i <= kMaxStudies; ++i) many.push_back({{"kind", "sma"}, {"id", "s" + std::to_string(i)}});
    EXPECT_THROW(read_studies_request(many), protocol::RequestError);
    many.erase(many.size() - 1);
    EXPECT_EQ(read_studies_request(many).size(), kMaxStudies);
}

// The live chart: studies_data follows the history with the values of every candle; each
// tick's candle_update carries the forming candle's values as its last member, equal to a
// full computation over the buffer, while candles close under it.
TEST(LiveStudies, TickValuesEqualAFullComputation) {
    const std::vector<StudySetup> setups = all_setups();
    const std::vector<Candle> candles = random_candles(300, 31);
    std::vector<CandleData> history;
    for (const Candle& c : candles) history.push_back({c.time, c.open, c.high, c.low, c.close, c.volume, true});
    history.back().complete = false;
    DataManager dm;
    dm.set_history(history, "EUR_USD", "H1");
    std::vector<ojson> sent;
    const SafeSend send{[&](std::string s) { sent.push_back(ojson::parse(s)); }, {}};
    Config cfg;
    cfg.data = Config::defaults();

    // Without studies the messages are as they were.
    send_history(dm, cfg, send);
    ASSERT_EQ(sent.size(), 1u);
    local_price_callback({candles.back().time + 10, 1.0, 1.0, std::nullopt}, "EUR_USD", &dm, send, cfg);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent.back().contains("studies"));
    dm.set_history(history, "EUR_USD", "H1");

    dm.studies.set(setups);
    sent.clear();
    send_history(dm, cfg, send);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("type"), "history");
    EXPECT_EQ(sent[1].at("type"), "studies_data");
    EXPECT_EQ(sent[1].at("times").size(), candles.size());
    expect_rows(sent[1], setups, [&](std::int64_t t) { return candles_upto(candles, t); }, "history");

    // Ticks every 20 minutes for a day: candles close and new ones form.
    std::mt19937 rng(32);
    std::uniform_real_distribution<double> move(-0.8, 0.8);
    double price = candles.back().close;
    std::int64_t t = candles.back().time + 60;
    for (int n = 0; n < 72; ++n, t += 1200) {
        price += move(rng);
        sent.clear();
        local_price_callback({t, price - 0.01, price + 0.01, std::nullopt}, "EUR_USD", &dm, send, cfg);
        ASSERT_EQ(sent.size(), 1u);
        const ojson& update = sent[0];
        ASSERT_EQ(update.at("type"), "candle_update");
        ASSERT_EQ(update.items().begin().key(), "type");
        ASSERT_EQ((--update.end()).key(), "studies") << "the studies are the last member";
        std::vector<Candle> now;
        for (const CandleData& c : dm.candles) now.push_back(to_candle(c));
        now.push_back(to_candle(*dm.current_candle));
        expect_rows(update.at("studies"), setups, [&](std::int64_t) { return now; }, "tick " + std::to_string(n));
    }
}

// Views changed back and forth, steps and rewinds between them, then the session saved:
// every message ends at the clock of its view.
TEST(ReplayStudies, ViewChangesKeepValuesAtTheClock) {
    const std::vector<StudySetup> setups = all_setups();
    const std::vector<Candle> candles = random_candles(300, 41);
    ReplayEngine e;
    testutil::start(e, candles);
    e.set_studies(setups);
    e.step_forward(100);
    for (const char* tf : {"H4", "H1", "D", "", "H4"}) {
        ASSERT_TRUE(set_view(e, tf, ojson::object())) << tf;
        for (int n = 0; n < 3; ++n) {
            const ojson msg = ojson::parse(replay_studies_message(e, shown_index(e) - 500));
            EXPECT_EQ(msg.at("times").back(), view_periods(e).empty() || !shows_view(e)
                                                  ? e.session()->current_candle()->time
                                                  : view_periods(e).back().time)
                << tf;
            const auto [revealed, closed] = e.step_forward(2);
            EXPECT_FALSE(replay_studies_since(e, revealed.front().time).empty());
            e.step_backward(1);
        }
    }
    EXPECT_NE(session_file_text(*e.session()).find("\"studies\""), std::string::npos);
}
