// The simulated account of a replay: its balance, its trades and orders in their lists,
// the trading costs new trades are made with and the journal of the trader's changes;
// the prices, costs and results of its trades, and its statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/candles.h"
#include "domain/trade.h"
#include "support/fields.h"

namespace bv {

// A change the trader made to a trade (levels moved, a pending order cancelled): the
// replay's moment when it was made (the end of the candle shown) and the trade as it was.
struct TradeEdit {
    std::int64_t at = 0;
    Trade before;
};
inline constexpr auto kTradeEditFields =
    std::make_tuple(field("at", &TradeEdit::at, true), field("before", &TradeEdit::before, true));

struct Account {
    Instrument instrument_info;     // values the trades (pip factor, contract size)
    double balance = 0;
    double initial_balance = 0;
    std::vector<Trade> open_trades;
    std::vector<Trade> closed_trades;
    std::vector<Trade> future_trades;
    std::vector<Trade> pending_trades;
    // Pending orders placed after the candle a rewind went back to: placed again (as
    // pending, never filled on their own placing candle) when the replay passes their
    // placing time (`entry_time`). Kept in session files, never sent to the page.
    std::vector<Trade> future_pending_trades;
    // The trading costs new trades are made with: the spread in pips (the ask lies that
    // far above the candles' prices) and the commission in money per lot and side.
    double spread_pips = 0.0;
    double commission_per_lot = 0.0;
    // The trader's changes to trades, in the order made (their moments never decrease): a
    // rewind undoes those made after the moment it goes back to.
    std::vector<TradeEdit> trade_edits;

    // The balance: the initial one plus the closed trades' results.
    void recalculate_balance();
    // {pips rounded to 1 decimal, money rounded to 2}, by the instrument record.
    std::pair<double, double> pnl(const Trade& trade, double exit_price) const;
    // The trade's spread as a price distance.
    double spread_price(const Trade& trade) const;
    // The ask when the candles' (bid) price is `bid`, by the trade's spread.
    double ask_of(const Trade& trade, double bid) const;
    // The price a trade closes at when the candles' (bid) price is `bid`: the bid for a
    // buy, the ask for a sell; and the price it opens at (the other one).
    double exit_quote(const Trade& trade, double bid) const;
    double entry_quote(const Trade& trade, double bid) const;
    // The candle as the prices the trade closes at: itself for a buy, lifted by the
    // spread (the ask) for a sell.
    Candle exit_quotes(const Trade& trade, const Candle& candle) const;
    // Sets the exit fields of `t` closing at `exit_price` at `time`: profit net of both
    // sides' commission, costs and R.
    void close_at(Trade& t, double exit_price, ExitReason reason, std::int64_t time) const;
    // What the trade loses if its stop-loss is hit now, as close_at would count it (the
    // price move to the stop, both sides' commission); 0 when the stop locks in a profit,
    // none without a stop-loss.
    std::optional<double> risk_usd(const Trade& t) const;
};

// A figure computed from a trade. One that left the doubles (only lots and prices far
// beyond any market get there) is kept as 0: a number that is not finite would be saved as
// null and make the session file unreadable.
double finite_or_zero(double v);
// Lots as the valuation counts them: a trade of 0 lots counts as 0.01.
double valued_lots(const Trade& t);
// Prices and lots made by arithmetic (a trailing stop, a lot split) kept to 8 decimals,
// so that 1.1012 - 0.001 reads 1.1002.
double tidy(double v);
// The trade's costs: its spread in money and the commission charged so far.
void add_up_costs(Trade& t, const Instrument& ins);
// The commission of the entry side and the costs so far of an open trade.
void charge_entry(Trade& t, const Instrument& ins);

// The figures of the replay account, over closed positions: a trade closed whole, or one
// closed in parts, counted once when its last part closes, with the parts' results summed. Some members are the integer 0 rather
// than the real 0.0 in their JSON form (no wins: avg_win_usd 0; no drawdown:
// max_drawdown_usd 0; ...): `int_zero` has bit i set when member i (in table order,
// total_trades = 0) is written as the integer 0.
struct Statistics {
    std::int64_t total_trades = 0;
    double win_rate = 0;
    double profit_factor = 0;
    double total_pnl_pips = 0;
    double total_pnl_usd = 0;
    double avg_win_usd = 0;
    double avg_loss_usd = 0;
    double max_drawdown_usd = 0;
    double best_trade_usd = 0;
    double worst_trade_usd = 0;
    double rr_ratio = 0;
    double open_pnl_usd = 0;
    // Mean R multiple of the closed trades that have one; null when none has.
    std::optional<double> expectancy_r;
    std::int64_t max_win_streak = 0;     // longest run of closed trades with a profit
    std::int64_t max_loss_streak = 0;    // longest run of the others
    double gross_profit_usd = 0;
    double gross_loss_usd = 0;           // the losses' sum as a positive figure
    double total_costs_usd = 0;          // spread and commission of the closed trades
    std::int64_t expectancy_r_trades = 0;   // the closed positions expectancy_r is the mean of
    std::int64_t winning_trades = 0;        // the closed positions with a profit
    unsigned int_zero = 0;

    enum Member : unsigned {
        WIN_RATE = 1, PROFIT_FACTOR, TOTAL_PNL_PIPS, TOTAL_PNL_USD, AVG_WIN_USD, AVG_LOSS_USD,
        MAX_DRAWDOWN_USD, BEST_TRADE_USD, WORST_TRADE_USD, RR_RATIO, OPEN_PNL_USD
    };
    bool is_int_zero(Member m) const { return (int_zero >> m) & 1u; }
};

// The statistics object: its members in this order (member i is Statistics::Member i).
inline constexpr auto kStatisticsFields = std::make_tuple(
    field("total_trades", &Statistics::total_trades), field("win_rate", &Statistics::win_rate),
    field("profit_factor", &Statistics::profit_factor), field("total_pnl_pips", &Statistics::total_pnl_pips),
    field("total_pnl_usd", &Statistics::total_pnl_usd), field("avg_win_usd", &Statistics::avg_win_usd),
    field("avg_loss_usd", &Statistics::avg_loss_usd), field("max_drawdown_usd", &Statistics::max_drawdown_usd),
    field("best_trade_usd", &Statistics::best_trade_usd), field("worst_trade_usd", &Statistics::worst_trade_usd),
    field("rr_ratio", &Statistics::rr_ratio), field("open_pnl_usd", &Statistics::open_pnl_usd),
    field("expectancy_r", &Statistics::expectancy_r), field("max_win_streak", &Statistics::max_win_streak),
    field("max_loss_streak", &Statistics::max_loss_streak), field("gross_profit_usd", &Statistics::gross_profit_usd),
    field("gross_loss_usd", &Statistics::gross_loss_usd), field("total_costs_usd", &Statistics::total_costs_usd),
    field("expectancy_r_trades", &Statistics::expectancy_r_trades),
    field("winning_trades", &Statistics::winning_trades));

// The statistics of the account, its open trades valued at the close of `now` (none: not
// valued).
Statistics account_statistics(const Account& account, const Candle* now);

}  // namespace bv
