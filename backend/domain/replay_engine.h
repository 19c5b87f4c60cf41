// The replay engine: one backtest replay per process. The whole loaded history, its
// indicator set computed once, a cursor (the latest candle the user may see) and the
// simulated account with its trades. Views never reveal anything beyond the cursor.
//
// This module does no I/O except session files; the play loop (a coroutine) lives in
// replay_play.h so that this header stays free of the networking libraries.
//
// Every operation runs to its end without waiting. References and spans handed out by
// the views point into the current session: use them before anything can replace it
// (never across a co_await).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/account.h"
#include "domain/candles.h"
#include "domain/candles_ref.h"
#include "domain/challenge.h"
#include "domain/chart_studies.h"
#include "domain/higher_timeframe.h"
#include "domain/indicators.h"
#include "domain/trade.h"
#include "support/json_text.h"

namespace bv {

class TimeZone;

// 16 lower-case hex digits, random.
std::string new_session_id();


// A blind backtest: its start was chosen for the trader and its dates stay hidden on the
// page (hidden) until the replay ends or the trader ends it (revealed).
enum class BlindState : std::uint8_t { hidden, revealed };
template <>
struct EnumNames<BlindState> {
    static constexpr std::array<std::string_view, 2> names{"hidden", "revealed"};
};
// The indicator set of a session's candles computed with `settings` (the configuration's
// indicator settings), as a backtest start computes it.
IndicatorSet session_indicators(std::span<const Candle> candles, const ojson& settings);
// Whether two indicator sets are the same, bit for bit.
bool same_indicators(const IndicatorSet& a, const IndicatorSet& b);

// Completes a session read with a candle reference: `stored`, the candles the reference
// names (found in the store or fetched again), go before the file's own candles, the
// indicator set is computed from them all when the reference holds its settings, and the
// reference is dropped. Throws SessionDataError, `st` unchanged, when `stored` are not
// the candles the reference names.
struct ReplayState;
void complete_session_candles(ReplayState& st, std::vector<Candle> stored);

// A replay session: the history with its indicators, the cursor, the charts shown and
// the account.
struct ReplayState : Account {
    // Names this replay on the wire: answers carry it, and a command sent for another
    // replay is dropped. New for every start or load; a timeframe change keeps it.
    std::string session_id = new_session_id();
    std::string instrument;
    std::string granularity;
    std::vector<Candle> all_candles;
    IndicatorSet all_indicators;
    std::int64_t current_index = 0;
    bool is_playing = false;
    double speed = 1.0;
    std::string created_at;
    std::string from_date;
    ojson drawings = ojson::array();
    // The start date the trader chose ("%Y-%m-%d"); "" when not known.
    std::string target_date;
    // The trader's name for the replay: display text only, never part of a path (files are
    // named by session_file_name). Unset: session_display_name's default.
    std::optional<std::string> name;
    // The last day replayed ("%Y-%m-%d", UTC): the history ends with its last candle.
    std::optional<std::string> end_date;
    // Set for a blind backtest.
    std::optional<BlindState> blind;
    // The file in the backtests folder this replay is kept in: set by its first save or by
    // the load that read it ("" before). Not kept in session files.
    std::string file_name;
    // The size and modification time of that file when this replay last wrote it: a file
    // that still has them needs no reading to know it is this replay's own.
    std::pair<std::uintmax_t, std::int64_t> file_stamp{};
    // Daily and weekly views fold at 17:00 New York time (a forex session with that
    // option on) instead of midnight UTC. Set by the server at start and load; not kept
    // in session files.
    bool ny_close = false;
    // Set when the session's leading candles are kept in the candle store rather than in
    // its file: as read from a file (until its candles are completed with
    // complete_session_candles), or as the next save is to write it.
    std::optional<CandlesRef> candles_ref;
    // The funded-account challenge played over this replay, when one was set at its start.
    std::optional<Challenge> challenge;
    // The studies the main chart shows, with their state after the shown candles that
    // have had their values computed (a copy starts without state). Kept in session
    // files (their setups).
    mutable studies::ChartStudies studies;
    // The id the trades' chart pictures are kept under: the session_id of the replay when
    // its first picture was kept, then kept in session files so the replay loaded again
    // (under a new session_id) finds them. Unset until then.
    std::optional<std::string> journal_id;
    // One-minute candles of the periods whose order of events decides a trade, by the
    // time of the period's candle (an empty list: none exist). Handed in while the replay
    // runs; not kept in session files.
    std::map<std::int64_t, std::vector<Candle>> minute_candles;
    // The charts the page shows beside the replay (a layout of up to four charts: the main
    // one and these), each a timeframe ("" for none) with the indicator settings for its RSI
    // and Stochastic, and the revealed candles folded into its periods, kept between steps
    // so that each step folds only what it revealed. Each has its own studies, computed
    // over its periods, with their state after the periods closed so far; the set stays
    // when the chart is cleared or shows another timeframe. Not kept in session files.
    struct SideChart {
        std::string timeframe;
        ojson indicator_config;
        mutable CandleFolding folding;
        mutable studies::ChartStudies studies;
    };
    static constexpr std::size_t kSideCharts = 3;
    std::array<SideChart, kSideCharts> side_charts;
    // The timeframe the main chart shows when above the session's ("" for the session's
    // own), its periods folded from the revealed candles, the periods the whole history
    // makes, and the indicator settings for its RSI and Stochastic. Not kept in files.
    std::string view_timeframe;
    mutable CandleFolding view_folding;
    std::int64_t view_total = 0;
    ojson view_indicator_config;

