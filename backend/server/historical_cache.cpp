#include "server/historical_cache.h"

namespace bv {

const std::vector<CandleData>* HistoricalCache::find(const std::string& key) const {
    for (const auto& [k, page] : entries_)
        if (k == key) return &page;
    return nullptr;
}

void HistoricalCache::store(const std::string& key, std::vector<CandleData> page) {
    // A key stored again (two misses on the same page at once) keeps its place.
    for (auto& [k, held] : entries_)
        if (k == key) {
            held = std::move(page);
            return;
        }
    entries_.emplace_back(key, std::move(page));
    if (entries_.size() > max_entries) entries_.pop_front();
}

}  // namespace bv
