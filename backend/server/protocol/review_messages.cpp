/*
 * Wraps a review in its message envelope, leaving the inner object to write_review.
 */
#include "server/protocol/review_messages.h"

#include "domain/replay_engine.h"

namespace bv {

std::string review_message(const ReplayState& st, const Review& review) {
    json_text::Writer w;
    // An estimate from the list sizes, to limit regrowth while writing.
    w.reserve(4096 + review.trades.size() * 160 + review.equity.size() * 80);
    w.begin_object();
    w.field("type", "backtest_review");
    w.field("session_id", st.session_id);
    w.key("review");
    write_review(w, review);
    w.end_object();
    return w.take();
}

}  // namespace bv