    // Derived from all_indicators: for each series, whether the point list is
    // in non-decreasing time order, which lets the views binary-search it instead of
    // scanning. start_session and load_session set it; a state built by hand keeps
    // false (always correct, only slower) or calls index_indicators().
    PerSeries<bool> points_sorted{};
    void index_indicators();

    // The candle at current_index, or null when the cursor lies outside the history.
    const Candle* current_candle() const;
    // Whether the replay stands on its last candle (none without candles).
    bool at_last_candle() const {
        return !all_candles.empty() && current_index >= static_cast<std::int64_t>(all_candles.size()) - 1;
    }
    // The replayed moment: the end of the current candle (its time plus the timeframe's
    // length); nothing after it may reach the page. 0 without a current candle.
    std::int64_t replayed_moment() const;
    // Pins the moments of every trade's events (Trade::placed_at) before the session's
    // candles are replaced by those of another timeframe.
    void pin_trade_moments();
};

// The session file: these members of the state in this order (the pending orders, the
// speed, the playing flag and what is derived are not kept). A reader needs the required
// ones; absent others keep their defaults (created_at: the moment of loading).
inline constexpr auto kSessionFileFields = std::make_tuple(
    field("instrument", &ReplayState::instrument, true), field("granularity", &ReplayState::granularity, true),
    field("all_candles", &ReplayState::all_candles, true), field("all_indicators", &ReplayState::all_indicators, true),
    field("current_index", &ReplayState::current_index, true), field("balance", &ReplayState::balance, true),
    field("initial_balance", &ReplayState::initial_balance, true), field("open_trades", &ReplayState::open_trades),
    field("closed_trades", &ReplayState::closed_trades), field("future_trades", &ReplayState::future_trades),
    field("from_date", &ReplayState::from_date), field("created_at", &ReplayState::created_at),
    field("drawings", &ReplayState::drawings), field("pending_trades", &ReplayState::pending_trades),
    field("future_pending_trades", &ReplayState::future_pending_trades),
    field("target_date", &ReplayState::target_date), field("spread_pips", &ReplayState::spread_pips),
    field("commission_per_lot", &ReplayState::commission_per_lot),
    field_when_set("trade_edits", &ReplayState::trade_edits), field_when_set("name", &ReplayState::name),
    field_when_set("end_date", &ReplayState::end_date), field_when_set("blind", &ReplayState::blind),
    field_when_set("candles_ref", &ReplayState::candles_ref), field_when_set("challenge", &ReplayState::challenge),
    field_when_set("studies", &ReplayState::studies), field_when_set("journal_id", &ReplayState::journal_id));

// Reads a session file's text into a session, the whole document checked: each member of
// the field lists into its typed record, other members skipped (their syntax checked).
// Throws SessionDataError naming what is wrong and where. A session whose file keeps its
// candles in the store (candles_ref) comes with only the candles the file holds.
std::unique_ptr<ReplayState> read_session_text(std::string_view text);


// get_candles_window: candles from global index `global_offset` through the centre.
// Without a session `has_session` is false and `indicators` is written as {}.
struct CandleWindow {
    bool has_session = false;
    std::vector<Candle> candles;
    IndicatorSet indicators;        // the three lists only
    std::int64_t local_focus = 0;
    std::int64_t global_offset = 0;
    bool has_more_history = false;
};

// get_historical_page: candles from `new_offset` up to (not including) the index asked.
struct HistoricalPage {
    bool has_session = false;
    std::vector<Candle> candles;
    IndicatorSet indicators;        // the three lists only
    bool has_more = false;
    std::int64_t new_offset = 0;
};

// One entry of list_sessions. The file's values are kept as they were (any JSON value;
// null when absent).
struct SessionListEntry {
    std::string filename;
    ojson instrument;
    ojson timeframe;
    ojson date;
    ojson balance;
    std::int64_t trades = 0;
    ojson created_at;
    ojson target_date;   // the start date the trader chose; null in older files
    std::string name;    // the replay's name (its default for files without one)
    ojson end_date;      // the last day replayed; null without one
    ojson blind;         // "hidden" or "revealed" for a blind backtest; null otherwise
};
inline constexpr auto kSessionListFields = std::make_tuple(
    field("filename", &SessionListEntry::filename), field("instrument", &SessionListEntry::instrument),
    field("timeframe", &SessionListEntry::timeframe), field("date", &SessionListEntry::date),
    field("balance", &SessionListEntry::balance), field("trades", &SessionListEntry::trades),
    field("created_at", &SessionListEntry::created_at), field("target_date", &SessionListEntry::target_date),
    field("name", &SessionListEntry::name), field("end_date", &SessionListEntry::end_date),
    field("blind", &SessionListEntry::blind));

// The listing's entry of a session file's text, read by the session reader: the members
// it shows as they are, the closed trades counted. Throws for text that is no JSON object.
SessionListEntry read_session_entry(std::string_view text, const std::string& filename);

// Session data that load_session refuses. Nothing has changed when it is thrown.
struct SessionDataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A trade change the engine refuses (no such trade, a level on the wrong side of the
// price, ...); the text tells the trader why. Nothing has changed when it is thrown.
struct TradeRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What trade_modify changes: an absent member keeps the trade's value; a level set to
// nothing (or 0) removes it.
struct TradeChange {
    std::optional<std::optional<double>> stop_loss;
    std::optional<std::optional<double>> take_profit;
    std::optional<double> entry_price;                     // pending orders only
    std::optional<std::optional<double>> trailing_stop_pips;
};

class ReplayEngine {
public:
    // `backtests_dir` holds the session files.
    explicit ReplayEngine(std::filesystem::path backtests_dir = "backtests");

    // The replay session, null without one. The engine alone changes it.
    const ReplayState* session() const { return state.get(); }

    std::filesystem::path backtests_dir;

    // ---------------------------------------------------------------- session settings

    // Ends the session.
    void end_session() { state.reset(); }
    // The start date the trader chose, the trading costs new trades are made with, the
    // play flag and speed, the drawings kept with the session. Need a session.
    void set_target_date(std::string date);
    void set_costs(double spread_pips, double commission_per_lot);
    // Whether daily and weekly views fold at 17:00 New York time (ReplayState::ny_close).
    void set_ny_close(bool on);
    void set_playing(bool playing, std::optional<double> speed = std::nullopt);
    void set_drawings(ojson drawings);
    // The studies of the main chart (their values are computed as they are asked for).
    void set_studies(std::vector<studies::StudySetup> setups);
    // The chart beside the replay in `slot` (< ReplayState::kSideCharts): a timeframe (""
    // for none) and the settings of its RSI and Stochastic.
    void set_side_chart(std::size_t slot, std::string timeframe, ojson indicator_config);
    // The studies of side chart `slot` (< ReplayState::kSideCharts), kept whatever it shows.
    void set_side_studies(std::size_t slot, std::vector<studies::StudySetup> setups);
    // The replay's name (trimmed; "" clears it back to the default), its last day, whether
    // it is blind, and the file it is kept in. Need a session.
    void set_name(std::string name);
    void set_end_date(std::optional<std::string> end_date);
    void set_blind(std::optional<BlindState> blind);
    void set_file_name(std::string file_name);
    // Makes sure the replay names the id its trade pictures are kept under
    // (ReplayState::journal_id): the session's id when it has none, or one that is not an
    // id (lowercase hex) as a file may hold. Whether it was set now.
    bool keep_journal();
    // Moves the cursor to `index` without replaying the candles between (nothing is
    // tested on them): for a session being prepared, before any trade.
    void set_cursor(std::int64_t index);
    // A challenge played over the replay from the current candle on (nothing: none). Its
    // rules are then checked on every candle revealed and after every trade event; a
    // rewind makes its state again for the moment it goes back to.
    void set_challenge(std::optional<ChallengeRules> rules);

    // ---------------------------------------------------------------- session, views

    // Replaces the session. `start_date` (null, a number of Unix seconds, a text of
    // digits with at most one point, or a "%Y-%m-%d" text, only the part before the
    // first space counting) positions the cursor on the first candle at or after it;
    // otherwise on candle 0. An empty `indicators` gives three empty lists and no raw.
    void start_session(std::vector<Candle> candles, Instrument instrument, std::string granularity,
                       double initial_balance, IndicatorSet indicators = {}, std::string from_date = "",
                       const ojson& start_date = nullptr);
    // Makes `candles` (a finer timeframe, `granularity`) the session's: the replay stands on
    // the last candle that has ended by its clock, the account, its journal, the session id
    // and the charts beside it (those the new timeframe can show) carried over; the main
    // chart shows the new timeframe. Orders placed after that candle wait for their moment.
    void change_base(std::vector<Candle> candles, std::string granularity, IndicatorSet indicators,
                     std::string from_date);

    std::optional<Candle> get_current_candle() const;
    // Points up to the current candle's time (three empty lists without one); no raw.
    IndicatorSet get_current_indicators() const;
    // For each series: the last point of the list get_current_indicators would give, or
    // null when it is empty. Binary search where the lists are sorted.
    PerSeries<std::optional<IndicatorPoint>> current_last_points() const;
    // key "rsi", "stoch_k" or "stoch_d": the raw value at current_index as a point.
    std::optional<IndicatorPoint> current_step_indicator(std::string_view key) const;
    // The same by series (RSI, STOCH_K, STOCH_D) and any global index.
    std::optional<IndicatorPoint> step_indicator_at(int series, std::int64_t index) const;
    // Candles 0 through current_index (empty without a session). A view into the session.
    std::span<const Candle> get_visible_candles() const;
    CandleWindow get_candles_window(std::int64_t center_index, std::int64_t window = 500) const;
    HistoricalPage get_historical_page(std::int64_t before_global_index, std::int64_t count = 300) const;

    // ---------------------------------------------------------------- stepping, trades

    // Reveals up to `bars` candles; returns them and the trades closed on them (copies).
    std::pair<std::vector<Candle>, std::vector<Trade>> step_forward(std::int64_t bars = 1);
    // Rewinds `bars` candles (a negative count counts as 0) and undoes what happened
    // after the new current candle. Returns the new current index.
    std::int64_t step_backward(std::int64_t bars = 1);
    // Clamps `index` to the history and steps backward or forward to it.
    void seek_to(std::int64_t index);
    // Where a jump to the moment `t` (Unix seconds) lands: the candle whose period holds
    // it (the last one opening at or before it), or the first candle, `clamped`, for a
    // moment before the history. Nothing after the last candle's end or without candles.
    struct JumpTarget {
        std::int64_t index;
        bool clamped;
    };
    std::optional<JumpTarget> jump_target(std::int64_t t) const;
    // Index of the last candle that has ended by `moment` (time + timeframe length <=
    // moment); 0 when none has.
    std::int64_t last_index_ended_by(std::int64_t moment) const;
    // Moves the pending orders placed after the current candle to future_pending_trades
    // (a rewind, or the account carried into a session of another timeframe).
    void defer_pending_after(std::int64_t t);

    // Needs a current candle (throws std::logic_error otherwise). Returns the new trade.
    Trade open_trade(Side direction, double lot_size, std::optional<double> stop_loss = std::nullopt,
                     std::optional<double> take_profit = std::nullopt,
                     std::optional<double> entry_price = std::nullopt, double risk_percent = 0.0,
                     std::optional<double> trailing_stop_pips = std::nullopt, std::vector<std::string> tags = {});
    bool cancel_pending_trade(std::string_view trade_id);
    bool cancel_pending_trade(const ojson& trade_id);   // a non-text id matches nothing
    bool cancel_pending_trade(const std::string& id) { return cancel_pending_trade(std::string_view(id)); }
    bool cancel_pending_trade(const char* id) { return cancel_pending_trade(std::string_view(id)); }
    std::optional<Trade> close_trade(std::string_view trade_id);
    std::optional<Trade> close_trade(const ojson& trade_id);
    std::optional<Trade> close_trade(const std::string& id) { return close_trade(std::string_view(id)); }
    std::optional<Trade> close_trade(const char* id) { return close_trade(std::string_view(id)); }
    // Notes of the first open, then closed, trade with that id; false when none matched.
    bool update_trade_notes(const ojson& trade_id, const ojson& notes);
    // Tags of the first open, then closed, trade with that id; false when none matched.
    bool update_trade_tags(std::string_view trade_id, std::vector<std::string> tags);

    // Moves the levels of an open trade or pending order (and a pending order's entry).
    // A stop-loss must lie on the losing side and a take-profit on the winning side of
    // the price the trade would close at now (of the entry price for a pending order).
    // Throws TradeRefused. Returns the changed trade.
    Trade modify_trade(std::string_view trade_id, const TradeChange& change);
    // The stop-loss of an open trade to its entry price (refused unless the price has
    // moved beyond the entry in the trade's favour).
    Trade break_even(std::string_view trade_id);
    // Closes `lots` of an open trade at the current price: a closed trade of those lots
    // (a new id, parent_id the trade's id) and the open trade with the rest.
    // Returns {closed part, remaining trade}. Throws TradeRefused.
    std::pair<Trade, Trade> partial_close(std::string_view trade_id, double lots);

    // Times of the candles among the next `bars` on which a trade's order of events (both
    // exit levels, or a fill and an exit level, in one candle) needs one-minute candles
    // not held yet. Nothing for M1 sessions. Hand them in, then ask again: a period that
    // leaves a trade open may make a later one matter.
    std::vector<std::int64_t> minute_periods_needed(std::int64_t bars) const;
    // The one-minute candles of the period starting at `period_time` (those outside the
    // period are dropped; an empty list says there are none).
    void add_minute_candles(std::int64_t period_time, std::vector<Candle> minutes);

    void check_pending_orders(const Candle& candle);
    std::vector<Trade> check_sl_tp(const Candle& candle);
    // Moves the trailing stops of the open trades after the candle (tested against the
    // candles after it).
    void trail_stops(const Candle& candle);
    // Puts the account back as it stood on the candle at `t`: trades opened after it become
    // future trades, orders placed before it and filled after it pending again (placed
    // after it: deferred), trades closed after it open again, parts closed after it back in
    // their trade, the trader's changes after it undone and trailing stops re-trailed.
    void cancel_trades_after(std::int64_t t);
    // Opens again the future trades opened on or before the candle (after its exits were
    // checked: a trade opened at a candle's close is tested from the next candle on).
    void restore_future_trades(const Candle& candle);
    // Places again the deferred pending orders whose placing time the candle has reached.
    void restore_future_pending(const Candle& candle);
    // The open (or, with `pending_too`, pending) trade of that id; throws TradeRefused.
    Trade& live_trade(std::string_view trade_id, bool pending_too);
    // A stop-loss the trader set: a trailing stop follows on from it.
    void set_stop_by_hand(Trade& t, std::optional<double> stop_loss) const;
    // After a rewind to `t`: the trailing stops of the open trades as the candles up to
    // `t` leave them.
    void retrail_to(std::int64_t t);
    // Keeps the trade as it is before the trader changes it (see ReplayState::trade_edits).
    void record_edit(const Trade& before);
    // Undoes the trader's changes made after `moment`, newest first.
    void undo_edits_after(std::int64_t moment);

    // ---------------------------------------------------------------- statistics

    // Null without a session (its JSON form is then {}).
    std::optional<Statistics> get_statistics() const;

    // ---------------------------------------------------------------- files, CSV

    // Writes backtests/<session_file_name()> on one line, atomically, and keeps that name
    // as the session's file. Returns the name, "" without a session. Throws when the
    // folder or file cannot be written.
    std::string save_session();
    // The same to free_session_file_name(): never over another backtest's file (the
    // automatic saves).
    std::string autosave_session();
    // The name save_session writes ("" without a session): the session's file once it has
    // one; else <instrument>_<granularity>_<from_date without dashes>.json (last path
    // component only), or <instrument>_<granularity>_blind_<id>.json for a blind backtest,
    // whose name must not tell its dates. Throws std::invalid_argument when the instrument
    // or timeframe make no file name (control characters, too long).
    std::string session_file_name() const;
    // session_file_name() when no other backtest holds it, else the first <stem>_N.json
    // (N = 2, 3, ...) that is free or this backtest's own.
    std::string free_session_file_name() const;
    // Whether backtests/<name> exists and holds a different backtest (another
    // created_at, or content that cannot be read as a session): saving would replace it.
    bool session_file_conflicts(const std::string& name) const;
    // Removes backtests/<last component of filename>; false when nothing was removed.
    bool delete_session(const std::string& filename);
    // Replaces the session with the one in `data` (a parsed session file), written out and
    // read as load_session_text reads a file's text. The whole document is checked first:
    // SessionDataError leaves the previous session as it was.
    void load_session(const ojson& data);
    // The same from the text of a session file, parsed straight into the typed records
    // (fast for files of hundreds of thousands of candles). Text that is no JSON, or a file
    // keeping its candles in the candle store, also throws SessionDataError; nothing
    // changes then.
    void load_session_text(std::string_view text);
    // Replaces the session with one read by read_session_text whose candles are all there
    // (SessionDataError otherwise, nothing changed).
    void load_session(std::unique_ptr<ReplayState> st);
    // The candle reference the next save writes instead of the leading candles it names
    // (nothing: the whole history in the file). Throws std::invalid_argument for one that
    // names more candles than the session has.
    void set_candles_ref(std::optional<CandlesRef> ref);
    // Reads a session file whole and loads it as load_session_text does. A file that
    // cannot be read throws std::runtime_error; nothing changes then either.
    void load_session_file(const std::filesystem::path& path);
    // Closed trades as CSV (CRLF rows); "" without a session. `spanish`: for a spreadsheet
    // set to Spanish: ';' between fields, decimal commas, a UTF-8 mark first. Times are in
    // `zone`, whose name the time columns' titles then carry ("EntryTime (Asia/Tokyo)"),
    // or without one in the machine's local time, the titles plain.
    std::string export_csv(bool spanish = false, const TimeZone* zone = nullptr) const;
    // Entries of backtests/*.json, newest created_at first; unreadable files are logged
    // ("Error reading session file {path}: {e}") and skipped.
    std::vector<SessionListEntry> list_sessions() const;

private:
    std::string save_session_as(const std::string& name);
    // The challenge checks: on a candle just revealed (with the trades it closed), after
    // a trade event at the current candle, after the cursor moved back.
    void challenge_on_candle(const Candle& candle, std::span<const Trade> closed);
    void challenge_after_trade();
    void challenge_after_rewind();
    std::unique_ptr<ReplayState> state;
    friend struct ReplayEngineAccess;   // tests prepare sessions by hand
    friend bool set_view(ReplayEngine& engine, const std::string& timeframe, const ojson& indicator_config);
};

// ---------------------------------------------------------------- names, end date, blind start

// The name a replay shows when the trader gave none: "EUR_USD H1 2026-03-02" (the start
// date chosen, else the first day loaded); "EUR_USD H1 a ciegas" for a blind backtest.
std::string default_session_name(std::string_view instrument, std::string_view granularity, std::string_view date,
                                  bool blind);
// The trader's name when set and not empty, else the default.
std::string session_display_name(const ReplayState& st);
// The first moment after the end date ("%Y-%m-%d"): candles at or after it are not
// replayed. Nothing for a text that is no such date.
std::optional<std::int64_t> end_date_limit(std::string_view end_date);
// Drops the candles (Candle or CandleData) at or after end_date_limit(*end_date): the
// replay ends with that day. Nothing without an end date.
template <class C>
void cut_at_end_date(std::vector<C>& candles, const std::optional<std::string>& end_date) {
    if (!end_date) return;
    if (const auto limit = end_date_limit(*end_date))
        std::erase_if(candles, [&](const C& c) { return c.time >= *limit; });
}
// How many days before the newest candle (or the end date) a blind start may lie.
int blind_span_days(std::string_view granularity);
// The index a blind backtest starts on, `u` a random number in [0, 1): after the warm-up
// (the candles of the timeframe's date buffer) and leaving room for the replay (500 candles,
// or half of what follows the warm-up when the history is shorter). 0 without candles.
std::int64_t blind_start_index(std::span<const Candle> candles, std::string_view granularity, double u);

// What the automatic save compares: the lengths of the trade lists and of the journal of
// the trader's changes. A trade event (open, close, hit, fill, change, partial close,
// order placed or cancelled) changes one of them.
struct TradeMark {
    std::size_t open = 0, pending = 0, closed = 0, future = 0, future_pending = 0, edits = 0;
    bool operator==(const TradeMark&) const = default;
};
TradeMark trade_mark(const ReplayState& st);
// Seconds between the automatic saves of a replay that plays.
inline constexpr double kAutoSaveSeconds = 60;
// Whether a replay is saved now: a trade event since the last save, or, while it plays,
// kAutoSaveSeconds since the last save.
bool autosave_due(const TradeMark& saved, const TradeMark& now, bool playing, double seconds_since_save);

// ISO 8601 UTC with microseconds and +00:00 (fraction left out when zero).
std::string iso_utc_now();
std::string iso_utc(std::int64_t seconds, std::int64_t micros);

// ---------------------------------------------------------------- JSON forms
//
// Records go out through json_out (domain/json_out.h): json_out::write(w, record)
// appends one value to a Writer. "*_json" give small trees for tests and messages
// built as trees; they are the parsed text of that same form.

ojson trade_json(const Trade& t);
ojson stats_json(const std::optional<Statistics>& s);

// {candles, indicators, local_focus, global_offset, has_more_history}
void write_candle_window(json_text::Writer& w, const CandleWindow& win);
// {candles, indicators, has_more, new_offset}
void write_historical_page(json_text::Writer& w, const HistoricalPage& page);

// The session file's text: one line, ", " and ": " separators, pure ASCII.
std::string session_file_text(const ReplayState& st);
// The same text built in a buffer of huge pages and handed to `consume` (save_session).
void with_session_file_text(const ReplayState& st, const std::function<void(std::string_view)>& consume);

// [{filename, instrument, timeframe, date, balance, trades, created_at, target_date}, ...]
// {filename, instrument, timeframe, date, balance, trades, created_at, target_date, name, end_date, blind}
void write_session_list(json_text::Writer& w, const std::vector<SessionListEntry>& entries);
ojson session_list_json(const std::vector<SessionListEntry>& entries);

}  // namespace bv
