/*
 * Keeps one chart's candles as a deque of complete ones, capped at max_candles, plus an optional
 * forming one. History loads and merges sort incoming candles by their complete flag, ticks shape
 * the forming candle, and closing it moves it into the deque. Only close_candle steps the studies,
 * so after a load, merge or prepend their state has to be rebuilt with studies.all().
 */
#include "domain/data_manager.h"

#include <cmath>
#include <stdexcept>


namespace bv {

void DataManager::append(const CandleData& c) {
    // With a cap of zero the size test below would hold for an empty deque, where pop_front is
    // undefined.
    if (max_candles == 0) return;
    if (candles.size() >= max_candles) candles.pop_front();
    candles.push_back(c);
}

void DataManager::set_history(const std::vector<CandleData>& list, const std::string& instr, const std::string& tf) {
    instrument = instr;
    timeframe = tf;
    candles.clear();
    current_candle.reset();
    for (const auto& c : list) {
        if (c.complete)
            append(c);
        else
            current_candle = c;
    }
}

std::optional<std::int64_t> DataManager::merge_from(const std::vector<CandleData>& fresh) {
    if (fresh.empty()) {
        if (current_candle) return current_candle->time + 1;
        return candles.empty() ? std::nullopt : std::optional<std::int64_t>(candles.back().time + 1);
    }
    const std::int64_t from = fresh.front().time;
    // With 60-second candles and the newest at 600, a first fresh time of 660 continues the
    // buffer, while 720 leaves a gap and replaces everything.
    if (candles.empty() || from > candles.back().time + timeframe_seconds(timeframe)) {
        set_history(fresh, instrument, timeframe);
        return std::nullopt;
    }
    while (!candles.empty() && candles.back().time >= from) candles.pop_back();
    current_candle.reset();
    for (const auto& c : fresh) {
        if (c.complete)
            append(c);
        else
            current_candle = c;
    }
    return from;
}

void DataManager::prepend_candles(const std::vector<CandleData>& new_candles) {
    if (candles.empty()) {
        // A list longer than the cap loses its oldest entries: 2500 candles under a cap of 2000
        // skip the first 500.
        std::size_t skip = new_candles.size() > max_candles ? new_candles.size() - max_candles : 0;
        candles.assign(new_candles.begin() + static_cast<std::ptrdiff_t>(skip), new_candles.end());
        return;
    }
    const std::int64_t oldest = candles.front().time;
    std::vector<const CandleData*> kept;
    for (const auto& c : new_candles)
        if (c.time < oldest) kept.push_back(&c);
    // The sizes are unsigned, so a full buffer must give 0 here instead of wrapping to a huge
    // count.
    std::size_t room = max_candles > candles.size() ? max_candles - candles.size() : 0;
    std::size_t take = kept.size() < room ? kept.size() : room;
    // The surplus is cut at the old end: only the newest `take` kept candles go in.
    for (std::size_t k = 0; k < take; ++k) candles.push_front(*kept[kept.size() - 1 - k]);
}

void DataManager::add_tick(const Tick& tick) {
    const double price = (tick.bid + tick.ask) / 2.0;
    if (!current_candle) {
        current_candle = CandleData{tick.time, price, price, price, price, 1, false};
    } else {
        auto& c = *current_candle;
        if (price > c.high) c.high = price;
        if (price < c.low) c.low = price;
        c.close = price;
        c.volume += 1;
    }
}

void DataManager::close_candle() {
    if (!current_candle) return;
    // Set before append, which stores a copy of the candle as it stands.
    current_candle->complete = true;
    studies.close(to_candle(*current_candle));
    append(*current_candle);
    current_candle.reset();
}

CandleTable DataManager::candle_table() const {
    CandleTable t;
    t.reserve(candles.size() + 1);
    for (const auto& c : candles) t.push(c);
    if (current_candle) t.push(*current_candle);
    return t;
}

ojson DataManager::last_candle_object() const {
    if (current_candle) return candle_object(*current_candle);
    if (!candles.empty()) return candle_object(candles.back());
    return ojson::object();
}

}  // namespace bv
