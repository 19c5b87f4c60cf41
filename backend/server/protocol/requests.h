// The commands the page sends, one struct each, and their one reader.
//
// A request's members are described once (a list of fields, as records are) and read by
// read_request: an absent member keeps its default; a member of the wrong kind is a
// RequestError naming it. The kinds follow the member's type:
// - text (std::string): a JSON text; null gives the default;
// - whole number: an integer, a real (truncated toward zero) or a text holding a number;
// - real number: a number or a text holding one;
// - a price level (std::optional<double>): unset when null, false, 0 or ""; else a real;
// - a level change (std::optional<std::optional<double>>): absent: no change; null, false,
//   0 or "": removed; else a real;
// - a flag (bool): set unless null, false, 0, "", [] or {};
// - a timeframe (Timeframe): a text naming a known one; an unknown one is refused with the
//   code timeframe_invalid; std::optional<Timeframe>: "" or null for none;
// - any value (ojson): as sent (the handler checks it).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "domain/candles.h"
#include "support/fields.h"
#include "support/json_text.h"

namespace bv::protocol {

// A request member of the wrong kind; the text names the member, `code` is the error
// code the page is answered with.
struct RequestError : std::runtime_error {
    explicit RequestError(const std::string& what, std::string code_ = "message_invalid")
        : std::runtime_error(what), code(std::move(code_)) {}
    std::string code;
};

using Level = std::optional<double>;
using LevelChange = std::optional<std::optional<double>>;

// ---------------------------------------------------------------- the replay

struct BacktestStart {
    std::string instrument = "GBP_USD";
    Timeframe timeframe = *Timeframe::parse("M5");
    std::string from_date = "2024-01-01";
    double balance = 10000;
    // The exact start (Unix seconds): the first candle opening at or after it is the
    // first one shown; without it, midnight UTC of from_date.
    std::optional<std::int64_t> start_time;
    std::string name;       // the trader's name for the replay; "": the default
    std::string end_date;   // the last day replayed ("%Y-%m-%d"); "": up to the newest candle
    bool blind = false;     // the start is chosen at random and its dates hidden until the end
    ojson challenge;        // the rules of a funded-account challenge (read_challenge_rules); null: none
    static constexpr auto fields = std::make_tuple(
        field("instrument", &BacktestStart::instrument), field("timeframe", &BacktestStart::timeframe),
        field("from_date", &BacktestStart::from_date), field("balance", &BacktestStart::balance),
        field("start_time", &BacktestStart::start_time), field("name", &BacktestStart::name),
        field("end_date", &BacktestStart::end_date), field("blind", &BacktestStart::blind),
        field("challenge", &BacktestStart::challenge));
};

struct ChangeTimeframe {
    Timeframe timeframe = *Timeframe::parse("M5");
    static constexpr auto fields = std::make_tuple(field("timeframe", &ChangeTimeframe::timeframe));
};

struct ReplayStep {
    std::string direction = "forward";
    std::int64_t bars = 1;
    static constexpr auto fields =
        std::make_tuple(field("direction", &ReplayStep::direction), field("bars", &ReplayStep::bars));
    bool forward() const { return direction == "forward"; }
};

struct ReplayPlay {
    double speed = 1;
    static constexpr auto fields = std::make_tuple(field("speed", &ReplayPlay::speed));
};

struct ReplayPause {
    std::optional<std::int64_t> current_index;   // the candle the page shows
    static constexpr auto fields = std::make_tuple(field("current_index", &ReplayPause::current_index));
};

struct ReplaySeek {
    std::int64_t index = 0;
    std::int64_t frontend_offset = 0;
    static constexpr auto fields =
        std::make_tuple(field("index", &ReplaySeek::index), field("frontend_offset", &ReplaySeek::frontend_offset));
};

struct BacktestJump {
    ojson time;   // Unix seconds, or a UTC date and time text
    static constexpr auto fields = std::make_tuple(field("time", &BacktestJump::time));
};

struct ReplayHtf {
    std::int64_t slot = 0;
    std::optional<Timeframe> timeframe;   // none: no chart in the slot
    static constexpr auto fields =
        std::make_tuple(field("slot", &ReplayHtf::slot), field("timeframe", &ReplayHtf::timeframe));
};

struct LoadMoreHistory {
    std::int64_t current_offset = 0;
    std::int64_t count = 300;
    static constexpr auto fields = std::make_tuple(field("current_offset", &LoadMoreHistory::current_offset),
                                                   field("count", &LoadMoreHistory::count));
};

// ---------------------------------------------------------------- trades

struct TradeOpen {
    std::string direction = "BUY";
    double lot_size = 0.01;
    Level stop_loss, take_profit, entry_price;
    double risk_percent = 0.0;
    Level trailing_stop_pips;
    ojson tags;
    static constexpr auto fields = std::make_tuple(
        field("direction", &TradeOpen::direction), field("lot_size", &TradeOpen::lot_size),
        field("stop_loss", &TradeOpen::stop_loss), field("take_profit", &TradeOpen::take_profit),
        field("entry_price", &TradeOpen::entry_price), field("risk_percent", &TradeOpen::risk_percent),
        field("trailing_stop_pips", &TradeOpen::trailing_stop_pips), field("tags", &TradeOpen::tags));
};

// A command naming one trade by `trade_id` (any value: an id that is no text names none).
struct TradeRef {
    ojson trade_id;
    static constexpr auto fields = std::make_tuple(field("trade_id", &TradeRef::trade_id));
    std::string id() const { return trade_id.is_string() ? trade_id.get<std::string>() : std::string(); }
};

struct TradeModify {
    ojson trade_id;
    LevelChange stop_loss, take_profit, trailing_stop_pips, entry_price;
    static constexpr auto fields = std::make_tuple(
        field("trade_id", &TradeModify::trade_id), field("stop_loss", &TradeModify::stop_loss),
        field("take_profit", &TradeModify::take_profit),
        field("trailing_stop_pips", &TradeModify::trailing_stop_pips),
        field("entry_price", &TradeModify::entry_price));
};

struct TradePartialClose {
    ojson trade_id;
    double lot_size = 0;
    static constexpr auto fields =
        std::make_tuple(field("trade_id", &TradePartialClose::trade_id), field("lot_size", &TradePartialClose::lot_size));
};

struct TradeTags {
    ojson trade_id;
    ojson tags = ojson::array();
    static constexpr auto fields =
        std::make_tuple(field("trade_id", &TradeTags::trade_id), field("tags", &TradeTags::tags));
};

struct TradeNotes {
    ojson trade_id;
    ojson notes = "";
    static constexpr auto fields =
        std::make_tuple(field("trade_id", &TradeNotes::trade_id), field("notes", &TradeNotes::notes));
};

// ---------------------------------------------------------------- sessions and drawings

struct BacktestSave {
    ojson drawings = ojson::array();
    bool overwrite = false;   // replace another backtest's file of the same name
    static constexpr auto fields =
        std::make_tuple(field("drawings", &BacktestSave::drawings), field("overwrite", &BacktestSave::overwrite));
};

// A new name for the replay shown, or, with `filename`, for that saved session.
struct BacktestRename {
    std::string name;
    ojson filename;
    static constexpr auto fields =
        std::make_tuple(field("name", &BacktestRename::name), field("filename", &BacktestRename::filename));
};

struct ExportCsv {
    std::string style;       // "es": for a spreadsheet set to Spanish
    std::string time_zone;   // an IANA zone name for the times; "": the machine's local time
    static constexpr auto fields =
        std::make_tuple(field("style", &ExportCsv::style), field("time_zone", &ExportCsv::time_zone));
};

// backtest_review and backtest_export_report.
struct ReviewRequest {
    std::string time_zone;   // an IANA zone name for weekdays, hours and dates; "": UTC
    static constexpr auto fields = std::make_tuple(field("time_zone", &ReviewRequest::time_zone));
};

// A picture of the chart when a trade opened or closed, kept with the replay.
struct TradeSnapshot {
    ojson trade_id;
    std::string moment;   // "entry" or "exit"
    std::string image;    // a data URL of a JPEG or PNG image
    static constexpr auto fields = std::make_tuple(field("trade_id", &TradeSnapshot::trade_id),
                                                   field("moment", &TradeSnapshot::moment),
                                                   field("image", &TradeSnapshot::image));
    std::string id() const { return trade_id.is_string() ? trade_id.get<std::string>() : std::string(); }
};

struct Drawings {
    ojson instrument;
    ojson drawings = ojson::array();
    bool is_backtest = false;
    static constexpr auto fields = std::make_tuple(field("instrument", &Drawings::instrument),
                                                   field("drawings", &Drawings::drawings),
                                                   field("is_backtest", &Drawings::is_backtest));
};

// A chart's studies: the live chart (`instrument`, `timeframe`) or, as
// replay_set_studies, the replay's main chart. `studies` is read by read_studies_request.
struct SetStudies {
    std::string instrument;
    std::optional<Timeframe> timeframe;
    ojson studies = ojson::array();
    std::optional<std::int64_t> slot;   // replay: a side chart's set; none: the main chart's
    static constexpr auto fields =
        std::make_tuple(field("instrument", &SetStudies::instrument), field("timeframe", &SetStudies::timeframe),
                        field("studies", &SetStudies::studies), field("slot", &SetStudies::slot));
};

// ---------------------------------------------------------------- the reader

namespace detail {
void read_value(const ojson& v, std::string& out, std::string_view name);
void read_value(const ojson& v, std::int64_t& out, std::string_view name);
void read_value(const ojson& v, double& out, std::string_view name);
void read_value(const ojson& v, bool& out, std::string_view name);
void read_value(const ojson& v, ojson& out, std::string_view name);
void read_value(const ojson& v, Level& out, std::string_view name);
void read_value(const ojson& v, LevelChange& out, std::string_view name);
void read_value(const ojson& v, std::optional<std::int64_t>& out, std::string_view name);
void read_value(const ojson& v, Timeframe& out, std::string_view name);
void read_value(const ojson& v, std::optional<Timeframe>& out, std::string_view name);
}  // namespace detail

// The request `R` from a message object; throws RequestError naming a member of the
// wrong kind.
template <class R>
R read_request(const ojson& message) {
    R r;
    if (!message.is_object()) return r;
    for_each_field(R::fields, [&](const auto& f) {
        auto it = message.find(f.name);
        if (it != message.end()) detail::read_value(*it, r.*f.member, f.name);
    });
    return r;
}

}  // namespace bv::protocol
