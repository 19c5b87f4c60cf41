// The replay account: pricing, costs, results and statistics of its trades.
#include "domain/account.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "support/rounding.h"

namespace bv {

// Replaces NaN and both infinities by 0, so one bad division cannot spread through the sums built
// on the result.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// A lot size of 0 is valued as 0.01 lots, which also keeps the weights in closed_positions from
// being zero. Commissions use the raw lot_size, so such a trade pays none.
double valued_lots(const Trade& t) { return t.lot_size != 0.0 ? t.lot_size : 0.01; }

// Eight decimals drop the binary residue of an addition: 0.1 + 0.2 becomes 0.3 again.
double tidy(double v) { return round_half_even(v, 8); }

// Reads commission_usd, so that must be set first. With 2 pips of spread, a pip factor of 10000, 1
// lot and a multiplier of 100000 the spread costs 20; a commission of 7 makes it 27.
void add_up_costs(Trade& t, const Instrument& ins) {
    const double spread_money = t.spread_pips / ins.pip_factor * valued_lots(t) * ins.contract_multiplier;
    t.costs_usd = finite_or_zero(round_half_even(spread_money + t.commission_usd, 2));
}

void charge_entry(Trade& t, const Instrument& ins) {
    // One side's commission only; close_at later replaces it with both sides'.
    t.commission_usd = finite_or_zero(round_half_even(t.commission_per_lot * t.lot_size, 2));
    add_up_costs(t, ins);
}

// Sums from the initial balance each time instead of adjusting the old one, so repeated calls
// agree and removed trades leave no trace. Trades without a pnl_usd are skipped.
void Account::recalculate_balance() {
    double sum = 0;
    for (const auto& t : closed_trades)
        if (t.pnl_usd) sum += *t.pnl_usd;
    balance = finite_or_zero(initial_balance + sum);
}

double Account::spread_price(const Trade& trade) const {
    return trade.spread_pips / instrument_info.pip_factor;
}

// Without spread the bid is returned as it is, not even rounded.
double Account::ask_of(const Trade& trade, double bid) const {
    return trade.spread_pips == 0.0 ? bid : tidy(bid + spread_price(trade));
}

// A buy is closed by selling at the bid, a sell by buying back at the ask; entry_quote is the
// mirror image.
double Account::exit_quote(const Trade& trade, double bid) const {
    return trade.direction == Side::buy ? bid : ask_of(trade, bid);
}

double Account::entry_quote(const Trade& trade, double bid) const {
    return trade.direction == Side::buy ? ask_of(trade, bid) : bid;
}

// For a sell with spread all four prices move up to the ask, so exit levels are compared with the
// prices the trade would really close at.
Candle Account::exit_quotes(const Trade& trade, const Candle& candle) const {
    if (trade.direction == Side::buy || trade.spread_pips == 0.0) return candle;
    return {candle.time, ask_of(trade, candle.open), ask_of(trade, candle.high), ask_of(trade, candle.low),
            ask_of(trade, candle.close), candle.volume};
}

// Changes only the trade: moving it to closed_trades and calling recalculate_balance is left to
// the caller. The commission has to be set before pnl_usd and add_up_costs use it. Only the
// commission is taken off the profit; the spread enters costs_usd but is not subtracted here.
void Account::close_at(Trade& t, double exit_price, ExitReason reason, std::int64_t time) const {
    auto [pips, money] = pnl(t, exit_price);
    t.exit_time = time;
    t.exit_price = exit_price;
    t.status = TradeStatus::closed;
    t.result = reason;
    t.pnl_pips = pips;
    // Both sides' commission, taken off the profit.
    t.commission_usd = finite_or_zero(round_half_even(2 * t.commission_per_lot * t.lot_size, 2));
    t.pnl_usd = t.commission_usd == 0.0 ? money : finite_or_zero(round_half_even(money - t.commission_usd, 2));
    const Instrument& ins = instrument_info;
    add_up_costs(t, ins);
    // Cleared first, so a trade without an initial stop, or with no distance to it, has no R. An
    // entry at 1.1 with the stop at 1.099, 1 lot and a multiplier of 100000 risks 100; a net
    // profit of 193 then gives 1.93.
    t.r_multiple.reset();
    if (level_set(t.initial_stop_loss)) {
        const double risk = std::fabs(t.entry_price - *t.initial_stop_loss) * valued_lots(t) * ins.contract_multiplier;
        if (risk > 0) t.r_multiple = finite_or_zero(round_half_even(*t.pnl_usd / risk, 2));
    }
}

// No stop gives nullopt, which differs from a risk of 0. A stop losing 100 with 14 commission
// risks 114; a stop that locks in 50 gives 14 - 50, which is raised to 0.
std::optional<double> Account::risk_usd(const Trade& t) const {
    if (!level_set(t.stop_loss)) return std::nullopt;
    const double money = pnl(t, *t.stop_loss).second;
    const double commission = round_half_even(2 * t.commission_per_lot * t.lot_size, 2);
    return finite_or_zero(round_half_even(std::max(0.0, commission - money), 2));
}

// Returns pips and money before commission. A buy from 1.1 to 1.1012 with a pip factor of 10000
// makes 12 pips; 0.5 lots with a multiplier of 100000 make that 60. Money is computed from the
// unrounded pips, so rounding them to one decimal does not affect it.
std::pair<double, double> Account::pnl(const Trade& trade, double exit_price) const {
    const Instrument& ins = instrument_info;
    const double pip_factor = ins.pip_factor;
    const double multiplier = ins.contract_multiplier;
    const double pips = trade.direction == Side::buy ? (exit_price - trade.entry_price) * pip_factor
                                                 : (trade.entry_price - exit_price) * pip_factor;
    const double lots = trade.lot_size != 0.0 ? trade.lot_size : 0.01;
    const double money = pips / pip_factor * lots * multiplier;
    return {finite_or_zero(round_half_even(pips, 1)), finite_or_zero(round_half_even(money, 2))};
}

namespace {

using I64 = std::int64_t;

// One closed position's results.
struct ClosedPosition {
    // Stays empty when none of the position's parts has a value, which the statistics tell apart
    // from 0.
    std::optional<double> pnl_usd;
    std::optional<double> pnl_pips;
    std::optional<double> r_multiple;
    double costs_usd = 0;
};

// The closed trades as positions, in the order their last part closed. The parts of a
// partial close wait for the close of their trade's rest: while it is open (or undone by a
// rewind) they count nothing. A position's money and costs are the sums of its parts; its
// pips and R the means of its parts' weighted by their lots (the move of the whole position,
// and its money over the whole position's risk).
std::vector<ClosedPosition> closed_positions(const std::vector<Trade>& closed) {
    // The keys only view the parent ids, so `closed` must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, std::vector<const Trade*>> parts;
    for (const auto& t : closed)
        if (t.parent_id) parts[*t.parent_id].push_back(&t);
    std::vector<ClosedPosition> out;
    out.reserve(closed.size());
    for (const auto& t : closed) {
        if (t.parent_id) continue;
        const auto it = parts.find(t.id);
        // A trade closed in one go is copied as it stands, without passing through the weighting.
        if (it == parts.end()) {
            out.push_back({t.pnl_usd, t.pnl_pips, t.r_multiple, t.costs_usd});
            continue;
        }
        ClosedPosition p;
        double pips = 0, pips_lots = 0, r = 0, r_lots = 0;
        // Pips and R keep separate lot sums because a part may lack one of them. Parts of 0.3 lots
        // at 10 pips and 0.7 lots at 20 pips give (3 + 14) / 1 = 17 pips.
        auto add = [&](const Trade& part) {
            const double lots = valued_lots(part);
            if (part.pnl_usd) p.pnl_usd = p.pnl_usd.value_or(0.0) + *part.pnl_usd;
            if (part.pnl_pips) { pips += *part.pnl_pips * lots; pips_lots += lots; }
            if (part.r_multiple) { r += *part.r_multiple * lots; r_lots += lots; }
            p.costs_usd += part.costs_usd;
        };
        for (const Trade* part : it->second) add(*part);
        add(t);
        if (pips_lots > 0) p.pnl_pips = pips / pips_lots;
        if (r_lots > 0) p.r_multiple = r / r_lots;
        out.push_back(p);
    }
    return out;
}

}  // namespace

// Values the open trades first, then gathers everything else in one pass over the closed
// positions, whose order decides streaks and drawdown. int_zero gets a bit for members whose zero
// comes from having nothing to compute them from. A null `now` leaves open trades unvalued.
Statistics account_statistics(const Account& st, const Candle* now) {
    using M = Statistics::Member;
    Statistics s;
    auto int_zero = [&](M m) { s.int_zero |= 1u << m; };

    double open_pnl = 0;
    bool open_valued = false;
    const Candle* c = now;
    if (!st.open_trades.empty() && c) {
        open_valued = true;
        for (const auto& t : st.open_trades)
            open_pnl += st.pnl(t, st.exit_quote(t, c->close)).second - t.commission_usd;
    }
    s.open_pnl_usd = round_half_even(open_pnl, 2);
    if (!open_valued) int_zero(M::OPEN_PNL_USD);

    const auto closed = closed_positions(st.closed_trades);
    if (closed.empty()) {
        // Relies on the enum's order: it marks WIN_RATE up to the member before OPEN_PNL_USD,
        // whose own bit was settled above.
        for (unsigned m = M::WIN_RATE; m < M::OPEN_PNL_USD; ++m) s.int_zero |= 1u << m;
        return s;
    }

    std::size_t wins = 0, losses = 0;
    double gross_profit = 0, loss_sum = 0;
    double total_pips = 0, total_usd = 0;
    bool any_pips = false, any_usd = false;
    double best = 0, worst = 0;
    // The peak starts at the initial balance, so a loss on the very first position already counts
    // as drawdown.
    double peak = st.initial_balance, running = st.initial_balance, max_dd = 0;
    bool dd_set = false;
    double r_sum = 0, costs = 0;
    std::size_t r_count = 0;
    I64 streak = 0;   // > 0: wins in a row, < 0: losses in a row
    for (const auto& t : closed) {
        // A position without money counts as 0, and 0 falls on the losing side in the counts and
        // streaks.
        const double p = t.pnl_usd.value_or(0.0);
        if (p > 0) { ++wins; gross_profit += p; }
        else { ++losses; loss_sum += p; }
        // Clamping to 0 drops a run of the other sign: after two wins a loss gives min(2, 0) - 1 =
        // -1, and the next win gives 1.
        streak = p > 0 ? std::max<I64>(streak, 0) + 1 : std::min<I64>(streak, 0) - 1;
        s.max_win_streak = std::max(s.max_win_streak, streak);
        s.max_loss_streak = std::max(s.max_loss_streak, -streak);
        if (t.r_multiple) { r_sum += *t.r_multiple; ++r_count; }
        costs += t.costs_usd;
        if (t.pnl_pips) { total_pips += *t.pnl_pips; any_pips = true; }
        if (t.pnl_usd) {
            // Seeded from the first value rather than 0, so an account with only losses reports a
            // negative best trade.
            if (!any_usd) { best = worst = *t.pnl_usd; }
            else { best = std::max(best, *t.pnl_usd); worst = std::min(worst, *t.pnl_usd); }
            total_usd += *t.pnl_usd;
            any_usd = true;
        }
        running += p;
        if (running > peak) peak = running;
        // Measures from the highest balance so far: 1000, 1100, 1040, 1200, 1150 gives 60, not the
        // later 50.
        if (peak - running > max_dd) { max_dd = peak - running; dd_set = true; }
    }
    const double gross_loss = std::fabs(loss_sum);
    double pf;
    // Without losses there is nothing to divide by: the profit itself is used, capped at 99.99,
    // and 1.0 stands for neither profit nor loss.
    if (gross_loss > 0) pf = gross_profit / gross_loss;
    else if (gross_profit > 0) pf = std::min(gross_profit, 99.99);
    else pf = 1.0;
    const double avg_win = wins ? gross_profit / static_cast<double>(wins) : 0.0;
    const double avg_loss = losses ? loss_sum / static_cast<double>(losses) : 0.0;
    // The average loss can be 0 even with losses counted, when all of them broke even.
    const double rr = avg_loss != 0 ? std::fabs(avg_win / avg_loss) : 0.0;

    s.total_trades = static_cast<I64>(closed.size());
    // A fraction, not a percentage: 2 wins out of 3 give 0.67.
    s.win_rate = round_half_even(static_cast<double>(wins) / static_cast<double>(closed.size()), 2);
    s.profit_factor = round_half_even(pf, 2);
    s.total_pnl_pips = round_half_even(total_pips, 1);
    s.total_pnl_usd = round_half_even(total_usd, 2);
    s.avg_win_usd = round_half_even(avg_win, 2);
    s.avg_loss_usd = round_half_even(avg_loss, 2);
    s.max_drawdown_usd = round_half_even(max_dd, 2);
    s.best_trade_usd = round_half_even(best, 2);
    s.worst_trade_usd = round_half_even(worst, 2);
    s.rr_ratio = round_half_even(rr, 2);
    // The mean runs over positions that have an R, not over all; expectancy_r_trades tells how
    // many those were.
    if (r_count) s.expectancy_r = round_half_even(r_sum / static_cast<double>(r_count), 2);
    s.gross_profit_usd = round_half_even(gross_profit, 2);
    s.gross_loss_usd = round_half_even(gross_loss, 2);
    s.total_costs_usd = round_half_even(costs, 2);
    s.expectancy_r_trades = static_cast<I64>(r_count);
    s.winning_trades = static_cast<I64>(wins);
    if (!any_pips) int_zero(M::TOTAL_PNL_PIPS);
    if (!any_usd) { int_zero(M::TOTAL_PNL_USD); int_zero(M::BEST_TRADE_USD); int_zero(M::WORST_TRADE_USD); }
    if (!wins) int_zero(M::AVG_WIN_USD);
    if (!losses) int_zero(M::AVG_LOSS_USD);
    if (!dd_set) int_zero(M::MAX_DRAWDOWN_USD);
    if (avg_loss == 0) int_zero(M::RR_RATIO);
    return s;
}

}  // namespace bv
