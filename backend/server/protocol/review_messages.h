// The review's messages.
#pragma once

#include <string>

#include "domain/review.h"

namespace bv {

// backtest_review: {type, session_id, review} (review: write_review's object).
std::string review_message(const ReplayState& st, const Review& review);

}  // namespace bv
