// The candle buffer of one chart: a bounded run of complete candles, oldest first,
// and at most one forming candle after them.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "domain/candles.h"

namespace bv {

// The candle table: one row per candle, columns in the order time, open, high, low,
// close, volume (and optionally complete). Missing numbers are NaN. A copy: changing
// it never changes the buffer it came from.
struct CandleTable {
    std::vector<double> time, open, high, low, close, volume;
    std::vector<char> complete;    // filled only when has_complete
    bool has_complete = false;

    std::size_t rows() const { return time.size(); }
    bool empty() const { return time.empty(); }
    void reserve(std::size_t n);
    void push(const CandleData& c);
    void push_row(double t, double o, double h, double l, double c, double v);
    // Rows [first, first + count) as a new table.
    CandleTable slice(std::size_t first, std::size_t count) const;
};

class DataManager {
public:
    explicit DataManager(std::size_t max_candles = 2000) : max_candles(max_candles) {}

    void set_history(const std::vector<CandleData>& list, const std::string& instrument, const std::string& timeframe);
    void prepend_candles(const std::vector<CandleData>& new_candles);
    // Folds a tick record (members time, bid, ask) into the forming candle.
    // Throws when one of the three is missing or no number.
    bool add_tick(const ojson& tick);
    void close_candle();
    CandleTable get_dataframe() const;
    ojson get_last_candle_dict() const;

    std::size_t max_candles;
    std::deque<CandleData> candles;
    std::optional<CandleData> current_candle;
    std::string instrument;
    std::string timeframe;

private:
    void append(const CandleData& c);
};

}  // namespace bv
