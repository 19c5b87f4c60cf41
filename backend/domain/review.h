// The review of a replay's results: how far each closed trade went against and for the
// trader while it ran (MAE, MFE) and how long it ran, the equity curve with its drawdown,
// breakdowns of the results by when the trades were entered, their side, instrument and
// tags, and the spread of their R multiples. Pure functions over the session: they read
// only the revealed candles (through the current one) and do no I/O.
//
// Conventions:
// - Excursions are measured in the prices the trade closes at (the bid for a buy, the ask
//   for a sell), from its entry price, and are never below 0: the entry and the exit price
//   are points of the path. A trade opened at a candle's close runs from the next candle;
//   an order filled on a candle runs from the minute that reached its entry when that
//   period's one-minute candles are held, else from the whole candle. On the candle a
//   stop-loss or take-profit closed it, the minutes up to the one that reached the level
//   count when held; without them the whole candle counts, its range cut at the exit level
//   (what lies beyond it happened after the exit).
// - R is the initial risk, |entry - initial stop-loss|; null for a trade without one.
// - Holding time runs from the end of the candle the trade opened on to the end of the
//   one it closed on.
// - A trade closed in parts counts once per closed part, each with its own result.
// - Weekday, hour and trading session are those of the trade's entry_time (the time the
//   trade list shows); a trade entered while two sessions overlap counts in both, one
//   entered outside every session in "none".
// - The R histogram has bins 0.5 R wide, from the lowest to the highest R met; R beyond
//   +-10 counts in the bin at that edge.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/account.h"
#include "domain/trade.h"
#include "support/fields.h"
#include "support/json_text.h"

namespace bv {

class TimeZone;
struct ReplayState;

// Excursions and holding time of one closed trade.
struct TradeExcursion {
    std::string id;
    std::optional<double> risk_price;   // |entry - initial stop-loss|; null without one
    double mae_price = 0;               // the furthest the price went against the trade
    double mfe_price = 0;               // the furthest it went for it
    double mae_pips = 0;
    double mfe_pips = 0;
    std::optional<double> mae_r;        // in units of risk_price; null without one
    std::optional<double> mfe_r;
    std::int64_t holding_seconds = 0;
};
inline constexpr auto kTradeExcursionFields = std::make_tuple(
    field("id", &TradeExcursion::id), field("risk_price", &TradeExcursion::risk_price),
    field("mae_price", &TradeExcursion::mae_price), field("mfe_price", &TradeExcursion::mfe_price),
    field("mae_pips", &TradeExcursion::mae_pips), field("mfe_pips", &TradeExcursion::mfe_pips),
    field("mae_r", &TradeExcursion::mae_r), field("mfe_r", &TradeExcursion::mfe_r),
    field("holding_seconds", &TradeExcursion::holding_seconds));

// One point of the equity curve: the balance after a closed trade (the first point: the
// initial balance), and how far it lies below the highest balance so far.
struct EquityPoint {
    std::int64_t time = 0;   // the exit candle's time (first point: the first entry)
    double balance = 0;
    double drawdown_usd = 0;
    double drawdown_pct = 0;   // percent of that highest balance
};
inline constexpr auto kEquityPointFields = std::make_tuple(
    field("time", &EquityPoint::time), field("balance", &EquityPoint::balance),
    field("drawdown_usd", &EquityPoint::drawdown_usd), field("drawdown_pct", &EquityPoint::drawdown_pct));

// The results of the trades of one group.
struct BreakdownGroup {
    std::string key;     // stable: "mon", "14", "london", "BUY", the instrument, the tag
    std::string label;   // for the trader (Spanish)
    std::int64_t trades = 0;
    std::int64_t wins = 0;   // pnl_usd above 0, as the statistics count them
    double win_rate = 0;     // wins / trades; 0 without trades
    double net_usd = 0;
    std::optional<double> expectancy_r;   // mean R of the trades that have one; null when none
    std::int64_t r_trades = 0;            // the trades expectancy_r is the mean of
};
inline constexpr auto kBreakdownGroupFields = std::make_tuple(
    field("key", &BreakdownGroup::key), field("label", &BreakdownGroup::label),
    field("trades", &BreakdownGroup::trades), field("wins", &BreakdownGroup::wins),
    field("win_rate", &BreakdownGroup::win_rate), field("net_usd", &BreakdownGroup::net_usd),
    field("expectancy_r", &BreakdownGroup::expectancy_r), field("r_trades", &BreakdownGroup::r_trades));

// The closed trades grouped one way: "weekday" and "hour" (every group, in order),
// "session" (Sydney, Tokyo, London, New York, then none), "direction", "instrument" and
// "tag" (the groups met, by key; untagged trades under the key "").
struct Breakdown {
    std::string name;
    std::string label;
    std::vector<BreakdownGroup> groups;
};
inline constexpr auto kBreakdownFields = std::make_tuple(
    field("name", &Breakdown::name), field("label", &Breakdown::label), field("groups", &Breakdown::groups));

struct RBin {
    double from = 0;   // R at or above this
    double to = 0;     // and below this
    std::int64_t count = 0;
};
inline constexpr auto kRBinFields =
    std::make_tuple(field("from", &RBin::from), field("to", &RBin::to), field("count", &RBin::count));

struct RHistogram {
    double bin_r = 0.5;
    std::vector<RBin> bins;         // contiguous, empty bins included
    std::int64_t without_r = 0;     // closed trades without an initial stop-loss
};
inline constexpr auto kRHistogramFields = std::make_tuple(
    field("bin_r", &RHistogram::bin_r), field("bins", &RHistogram::bins), field("without_r", &RHistogram::without_r));

struct Review {
    std::string time_zone;   // the zone of the weekday and hour breakdowns
    std::vector<TradeExcursion> trades;   // in the order of closed_trades
    std::vector<EquityPoint> equity;
    double max_drawdown_usd = 0;
    double max_drawdown_pct = 0;
    std::vector<Breakdown> breakdowns;
    RHistogram r_histogram;
};
inline constexpr auto kReviewFields = std::make_tuple(
    field("time_zone", &Review::time_zone), field("trades", &Review::trades), field("equity", &Review::equity),
    field("max_drawdown_usd", &Review::max_drawdown_usd), field("max_drawdown_pct", &Review::max_drawdown_pct),
    field("breakdowns", &Review::breakdowns), field("r_histogram", &Review::r_histogram));

// The zones the review reads entry times in: `zone` for weekday and hour, and the four
// trading sessions' cities (Sydney, Tokyo, London, New York) for the sessions.
struct ReviewZones {
    const TimeZone* zone = nullptr;
    std::array<const TimeZone*, 4> sessions{};
};
// The trading sessions: their keys, labels, zone names and local opening hours [open, close).
struct TradingSession {
    const char* key;
    const char* label;
    const char* zone;
    int open, close;
};
extern const std::array<TradingSession, 4> kTradingSessions;

// The excursions of one closed trade of the session.
TradeExcursion trade_excursion(const ReplayState& st, const Trade& t);
// The whole review of the session's closed trades. Every pointer of `zones` must be set.
Review review_of(const ReplayState& st, const ReviewZones& zones);

// The review as one JSON object: {time_zone, trades, equity, max_drawdown_usd,
// max_drawdown_pct, breakdowns: [{name, label, groups}], r_histogram: {bin_r, bins, without_r}}.
void write_review(json_text::Writer& w, const Review& r);

}  // namespace bv
