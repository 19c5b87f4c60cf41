// The JSON form of a challenge (rules, state, breach) for the record writer of
// support/json_stream.h: session files and the replay's messages write it the same way.
#pragma once

#include "domain/challenge.h"
#include "support/json_stream.h"

namespace bv::json_out {

template <class O>
void app_member(O& o, const ChallengeRules& r) { app_record<kChallengeRulesFields>(o, r); }
template <class O>
void app_member(O& o, const ChallengeBreach& b) { app_record<kChallengeBreachFields>(o, b); }
template <class O>
void app_member(O& o, const ChallengeState& s) { app_record<kChallengeStateFields>(o, s); }
template <class O>
void app_member(O& o, const Challenge& c) { app_record<kChallengeFields>(o, c); }

}  // namespace bv::json_out
