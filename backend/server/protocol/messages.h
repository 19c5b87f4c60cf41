// The server's small messages, one struct each: its `type` and its members, described
// once by a field list and written in that order after the type by message_text. (The
// candle-carrying replay and live messages are written by replay_messages and the
// handlers' own writers.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/challenge_json.h"
#include "domain/replay_engine.h"
#include "support/fields.h"
#include "support/json_stream.h"
#include "support/json_text.h"

namespace bv::protocol {

// A message struct: a `type` and a field list.
template <class M>
concept Message = requires {
    { M::type } -> std::convertible_to<std::string_view>;
    M::fields;
};

// {"type":"…", members…} in the compact style.
template <Message M>
std::string message_text(const M& m) {
    std::string s;
    json_out::Compact o{s};
    s.push_back('{');
    o.first_key("type");
    o.text(M::type);
    json_out::app_members<M::fields>(o, m, false);
    s.push_back('}');
    return s;
}

// ---------------------------------------------------------------- any command

// A command that failed: `message` for the trader, `code` naming the kind of failure.
struct Error {
    static constexpr std::string_view type = "error";
    std::string message;
    std::string code;
    static constexpr auto fields = std::make_tuple(field("message", &Error::message), field("code", &Error::code));
};

// ---------------------------------------------------------------- replay sessions

// What the page shows of a replay besides its candles: the trader's name (or the
// default), its last day (null without one), and whether its dates are hidden.
struct SessionInfo {
    std::string name;
    std::optional<std::string> end_date;
    std::optional<BlindState> blind;
    static constexpr auto fields = std::make_tuple(field("name", &SessionInfo::name),
                                                   field("end_date", &SessionInfo::end_date),
                                                   field("blind", &SessionInfo::blind));
};
SessionInfo session_info(const ReplayState& st);

struct BacktestProgress {
    static constexpr std::string_view type = "backtest_progress";
    std::int64_t percent = 0;
    std::int64_t count = 0;
    static constexpr auto fields =
        std::make_tuple(field("percent", &BacktestProgress::percent), field("count", &BacktestProgress::count));
};

// A backtest is loaded; its first window follows.
struct BacktestLoaded : SessionInfo {
    static constexpr std::string_view type = "backtest_loaded";
    std::int64_t total_candles = 0;
    std::string instrument;
    std::string timeframe;
    double balance = 0;
    std::string from_date;
    std::string target_date;
    ojson instrument_info;
    double spread_pips = 0;
    double commission_per_lot = 0;
    std::string session_id;
    std::optional<Challenge> challenge;   // null without one
    static constexpr auto fields = std::tuple_cat(
        std::make_tuple(field("total_candles", &BacktestLoaded::total_candles),
                        field("instrument", &BacktestLoaded::instrument),
                        field("timeframe", &BacktestLoaded::timeframe), field("balance", &BacktestLoaded::balance),
                        field("from_date", &BacktestLoaded::from_date),
                        field("target_date", &BacktestLoaded::target_date),
                        field("instrument_info", &BacktestLoaded::instrument_info),
                        field("spread_pips", &BacktestLoaded::spread_pips),
                        field("commission_per_lot", &BacktestLoaded::commission_per_lot),
                        field("session_id", &BacktestLoaded::session_id)),
        SessionInfo::fields, std::make_tuple(field("challenge", &BacktestLoaded::challenge)));
};

// The replay as the page shows it besides its candles (a page that reconnected).
struct BacktestSessionInfo : SessionInfo {
    static constexpr std::string_view type = "backtest_session_info";
    std::string session_id;
    std::string target_date;
    std::optional<Challenge> challenge;   // {rules, state}; null without one
    static constexpr auto fields =
        std::tuple_cat(std::make_tuple(field("session_id", &BacktestSessionInfo::session_id)), SessionInfo::fields,
                       std::make_tuple(field("target_date", &BacktestSessionInfo::target_date),
                                       field("challenge", &BacktestSessionInfo::challenge)));
};

// A blind backtest's dates are shown.
struct BacktestRevealed : SessionInfo {
    static constexpr std::string_view type = "backtest_revealed";
    std::string session_id;
    std::string target_date;
    std::string from_date;
    static constexpr auto fields =
        std::tuple_cat(std::make_tuple(field("session_id", &BacktestRevealed::session_id)), SessionInfo::fields,
                       std::make_tuple(field("target_date", &BacktestRevealed::target_date),
                                       field("from_date", &BacktestRevealed::from_date)));
};

// The replay stands on its last candle: `reason` "end_date" (the trader's last day) or
// "history" (the newest candle there is).
struct ReplayEnded {
    static constexpr std::string_view type = "replay_ended";
    std::string reason;
    std::optional<std::string> end_date;
    std::string message;
    std::string session_id;
    static constexpr auto fields =
        std::make_tuple(field("reason", &ReplayEnded::reason), field("end_date", &ReplayEnded::end_date),
                        field("message", &ReplayEnded::message), field("session_id", &ReplayEnded::session_id));
};

struct BacktestAutosaved {
    static constexpr std::string_view type = "backtest_autosaved";
    std::string filename;
    std::string session_id;
    static constexpr auto fields = std::make_tuple(field("filename", &BacktestAutosaved::filename),
                                                   field("session_id", &BacktestAutosaved::session_id));
};

struct BacktestSaved {
    static constexpr std::string_view type = "backtest_saved";
    std::string filename;
    static constexpr auto fields = std::make_tuple(field("filename", &BacktestSaved::filename));
};

// The file a save would write holds another backtest: nothing was written.
struct BacktestSaveConflict {
    static constexpr std::string_view type = "backtest_save_conflict";
    std::string filename;
    static constexpr auto fields = std::make_tuple(field("filename", &BacktestSaveConflict::filename));
};

struct BacktestRenamed {
    static constexpr std::string_view type = "backtest_renamed";
    std::string name;
    std::string filename;
    std::string session_id;
    static constexpr auto fields =
        std::make_tuple(field("name", &BacktestRenamed::name), field("filename", &BacktestRenamed::filename),
                        field("session_id", &BacktestRenamed::session_id));
};

struct BacktestCancelled {
    static constexpr std::string_view type = "backtest_cancelled";
    static constexpr auto fields = std::tuple<>{};
};

struct BacktestStopped {
    static constexpr std::string_view type = "backtest_stopped";
    static constexpr auto fields = std::tuple<>{};
};

struct BacktestCsvReady {
    static constexpr std::string_view type = "backtest_csv_ready";
    std::string content;
    static constexpr auto fields = std::make_tuple(field("content", &BacktestCsvReady::content));
};

// The HTML report written to the exports folder: its file name and full path.
struct BacktestReportReady {
    static constexpr std::string_view type = "backtest_report_ready";
    std::string filename;
    std::string path;
    static constexpr auto fields = std::make_tuple(field("filename", &BacktestReportReady::filename),
                                                   field("path", &BacktestReportReady::path));
};

// ---------------------------------------------------------------- trades

// A trade's chart pictures (image data URLs), null where none is kept.
struct TradeSnapshotData {
    static constexpr std::string_view type = "trade_snapshot_data";
    ojson trade_id;
    std::optional<std::string> entry;
    std::optional<std::string> exit;
    static constexpr auto fields =
        std::make_tuple(field("trade_id", &TradeSnapshotData::trade_id), field("entry", &TradeSnapshotData::entry),
                        field("exit", &TradeSnapshotData::exit));
};

// The trade's id as the page sent it.
struct NotesUpdated {
    static constexpr std::string_view type = "notes_updated";
    ojson trade_id;
    static constexpr auto fields = std::make_tuple(field("trade_id", &NotesUpdated::trade_id));
};

struct TagsUpdated {
    static constexpr std::string_view type = "tags_updated";
    ojson trade_id;
    std::vector<std::string> tags;
    static constexpr auto fields =
        std::make_tuple(field("trade_id", &TagsUpdated::trade_id), field("tags", &TagsUpdated::tags));
};

// ---------------------------------------------------------------- live charts

// The state of a live chart's stream; a stream that is down says which attempt comes
// next, in how many seconds, and why.
struct FeedStatus {
    static constexpr std::string_view type = "feed_status";
    std::string instrument;
    std::string timeframe;
    std::string state;
    std::optional<std::int64_t> attempt;
    std::optional<double> retry_in;
    std::optional<std::string> reason;
    static constexpr auto fields = std::make_tuple(
        field("instrument", &FeedStatus::instrument), field("timeframe", &FeedStatus::timeframe),
        field("state", &FeedStatus::state), field_when_set("attempt", &FeedStatus::attempt),
        field_when_set("retry_in", &FeedStatus::retry_in), field_when_set("reason", &FeedStatus::reason));
};

// ---------------------------------------------------------------- drawings and page state

// The instrument and the flag as the page sent them.
struct DrawingsSaved {
    static constexpr std::string_view type = "drawings_saved";
    ojson instrument;
    ojson is_backtest = false;
    static constexpr auto fields = std::make_tuple(field("instrument", &DrawingsSaved::instrument),
                                                   field("is_backtest", &DrawingsSaved::is_backtest));
};

struct DrawingsLoaded {
    static constexpr std::string_view type = "drawings_loaded";
    ojson instrument;
    ojson drawings = ojson::array();
    bool is_backtest = false;
    static constexpr auto fields = std::make_tuple(field("instrument", &DrawingsLoaded::instrument),
                                                   field("drawings", &DrawingsLoaded::drawings),
                                                   field("is_backtest", &DrawingsLoaded::is_backtest));
};

// The page state saved before, sent first to a page that connects.
struct SessionRestored {
    static constexpr std::string_view type = "session_restored";
    ojson state;
    static constexpr auto fields = std::make_tuple(field("state", &SessionRestored::state));
};

}  // namespace bv::protocol
