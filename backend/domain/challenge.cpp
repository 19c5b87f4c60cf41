// Challenge rules: reading them, the trading day, and the checks on candles and trades.
#include "domain/challenge.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "domain/intrabar.h"
#include "domain/time_zone.h"
#include "support/rounding.h"

namespace bv {

namespace {

using I64 = std::int64_t;

// Figures compare to their limits at the cent: a limit reached is broken.
constexpr double kCent = 0.005;

// ---------------------------------------------------------------- reading

[[noreturn]] void wrong(std::string_view name, std::string_view wanted, const ojson& v) {
    throw ChallengeError("Modo desaf\xC3\xADo: '" + std::string(name) + "' debe ser " + std::string(wanted) + ", no " +
                         json_text::dump(v));
}

void read_value(const ojson& v, double& out, std::string_view name) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) wrong(name, "un n\xC3\xBAmero", v);
    out = v.get<double>();
}

void read_value(const ojson& v, I64& out, std::string_view name) {
    // A whole number written as a float is taken too: 5.0 reads as 5, while 5.5 is refused. The
    // 9e15 bound stays under 2^53, where doubles still hold every integer exactly and the cast to
    // I64 cannot overflow.
    const bool whole = v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                                 std::trunc(v.get<double>()) == v.get<double>() &&
                                                 std::fabs(v.get<double>()) < 9e15);
    if (!whole) wrong(name, "un n\xC3\xBAmero entero", v);
    out = v.is_number_integer() ? v.get<I64>() : static_cast<I64>(v.get<double>());
}

void read_value(const ojson& v, std::string& out, std::string_view name) {
    if (!v.is_string()) wrong(name, "texto", v);
    out = v.get<std::string>();
}

template <class E>
    requires std::is_enum_v<E>
void read_value(const ojson& v, E& out, std::string_view name) {
    std::string allowed;
    for (auto n : EnumNames<E>::names) allowed += (allowed.empty() ? "" : " o ") + std::string(n);
    const auto e = v.is_string() ? enum_from_text<E>(v.get_ref<const std::string&>()) : std::nullopt;
    if (!e) wrong(name, allowed, v);
    out = *e;
}

template <class R>
R read_object(const ojson& v, std::string_view name);

// Declared before the optional overload, through which ChallengeState::breach is read: the
// read_value call in there finds only overloads declared by then, as argument-dependent lookup
// does not enter this unnamed namespace.
void read_value(const ojson& v, ChallengeBreach& out, std::string_view name);

// Null leaves an optional member unset.
template <class T>
void read_value(const ojson& v, std::optional<T>& out, std::string_view name) {
    out.reset();
    if (v.is_null()) return;
    T x{};
    read_value(v, x, name);
    out = std::move(x);
}

template <class R>
constexpr const auto& fields_of() {
    if constexpr (std::is_same_v<R, ChallengeRules>) return kChallengeRulesFields;
    else if constexpr (std::is_same_v<R, ChallengeState>) return kChallengeStateFields;
    else return kChallengeBreachFields;
}

// A described record from an object: every member known, the required ones present.
// Null keeps a member's default.
template <class R>
R read_object(const ojson& v, std::string_view name) {
    if (!v.is_object()) wrong(name, "un objeto", v);
    const auto& fields = fields_of<R>();
    R r;
    for (const auto& [key, value] : v.items()) {
        bool known = false;
        for_each_field(fields, [&](const auto& f) {
            if (known || f.name != key) return;
            known = true;
            // Only a member with reset(), an optional, is handed a null, which clears it: a null
            // max_lot leaves no limit, while a null reset_hour keeps 17. The member counts as
            // known in both cases.
            if (!value.is_null() || requires { (r.*f.member).reset(); }) read_value(value, r.*f.member, f.name);
        });
        if (!known) throw ChallengeError("Modo desaf\xC3\xADo: miembro desconocido '" + key + "' en '" + std::string(name) + "'");
    }
    for_each_field(fields, [&](const auto& f) {
        if (f.required && !v.contains(f.name))
            throw ChallengeError("Modo desaf\xC3\xADo: falta '" + std::string(f.name) + "' en '" + std::string(name) + "'");
    });
    return r;
}

