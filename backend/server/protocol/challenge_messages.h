// The challenge of a replay on the wire: the challenge_update message.
#pragma once

#include <optional>
#include <string>

#include "domain/replay_engine.h"

namespace bv {

// challenge_update {type, session_id, status, rules, daily_loss, drawdown, profit,
// trading_days, breach (null when none)}, the figures to the cent: made when something in
// it differs from the last one made for this challenge (the first time always); nothing
// otherwise or without a challenge.
std::optional<std::string> challenge_update_message(const ReplayEngine& engine);

}  // namespace bv
