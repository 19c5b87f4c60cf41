// The HTML report of a replay: its statistics, charts of the review (equity with its
// drawdown, the breakdowns, the R histogram) drawn as inline SVG, and the trade list with
// the chart pictures kept for its trades. One self-contained page: no script, style sheet,
// font or image is fetched from anywhere, so it reads offline.
#pragma once

#include <map>
#include <string>

#include "domain/review.h"

namespace bv {

class TimeZone;
struct ReplayState;

// The pictures kept for a trade: data URLs (empty: none).
struct TradeSnapshots {
    std::string entry;
    std::string exit;
};

// The page's text. Times are shown in `zone`; `snapshots` by trade id.
std::string review_report_html(const ReplayState& st, const Review& review, const Statistics& stats,
                               const TimeZone& zone, const std::map<std::string, TradeSnapshots>& snapshots);

}  // namespace bv