void read_value(const ojson& v, ChallengeBreach& out, std::string_view name) { out = read_object<ChallengeBreach>(v, name); }

void positive(const std::optional<double>& v, std::string_view name) {
    if (v && !(*v > 0)) throw ChallengeError("Modo desaf\xC3\xADo: '" + std::string(name) + "' debe ser mayor que 0");
}

// ---------------------------------------------------------------- valuing

// The open trade's result if closed at the candles' price `bid`, its entry commission off.
double open_value(const Account& a, const Trade& t, double bid) {
    return a.pnl(t, a.exit_quote(t, bid)).second - t.commission_usd;
}

// The worst price of a candle for the trade: the low for a buy, the high for a sell.
double worst_bid(const Trade& t, const Candle& c) { return t.direction == Side::buy ? c.low : c.high; }

double open_equity(const Account& a, double balance, double bid_of_close) {
    double eq = balance;
    for (const Trade& t : a.open_trades) eq += open_value(a, t, bid_of_close);
    return eq;
}

// Whether the minute reaches the price the trade closed at (its stop-loss or take-profit).
bool exit_reached(const Account& a, const Trade& t, const Candle& minute) {
    const Candle q = a.exit_quotes(t, minute);
    // A buy's stop-loss and a sell's take-profit are reached from above, the other two from below.
    // For a buy closed by its take-profit the two sides are true and false, so the quote's high is
    // tested. exit_price is read unchecked, so the trade must be closed.
    const bool below = (t.direction == Side::buy) == (t.result == ExitReason::stop_loss);
    return below ? q.low <= *t.exit_price : q.high >= *t.exit_price;
}

// Whether the minute reaches an order's entry (a buy fills at the ask).
bool entry_reached(const Account& a, const Trade& t, const Candle& minute) {
    const bool buy = t.direction == Side::buy;
    const double low = buy ? a.ask_of(t, minute.low) : minute.low, high = buy ? a.ask_of(t, minute.high) : minute.high;
    return low <= t.entry_price && t.entry_price <= high;
}

// Days only move forward: a moment in the current day or an earlier one changes nothing, so the
// first moment seen in a new day fixes the balance and equity its losses count from.
void roll_day(Challenge& ch, I64 time, double balance, double equity) {
    const I64 start = challenge_day_start(ch, time);
    if (start <= ch.state.day_start) return;
    ch.state.day_start = start;
    ch.state.day_start_balance = balance;
    ch.state.day_start_equity = equity;
}

// The target counts on the balance, so open profit does not pass. With a target of 500, a profit
// of 499.996 is enough (499.996 + 0.005 >= 500). Both conditions must hold together: a target
// reached early still waits for the trading days.
void check_pass(Challenge& ch, I64 time) {
    ChallengeState& s = ch.state;
    const ChallengeRules& r = ch.rules;
    if (s.status != ChallengeStatus::active || !r.profit_target) return;
    if (s.profit + kCent >= *r.profit_target && s.trading_days >= r.min_trading_days) {
        s.status = ChallengeStatus::passed;
        s.passed_at = time;
    }
}

// The figures at the close of `candle`, the trading days and the target.
void close_candle(Challenge& ch, const Account& account, const Candle& candle, I64 time) {
    if (ch.state.status != ChallengeStatus::active) return;
    // The close serves as its own day opening, which matters only when this moment is the first
    // one seen in a new day. Limits come before the target, so a candle that meets both ends as
    // breached.
    const AccountMoment close{time, account.balance, open_equity(account, account.balance, candle.close)};
    if (challenge_observe(ch, close, close)) return;
    // Counted again when a trade came or went.
    if (const std::size_t n = account.open_trades.size() + account.closed_trades.size(); n != ch.counted_trades) {
        ch.state.trading_days = count_trading_days(ch, account);
        ch.counted_trades = n;
    }
    check_pass(ch, candle.time);
}

}  // namespace

