// A funded-account challenge over a replay: its rules read from messages and files, each
// limit checked on the candles revealed (minute by minute when minutes are held), the
// target, the largest lot, rewinds and session files.
#include <gtest/gtest.h>

#include "domain/challenge.h"
#include "domain/replay_engine.h"
#include "replay_test_util.h"

namespace bv {
namespace {

using testutil::flat_candles;
using testutil::state;

// EUR_USD, no costs: one lot moves 10.0 per pip. The candles of flat_candles are H1 from
// 2024-03-14 00:00 UTC, closing at 1.1000.
constexpr std::int64_t kT0 = 1710374400;

// Opens at 1.1 and by default closes there too, so a trade opened at 1.1 is even again at the
// close and only the high and low can hurt or help it. High comes before low in the arguments.
Candle bar(std::int64_t t, double high, double low, double close = 1.1) { return {t, 1.1, high, low, close, 1}; }

// Dereferences the challenge without checking it, so set_challenge must have been called on the
// engine first.
const Challenge& challenge(const ReplayEngine& e) { return *state(e).challenge; }

// Sets the daily limit alone. The other limits stay unset, so a breach under these rules can only
// come from the daily loss; the reset keeps its default of 17:00 New York unless the caller
// changes it.
ChallengeRules daily(DailyLossBasis basis, double limit = 100) {
    ChallengeRules r;
    r.daily_loss_limit = limit;
    r.daily_loss_basis = basis;
    return r;
}

TEST(ChallengeRulesReader, ReadsMembersAndRefusesWrongOnesByName) {
    const ChallengeRules r = read_challenge_rules(ojson::parse(
        R"({"account_size": 50000, "daily_loss_limit": 2500, "daily_loss_basis": "balance", "reset_hour": 0,
            "reset_zone": "UTC", "max_drawdown": 5000, "drawdown_kind": "trailing", "profit_target": 4000,
            "min_trading_days": 4, "max_lot": 2})"));
    EXPECT_EQ(r.account_size, 50000);
    EXPECT_EQ(r.daily_loss_limit, 2500);
    EXPECT_EQ(r.daily_loss_basis, DailyLossBasis::balance);
    EXPECT_EQ(r.reset_hour, 0);
    EXPECT_EQ(r.reset_zone, "UTC");
    EXPECT_EQ(r.drawdown_kind, DrawdownKind::trailing);
    EXPECT_EQ(r.min_trading_days, 4);
    EXPECT_EQ(r.max_lot, 2);
    // Absent and null members: unset limits, the defaults.
    const ChallengeRules d = read_challenge_rules(ojson::parse(R"({"max_drawdown": null})"));
    // Limits are optionals, and a null member is read like an absent one: the limit stays unset
    // rather than becoming zero, which any loss would reach.
    EXPECT_FALSE(d.max_drawdown || d.daily_loss_limit || d.profit_target || d.max_lot);
    EXPECT_EQ(d.reset_hour, 17);
    EXPECT_EQ(d.reset_zone, "America/New_York");
    EXPECT_EQ(d.daily_loss_basis, DailyLossBasis::equity);
    EXPECT_EQ(d.drawdown_kind, DrawdownKind::fixed);

    // Each row pairs a bad message with a word its error must contain. An unknown member such as
    // "max_lots" is refused, since ignoring it would silently drop the limit a user meant to set.
    // Hours must be whole and below 24, and a message that is not an object is reported under
    // "challenge".
    const std::vector<std::pair<const char*, const char*>> refused = {
        {R"({"daily_loss_limit": "mucho"})", "daily_loss_limit"},
        {R"({"max_drawdown": -5})", "max_drawdown"},
        {R"({"daily_loss_basis": "margin"})", "daily_loss_basis"},
        {R"({"drawdown_kind": 1})", "drawdown_kind"},
        {R"({"reset_hour": 24})", "reset_hour"},
        {R"({"reset_hour": 1.5})", "reset_hour"},
        {R"({"reset_zone": "Mars/Olympus"})", "Mars/Olympus"},
        {R"({"min_trading_days": -1})", "min_trading_days"},
        {R"({"max_lots": 1})", "max_lots"},
        {R"([1])", "challenge"},
    };
    for (const auto& [text, named] : refused) {
        SCOPED_TRACE(text);
        try {
            read_challenge_rules(ojson::parse(text));
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "read";
        } catch (const ChallengeError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    }
}

TEST(ChallengeDay, StartsAtTheResetHourOfItsZoneAcrossClockChanges) {
    struct Case {
        const char* name;
        std::int64_t hour;
        const char* zone;
        std::int64_t t, start;
    };
    // Before the reset hour, the day began at the previous reset: at 21:30Z on 8 March the start
    // is 22:00Z on the 7th. Resets are not always 24 hours apart: the day begun at 22:00Z on 9
    // March ends at 21:00Z on the 10th, 23 hours later, so the start has to be worked out in local
    // time and not by subtracting 86400 seconds.
    const std::vector<Case> cases = {
        // New York on standard time (UTC-5): 17:00 is 22:00 UTC.
        {"after the reset, winter", 17, "America/New_York", 1709937000 /* 2024-03-08 22:30Z */, 1709935200},
        {"before the reset, winter", 17, "America/New_York", 1709933400 /* 21:30Z */, 1709848800},
        // On daylight time (UTC-4) since 2024-03-10: 17:00 is 21:00 UTC.
        {"after the reset, summer", 17, "America/New_York", 1710192600 /* 2024-03-11 21:30Z */, 1710190800},
        {"the day began before the clocks moved", 17, "America/New_York", 1710072000 /* 2024-03-10 12:00Z */,
         1710021600 /* 2024-03-09 22:00Z */},
        {"back to standard time", 17, "America/New_York", 1730674800 /* 2024-11-03 23:00Z */, 1730671200},
        {"midnight UTC", 0, "UTC", 1710400000, 1710374400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Challenge ch;
        ch.rules.reset_hour = c.hour;
        ch.rules.reset_zone = c.zone;
        EXPECT_EQ(challenge_day_start(ch, c.t), c.start);
    }
}

// The buy is opened on candle 0 at 1.1000 and the step reveals candle 1 with the low under test.
// At 10 per pip, a low of 1.0985 is an open loss of 150, while a stop at 1.0988 caps the loss at
// 120 and realises it. A loss of exactly 100 already breaks the limit of 100.
TEST(ChallengeDailyLoss, OnBalanceCountsClosedTradesOnEquityTheWorstPrice) {
    struct Case {
        const char* name;
        DailyLossBasis basis;
        double low;                        // of the candle revealed
        std::optional<double> stop_loss;   // of the one-lot buy opened at 1.1000
        std::optional<double> breach;      // the loss that broke the limit of 100
        double daily_loss_after;
    };
    const std::vector<Case> cases = {
        {"equity: the low breaks it", DailyLossBasis::equity, 1.0985, std::nullopt, 150.0, 150.0},
        {"balance: an open loss does not count", DailyLossBasis::balance, 1.0985, std::nullopt, std::nullopt, 0.0},
        {"balance: a stop-loss hit counts", DailyLossBasis::balance, 1.0985, 1.0988, 120.0, 120.0},
        {"equity: reaching the limit breaks it", DailyLossBasis::equity, 1.0990, std::nullopt, 100.0, 100.0},
        {"equity: below the limit, the figure at the close", DailyLossBasis::equity, 1.0992, std::nullopt,
         std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayEngine e;
        auto candles = flat_candles(3);
        candles[1] = bar(candles[1].time, 1.101, c.low);
        testutil::start(e, candles);
        e.set_challenge(daily(c.basis));
        e.open_trade(Side::buy, 1.0, c.stop_loss);
        e.step_forward();
        const ChallengeState& s = challenge(e).state;
        // An empty breach in the table means the challenge is expected to stay active.
        EXPECT_EQ(s.status, c.breach ? ChallengeStatus::breached : ChallengeStatus::active);
        if (c.breach) {
            ASSERT_TRUE(s.breach);
            EXPECT_EQ(s.breach->rule, ChallengeRule::daily_loss);
            EXPECT_EQ(s.breach->time, candles[1].time);
            EXPECT_DOUBLE_EQ(s.breach->value, *c.breach);
            EXPECT_EQ(s.breach->limit, 100);
        }
        // Once broken, the figure stays at the loss that broke the limit, even though the candle
        // closes back at 1.1. Unbroken, it is taken at the close: in the last case the low of
        // 1.0992 costs 80 for a moment, yet 0 is reported.
        EXPECT_NEAR(s.daily_loss, c.daily_loss_after, 1e-9);
    }
}

TEST(ChallengeDailyLoss, ANewDayStartsFromTheBalanceAtItsReset) {
    // Reset at midnight UTC: 180 lost on each of two days stays within 300 a day; the same
    // two losses on one day break it.
    for (const bool next_day : {true, false}) {
        SCOPED_TRACE(next_day ? "two days" : "one day");
        ReplayEngine e;
        auto candles = flat_candles(30);
        // Candle 0 opens at midnight UTC, so candle 25 lies an hour into the second day while
        // candle 5 is still in the first.
        const std::size_t second = next_day ? 25 : 5;   // candle 24 opens the next day
        candles[2] = bar(candles[2].time, 1.101, 1.0980);
        // A trade opened while candle `second` is the newest one can first be stopped by the
        // candle after it, so the falling bar goes at second + 1.
        candles[second + 1] = bar(candles[second + 1].time, 1.101, 1.0980);
        testutil::start(e, candles);
        ChallengeRules r = daily(DailyLossBasis::balance, 300);
        r.reset_hour = 0;
        r.reset_zone = "UTC";
        e.set_challenge(r);
        e.open_trade(Side::buy, 1.0, 1.0982);   // loses 180 on candle 2
        e.step_forward(static_cast<std::int64_t>(second));
        e.open_trade(Side::buy, 1.0, 1.0982);
        e.step_forward();
        EXPECT_EQ(challenge(e).state.status, next_day ? ChallengeStatus::active : ChallengeStatus::breached);
        // After the reset, only the second loss of 180 counts. On a single day both add up to 360,
        // which is over 300.
        EXPECT_NEAR(challenge(e).state.daily_loss, next_day ? 180.0 : 360.0, 1e-9);
    }
}

// At the low of candle 3 the equity is 10300 - 250 = 10050. The fixed floor is 10000 - 200 = 9800,
// so the account holds; the trailing floor is 10300 - 200 = 10100, so it breaks.
TEST(ChallengeDrawdown, StaticFromTheAccountSizeTrailingFromThePeakBalance) {
    // +300 at a take-profit, then an open loss of 250: still above the account size, 250
    // under the peak balance; the limit is 200.
    struct Case {
        DrawdownKind kind;
        ChallengeStatus status;
        double drawdown;
    };
    for (const auto& c : {Case{DrawdownKind::fixed, ChallengeStatus::active, 0.0},
                          Case{DrawdownKind::trailing, ChallengeStatus::breached, 250.0}}) {
        SCOPED_TRACE(to_text(c.kind));
        ReplayEngine e;
        auto candles = flat_candles(5);
        candles[1] = bar(candles[1].time, 1.1030, 1.099);
        candles[3] = bar(candles[3].time, 1.101, 1.0975);
        testutil::start(e, candles);
        ChallengeRules r;
        r.max_drawdown = 200;
        r.drawdown_kind = c.kind;
        e.set_challenge(r);
        e.open_trade(Side::buy, 1.0, std::nullopt, 1.1030);
        e.step_forward(2);
        // Checked for both kinds: the peak balance is tracked even when the drawdown is measured
        // from the account size.
        EXPECT_EQ(challenge(e).state.peak_balance, 10300);
        e.open_trade(Side::buy, 1.0);
        e.step_forward();
        const ChallengeState& s = challenge(e).state;
        EXPECT_EQ(s.status, c.status);
        if (c.status == ChallengeStatus::breached) {
            ASSERT_TRUE(s.breach);
            EXPECT_EQ(s.breach->rule, ChallengeRule::max_drawdown);
            EXPECT_DOUBLE_EQ(s.breach->value, c.drawdown);
        } else {
            // 10300 - 250 at the low is above 10000; at the close the trade is even.
            EXPECT_EQ(s.drawdown, c.drawdown);
        }
    }
}

// The take-profit at 1.1015 earns 15 pips, or 150 against a target of 100, so after candle 1 only
// the number of trading days can hold back the pass.
TEST(ChallengeTarget, PassesWhenTheProfitAndTheTradingDaysAreBothMet) {
    struct Case {
        const char* name;
        std::int64_t min_days;
        ChallengeStatus after_first, after_second;
    };
    const std::vector<Case> cases = {
        {"one day is enough", 1, ChallengeStatus::passed, ChallengeStatus::passed},
        {"a second trading day passes it", 2, ChallengeStatus::active, ChallengeStatus::passed},
        {"three days needed", 3, ChallengeStatus::active, ChallengeStatus::active},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayEngine e;
        auto candles = flat_candles(30);
        candles[1] = bar(candles[1].time, 1.1015, 1.099);
        testutil::start(e, candles);
        ChallengeRules r;
        r.profit_target = 100;
        r.min_trading_days = c.min_days;
        r.reset_hour = 0;
        r.reset_zone = "UTC";
        e.set_challenge(r);
        e.open_trade(Side::buy, 1.0, std::nullopt, 1.1015);   // +150 on candle 1
        e.step_forward();
        EXPECT_EQ(challenge(e).state.trading_days, 1);
        EXPECT_EQ(challenge(e).state.status, c.after_first);
        // One step plus these 24 lands on candle 25; the day changed at candle 24.
        e.step_forward(24);   // the next day
        e.open_trade(Side::buy, 0.1);
        // No candle is revealed between the opening and this check, so opening a trade must itself
        // count the trading day and evaluate the target.
        EXPECT_EQ(challenge(e).state.status, c.after_second);
        // Once passed, the count stops: the trade opened on the second day leaves trading_days at
        // 1.
        EXPECT_EQ(challenge(e).state.trading_days, c.after_first == ChallengeStatus::passed ? 1 : 2);
        if (c.after_second == ChallengeStatus::passed && c.after_first != ChallengeStatus::passed) {
            EXPECT_EQ(challenge(e).state.passed_at, candles[25].time);
        }
    }
}

TEST(ChallengeMaxLot, RefusesLargerOrdersWhileActiveOnly) {
    ReplayEngine e;
    auto candles = flat_candles(4);
    candles[1] = bar(candles[1].time, 1.101, 1.0950);
    testutil::start(e, candles);
    ChallengeRules r;
    r.max_lot = 0.5;
    r.max_drawdown = 100;
    e.set_challenge(r);
    try {
        e.open_trade(Side::buy, 0.6);
        ADD_FAILURE() << "opened";
    } catch (const TradeRefused& err) {
        // The message must quote the size that was asked for.
        EXPECT_NE(std::string(err.what()).find("0.6"), std::string::npos) << err.what();
    }
    EXPECT_THROW(e.open_trade(Side::sell, 0.51, std::nullopt, std::nullopt, 1.2), TradeRefused);   // a pending order too
    // A refused order must leave nothing behind, neither an open trade nor a pending one.
    EXPECT_TRUE(state(e).open_trades.empty() && state(e).pending_trades.empty());
    // The largest lot is inclusive, so exactly 0.5 is accepted.
    e.open_trade(Side::buy, 0.5);
    e.step_forward();   // 50 pips against half a lot: 250, the drawdown limit broken
    // Asserted rather than expected, because the check that follows means something only once the
    // challenge is no longer active.
    ASSERT_EQ(challenge(e).state.status, ChallengeStatus::breached);
    // Practice after the breach: any lot.
    EXPECT_NO_THROW(e.open_trade(Side::buy, 0.6));
}

// Two buys at 1.1000 on an H1 candle whose minutes are known: A (1 lot, stop
// 1.0995) stops out at minute 10 for -50; B (half a lot, no stop) is at -25 then, and at
// -75 at minute 40 when the low 1.0985 comes. Daily loss on equity, limit 100.
struct MinuteFixture {
    ReplayEngine e;
    std::vector<Candle> candles = flat_candles(4);
    std::int64_t t1 = 0;
    // Both trades are opened while candle 0 is the newest, and the minutes are handed over before
    // candle 1 is revealed, so the first step already has them. Without minutes the engine has
    // only the H1 bar, with the same low of 1.0985.
    explicit MinuteFixture(bool with_minutes) {
        t1 = candles[1].time;
        candles[1] = bar(t1, 1.101, 1.0985);
        testutil::start(e, candles);
        e.set_challenge(daily(DailyLossBasis::equity));
        e.open_trade(Side::buy, 1.0, 1.0995);
        e.open_trade(Side::buy, 0.5);
        if (!with_minutes) return;
        std::vector<Candle> minutes;
        for (std::int64_t m = 0; m < 60; ++m) {
            // Minutes 10 and 40 carry the two falls; the others dip to 1.0998, above A's stop and
            // costing at most 30 for both trades together. At minute 10 the loss is 50 + 25 = 75,
            // still under the limit of 100.
            const double low = m == 10 ? 1.0995 : m == 40 ? 1.0985 : 1.0998;
            minutes.push_back({t1 + m * 60, 1.1, 1.1002, low, 1.1, 1});
        }
        e.add_minute_candles(t1, minutes);
    }
};

TEST(ChallengeInsideACandle, MinutesOrderAStopLossBeforeTheBreach) {
    MinuteFixture f(true);
    // The second part of the result holds the trades closed by the step. Only A has a stop, so
    // exactly one is expected; B stays open through the breach.
    const auto closed = f.e.step_forward().second;
    ASSERT_EQ(closed.size(), 1u);
    const ChallengeState& s = challenge(f.e).state;
    ASSERT_EQ(s.status, ChallengeStatus::breached);
    // The breach carries the start time of the minute that caused it, not that of the H1 candle.
    EXPECT_EQ(s.breach->time, f.t1 + 40 * 60);
    // -50 realised at minute 10 and B's -75 at minute 40 (A's stop kept it from -150).
    EXPECT_DOUBLE_EQ(s.breach->value, 125.0);
}

TEST(ChallengeInsideACandle, WithoutMinutesTheCandlesWorstPriceAtItsStart) {
    MinuteFixture f(false);
    f.e.step_forward();
    const ChallengeState& s = challenge(f.e).state;
    ASSERT_EQ(s.status, ChallengeStatus::breached);
    EXPECT_EQ(s.breach->time, f.t1);
    // Even without minutes, A's loss is held at its stop and not taken down to the candle's low:
    // 50 + 75 = 125. Taking both trades at 1.0985 would give 150 + 75 = 225.
    EXPECT_DOUBLE_EQ(s.breach->value, 125.0);
}

TEST(ChallengeRewind, ABreachAfterTheNewMomentIsUndoneAndComesBackOnTheSameMinute) {
    MinuteFixture f(true);
    f.e.step_forward(2);
    // Taken as a copy, because the rewind below clears the breach in the engine's state.
    const ChallengeBreach first = *challenge(f.e).state.breach;
    // Back to candle 1 itself: the breach happened on it and stays.
    f.e.step_backward(1);
    EXPECT_EQ(challenge(f.e).state.status, ChallengeStatus::breached);
    // This second step returns to candle 0, before the breach time, so the status, the breach and
    // the daily loss must all be undone.
    f.e.step_backward(1);
    const ChallengeState& s = challenge(f.e).state;
    EXPECT_EQ(s.status, ChallengeStatus::active);
    EXPECT_FALSE(s.breach);
    EXPECT_EQ(s.daily_loss, 0);
    // Both trades were opened on candle 0 and survive the rewind, so their trading day still
    // counts.
    EXPECT_EQ(s.trading_days, 1);
    // Stepping forward again must stop A at minute 10 as before, which requires the rewind to
    // reopen it and the minutes to be still held. The time and value are then compared exactly
    // with the first run.
    f.e.step_forward();
    ASSERT_TRUE(challenge(f.e).state.breach);
    EXPECT_EQ(challenge(f.e).state.breach->time, first.time);
    EXPECT_EQ(challenge(f.e).state.breach->value, first.value);
}

// The take-profit closes on candle 1 for +300. Rewinding to candle 0 removes that close, so the
// peak has to fall back to 10000; a plain running maximum would stay at 10300 and leave the
// trailing floor too high.
TEST(ChallengeRewind, PeakAndDayStartAreMadeAgainFromTheTradesThatRemain) {
    ReplayEngine e;
    auto candles = flat_candles(6);
    candles[1] = bar(candles[1].time, 1.1030, 1.099);
    testutil::start(e, candles);
    ChallengeRules r;
    r.max_drawdown = 500;
    r.drawdown_kind = DrawdownKind::trailing;
    e.set_challenge(r);
    e.open_trade(Side::buy, 1.0, std::nullopt, 1.1030);
    e.step_forward(3);
    EXPECT_EQ(challenge(e).state.peak_balance, 10300);
    e.step_backward(3);
    EXPECT_EQ(challenge(e).state.peak_balance, 10000);
    EXPECT_EQ(challenge(e).state.profit, 0);
}

TEST(ChallengeSessionFile, KeptAsTheLastMemberAndReadBack) {
    MinuteFixture f(true);
    f.e.step_forward();
    const std::string text = session_file_text(state(f.e));
    EXPECT_NE(text.rfind(", \"challenge\": {\"rules\": {\"account_size\": 10000.0"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    const auto read = read_session_text(text);
    ASSERT_TRUE(read->challenge);
    // Writing the session that was read must give the same text byte for byte, which covers each
    // value written without naming them one by one.
    EXPECT_EQ(session_file_text(*read), text);
    EXPECT_EQ(read->challenge->state.breach->time, f.t1 + 40 * 60);

    // Files written before challenges: none. A challenge member that cannot be read: refused.
    ReplayEngine plain;
    testutil::start(plain, flat_candles(3));
    // A session without a challenge reads back with none, instead of one filled with default
    // rules.
    EXPECT_FALSE(read_session_text(session_file_text(state(plain)))->challenge);
    std::string broken = text;
    const std::string basis = "\"daily_loss_basis\": \"equity\"";
    // Relies on the exact spacing the writer uses. If the text were not found, replace would throw
    // std::out_of_range and the test would fail here.
    broken.replace(broken.find(basis), basis.size(), "\"daily_loss_basis\": \"weekly\"");
    try {
        read_session_text(broken);
        ADD_FAILURE() << "read";
    } catch (const SessionDataError& e) {
        // The reader reports the bad rule as a SessionDataError, its own error type, and the
        // message has to say that the challenge is the part at fault.
        EXPECT_NE(std::string(e.what()).find("challenge"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace bv
