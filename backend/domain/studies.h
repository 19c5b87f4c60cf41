// Studies: technical indicators computed over a span of candles (moving averages,
// bands, oscillators, trend and session studies). Each study has typed parameters,
// says which pane it is drawn in, and gives one or more lines of values aligned to the
// candles, NaN where a line is not yet defined (warm-up rows are never drawn).
//
// Every study is a stepper: the value of candle i comes from the stepper's state after
// candle i - 1 and the candles 0..i, never from a later candle. The full computation runs
// the stepper over every candle; the forming candle's values come from a copy of the
// state after the last closed candle, stepped once, so they equal a full recomputation
// exactly. No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/candles.h"
#include "support/json_text.h"

namespace bv::studies {

// A study setup that cannot be read; the text names the member at fault.
struct StudyError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

enum class Kind { sma, ema, wma, bollinger, macd, atr, adx, vwap, ichimoku, psar, volume_ma, pivots };
inline constexpr std::size_t kKindCount = 12;

// The price a study reads from each candle.
enum class Source { close, open, high, low, hl2, hlc3, ohlc4 };

// Where a study is drawn: over the candles, or in a pane of its own.
enum class Pane { price, own };

// ------------------------------------------------------------------ parameters

// SMA, EMA, WMA.
struct MovingAverageParams {
    int period = 20;
    Source source = Source::close;
    bool operator==(const MovingAverageParams&) const = default;
};
// Middle line an SMA, bands `multiplier` population standard deviations away.
struct BollingerParams {
    int period = 20;
    double multiplier = 2.0;
    Source source = Source::close;
    bool operator==(const BollingerParams&) const = default;
};
struct MacdParams {
    int fast = 12;
    int slow = 26;
    int signal = 9;
    Source source = Source::close;
    bool operator==(const MacdParams&) const = default;
};
// ATR, ADX/DMI, volume moving average.
struct PeriodParams {
    int period = 14;
    bool operator==(const PeriodParams&) const = default;
};
struct VwapParams {
    Source source = Source::hlc3;
    bool operator==(const VwapParams&) const = default;
};
struct IchimokuParams {
    int conversion = 9;
    int base = 26;
    int span_b = 52;
    int displacement = 26;
    bool operator==(const IchimokuParams&) const = default;
};
// Parabolic SAR: the acceleration starts at `step`, grows by `step` and stops at `max`.
struct SarParams {
    double step = 0.02;
    double max = 0.2;
    bool operator==(const SarParams&) const = default;
};
struct NoParams {
    bool operator==(const NoParams&) const = default;
};

using Params = std::variant<MovingAverageParams, BollingerParams, MacdParams, PeriodParams, VwapParams,
                            IchimokuParams, SarParams, NoParams>;

// One study instance on a chart. Several instances of one kind differ by `id`.
struct StudySetup {
    std::string id;
    Kind kind = Kind::sma;
    Params params = MovingAverageParams{};
    std::string colour;   // "#rrggbb" or "#rrggbbaa"; empty: the page's own choice
    bool operator==(const StudySetup&) const = default;
};

// What a kind is: its JSON name, its pane and the names of its lines in output order.
struct KindInfo {
    std::string_view name;
    Pane pane;
    std::vector<std::string_view> lines;
};
const KindInfo& kind_info(Kind kind);
// The kind a JSON name names; throws StudyError for an unknown name.
Kind kind_of(std::string_view name);
// The kind's parameters with their defaults.
Params default_params(Kind kind);

std::string_view source_name(Source s);
double source_value(const Candle& c, Source s);

// Reads a study setup: {"id", "kind", "params", "colour"}; only `kind` is required, `id`
// defaults to the kind's name, absent parameters take their defaults. Strict: an unknown
// member, an unknown kind or source, a value of the wrong type or out of range throws
// StudyError naming the member ("params.period", ...).
StudySetup read_study_setup(const ojson& j);
// An array of setups; ids must be distinct ("studies[2].id" names a repeated one).
std::vector<StudySetup> read_study_setups(const ojson& j);
ojson study_setup_json(const StudySetup& setup);

// ------------------------------------------------------------------ results

struct StudyLine {
    std::string_view name;
    // Candles by which the line is drawn shifted: positive to the right (Ichimoku's
    // leading spans), negative to the left (its lagging line). Values stay aligned to
    // the candle whose data made them.
    int offset = 0;
    std::span<const double> values;   // one per candle, NaN while undefined (in `storage`)
};

struct StudyResult {
    std::string id;
    Kind kind = Kind::sma;
    Pane pane = Pane::price;
    std::vector<StudyLine> lines;
    std::shared_ptr<const double> storage;   // the values of every line, line after line
};

// Full computation over `candles` (in time order; the last may be forming).
StudyResult compute_study(const StudySetup& setup, std::span<const Candle> candles);
std::vector<StudyResult> compute_studies(std::span<const StudySetup> setups, std::span<const Candle> candles);

// {"id", "kind", "pane", "lines": [{"name", "offset", "values": [.., null, ..]}]}
ojson study_result_json(const StudyResult& r);

// ------------------------------------------------------------------ incremental

class Stepper;

// A study kept up to date while candles close, with the forming candle's values computed
// from the state after the last closed candle: O(1) for the recursive studies, O(period)
// for the windowed ones, whatever the length of the history.
class StudyState {
public:
    explicit StudyState(const StudySetup& setup);
    ~StudyState();
    StudyState(StudyState&&) noexcept;
    StudyState& operator=(StudyState&&) noexcept;

    // Computes over `closed` (all closed candles) and keeps the state after the last.
    StudyResult compute(std::span<const Candle> closed);
    // Adds the next closed candle, the last of `candles` (the candles computed so far
    // followed by it); returns its values, one per line.
    std::vector<double> close(std::span<const Candle> candles);
    // Values of the forming candle, the last of `candles` (the closed candles followed by
    // it). The state is unchanged.
    std::vector<double> forming(std::span<const Candle> candles) const;
    // Closed candles the state has seen.
    std::size_t closed() const { return closed_; }
    Kind kind() const { return setup_.kind; }

private:
    void check(std::span<const Candle> candles) const;

    StudySetup setup_;
    std::unique_ptr<Stepper> stepper_;
    std::size_t closed_ = 0;
};

// Every state's compute(closed), in order. Long histories are shared between this thread
// and a second one, each taking studies whole: the results are those of computing them
// one after the other.
std::vector<StudyResult> compute_states(std::span<StudyState> states, std::span<const Candle> closed);

}  // namespace bv::studies
