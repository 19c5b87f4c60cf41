// A simulated order or trade of the replay account, the words its text forms use for
// side, status and exit reason, and its one description (JSON members and CSV columns).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/fields.h"
#include "support/json_text.h"

namespace bv {

enum class Side : std::uint8_t { buy, sell };
// The list of the session that holds a trade: pending_trades, open_trades,
// closed_trades or future_trades (a trade undone by a rewind, opened again later).
enum class TradeStatus : std::uint8_t { pending, open, closed, future };
// How a trade closed: stop-loss, take-profit or by hand.
enum class ExitReason : std::uint8_t { stop_loss, take_profit, manual };
// What ordered the events of the candle a trade closed on, when its range held more than
// one of them (both exit levels, or the entry of an order filled on it and an exit
// level): the one-minute candles of that period, or the fixed rule (stop-loss first).
enum class ExitRule : std::uint8_t { m1, fixed };

// The text of each value, indexed by the value.
template <class E>
struct EnumNames;
template <>
struct EnumNames<Side> {
    static constexpr std::array<std::string_view, 2> names{"BUY", "SELL"};
};
template <>
struct EnumNames<TradeStatus> {
    static constexpr std::array<std::string_view, 4> names{"pending", "open", "closed", "future"};
};
template <>
struct EnumNames<ExitReason> {
    static constexpr std::array<std::string_view, 3> names{"SL", "TP", "MANUAL"};
};
template <>
struct EnumNames<ExitRule> {
    static constexpr std::array<std::string_view, 2> names{"m1", "fixed"};
};

template <class E>
constexpr std::string_view to_text(E v) {
    return EnumNames<E>::names[static_cast<std::size_t>(v)];
}

// The value a text names exactly; nothing for any other text.
template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

struct Trade {
    std::string id;                 // 8 lower-case hex digits of a random v4 UUID
    std::string instrument;
    Side direction = Side::buy;
    std::int64_t entry_time = 0;
    double entry_price = 0;
    double lot_size = 0;
    std::optional<double> stop_loss;     // null or 0: none
    std::optional<double> take_profit;   // null or 0: none
    std::optional<std::int64_t> exit_time;
    std::optional<double> exit_price;
    std::optional<double> pnl_pips;
    std::optional<double> pnl_usd;
    TradeStatus status = TradeStatus::open;
    std::optional<ExitReason> result;
    double risk_percent = 0.0;
    ojson notes = "";               // the page's text as sent (null possible)
    // Trading costs. A buy fills at the ask (the candle's price plus the spread) and
    // leaves at the bid; a sell the other way round. pnl_usd is net of the commission.
    double spread_pips = 0.0;        // the spread the trade was made with
    double commission_per_lot = 0.0; // money per lot and side
    double commission_usd = 0.0;     // charged so far: the entry side, both once closed
    double costs_usd = 0.0;          // the spread's money plus commission_usd
    // The stop-loss when the trade opened (or the order filled), or the first one given to a
    // trade opened without: the risk R counts against.
    std::optional<double> initial_stop_loss;
    std::optional<double> r_multiple;        // closed trades: pnl_usd over the initial risk
    // Trailing stop: the distance in pips the stop-loss keeps behind the favourable
    // extreme of each revealed candle; it follows from `trail_since` (a candle time) on,
    // starting from `trail_base` (the stop-loss then; null for none).
    std::optional<double> trailing_stop_pips;
    std::optional<std::int64_t> trail_since;
    std::optional<double> trail_base;
    std::optional<std::string> parent_id;    // a partial close: the trade it was split from
    std::vector<std::string> tags;
    std::optional<ExitRule> exit_rule;   // null unless the exit candle held more than one event
    // A trade that was a pending order: the time of the candle the order was placed on
    // (entry_time is then the candle it filled on). A rewind to before the fill makes it
    // a pending order again.
    std::optional<std::int64_t> placed_time;
    // The moments (Unix seconds: the end of the candle it happened on) the order was
    // placed, the trade opened and it closed. Set only while the session's timeframe is
    // not the one the trade's times refer to (after a change to a finer timeframe): unset,
    // a moment is the end of the candle its time names. A rewind compares these moments
    // with the replay's, so an event inside a coarser candle counts from that candle's end.
    std::optional<std::int64_t> placed_at;
    std::optional<std::int64_t> opened_at;
    std::optional<std::int64_t> closed_at;
};

// The moments of a trade's events when its times are times of candles `len` seconds long.
inline std::int64_t placed_moment(const Trade& t, std::int64_t len) {
    return t.placed_at.value_or(t.placed_time.value_or(t.entry_time) + len);
}
inline std::int64_t opened_moment(const Trade& t, std::int64_t len) { return t.opened_at.value_or(t.entry_time + len); }
inline std::int64_t closed_moment(const Trade& t, std::int64_t len) {
    return t.closed_at.value_or(t.exit_time.value_or(0) + len);
}
// Pins the moments of the events the trade has had (see Trade::placed_at) while its times
// still refer to candles `len` seconds long.
inline void pin_moments(Trade& t, std::int64_t len) {
    if (t.status == TradeStatus::pending || t.placed_time) t.placed_at = placed_moment(t, len);
    if (t.status != TradeStatus::pending) t.opened_at = opened_moment(t, len);
    if (t.exit_time && *t.exit_time != 0) t.closed_at = closed_moment(t, len);
}

// Whether a stop-loss or take-profit is set (null and 0 both mean none).
inline bool level_set(const std::optional<double>& v) { return v && *v != 0.0; }

// The trade object as messages carry it: its members in this order; a reader needs the
// required ones.
// exit_rule is written only when set.
inline constexpr auto kTradeFields = std::make_tuple(
    field("id", &Trade::id, true), field("instrument", &Trade::instrument, true),
    field("direction", &Trade::direction, true), field("entry_time", &Trade::entry_time, true),
    field("entry_price", &Trade::entry_price, true), field("lot_size", &Trade::lot_size, true),
    field("stop_loss", &Trade::stop_loss, true), field("take_profit", &Trade::take_profit, true),
    field("exit_time", &Trade::exit_time), field("exit_price", &Trade::exit_price),
    field("pnl_pips", &Trade::pnl_pips), field("pnl_usd", &Trade::pnl_usd), field("status", &Trade::status),
    field("result", &Trade::result), field("risk_percent", &Trade::risk_percent), field("notes", &Trade::notes),
    field("spread_pips", &Trade::spread_pips), field("commission_per_lot", &Trade::commission_per_lot),
    field("commission_usd", &Trade::commission_usd), field("costs_usd", &Trade::costs_usd),
    field("initial_stop_loss", &Trade::initial_stop_loss), field("r_multiple", &Trade::r_multiple),
    field("trailing_stop_pips", &Trade::trailing_stop_pips), field("trail_since", &Trade::trail_since),
    field("trail_base", &Trade::trail_base), field("parent_id", &Trade::parent_id), field("tags", &Trade::tags),
    field_when_set("exit_rule", &Trade::exit_rule), field_when_set("placed_time", &Trade::placed_time));
// The trade in session files: its members, then the moments of its events (kept for the
// replay's rewinds, never sent to the page).
inline constexpr auto kTradeFileFields = std::tuple_cat(
    kTradeFields, std::make_tuple(field_when_set("placed_at", &Trade::placed_at),
                                  field_when_set("opened_at", &Trade::opened_at),
                                  field_when_set("closed_at", &Trade::closed_at)));

// The CSV export of closed trades: after the row number "#", these columns in order,
// then "Balance" (the balance after the trade), then kTradeCsvTail.
// Times are local "%Y-%m-%d %H:%M"; optional members write an empty cell when null or 0;
// tags are joined by spaces.
inline constexpr auto kTradeCsvColumns = std::make_tuple(
    field("Direction", &Trade::direction), field("EntryTime", &Trade::entry_time),
    field("EntryPrice", &Trade::entry_price), field("ExitTime", &Trade::exit_time),
    field("ExitPrice", &Trade::exit_price), field("Lots", &Trade::lot_size), field("StopLoss", &Trade::stop_loss),
    field("TakeProfit", &Trade::take_profit), field("PnL_pips", &Trade::pnl_pips),
    field("PnL_usd", &Trade::pnl_usd), field("Result", &Trade::result), field("Notes", &Trade::notes),
    field("Instrument", &Trade::instrument));
inline constexpr auto kTradeCsvTail = std::make_tuple(
    field("R", &Trade::r_multiple), field("Costs", &Trade::costs_usd), field("Tags", &Trade::tags));

}  // namespace bv
