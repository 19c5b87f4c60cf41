// The candle buffer of one chart: a bounded run of complete candles, oldest first,
// and at most one forming candle after them.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "domain/candles.h"
#include "domain/chart_studies.h"

namespace bv {

class DataManager {
public:
    explicit DataManager(std::size_t max_candles = 2000) : max_candles(max_candles) {}

    void set_history(const std::vector<CandleData>& list, const std::string& instrument, const std::string& timeframe);
    void prepend_candles(const std::vector<CandleData>& new_candles);
    // Takes the provider's newest candles (oldest first, the last incomplete one becoming
    // the forming candle) over what the buffer holds from the first of them on: buffered
    // candles opening at or after it and the forming candle are replaced. The time from
    // which the buffer changed is returned; when `fresh` does not reach back to the
    // buffer's newest complete candle or the period after it (a gap would stay), the whole
    // buffer is replaced and the result is nullopt. An empty `fresh` changes nothing (the result
    // then lies after every candle held).
    std::optional<std::int64_t> merge_from(const std::vector<CandleData>& fresh);
    // Folds a tick into the forming candle at the middle of its bid and ask; the first
    // tick opens one at the tick's time.
    void add_tick(const Tick& tick);
    // The forming candle joins the complete ones (and steps the chart's studies).
    void close_candle();
    // The buffer as a table, the forming candle last.
    CandleTable candle_table() const;
    // The candle object of the forming candle, else of the newest one; {} when empty.
    ojson last_candle_object() const;

    std::size_t max_candles;
    std::deque<CandleData> candles;
    std::optional<CandleData> current_candle;
    std::string instrument;
    std::string timeframe;
    // The chart's studies; their values over the whole buffer come from studies.all().
    studies::LiveStudies studies;

private:
    void append(const CandleData& c);
};

}  // namespace bv