// Loaded on first use and then kept, so a later change to rules.reset_zone goes unnoticed. A zone
// that fails to load falls back to UTC; read_challenge_rules refuses such names beforehand.
const TimeZone& Challenge::zone() const {
    if (!zone_) {
        auto z = load_time_zone(rules.reset_zone);
        zone_ = std::make_shared<const TimeZone>(z ? std::move(*z) : TimeZone::utc());
    }
    return *zone_;
}

ChallengeRules read_challenge_rules(const ojson& v) {
    ChallengeRules r = read_object<ChallengeRules>(v, "challenge");
    if (r.account_size < 0) throw ChallengeError("Modo desaf\xC3\xADo: 'account_size' debe ser mayor que 0");
    positive(r.daily_loss_limit, "daily_loss_limit");
    positive(r.max_drawdown, "max_drawdown");
    positive(r.profit_target, "profit_target");
    positive(r.max_lot, "max_lot");
    if (r.reset_hour < 0 || r.reset_hour > 23)
        throw ChallengeError("Modo desaf\xC3\xADo: 'reset_hour' debe estar entre 0 y 23");
    if (r.min_trading_days < 0 || r.min_trading_days > 3660)
        throw ChallengeError("Modo desaf\xC3\xADo: 'min_trading_days' debe estar entre 0 y 3660");
    if (!load_time_zone(r.reset_zone))
        throw ChallengeError("Modo desaf\xC3\xADo: zona horaria desconocida '" + r.reset_zone + "'");
    return r;
}

Challenge read_challenge(const ojson& v) {
    Challenge ch;
    // A missing member, or a `v` that is not an object, becomes a null here, which read_object
    // refuses, so the loop below can count on an object.
    ch.rules = read_challenge_rules(v.is_object() && v.contains("rules") ? v.at("rules") : ojson());
    ch.state = read_object<ChallengeState>(v.is_object() && v.contains("state") ? v.at("state") : ojson(), "state");
    for (const auto& [key, value] : v.items())
        if (key != "rules" && key != "state")
            throw ChallengeError("Modo desaf\xC3\xADo: miembro desconocido '" + key + "'");
    return ch;
}

std::int64_t challenge_day_start(const Challenge& ch, std::int64_t t) {
    const TimeZone& z = ch.zone();
    const I64 hour = ch.rules.reset_hour * 3600;
    // The local clock is shifted back by the reset hour before it is divided into days. With
    // reset_hour 17, 16:59 on local day 100 gives 100 * 86400 + 61140 - 61200, which floors to day
    // 99, so that trading day began at 17:00 on day 99; 17:00 itself gives day 100.
    const I64 day = floor_div(t + z.offset_at(t) - hour, 86400);
    I64 start = z.to_utc(day * 86400 + hour);
    // Around a change of the clocks the local day may start after `t`: the one before.
    if (start > t) start = z.to_utc((day - 1) * 86400 + hour);
    return start;
}

bool challenge_observe(Challenge& ch, const AccountMoment& m, const AccountMoment& day_open) {
    ChallengeState& s = ch.state;
    const ChallengeRules& r = ch.rules;
    if (s.status != ChallengeStatus::active) return false;
    // The day rolls first, on the opening figures rather than on `m`, so a loss made within the
    // first moment of a new day already counts against that day.
    roll_day(ch, day_open.time, day_open.balance, day_open.equity);
    // Raised before the drawdown is taken, so a trailing reference includes this moment's balance.
    // Open profit does not lift it, as it follows the balance and not the equity.
    s.peak_balance = std::max(s.peak_balance, m.balance);
    s.profit = m.balance - r.account_size;
    const double day_loss = r.daily_loss_basis == DailyLossBasis::balance ? s.day_start_balance - m.balance
                                                                          : s.day_start_equity - m.equity;
    s.daily_loss = std::max(0.0, day_loss);
    const double reference = r.drawdown_kind == DrawdownKind::fixed ? r.account_size : s.peak_balance;
    s.drawdown = std::max(0.0, reference - m.equity);
    const auto broke = [&](ChallengeRule rule, double value, const std::optional<double>& limit) {
        // With a limit of 5000 a loss of 4999.996 breaks it, since 4999.996 + 0.005 is not below
        // 5000. The figure is stored rounded to two decimals.
        if (!limit || value + kCent < *limit) return false;
        s.status = ChallengeStatus::breached;
        s.breach = ChallengeBreach{rule, m.time, round_half_even(value, 2), *limit};
        return true;
    };
    // The || stops at the first broken rule, so when both break in one moment the breach names the
    // daily loss.
    return broke(ChallengeRule::daily_loss, s.daily_loss, r.daily_loss_limit) ||
           broke(ChallengeRule::max_drawdown, s.drawdown, r.max_drawdown);
}

