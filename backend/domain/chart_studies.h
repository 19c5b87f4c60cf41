// The studies of one chart kept with its candles: the values of the candles it shows,
// computed once over the history and then one candle at a time as candles close (the
// forming candle's values from the state after the last closed one). No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/studies.h"

namespace bv::studies {

// Study values of a run of a chart's candles: their times and, per study, its lines over
// them (one value per candle, NaN where a line is not defined).
struct StudyRows {
    std::vector<std::int64_t> times;
    std::vector<StudyResult> studies;
};

// A chart's study set and the state of its studies after the chart's closed candles.
// The candles handed in must be those of one chart in time order: a call whose closed
// candles continue those seen before (same set, same `key`, the last seen candle still in
// place) steps only the new ones; anything else computes again from the first candle.
class ChartStudies {
public:
    ChartStudies() = default;
    // A copy starts without state (it computes again at its first use).
    ChartStudies(const ChartStudies& other) : setups_(other.setups_) {}
    ChartStudies& operator=(const ChartStudies& other) {
        if (this != &other) *this = ChartStudies(other);
        return *this;
    }
    ChartStudies(ChartStudies&&) noexcept = default;
    ChartStudies& operator=(ChartStudies&&) noexcept = default;

    explicit ChartStudies(std::vector<StudySetup> setups) : setups_(std::move(setups)) {}

    const std::vector<StudySetup>& setups() const { return setups_; }
    bool empty() const { return setups_.empty(); }

    // Values of candles [from, candles.size()); with `last_forming` the last candle is
    // forming (not kept in the state). `key` names what the candles are (a replay and
    // its timeframe): another key computes again.
    StudyRows rows(std::span<const Candle> candles, bool last_forming, std::size_t from, std::string_view key = {});

private:
    void restart(std::span<const Candle> closed, std::size_t from, StudyRows& out);

    std::vector<StudySetup> setups_;
    std::vector<StudyState> states_;
    std::vector<StudyResult> shapes_;   // per study: its lines' names and offsets
    std::string key_;
    std::size_t closed_ = 0;            // closed candles the states have seen
    std::int64_t last_time_ = 0;        // time of the last of them
};

// The studies of a live chart: its closed candles are kept here too (contiguous, as the
// studies read them), appended as the chart's candles close.
class LiveStudies {
public:
    void set(std::vector<StudySetup> setups);
    const std::vector<StudySetup>& setups() const { return chart_.setups(); }
    bool empty() const { return chart_.empty(); }

    // The values of every candle of the chart (`closed`, then `forming` when it has one);
    // the state starts again from them.
    StudyRows all(std::span<const Candle> closed, const Candle* forming);
    // The chart's forming candle closed: the state steps over it. Nothing before all().
    void close(const Candle& c);
    // The values of the forming candle `c`; the state stays after the closed candles.
    // Nothing before all().
    StudyRows forming(const Candle& c);

private:
    ChartStudies chart_;
    std::vector<Candle> closed_;
    bool primed_ = false;
};

}  // namespace bv::studies
