/*
 * Computes the rows of values that a set of chart studies gives for candles, working forward from
 * the last closed candle where it can. ChartStudies keeps one running state per setup; a request
 * that follows on from the previous one feeds in just the newly closed candles, and other requests
 * compute everything again. The row of a forming candle is added last and does not count as
 * closed. LiveStudies keeps its own list of closed candles for this, and all() has to run before
 * close() or forming() do anything.
 */
#include "domain/chart_studies.h"

#include <algorithm>
#include <memory>

namespace bv::studies {

namespace {

// A result shaped like `shape` (same study, same lines) holding `rows` values per line.
StudyResult empty_like(const StudyResult& shape, std::size_t rows) {
    StudyResult r{shape.id, shape.kind, shape.pane, shape.lines, nullptr};
    const std::size_t n = rows * r.lines.size();
    // One block holds the lines end to end, line k starting at k * rows, and the spans in `lines`
    // point into it. The values start uninitialized, so the caller must fill every row.
    std::shared_ptr<double> storage(new double[n == 0 ? 1 : n], std::default_delete<double[]>());
    for (std::size_t k = 0; k < r.lines.size(); ++k) r.lines[k].values = {storage.get() + k * rows, rows};
    r.storage = std::move(storage);
    return r;
}

double* line_at(StudyResult& r, std::size_t line) { return const_cast<double*>(r.lines[line].values.data()); }

void put_row(StudyResult& r, std::size_t row, const std::vector<double>& values) {
    for (std::size_t k = 0; k < r.lines.size(); ++k) line_at(r, k)[row] = values[k];
}

}  // namespace

void ChartStudies::restart(std::span<const Candle> closed, std::size_t from, StudyRows& out) {
    states_.clear();
    shapes_.clear();
    for (const StudySetup& setup : setups_) states_.emplace_back(setup);
    std::vector<StudyResult> full = compute_states(states_, closed);
    for (std::size_t s = 0; s < setups_.size(); ++s) {
        StudyResult& part = out.studies[s] = empty_like(full[s], out.times.size());
        for (std::size_t k = 0; k < full[s].lines.size(); ++k)
            for (std::size_t i = from; i < closed.size(); ++i) line_at(part, k)[i - from] = full[s].lines[k].values[i];
        // Only the layout is kept for later calls to empty_like, so the spans are emptied along
        // with the storage they pointed into.
        full[s].storage.reset();
        for (StudyLine& line : full[s].lines) line.values = {};
        shapes_.push_back(std::move(full[s]));
    }
}

StudyRows ChartStudies::rows(std::span<const Candle> candles, bool last_forming, std::size_t from,
                             std::string_view key) {
    const std::size_t closed = candles.size() - (last_forming && !candles.empty() ? 1 : 0);
    from = std::min(from, candles.size());
    StudyRows out;
    out.times.reserve(candles.size() - from);
    for (std::size_t i = from; i < candles.size(); ++i) out.times.push_back(candles[i].time);
    out.studies.resize(setups_.size());
    // The states cannot go back, so the rows asked for must start at or after closed_, and the
    // last candle taken in must still have the same time. With closed_ at 100, `from` 100 and 102
    // candles, the last forming, candle 100 fills row 0 and the forming one row 1.
    const bool continues = states_.size() == setups_.size() && key == key_ && closed_ <= closed && from >= closed_ &&
                           (closed_ == 0 || candles[closed_ - 1].time == last_time_);
    if (!continues) {
        key_ = std::string(key);
        restart(candles.first(closed), from, out);
    } else {
        for (std::size_t s = 0; s < setups_.size(); ++s) out.studies[s] = empty_like(shapes_[s], out.times.size());
        for (std::size_t i = closed_; i < closed; ++i)
            for (std::size_t s = 0; s < setups_.size(); ++s) {
                const std::vector<double> v = states_[s].close(candles.first(i + 1));
                if (i >= from) put_row(out.studies[s], i - from, v);
            }
    }
    closed_ = closed;
    last_time_ = closed > 0 ? candles[closed - 1].time : 0;
    if (closed < candles.size())
        for (std::size_t s = 0; s < setups_.size(); ++s)
            put_row(out.studies[s], closed - from, states_[s].forming(candles));
    return out;
}

void LiveStudies::set(std::vector<StudySetup> setups) {
    chart_ = ChartStudies(std::move(setups));
    closed_.clear();
    primed_ = false;
}

StudyRows LiveStudies::all(std::span<const Candle> closed, const Candle* forming) {
    closed_.assign(closed.begin(), closed.end());
    chart_ = ChartStudies(chart_.setups());
    primed_ = true;
    if (!forming) return chart_.rows(closed_, false, 0);
    closed_.push_back(*forming);
    StudyRows r = chart_.rows(closed_, true, 0);
    closed_.pop_back();
    return r;
}

void LiveStudies::close(const Candle& c) {
    if (!primed_ || chart_.empty()) return;
    closed_.push_back(c);
    // Starting at the end of the list asks for no rows; the call is made to move the states past
    // the new candle.
    chart_.rows(closed_, false, closed_.size());
}

StudyRows LiveStudies::forming(const Candle& c) {
    if (!primed_ || chart_.empty()) return {};
    closed_.push_back(c);
    StudyRows r = chart_.rows(closed_, true, closed_.size() - 1);
    closed_.pop_back();
    return r;
}

}  // namespace bv::studies