void challenge_candle(Challenge& ch, const Account& account, const Candle& candle, std::int64_t len,
                      std::span<const Trade> closed_now, const std::vector<Candle>* minutes) {
    if (ch.state.status != ChallengeStatus::active) return;
    // The trades the candle acted on: open at its start, or filled during it (a trade
    // opened at its close waits for the next candle).
    struct Held {
        const Trade* trade;
        bool filled_now;
        std::size_t from = 0;   // the first minute it is open in
        std::size_t to = SIZE_MAX;   // the minute it closed in
    };
    std::vector<Held> held;
    double realized = 0;
    const auto consider = [&](const Trade& t) {
        if (opened_moment(t, len) <= candle.time) held.push_back({&t, false});
        else if (t.placed_time && t.entry_time == candle.time) held.push_back({&t, true});
    };
    for (const Trade& t : account.open_trades) consider(t);
    for (const Trade& t : closed_now) {
        consider(t);
        realized += t.pnl_usd.value_or(0.0);
    }
    // The account already holds the results of closed_now, so they are taken off to get back to
    // the balance at the candle's start: 10150 after a trade closed at +150 gives 10000.
    const double base = account.balance - realized;
    double open_eq = base;
    for (const Held& h : held)
        if (!h.filled_now) open_eq += open_value(account, *h.trade, candle.open);
    const AccountMoment day_open{candle.time, base, open_eq};

    const bool by_minute = minutes && !minutes->empty();
    if (by_minute) {
        const auto& ms = *minutes;
        for (Held& h : held) {
            // If no minute before the last reaches the entry, the last one is taken, so `from`
            // stays a valid index.
            if (h.filled_now)
                while (h.from + 1 < ms.size() && !entry_reached(account, *h.trade, ms[h.from])) ++h.from;
            if (h.trade->status != TradeStatus::closed) continue;
            // The search for the exit begins at the entry minute, so `to` is never before `from`.
            // A trade still open skips this and keeps SIZE_MAX, which counts it as open through
            // the last minute.
            h.to = h.from;
            while (h.to + 1 < ms.size() && !exit_reached(account, *h.trade, ms[h.to])) ++h.to;
        }
        // Minute by minute: a trade closed in an earlier minute counts with its result.
        for (std::size_t i = 0; i < ms.size(); ++i) {
            double balance = base;
            // From minute `to` on, the trade counts by its result and no longer at the worst
            // price. With a base of 10000 and a loss of 200 taken in minute 3, the balance is
            // 10000 through minute 2 and 9800 from minute 3.
            for (const Held& h : held)
                if (i >= h.to) balance += h.trade->pnl_usd.value_or(0.0);
            double equity = balance;
            for (const Held& h : held)
                if (i >= h.from && i < h.to) equity += open_value(account, *h.trade, worst_bid(*h.trade, ms[i]));
            if (challenge_observe(ch, {ms[i].time, balance, equity}, day_open)) return;
        }
    } else {
        // Without minutes the order of events inside the candle is unknown: the final balance is
        // paired with each remaining trade at its own worst price, even if a buy's low and a
        // sell's high came at different times.
        double equity = account.balance;
        for (const Held& h : held)
            if (h.trade->status != TradeStatus::closed) equity += open_value(account, *h.trade, worst_bid(*h.trade, candle));
        if (challenge_observe(ch, {candle.time, account.balance, equity}, day_open)) return;
    }
    close_candle(ch, account, candle, by_minute ? minutes->back().time : candle.time);
}

void challenge_now(Challenge& ch, const Account& account, const Candle& candle, std::int64_t) {
    close_candle(ch, account, candle, candle.time);
}

