// A funded-account challenge played over a replay: the firm's rules (loss limits, a profit
// target, a minimum of trading days, a largest lot) and where the trader stands against
// them. The rules are checked on every revealed candle with the open trades valued at the
// worst price of each of its minutes; the first broken limit ends the challenge at that
// minute, and from then on (or once it is passed) its state stays as it was while the
// replay goes on as practice. No I/O besides the zone file of the daily reset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/account.h"
#include "domain/candles.h"
#include "domain/trade.h"
#include "support/fields.h"
#include "support/json_text.h"

namespace bv {

class TimeZone;

// What the daily loss is measured on: the closed trades alone (balance), or the closed
// and the open ones (equity), each from its value at the day's reset.
enum class DailyLossBasis : std::uint8_t { balance, equity };
// Where the total drawdown is measured from: the account size (static), or the highest
// balance reached (trailing).
enum class DrawdownKind : std::uint8_t { fixed, trailing };
enum class ChallengeStatus : std::uint8_t { active, passed, breached };
enum class ChallengeRule : std::uint8_t { daily_loss, max_drawdown };
template <>
struct EnumNames<DailyLossBasis> {
    static constexpr std::array<std::string_view, 2> names{"balance", "equity"};
};
template <>
struct EnumNames<DrawdownKind> {
    static constexpr std::array<std::string_view, 2> names{"static", "trailing"};
};
template <>
struct EnumNames<ChallengeStatus> {
    static constexpr std::array<std::string_view, 3> names{"active", "passed", "breached"};
};
template <>
struct EnumNames<ChallengeRule> {
    static constexpr std::array<std::string_view, 2> names{"daily_loss", "max_drawdown"};
};

// The rules. Amounts are money of the account; a limit left unset is not checked.
struct ChallengeRules {
    double account_size = 0;                      // the starting balance; 0: the backtest's
    std::optional<double> daily_loss_limit;
    DailyLossBasis daily_loss_basis = DailyLossBasis::equity;
    std::int64_t reset_hour = 17;                 // the local hour a trading day starts at
    std::string reset_zone = "America/New_York";  // an IANA zone
    std::optional<double> max_drawdown;
    DrawdownKind drawdown_kind = DrawdownKind::fixed;
    std::optional<double> profit_target;          // on the balance
    std::int64_t min_trading_days = 0;
    std::optional<double> max_lot;                // larger orders are refused
};
inline constexpr auto kChallengeRulesFields = std::make_tuple(
    field("account_size", &ChallengeRules::account_size), field("daily_loss_limit", &ChallengeRules::daily_loss_limit),
    field("daily_loss_basis", &ChallengeRules::daily_loss_basis), field("reset_hour", &ChallengeRules::reset_hour),
    field("reset_zone", &ChallengeRules::reset_zone), field("max_drawdown", &ChallengeRules::max_drawdown),
    field("drawdown_kind", &ChallengeRules::drawdown_kind), field("profit_target", &ChallengeRules::profit_target),
    field("min_trading_days", &ChallengeRules::min_trading_days), field("max_lot", &ChallengeRules::max_lot));

// The limit broken: when (the minute, Unix seconds), the figure that broke it and the limit.
struct ChallengeBreach {
    ChallengeRule rule = ChallengeRule::daily_loss;
    std::int64_t time = 0;
    double value = 0;
    double limit = 0;
};
inline constexpr auto kChallengeBreachFields =
    std::make_tuple(field("rule", &ChallengeBreach::rule, true), field("time", &ChallengeBreach::time, true),
                    field("value", &ChallengeBreach::value, true), field("limit", &ChallengeBreach::limit, true));

struct ChallengeState {
    ChallengeStatus status = ChallengeStatus::active;
    std::optional<ChallengeBreach> breach;
    std::optional<std::int64_t> passed_at;   // the candle the target and the days were both met on
    std::int64_t trading_days = 0;           // days of the reset zone with a trade opened
    std::int64_t day_start = 0;              // the reset that began the current day
    double day_start_balance = 0;
    double day_start_equity = 0;
    double peak_balance = 0;                 // what a trailing drawdown counts from
    // The figures at the last check: the day's loss (by the basis), the drawdown from its
    // reference, the profit on the balance.
    double daily_loss = 0;
    double drawdown = 0;
    double profit = 0;
};
inline constexpr auto kChallengeStateFields = std::make_tuple(
    field("status", &ChallengeState::status), field("breach", &ChallengeState::breach),
    field("passed_at", &ChallengeState::passed_at), field("trading_days", &ChallengeState::trading_days),
    field("day_start", &ChallengeState::day_start), field("day_start_balance", &ChallengeState::day_start_balance),
    field("day_start_equity", &ChallengeState::day_start_equity), field("peak_balance", &ChallengeState::peak_balance),
    field("daily_loss", &ChallengeState::daily_loss), field("drawdown", &ChallengeState::drawdown),
    field("profit", &ChallengeState::profit));

struct Challenge {
    ChallengeRules rules;
    ChallengeState state;
    // The zone of the daily reset, read once.
    const TimeZone& zone() const;
    // The text of the last challenge_update sent for it (nothing new is sent twice).
    mutable std::string sent;
    // How many open and closed trades the trading days were counted from.
    std::size_t counted_trades = SIZE_MAX;

private:
    mutable std::shared_ptr<const TimeZone> zone_;
};
inline constexpr auto kChallengeFields =
    std::make_tuple(field("rules", &Challenge::rules, true), field("state", &Challenge::state, true));

// Rules or a challenge that cannot be read; the text (Spanish, for the trader) names the
// member, `code` is the error code of the answer.
struct ChallengeError : std::runtime_error {
    explicit ChallengeError(const std::string& what) : std::runtime_error(what) {}
    static constexpr const char* code = "challenge_invalid";
};

// The rules of a message or file: an object of the members above, each optional (null
// leaves it unset or at its default). A member of the wrong kind, out of its range, or
// unknown throws ChallengeError.
ChallengeRules read_challenge_rules(const ojson& v);
// A challenge as session files keep it: {rules, state}.
Challenge read_challenge(const ojson& v);

// The start of the trading day holding `t` (the last reset at or before it).
std::int64_t challenge_day_start(const Challenge& ch, std::int64_t t);

// What the account is worth at one moment: its balance, and its equity (the balance plus
// the open trades valued at the moment's price).
struct AccountMoment {
    std::int64_t time = 0;
    double balance = 0;
    double equity = 0;
};
// Takes one moment into an active challenge: a new trading day when the moment is past
// the next reset (starting from `day_open`, the account as the day began), the figures,
// and the first limit it breaks. Returns whether it broke one.
bool challenge_observe(Challenge& ch, const AccountMoment& m, const AccountMoment& day_open);

// Checks an active challenge on a candle just revealed. `account` is as the candle left it,
// `closed_now` the trades its stop-losses and take-profits closed; `minutes` its one-minute
// candles (null or empty: the candle's worst price stands for all of it); `len` the length
// of the session's candles.
void challenge_candle(Challenge& ch, const Account& account, const Candle& candle, std::int64_t len,
                      std::span<const Trade> closed_now, const std::vector<Candle>* minutes);
// Checks an active challenge after a trade event at the current candle (the open trades at
// its close); the trading days are counted again.
void challenge_now(Challenge& ch, const Account& account, const Candle& candle, std::int64_t len);
// After a rewind to `candles[index]`: a breach or pass after that candle is undone and the
// state made again from the trades that remain.
void challenge_rewind(Challenge& ch, const Account& account, std::span<const Candle> candles, std::int64_t index,
                      std::int64_t len);
// A new challenge on the account as it stands at `candle` (`rules.account_size` 0 takes
// the account's initial balance).
Challenge start_challenge(ChallengeRules rules, const Account& account, const Candle* candle, std::int64_t len);

// The days of the reset zone on which the trades of the account (open and closed) opened.
std::int64_t count_trading_days(const Challenge& ch, const Account& account);

}  // namespace bv
