/*
 * Writes the challenge of the current replay as one JSON text and hands it out only when it
 * differs from the text kept in the challenge itself. Without a session or a challenge it returns
 * nothing.
 */
#include "server/protocol/challenge_messages.h"

#include "domain/challenge_json.h"
#include "support/rounding.h"

namespace bv {

using namespace json_out;

std::optional<std::string> challenge_update_message(const ReplayEngine& engine) {
    const ReplayState* st = engine.session();
    if (!st || !st->challenge) return std::nullopt;
    const Challenge& ch = *st->challenge;
    const ChallengeState& s = ch.state;
    std::string text;
    Compact o{text};
    text.push_back('{');
    o.first_key("type"); o.text("challenge_update");
    o.next_key("session_id"); o.text(st->session_id);
    o.next_key("status"); app_member(o, s.status);
    o.next_key("rules"); app_member(o, ch.rules);
    o.next_key("daily_loss"); o.real(round_half_even(s.daily_loss, 2));
    o.next_key("drawdown"); o.real(round_half_even(s.drawdown, 2));
    o.next_key("profit"); o.real(round_half_even(s.profit, 2));
    o.next_key("trading_days"); o.integer(s.trading_days);
    o.next_key("breach"); app_member(o, s.breach);
    text.push_back('}');
    if (text == ch.sent) return std::nullopt;
    // Remembered even though the engine is const here, so asking again without a change yields
    // nothing: a caller that drops the returned text loses that update.
    ch.sent = text;
    return text;
}

}  // namespace bv