void challenge_rewind(Challenge& ch, const Account& account, std::span<const Candle> candles, std::int64_t index,
                      std::int64_t len) {
    if (index < 0 || index >= static_cast<I64>(candles.size())) return;
    const Candle& now = candles[static_cast<std::size_t>(index)];
    // The end of the candle rewound to, so a breach in one of its minutes still stands while one
    // from the next candle on is undone.
    const I64 moment = now.time + len;
    ChallengeState& s = ch.state;
    // What ended the challenge by this moment stays as it was.
    if ((s.breach && s.breach->time < moment) || (s.passed_at && *s.passed_at < moment)) return;
    s = ChallengeState{};
    // SIZE_MAX matches no real count, which makes close_candle count the trading days that the
    // fresh state has just set to 0.
    ch.counted_trades = SIZE_MAX;
    s.peak_balance = ch.rules.account_size;
    // The balance after each close, in the order of closing.
    std::vector<const Trade*> closed;
    for (const Trade& t : account.closed_trades) closed.push_back(&t);
    std::stable_sort(closed.begin(), closed.end(),
                     [&](const Trade* a, const Trade* b) { return closed_moment(*a, len) < closed_moment(*b, len); });
    const I64 day = challenge_day_start(ch, now.time);
    double balance = account.initial_balance, day_balance = account.initial_balance;
    // Adds up the closed trades to find the highest balance and the balance at the reset; a trade
    // closed exactly at the reset belongs to the day before. `account` must already be rewound, as
    // its trades are taken as they stand.
    for (const Trade* t : closed) {
        balance += t->pnl_usd.value_or(0.0);
        s.peak_balance = std::max(s.peak_balance, balance);
        if (closed_moment(*t, len) <= day) day_balance = balance;
    }
    // The equity at the reset: the trades open then, at the open of the day's first candle.
    const auto first = std::partition_point(candles.begin(), candles.begin() + index + 1,
                                            [&](const Candle& c) { return c.time < day; });
    double day_equity = day_balance;
    const auto open_at_reset = [&](const Trade& t) {
        return opened_moment(t, len) <= day && !(t.status == TradeStatus::closed && closed_moment(t, len) <= day);
    };
    for (const auto* list : {&account.open_trades, &account.closed_trades})
        for (const Trade& t : *list)
            if (open_at_reset(t)) day_equity += open_value(account, t, first->open);
    s.day_start = day;
    s.day_start_balance = day_balance;
    s.day_start_equity = day_equity;
    // The reset figures have to be in place first: day_start already equals this day, so
    // close_candle does not roll it and measures the day's loss from them. Only the close is
    // checked; the candle's highs and lows are not gone over again.
    close_candle(ch, account, now, now.time);
}

Challenge start_challenge(ChallengeRules rules, const Account& account, const Candle* candle, std::int64_t) {
    Challenge ch;
    if (rules.account_size <= 0) rules.account_size = account.initial_balance;
    ch.rules = std::move(rules);
    // With a size of 10000 and a balance of 9500 the peak is 10000, so a trailing drawdown starts
    // at 500 or so, depending on the open trades.
    ch.state.peak_balance = std::max(ch.rules.account_size, account.balance);
    // Without a candle day_start stays 0, so the first candle checked later sets the day and its
    // opening figures.
    if (!candle) return ch;
    const double equity = open_equity(account, account.balance, candle->close);
    ch.state.day_start = challenge_day_start(ch, candle->time);
    ch.state.day_start_balance = account.balance;
    ch.state.day_start_equity = equity;
    close_candle(ch, account, *candle, candle->time);
    return ch;
}

std::int64_t count_trading_days(const Challenge& ch, const Account& account) {
    // Keyed by the day's reset: with reset_hour 17, entries at 16:30 and 17:30 on one date give
    // two days, while several entries within one trading day count once.
    std::set<I64> days;
    for (const auto* list : {&account.open_trades, &account.closed_trades})
        for (const Trade& t : *list) days.insert(challenge_day_start(ch, t.entry_time));
    return static_cast<std::int64_t>(days.size());
}

}  // namespace bv
