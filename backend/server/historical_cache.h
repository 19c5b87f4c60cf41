// Pages of older live candles already fetched, shared by every connection.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "domain/candles.h"

namespace bv {

// First in, first out: hits do not refresh an entry, and only non-empty pages are stored.
class HistoricalCache {
public:
    static constexpr std::size_t max_entries = 20;

    const std::vector<CandleData>* find(const std::string& key) const;
    void store(const std::string& key, std::vector<CandleData> page);
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    std::deque<std::pair<std::string, std::vector<CandleData>>> entries_;
};

}  // namespace bv
