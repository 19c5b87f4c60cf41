// Session files (save, load, list, delete), their checks, and the CSV export.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "domain/replay_engine.h"
#include "domain/json_out.h"
#include "server/protocol/replay_messages.h"
#include "replay_test_util.h"
#include "support/fsutil.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

// Gives a test its own folder under the system's temporary directory and removes it with all its
// contents when the object goes out of scope. The name joins the process id and a running number,
// so test processes running side by side, and several objects within one test, do not share a
// folder.
class TempDir {
public:
    TempDir() {
        path = fs::temp_directory_path() /
               ("replay_files_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        // A process id can come round again, so a run that died before its destructor may have
        // left a folder of this same name. Clearing it first means that a test starts from an
        // empty folder.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;

private:
    // The number lives in a function-local static, which needs no definition outside the class.
    // The caller uses the postfix increment, so the first folder of a process ends in 0, the next
    // in 1.
    static int& counter() {
        static int c = 0;
        return c;
    }
};

// Creates the folders above the file as needed. The stream is a temporary that closes at the end
// of its statement, so the bytes are on disk before the test reads them back; binary mode keeps
// them exactly as given.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be read gives a marker text instead of an exception, so a comparison fails
// with something legible in its message.
std::string read(const fs::path& p) { return fsutil::read_file(p).value_or("<missing>"); }

// Builds a buy with fixed figures; the caller chooses only id and status. The take-profit, the
// exit and the cost fields are left at the defaults of Trade, which lets a test see how fields
// nobody set are written.
Trade make_trade(const std::string& id, TradeStatus status) {
    Trade t;
    t.id = id;
    t.instrument = "GBP_USD";
    t.direction = Side::buy;
    t.entry_time = 1710374400 + 3600;
    t.entry_price = 1.25;
    t.lot_size = 0.05;
    t.stop_loss = 1.24;
    t.status = status;
    return t;
}

// A session with every kind of content a file carries.
void fill_session(ReplayEngine& e) {
    auto candles = testutil::flat_candles(20);
    IndicatorSet ind = testutil::full_indicators(candles);
    // The same gap is put into the raw array and into the point list, since the file and the
    // client message carry both. NaN has no form in JSON, so it has to come out as null at index 3
    // and be read back as NaN.
    ind.raw[RSI][3] = NAN;
    ind.points[RSI][3].value = NAN;
    e.start_session(candles, instrument_record("GBP_USD"), "M5", 10000.0, ind, "2023-10-03");
    auto& st = testutil::state(e);
    // The state is set by hand rather than by stepping and trading, so the engine computes none of
    // these figures. They are values to be carried through unchanged, not results that must follow
    // from one another.
    st.current_index = 12;
    st.balance = 10012.5;
    Trade o = make_trade("aaaa0001", TradeStatus::open);
    o.notes = "caf\xc3\xa9 \xf0\x9f\x9a\x80";   // outside ASCII, beyond the BMP too
    Trade c = make_trade("aaaa0002", TradeStatus::closed);
    c.exit_time = 1710374400 + 7200;
    c.exit_price = 1.2525;
    c.pnl_pips = 25.0;
    c.pnl_usd = 12.5;
    c.result = ExitReason::take_profit;
    c.risk_percent = 1.5;
    c.notes = "line1\nline2";
    c.spread_pips = 1.5;
    c.commission_per_lot = 3.5;
    c.commission_usd = 7.0;
    c.costs_usd = 22.0;
    c.initial_stop_loss = 1.24;
    c.r_multiple = 0.5;
    c.trailing_stop_pips = 12.5;
    c.trail_since = 1710378000;
    c.trail_base = 1.24;
    // No trade of this id is in any list of the session. The statistics of the loaded-session
    // message depend on that: this closed part is not counted while its parent is not closed.
    c.parent_id = "aaaa0009";
    c.tags = {"breakout", "london"};
    Trade c2 = make_trade("aaaa0003", TradeStatus::closed);
    c2.exit_time = 1710374400 + 3600 * 5;
    c2.exit_price = 1.25;
    c2.pnl_pips = 0.0;
    c2.pnl_usd = 0.0;
    c2.result = ExitReason::manual;
    // Null notes are a different value from an empty text, and the round trip has to keep them
    // apart from the texts given to the other trades.
    c2.notes = nullptr;
    Trade f = make_trade("aaaa0004", TradeStatus::future);
    f.entry_time = 1710374400 + 3600 * 15;
    // A level of zero that was really set, beside trades whose take-profit was never touched.
    f.take_profit = 0.0;
    st.open_trades = {o};
    // Later checks use these positions: index 0 is aaaa0003 and index 1 is aaaa0002, the trade
    // with its cost, trailing and tag fields filled. Changing the order here breaks them.
    st.closed_trades = {c2, c};   // closing order, not id order
    st.future_trades = {f};
    st.pending_trades = {make_trade("aaaa0005", TradeStatus::pending)};
    Trade later = make_trade("aaaa0006", TradeStatus::pending);   // placed after the cursor, taken back
    later.entry_time = 1710374400 + 3600 * 16;
    st.future_pending_trades = {later};
    st.target_date = "2024-01-15";
    st.spread_pips = 1.5;
    st.commission_per_lot = 3.5;
    // The escape in the raw string is decoded by the parser, so the drawing holds a real non-ASCII
    // letter. The check that the saved text is pure ASCII therefore covers drawings as well as
    // notes.
    st.drawings = ojson::parse(R"([{"type":"line","points":[{"t":1,"v":1.25}],"label":"\u00fcber"}])");
}

// Compares trades by the JSON that json_out writes for them, so a field counts as far as the
// writer puts it out. The size assertion returns from this helper alone, which keeps the loop from
// running past the shorter list; the calling test goes on.
void expect_same_trades(const std::vector<Trade>& a, const std::vector<Trade>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        json_text::Writer wa, wb;
        json_out::write(wa, a[i]);
        json_out::write(wb, b[i]);
        EXPECT_EQ(wa.str(), wb.str());
    }
}

TEST(ReplayFiles, SaveAndLoadRoundTrip) {
    TempDir dir;
    ReplayEngine e(dir.path / "backtests");
    EXPECT_EQ(e.save_session(), "");   // no session: nothing written
    // Saving without a session must not even create the folder.
    EXPECT_FALSE(fs::exists(dir.path / "backtests"));

    fill_session(e);
    const std::string name = e.save_session();
    // The name is made of instrument, granularity and start date with the dashes taken out:
    // 2023-10-03 becomes 20231003.
    EXPECT_EQ(name, "GBP_USD_M5_20231003.json");
    const std::string text = read(dir.path / "backtests" / name);
    // The whole file is a single line. The line break inside the notes of aaaa0002 does not count,
    // because it is written as a backslash and an n.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The cast matters: where char is signed, a byte such as 0xC3 is negative and would pass as
    // smaller than 0x80.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    // With a start position of 0, rfind can match nowhere but at the beginning, so this is a
    // prefix test that does not search the rest of the long text.
    EXPECT_EQ(text.rfind(R"({"instrument": "GBP_USD", "granularity": "M5", "all_candles": [{"time": 1710374400, "open": 1.1, )", 0),
              0u);
    // The accented letter fits one escape. The second sign is U+1F680, above the range of one, so
    // it takes a surrogate pair: 0x1F680 less 0x10000 is 0xF680, whose upper ten bits give d83d
    // and lower ten bits de80.
    EXPECT_NE(text.find(R"("notes": "caf\u00e9 \ud83d\ude80")"), std::string::npos);
    // The values of the helper start at 10.0 and rise by one, so the null stands where 13.0 would
    // be, at index 3.
    EXPECT_NE(text.find(R"("raw": {"rsi": [10.0, 11.0, 12.0, null, 14.0)"), std::string::npos);
    // Members added to the form go after the ones older files have.
    EXPECT_LT(text.find(R"("drawings": )"), text.find(R"("pending_trades": [{"id": "aaaa0005")"));
    EXPECT_NE(text.find(R"("future_pending_trades": [{"id": "aaaa0006")"), std::string::npos);
    const std::string tail = R"("target_date": "2024-01-15", "spread_pips": 1.5, "commission_per_lot": 3.5})";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Every member of a trade, the newest last.
    EXPECT_NE(text.find(R"("notes": "line1\nline2", "spread_pips": 1.5, "commission_per_lot": 3.5, )"
                        R"("commission_usd": 7.0, "costs_usd": 22.0, "initial_stop_loss": 1.24, "r_multiple": 0.5, )"
                        R"("trailing_stop_pips": 12.5, "trail_since": 1710378000, "trail_base": 1.24, )"
                        R"("parent_id": "aaaa0009", "tags": ["breakout", "london"]})"),
              std::string::npos);
    // This is a reference into the live state of the first engine, not a copy; that engine must
    // keep its session until the comparisons below are done.
    const ReplayState& before = testutil::state(e);

    // The reader has three entrances: the text, a parsed document and a file path. Each is run
    // against the same expectations, so a member that one of them handles differently shows up
    // under its trace name.
    for (int path = 0; path < 3; ++path) {
        SCOPED_TRACE(path == 0 ? "from text" : path == 1 ? "from a parsed document" : "from the file");
        ReplayEngine l(dir.path / "backtests");
        // The target already holds another session, and one that is playing. Loading has to
        // replace all of it: the two candles, the balance of 1.0 and the play state, not merely
        // fill in an empty engine.
        l.start_session(testutil::flat_candles(2), instrument_record("X"), "M1", 1.0);
        testutil::state(l).is_playing = true;
        if (path == 0) l.load_session_text(text);
        else if (path == 1) l.load_session(ojson::parse(text));
        else l.load_session_file(dir.path / "backtests" / name);
        const ReplayState& st = testutil::state(l);
        EXPECT_EQ(st.current_index, 12);
        EXPECT_EQ(st.balance, 10012.5);
        EXPECT_EQ(st.initial_balance, 10000.0);
        EXPECT_EQ(st.from_date, "2023-10-03");
        EXPECT_EQ(st.created_at, before.created_at);
        EXPECT_EQ(st.drawings, before.drawings);
        EXPECT_FALSE(st.is_playing);
        EXPECT_EQ(st.speed, 1.0);
        expect_same_trades(st.pending_trades, before.pending_trades);
        expect_same_trades(st.future_pending_trades, before.future_pending_trades);
        EXPECT_EQ(st.target_date, "2024-01-15");
        EXPECT_EQ(st.spread_pips, 1.5);
        EXPECT_EQ(st.commission_per_lot, 3.5);
        EXPECT_EQ(st.closed_trades[1].tags, (std::vector<std::string>{"breakout", "london"}));
        EXPECT_EQ(st.closed_trades[1].trail_since, 1710378000);
        expect_same_trades(st.open_trades, before.open_trades);
        expect_same_trades(st.closed_trades, before.closed_trades);
        expect_same_trades(st.future_trades, before.future_trades);
        EXPECT_EQ(st.closed_trades[1].status, TradeStatus::closed);
        EXPECT_EQ(st.future_trades[0].status, TradeStatus::future);
        EXPECT_EQ(st.all_candles.size(), 20u);
        EXPECT_TRUE(st.all_indicators.has_raw);
        // NaN is unequal even to itself, so an equality check would fail on a correct value.
        EXPECT_TRUE(std::isnan(st.all_indicators.raw[RSI][3]));
        // Everything else too: the session writes back to the same text.
        EXPECT_EQ(session_file_text(st), text);
    }
}

// Saving over a file is silent only when the file holds this same backtest.
TEST(ReplayFiles, SaveConflictsWithAnotherBacktestsFile) {
    TempDir dir;
    ReplayEngine e(dir.path / "backtests");
    EXPECT_FALSE(e.session_file_conflicts("x.json"));   // no session
    fill_session(e);
    const std::string name = e.session_file_name();
    EXPECT_EQ(name, "GBP_USD_M5_20231003.json");
    EXPECT_FALSE(e.session_file_conflicts(name));   // no file yet
    e.save_session();
    EXPECT_FALSE(e.session_file_conflicts(name));   // this backtest's own file

    ReplayEngine other(dir.path / "backtests");
    fill_session(other);
    // The other session comes from the same helper and gets the same file name. The creation time
    // is set to a fixed, different value, so this is what has to tell the two backtests apart.
    testutil::state(other).created_at = "2024-06-01T00:00:00+00:00";
    EXPECT_TRUE(other.session_file_conflicts(name));
    write(dir.path / "backtests" / name, "{broken");
    EXPECT_TRUE(e.session_file_conflicts(name));   // unreadable content is never replaced silently
}

TEST(ReplayFiles, FileNamesStayInTheFolder) {
    TempDir dir;
    ReplayEngine e(dir.path / "backtests");
    e.start_session(testutil::flat_candles(2), instrument_record("BTCUSDT"), "H1", 100.0, {}, "2023-10-03");
    EXPECT_EQ(e.save_session(), "BTCUSDT_H1_20231003.json");
    // The instrument name holds both kinds of slash and a step to the parent folder. Of the whole
    // name only the part after the last separator is used, so "USD" plus the granularity and date
    // remains, and the file lands inside the session folder.
    e.start_session(testutil::flat_candles(2), instrument_record("../x\\EUR/USD"), "H1", 100.0, {}, "2023-10-03");
    EXPECT_EQ(e.save_session(), "USD_H1_20231003.json");
    EXPECT_TRUE(fs::exists(dir.path / "backtests" / "USD_H1_20231003.json"));
    // Saving again overwrites.
    testutil::state(e).balance = 7.0;
    e.save_session();
    // The quote in front of the word keeps the search from matching the end of "initial_balance",
    // which is still 100.0.
    EXPECT_NE(read(dir.path / "backtests" / "USD_H1_20231003.json").find(R"("balance": 7.0)"), std::string::npos);
}

TEST(ReplayFiles, RefusedDocumentsChangeNothing) {
    // A valid document to break one member at a time.
    const std::string trade = R"({"id": "t1", "instrument": "EUR_USD", "direction": "BUY", "entry_time": 5, )"
                              R"("entry_price": 1.1, "lot_size": 0.1, "stop_loss": null, "take_profit": null})";
    // Builds a small complete document around the given trade lists. The third argument is put
    // straight after the closing bracket of closed_trades, so it must begin with its own comma;
    // empty lists and no extra give a document that loads.
    auto doc = [&](const std::string& open, const std::string& closed, const std::string& extra = "") {
        return R"({"instrument": "EUR_USD", "granularity": "M5", "all_candles": [{"time": 1, "open": 1.0, )"
               R"("high": 1.0, "low": 1.0, "close": 1.0, "volume": 1}], "all_indicators": {}, "current_index": 0, )"
               R"("balance": 5.0, "initial_balance": 5.0, "open_trades": [)" +
               open + R"(], "closed_trades": [)" + closed + "]" + extra + "}";
    };
    struct Bad {
        const char* name;
        std::string text;
        const char* says;   // part of the failure's text
    };
    const std::string no_price = std::regex_replace(trade, std::regex(R"("entry_price": 1.1, )"), "");
    // Dropping the last character removes the closing brace, so one more member can be appended
    // and the object closed again. The two texts below are made the same way.
    const std::string unknown = trade.substr(0, trade.size() - 1) + R"(, "colour": "red"})";
    const std::string odd_status = trade.substr(0, trade.size() - 1) + R"(, "status": "done"})";
    const std::string odd_result = trade.substr(0, trade.size() - 1) + R"(, "result": "stop"})";
    // Each entry breaks one thing and names words the error must contain. Indicator cases
    // overwrite the first "{}" of the document, which is the value of all_indicators; the offset
    // comes from a second, identical build of the text. The unclosed balance list expects "Invalid
    // JSON", not a complaint about its kind: broken syntax is reported first. The first case puts
    // good open trades before a bad closed one, so a reader that stored trades as it went would be
    // caught.
    const std::vector<Bad> cases = {
        {"closed trade lacking a required field after good open trades", doc(trade + ", " + trade, no_price), "trade 0 of closed_trades lacks the field 'entry_price'"},
        {"unknown trade member in the future list", doc(trade, "", R"(, "future_trades": [)" + unknown + "]"), "unknown member 'colour'"},
        {"trade that is no object", doc("5", ""), "trade 0 of open_trades is no object"},
        {"trade status no state", doc(odd_status, ""), "trade 0 of open_trades status is unknown: 'done'"},
        {"trade result no way of closing", doc("", odd_result), "trade 0 of closed_trades result is unknown: 'stop'"},
        {"trade list null", doc("", "", R"(, "future_trades": null)"), "future_trades is no array"},
        {"missing instrument", std::regex_replace(doc("", ""), std::regex(R"("instrument": "EUR_USD", )"), ""), "missing member 'instrument'"},
        {"missing all_candles", std::regex_replace(doc("", ""), std::regex(R"("all_candles": \[.*?\], )"), ""), "missing member 'all_candles'"},
        {"missing initial_balance", std::regex_replace(doc("", ""), std::regex(R"("initial_balance": 5.0, )"), ""), "missing member 'initial_balance'"},
        {"candle price as text", std::regex_replace(doc("", ""), std::regex(R"("open": 1.0)"), R"("open": "1.0")"), "candle 0 open is no number"},
        {"candle without close", std::regex_replace(doc("", ""), std::regex(R"("close": 1.0, )"), ""), "candle 0 lacks 'close'"},
        {"indicator list of numbers", doc("", "", "") .replace(doc("", "").find("{}"), 2, R"({"rsi": [1, 2]})"), "a point of rsi is no object"},
        {"balance as text", std::regex_replace(doc("", ""), std::regex(R"("balance": 5.0)"), R"("balance": "5")"), "balance is no number"},
        {"edit journal going back in time", doc("", "", R"(, "trade_edits": [{"at": 9, "before": )" + trade + R"(}, {"at": 8, "before": )" + trade + "}]"), "edit 1 of trade_edits goes back in time"},
        {"edit without its trade", doc("", "", R"(, "trade_edits": [{"at": 9}])"), "edit 0 of trade_edits is no object of 'at' and 'before'"},
        {"edit of a broken trade", doc("", "", R"(, "trade_edits": [{"at": 9, "before": )" + no_price + "}]"), "edit 0 of trade_edits lacks the field 'entry_price'"},
        {"candle volume as text", std::regex_replace(doc("", ""), std::regex(R"("volume": 1)"), R"("volume": "1")"), "candle 0 volume is no number"},
        {"candle time beyond any date", std::regex_replace(doc("", ""), std::regex(R"("time": 1,)"), R"("time": 1e300,)"), "candle 0 time is out of range"},
        {"indicator point value as a boolean", doc("", "").replace(doc("", "").find("{}"), 2, R"({"rsi": [{"time": 1, "value": true}]})"), "rsi value is no number"},
        {"raw entry as text", doc("", "").replace(doc("", "").find("{}"), 2, R"({"raw": {"stoch_k": [1, "2"]}})"), "raw stoch_k entry is no number"},
        {"tags no list", doc(trade.substr(0, trade.size() - 1) + R"(, "tags": "a"})", ""), "trade 0 of open_trades tags is no array"},
        {"a tag no text", doc(trade.substr(0, trade.size() - 1) + R"(, "tags": ["a", 5]})", ""), "trade 0 of open_trades tags entry is no text"},
        {"a wrong kind told after the syntax", std::regex_replace(doc("", ""), std::regex(R"("balance": 5.0)"), R"("balance": [1,)"), "Invalid JSON"},
        {"bytes that are no UTF-8", std::regex_replace(doc("", ""), std::regex("EUR_USD"), "EUR\xC3_USD"), "Invalid JSON: invalid UTF-8"},
        {"candle reference lacking its count", doc("", "", R"(, "candles_ref": {"provider": "p@h", "instrument": "EUR_USD", "granularity": "M5", "from": 1, "to": 2, "checksum": "0"})"), "candles_ref lacks the member 'count'"},
        {"candle reference naming no candles", doc("", "", R"(, "candles_ref": {"provider": "p@h", "instrument": "EUR_USD", "granularity": "M5", "from": 1, "to": 2, "count": 0, "checksum": "0"})"), "candles_ref names no candles"},
        {"candle reference no object", doc("", "", R"(, "candles_ref": [1])"), "candles_ref is no object"},
        {"candles kept in the store, read without it", doc("", "", R"(, "candles_ref": {"provider": "p@h", "instrument": "EUR_USD", "granularity": "M5", "from": 1, "to": 2, "count": 2, "checksum": "0"})"), "its candles are kept in the candle store"},
        {"missing all_indicators without indicator settings", std::regex_replace(doc("", ""), std::regex(R"("all_indicators": \{\}, )"), ""), "missing member 'all_indicators'"},
        {"an array", "[1, 2]", "the document is no object"},
        {"no JSON", doc(trade, "").substr(0, 120), "Invalid JSON"},
        {"extra data", doc("", "") + " {}", "extra data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine for each case with a state that is easy to recognise: GBP_USD, one open
        // trade and the cursor on candle 1 after a single step. The checks at the end of the loop
        // look for exactly this.
        ReplayEngine e;
        testutil::start(e, testutil::flat_candles(4), "GBP_USD");
        e.open_trade(Side::buy, 0.1);
        e.step_forward();
        try {
            e.load_session_text(c.text);
            // A non-fatal failure is used so that the remaining cases still run. An exception of a
            // type other than SessionDataError is not caught here and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const SessionDataError& err) {
            EXPECT_NE(std::string(err.what()).find(c.says), std::string::npos) << err.what();
        }
        // Some cases are not JSON at all and cannot reach the loader that takes a parsed document.
        // Those that do parse must be refused there too, though its wording is not compared.
        bool parses = true;
        ojson parsed;
        try {
            parsed = ojson::parse(c.text);
        } catch (const std::exception&) {
            parses = false;
        }
        if (parses) {
            EXPECT_THROW(e.load_session(parsed), SessionDataError);
        }
        // These checks come after both attempts, so they cover a refusal from the text and one
        // from the parsed document. The assertion stands first because the lines below read the
        // state of the session.
        ASSERT_TRUE(e.session());
        EXPECT_EQ(testutil::state(e).instrument, "GBP_USD");
        EXPECT_EQ(testutil::state(e).current_index, 1);
        EXPECT_EQ(testutil::state(e).open_trades.size(), 1u);
    }
    // The same document, fixed, loads.
    ReplayEngine ok;
    ok.load_session_text(doc(trade + ", " + trade, trade));
    EXPECT_EQ(testutil::state(ok).open_trades.size(), 2u);
    // The trade text has no status member, so the trade gets the status open although it sits in
    // the closed list. The reader does not derive a status from the list a trade was found in.
    EXPECT_EQ(testutil::state(ok).closed_trades[0].status, TradeStatus::open);   // taken as stored
    // Any direction but "BUY" is a sell.
    ok.load_session_text(doc(std::regex_replace(trade, std::regex("BUY"), "sell"), ""));
    EXPECT_EQ(testutil::state(ok).open_trades[0].direction, Side::sell);
    try {
        ok.load_session_text(doc(trade, no_price));
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("entry_price"), std::string::npos) << e.what();
    }
}

TEST(ReplayFiles, MinimalAndLooseDocuments) {
    // Required members only; integer prices, a real time, extra candle members, a
    // candle without volume, escaped keys: both paths agree.
    const std::string text =
        R"({"instrument": "EUR_USD", "granularity": "M5", "current_index": 1, "balance": 5, "initial_balance": 5,)"
        R"( "all_candles": [{"time": 1700000000.0, "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 3,)"
        R"( "complete": true}, {"time": 1700000300, "op\u0065n": 1, "high": 2, "low": 0.5, "close": 1.5}],)"
        R"( "all_indicators": {"rsi": [{"time": 1700000000, "value": null}], "raw": {"rsi": [null, 50]}}})";
    ReplayEngine a, b;
    // One engine reads the text directly, the other a document parsed beforehand. The escaped key
    // spells "open", so the direct reader has to decode keys before it compares them.
    a.load_session_text(text);
    b.load_session(ojson::parse(text));
    for (const ReplayEngine* e : {&a, &b}) {
        const ReplayState& st = *e->session();
        EXPECT_EQ(st.from_date, "");
        // The text has no creation time, so loading fills one in, written with a UTC offset. A
        // member that is present but null is another matter and reads as an empty text.
        EXPECT_TRUE(std::regex_match(st.created_at, std::regex(R"(\d{4}-.*\+00:00)")));
        EXPECT_EQ(st.drawings, ojson::array());
        EXPECT_TRUE(st.open_trades.empty());
        ASSERT_EQ(st.all_candles.size(), 2u);
        EXPECT_EQ(st.all_candles[0].time, 1700000000);
        EXPECT_EQ(st.all_candles[1].open, 1.0);
        // The second candle gives no volume, which reads as 0.
        EXPECT_EQ(st.all_candles[1].volume, 0);
        EXPECT_TRUE(st.all_indicators.has_raw);
        EXPECT_TRUE(st.all_indicators.raw[STOCH_K].empty());
        // The cursor is on candle 1, while the point list has a single entry, and that one is
        // null. The 50 can therefore come only from index 1 of the raw array.
        auto p = e->current_step_indicator("rsi");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->value, 50.0);
    }
    // Only the beginning is compared, because each engine filled in its own creation time and the
    // two may differ. The 200 characters cover the instrument, the granularity and the first
    // candles.
    EXPECT_EQ(session_file_text(testutil::state(a)).substr(0, 200), session_file_text(testutil::state(b)).substr(0, 200));
}

TEST(ReplayFiles, NumbersReadBackBitForBit) {
    // Every form a number may take, read by the fast path and by nlohmann.
    const std::vector<std::string> forms = {
        "1.1", "1.08734", "0.1", "-0.0", "0", "-0", "5", "1e5", "1E-5", "-2.5e+3", "0.000123", "123456789012345678",
        "9007199254740993", "1234567890123456789012", "0.30000000000000004", "1.7976931348623157e308",
        "5e-324", "2.2250738585072014e-308", "1.00000000000000011102230246251565404236316680908203125",
        "0.0000000000000000000000001", "99999999999999999999.5", "4503599627370497.5"};
    for (const auto& f : forms) {
        SCOPED_TRACE(f);
        // The same form is placed in three spots, the balance, a candle price and an indicator
        // value, since the reader meets numbers in each of them.
        const std::string text = R"({"instrument": "X", "granularity": "M5", "current_index": 0, "balance": )" + f +
                                 R"(, "initial_balance": 1, "all_candles": [{"time": 1, "open": )" + f +
                                 R"(, "high": 1, "low": 1, "close": 1}], "all_indicators": {"rsi": [{"time": 1, "value": )" +
                                 f + "}]}}";
        ReplayEngine fast, tree;
        fast.load_session_text(text);
        // The value expected is whatever nlohmann makes of the bare form, so both loaders are held
        // to one rule, including for forms such as "-0".
        const double expect = ojson::parse(f).get<double>();
        tree.load_session(ojson::parse(text));
        // Comparing the bits catches what == would let through: -0.0 and 0.0 are equal as numbers
        // but differ in the sign bit. It also allows no difference in the last digit.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(testutil::state(tree).all_candles[0].open), std::bit_cast<std::uint64_t>(expect));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(testutil::state(fast).balance), std::bit_cast<std::uint64_t>(expect));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(testutil::state(fast).all_candles[0].open), std::bit_cast<std::uint64_t>(expect));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(testutil::state(fast).all_indicators.points[RSI][0].value),
                  std::bit_cast<std::uint64_t>(expect));
    }
}

TEST(ReplayFiles, UnreadableFileChangesNothing) {
    TempDir dir;
    ReplayEngine e(dir.path);
    testutil::start(e, testutil::flat_candles(2), "GBP_USD");
    EXPECT_THROW(e.load_session_file(dir.path / "missing.json"), std::runtime_error);
    // The path exists but is a folder, so the check is about reading, not about whether the name
    // is there.
    EXPECT_THROW(e.load_session_file(dir.path), std::runtime_error);
    EXPECT_EQ(testutil::state(e).instrument, "GBP_USD");
}

TEST(ReplayFiles, ListingOrderAndFallbacks) {
    TempDir dir;
    ReplayEngine e(dir.path / "backtests");
    EXPECT_TRUE(e.list_sessions().empty());   // no folder

    const fs::path b = dir.path / "backtests";
    // Has both from_date and an older "date" whose text is no date; the listing must show
    // from_date. The two empty objects in closed_trades are counted, not examined, so the entry
    // reports 2 trades.
    write(b / "a.json", R"({"instrument": "EUR_USD", "granularity": "M5", "from_date": "2024-01-01", "date": "x",)"
                        R"( "balance": 10.5, "closed_trades": [{}, {}], "created_at": "2024-05-01T10:00:00+00:00",)"
                        R"( "target_date": "2024-03-30"})");
    // Has no from_date, so the listing falls back on "date". Its creation time is the later of the
    // two proper ones, which puts it first.
    write(b / "b.json", R"({"instrument": "GBP_USD", "date": "2023-01-01", "created_at": "2024-05-02T09:00:00+00:00"})");
    // An empty from_date with no "date" to fall back on gives a null date in the list, checked
    // further down.
    write(b / "c.json", R"({"from_date": "", "balance": 1})");
    // The creation time is a number, not a text, so the file cannot be placed by date. The
    // closed_trades member is a text of three characters and is reported as 3 trades: the count is
    // the length of whatever stands there.
    write(b / "d.json", R"({"from_date": null, "created_at": 12345, "closed_trades": "abc"})");
    write(b / "e.json", R"([1, 2])");
    write(b / "f.json", R"({"instrument": )");
    // Null has no length to count, so this file is left out and logged, like the array and the
    // cut-off text before it.
    write(b / "g.json", R"({"closed_trades": null})");
    write(b / "notes.txt", "not a session");
    // The date in this file would put it at the top of the list; its absence shows that subfolders
    // are not searched.
    write(b / "sub" / "h.json", R"({"created_at": "2099-01-01"})");

    testing::internal::CaptureStdout();
    auto list = e.list_sessions();
    const std::string log = testing::internal::GetCapturedStdout();
    for (const char* f : {"e.json", "f.json", "g.json"})
        EXPECT_NE(log.find("Error reading session file " + (b / f).string() + ": "), std::string::npos) << log;
    // One line for each of the three unreadable files and no more: notes.txt and the subfolder are
    // passed over without a word.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);

    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].filename, "b.json");
    EXPECT_EQ(list[1].filename, "a.json");
    // Neither file has a creation time given as text, so both come after the dated ones. Which of
    // the two comes first is not fixed, hence the set.
    std::set<std::string> last = {list[2].filename, list[3].filename};
    EXPECT_EQ(last, (std::set<std::string>{"c.json", "d.json"}));

    json_text::Writer w;
    // The display names are derived here. b.json has no timeframe, so its name is instrument and
    // date alone; a.json shows its target date, 2024-03-30, in preference to its start date. What
    // the file lacks is written as null.
    write_session_list(w, {list[0], list[1]});
    EXPECT_EQ(w.str(),
              R"([{"filename":"b.json","instrument":"GBP_USD","timeframe":null,"date":"2023-01-01","balance":null,)"
              R"("trades":0,"created_at":"2024-05-02T09:00:00+00:00","target_date":null,"name":"GBP_USD 2023-01-01",)"
              R"("end_date":null,"blind":null},)"
              R"({"filename":"a.json","instrument":"EUR_USD","timeframe":"M5","date":"2024-01-01","balance":10.5,)"
              R"("trades":2,"created_at":"2024-05-01T10:00:00+00:00","target_date":"2024-03-30",)"
              R"("name":"EUR_USD M5 2024-03-30","end_date":null,"blind":null}])");
    EXPECT_EQ(session_list_json({list[0]})[0]["date"], "2023-01-01");
    for (const auto& s : list) {
        if (s.filename == "c.json") {
            EXPECT_TRUE(s.date.is_null());
            EXPECT_EQ(s.balance, 1);
            EXPECT_TRUE(s.created_at.is_null());
        }
        if (s.filename == "d.json") {
            EXPECT_EQ(s.trades, 3);
        }
    }
}

TEST(ReplayFiles, DeleteUsesTheLastPathComponent) {
    TempDir dir;
    ReplayEngine e(dir.path / "backtests");
    const fs::path b = dir.path / "backtests";
    write(b / "x.json", "{}");
    write(b / "sub" / "x.json", "{}");
    fs::create_directories(b / "folder.json");
    // Only the last component of the given path counts, so this removes x.json in the session
    // folder and leaves the file of that name in the subfolder, which the next two lines confirm.
    EXPECT_TRUE(e.delete_session("sub/x.json"));
    EXPECT_FALSE(fs::exists(b / "x.json"));
    EXPECT_TRUE(fs::exists(b / "sub" / "x.json"));
    EXPECT_FALSE(e.delete_session("x.json"));
    // A folder is not deleted even when its name ends like that of a session file.
    EXPECT_FALSE(e.delete_session("folder.json"));
    EXPECT_FALSE(e.delete_session(".."));
    write(b / "y.json", "{}");
    // Backslashes separate components as well, whatever the platform, so this too comes down to
    // y.json in the session folder.
    EXPECT_TRUE(e.delete_session("..\\..\\y.json"));
}

// Sets the time zone of the process for one scope and puts the earlier one back at the end, also
// when an assertion leaves the test early. The zone belongs to the whole process, so code running
// on other threads at that time would see it change.
class TzGuard {
public:
    explicit TzGuard(const char* tz) {
        // The value is copied into a string at once, because the pointer from getenv need not stay
        // valid after the setenv that follows.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A variable that was not set before is removed again instead of being set to an empty text.
    // The tzset call makes the C library take up the restored value.
    ~TzGuard() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at construction, which is different from TZ set to an empty text.
    std::optional<std::string> saved_;
};

TEST(ReplayCsv, RowsQuotingAndEmptyCells) {
    TzGuard tz("UTC0");
    ReplayEngine none;
    // No session gives an empty text, whereas a session without closed trades gives the header
    // row.
    EXPECT_EQ(none.export_csv(), "");
    ReplayEngine e;
    testutil::start(e, testutil::flat_candles(2));
    const std::string header =
        "#,Direction,EntryTime,EntryPrice,ExitTime,ExitPrice,Lots,StopLoss,TakeProfit,PnL_pips,PnL_usd,Result,Notes,"
        "Instrument,Balance,R,Costs,Tags\r\n";
    EXPECT_EQ(e.export_csv(), header);

    // The helper takes the profit in dollars first and in pips second; the third trade below, with
    // -7.5 and 1.5e-05, shows which goes to which column.
    Trade a = testutil::closed_trade(25.0, 25.0);
    a.entry_time = 1700000000 - 3600;
    a.exit_time = 1700000000;
    a.exit_price = 1.1025;
    a.take_profit = 1.11;
    a.result = ExitReason::take_profit;
    a.notes = "has, comma";
    Trade b = testutil::closed_trade(0.0, 0.0);   // break-even, no levels
    b.direction = Side::sell;
    // A stop-loss of zero means no level and is written as an empty cell, not as 0.0.
    b.stop_loss = 0.0;
    b.lot_size = 1.0;
    b.entry_time = 1700000000;
    b.exit_time = 1700000000;
    b.notes = "say \"hi\"";
    Trade c = testutil::closed_trade(-7.5, 1.5e-05);
    // Without an exit time the cell stays empty, and so does the exit price of zero. The fourth
    // trade keeps the exit time the helper gave it, which is shown as 1970-01-01 00:00: a time
    // that is present is printed even when it falls at the very start of the epoch.
    c.exit_time.reset();
    c.exit_price = 0.0;
    c.result.reset();
    c.notes = nullptr;
    c.entry_time = 1700000000;
    Trade d = testutil::closed_trade(1.0, 1.0);
    d.entry_time = 1700000000;
    d.notes = "two\nlines";
    // The journal columns: R, costs and tags (free words, joined by spaces).
    d.r_multiple = 0.25;
    d.costs_usd = 1.5;
    // The tags become one cell, "=A1 late". The joined text starts with an equals sign, so it gets
    // the leading apostrophe.
    d.tags = {"=A1", "late"};
    // The Balance column is a running sum over this order from the starting 10000: plus 25 gives
    // 10025, plus 0 stays there, minus 7.5 gives 10017.5, plus 1 gives 10018.5.
    testutil::state(e).closed_trades = {a, b, c, d};
    EXPECT_EQ(e.export_csv(),
              header +
                  "1,BUY,2023-11-14 21:13,1.1,2023-11-14 22:13,1.1025,0.1,,1.11,25.0,25.0,TP,\"has, comma\","
                  "EUR_USD,10025.0,,0.0,\r\n"
                  "2,SELL,2023-11-14 22:13,1.1,2023-11-14 22:13,1.1,1.0,,,,,MANUAL,\"say \"\"hi\"\"\",EUR_USD,10025.0,,0.0,\r\n"
                  "3,BUY,2023-11-14 22:13,1.1,,,0.1,,,1.5e-05,-7.5,,,EUR_USD,10017.5,,0.0,\r\n"
                  "4,BUY,2023-11-14 22:13,1.1,1970-01-01 00:00,1.1,0.1,,,1.0,1.0,MANUAL,\"two\nlines\",EUR_USD,10018.5,0.25,"
                  "1.5,'=A1 late\r\n");
}

// For a spreadsheet set to Spanish: a UTF-8 mark, ';' between fields (a field holding one
// is quoted, a comma no longer is), decimal commas in the real columns only.
TEST(ReplayCsv, SpanishSpreadsheetForm) {
    TzGuard tz("UTC0");
    ReplayEngine none;
    // The empty result stays empty in this form too, without the UTF-8 mark.
    EXPECT_EQ(none.export_csv(true), "");
    ReplayEngine e;
    testutil::start(e, testutil::flat_candles(2));
    Trade a = testutil::closed_trade(-7.5, -75.0);
    a.entry_time = 1700000000;
    a.exit_time = 1700000000;
    a.exit_price = 1.1025;
    a.r_multiple = -0.25;
    // The point in the notes, like the one in the tag below, must survive as it is: only numeric
    // columns change to a decimal comma. The semicolon is what makes the cell need quotes here.
    a.notes = "1.5; más, luego";
    a.tags = {"v1.2"};
    testutil::state(e).closed_trades = {a};
    EXPECT_EQ(e.export_csv(true),
              "\xEF\xBB\xBF#;Direction;EntryTime;EntryPrice;ExitTime;ExitPrice;Lots;StopLoss;TakeProfit;PnL_pips;PnL_usd;"
              "Result;Notes;Instrument;Balance;R;Costs;Tags\r\n"
              "1;BUY;2023-11-14 22:13;1,1;2023-11-14 22:13;1,1025;0,1;;;-75,0;-7,5;MANUAL;\"1.5; más, luego\";EUR_USD;"
              "9992,5;-0,25;0,0;v1.2\r\n");
}

// Text a spreadsheet would run as a formula is written with a leading apostrophe;
// numbers (negative ones too) stay as they are.
TEST(ReplayCsv, FormulaTextIsDisarmed) {
    TzGuard tz("UTC0");
    // Each pair is the note and the cell expected for it. The apostrophe goes in first and the
    // quoting follows, so it stands inside the quotes and quotes in the text are doubled. A
    // carriage return forces quoting, a tab does not, and an equals sign further in ("a=1")
    // changes nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+1", "'+1+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(1,1)", "\"'@SUM(1,1)\""},
        {"\tcmd", "'\tcmd"},
        {"\rcmd", "\"'\rcmd\""},
        {"a=1", "a=1"},
        {"", ""},
    };
    for (const auto& [note, cell] : cases) {
        SCOPED_TRACE(note);
        ReplayEngine e;
        testutil::start(e, testutil::flat_candles(2));
        Trade t = testutil::closed_trade(-7.5, -75.0);
        t.entry_time = 1700000000;
        t.exit_time = 1700000000;
        t.notes = note;
        testutil::state(e).closed_trades = {t};
        const std::string csv = e.export_csv();
        // Cuts off the header at the first line end, two characters long. What remains is the
        // single trade row, whose -75.0 and -7.5 start with a minus and must not get an
        // apostrophe.
        const std::string row = csv.substr(csv.find("\r\n") + 2);
        EXPECT_EQ(row, std::string("1,BUY,2023-11-14 22:13,1.1,2023-11-14 22:13,1.1,0.1,,,-75.0,-7.5,MANUAL,") + cell +
                           ",EUR_USD,9992.5,,0.0,\r\n");
    }
}

TEST(ReplayCsv, TimesInTheMachinesZone) {
    ReplayEngine e;
    testutil::start(e, testutil::flat_candles(2));
    Trade t = testutil::closed_trade(1.0, 1.0);
    t.entry_time = 1700000000;
    t.exit_time = 1700000000;
    testutil::state(e).closed_trades = {t};
    struct Zone {
        const char* tz;
        const char* shown;
    };
    // In this notation of TZ a positive offset lies west of Greenwich. JST-9 is nine hours ahead,
    // so 22:13 becomes 07:13 the next day; EST5 is five hours behind and gives 17:13.
    for (const Zone z : {Zone{"UTC0", "2023-11-14 22:13"}, Zone{"JST-9", "2023-11-15 07:13"},
                         Zone{"EST5", "2023-11-14 17:13"}}) {
        SCOPED_TRACE(z.tz);
        // Made inside the loop, so each zone is undone before the next is set. The session is the
        // same throughout, which shows that the zone is applied at export and not when the trade
        // is stored.
        TzGuard tz(z.tz);
        const std::string csv = e.export_csv();
        EXPECT_NE(csv.find(std::string("1,BUY,") + z.shown + ",1.1," + z.shown + ","), std::string::npos) << csv;
    }
}

TEST(ReplayJsonMessages, LoadedSessionMessage) {
    ReplayEngine e;
    fill_session(e);
    // Drawings of null in the state must reach the client as an empty list, checked below.
    testutil::state(e).drawings = nullptr;
    auto m = ojson::parse(loaded_session_message(e));
    std::vector<std::string> keys;
    // ojson keeps the members in the order in which they were written, so the comparison covers
    // the order as well as the names.
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "candles", "all_indicators", "current_index", "total", "balance",
                                              "instrument", "granularity", "open_trades", "pending_trades",
                                              "closed_trades", "initial_balance", "stats", "drawings",
                                              "instrument_info", "spread_pips", "commission_per_lot", "session_id",
                                              "name", "end_date", "blind", "target_date", "challenge"}));
    EXPECT_EQ(m["type"], "backtest_loaded_session");
    EXPECT_TRUE(m["challenge"].is_null());
    EXPECT_EQ(m["instrument_info"], instrument_json(instrument_record("GBP_USD")));
    // Only what the replay has revealed: candles 0 to 12 and their indicator values.
    EXPECT_EQ(m["candles"].size(), 13u);
    EXPECT_EQ(m["candles"].back()["time"], testutil::state(e).all_candles[12].time);
    for (const char* k : {"rsi", "stoch_k", "stoch_d"}) {
        EXPECT_EQ(m["all_indicators"][k].size(), 13u) << k;
        EXPECT_EQ(m["all_indicators"][k].back()["time"], testutil::state(e).all_candles[12].time) << k;
        EXPECT_EQ(m["all_indicators"]["raw"][k].size(), 13u) << k;
    }
    EXPECT_EQ(m["all_indicators"]["raw"]["rsi"][3], nullptr);
    EXPECT_EQ(m["all_indicators"]["rsi"][3]["value"], nullptr);
    // The length of the whole history is sent although only 13 candles are, so the client can know
    // how far the replay runs.
    EXPECT_EQ(m["total"], 20);
    EXPECT_EQ(m["drawings"], ojson::array());
    // aaaa0002 is a part of aaaa0009, which is not closed: only aaaa0003 counts.
    EXPECT_EQ(m["stats"]["total_trades"], 1);
    // The list is sent in the order of the state; the statistics leave aaaa0002 out, but the
    // ordering of the closed trades does not change for it.
    EXPECT_EQ(m["closed_trades"][0]["id"], "aaaa0003");
    EXPECT_EQ(m["pending_trades"].size(), 1u);
    ReplayEngine none;
    EXPECT_EQ(loaded_session_message(none), "");
}

// Session files come from the disk as they are: nesting past the limit is refused by
// the reader (whose recursion it bounds), and files that are not regular are skipped.
TEST(ReplayFiles, DeepOrIrregularFilesAreRefusedWithoutHarm) {
    TempDir dir;
    const fs::path b = dir.path / "backtests";
    ReplayEngine e(b);
    testutil::start(e, testutil::flat_candles(2), "GBP_USD");
    // Balanced brackets make this well-formed JSON, so it is the depth that gets it refused and
    // not a syntax error.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string text;
    } cases[] = {
        {deep},
        {R"({"instrument": "X", "drawings": )" + deep + "}"},
        {R"({"instrument": "X", "all_candles": )" + deep + "}"},
        {R"({"instrument": "X", "closed_trades": [)" + deep + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_THROW(e.load_session_text(c.text), SessionDataError);
        EXPECT_EQ(testutil::state(e).instrument, "GBP_USD");
    }
    // At the limit a member still loads.
    const std::string ok =
        R"({"instrument": "EUR_USD", "granularity": "M5", "current_index": 0, "balance": 5, "initial_balance": 5,)"
        R"( "all_candles": [{"time": 1700000000, "open": 1, "high": 2, "low": 0.5, "close": 1.5}],)"
        R"( "all_indicators": {"rsi": []}, "drawings": )" + std::string(256, '[') + std::string(256, ']') + "}";
    // This load succeeds and replaces the session, which is why the checks further down expect
    // EUR_USD and no longer GBP_USD.
    e.load_session_text(ok);
    EXPECT_EQ(testutil::state(e).instrument, "EUR_USD");

    // Apart from its depth this is a proper object with an instrument, so the listing has to apply
    // the limit as well.
    write(b / "deep.json", cases[1].text);
    write(b / "good.json", R"({"instrument": "EUR_USD", "created_at": "2024-01-01"})");
    write(dir.path / "outside.json", R"({"instrument": "OUTSIDE"})");
    // The target of the link is a regular file with valid content. It is refused for being reached
    // through a link, so the listing shows nothing from outside its folder.
    fs::create_symlink(dir.path / "outside.json", b / "link.json");
    ASSERT_EQ(::mkfifo((b / "fifo.json").c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    auto list = e.list_sessions();   // would block for ever on the FIFO
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].filename, "good.json");
    for (const char* f : {"deep.json", "link.json", "fifo.json"})
        EXPECT_NE(log.find("Error reading session file " + (b / f).string() + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("not a regular file (a link)"), std::string::npos) << log;
    // Loading by path has to make the same checks as the listing. On a FIFO without a writer an
    // ordinary open for reading would wait and never return.
    for (const char* f : {"link.json", "fifo.json"}) {
        EXPECT_THROW(e.load_session_file(b / f), std::runtime_error) << f;
        EXPECT_EQ(testutil::state(e).instrument, "EUR_USD");
    }
}

TEST(ReplayFiles, SessionNamesWithControlCharactersAreNeitherSavedNorDeleted) {
    TempDir dir;
    ReplayEngine e(dir.path / "backtests");
    // The length is given explicitly because the text holds a zero byte; built from the literal
    // alone, the string would end after "GBP". A C file function would cut the name at the same
    // place, which is why a file called "GBP" is looked for below.
    testutil::start(e, testutil::flat_candles(2), std::string("GBP\0USD", 7));
    EXPECT_THROW(e.save_session(), std::invalid_argument);
    // With the date part and ".json" added, 250 characters pass the 255 bytes that common file
    // systems allow for a name. The refusal is an exception of the same type as for the zero byte.
    testutil::start(e, testutil::flat_candles(2), std::string(250, 'X'));
    EXPECT_THROW(e.save_session(), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir.path / "backtests" / "GBP"));
    // This is the file that "a\0b" would turn into if the name were cut at the zero byte; it has
    // to survive the call.
    write(dir.path / "backtests" / "a", "{}");
    EXPECT_FALSE(e.delete_session(std::string("a\0b", 3)));
    EXPECT_TRUE(fs::exists(dir.path / "backtests" / "a"));
}

}  // namespace
}  // namespace bv

namespace bv {
namespace {

// A figure that is not finite would be written as null, which the reader refuses: such a
// session is not saved, and the file saved before stays as it was.
TEST(ReplayFiles, SessionWithAFigureThatIsNotFiniteIsNotSaved) {
    // The name is both the trace label and the member the error must mention. The lambdas capture
    // nothing, so they convert to the plain function pointer.
    struct Case {
        const char* name;
        void (*spoil)(ReplayState&);
    };
    const Case cases[] = {
        {"balance", [](ReplayState& st) { st.balance = NAN; }},
        {"initial_balance", [](ReplayState& st) { st.initial_balance = INFINITY; }},
        {"pnl_usd", [](ReplayState& st) { st.closed_trades.front().pnl_usd = -INFINITY; }},
        {"lot_size", [](ReplayState& st) { st.open_trades.front().lot_size = NAN; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ReplayEngine e(dir.path / "backtests");
        fill_session(e);
        // A good save comes first, so that there is a file to lose. The second save has the same
        // name and would replace it.
        const std::string name = e.save_session();
        const std::string good = read(dir.path / "backtests" / name);
        c.spoil(testutil::state(e));
        try {
            e.save_session();
            ADD_FAILURE() << "saved";
        } catch (const std::runtime_error& err) {
            // The member name is looked for within its single quotes, so a message about
            // 'initial_balance' cannot satisfy the case for 'balance'.
            EXPECT_NE(std::string(err.what()).find(std::string("'") + c.name + "'"), std::string::npos) << err.what();
        }
        EXPECT_EQ(read(dir.path / "backtests" / name), good);
        ReplayEngine again(dir.path / "backtests");
        // Besides being the same bytes, the file kept must still load as a session.
        EXPECT_NO_THROW(again.load_session_file(dir.path / "backtests" / name));
    }
}

}  // namespace
}  // namespace bv

#include "providers/candle_store_ref.h"

namespace bv {
namespace {

// Forms that files written now or earlier hold, and a reader must take as written.
TEST(ReplayFiles, ReaderTakesEveryFormFilesHold) {
    // Ends in a comma and has neither candles nor indicators, so each case adds them in the form
    // it is about and closes the object itself.
    const std::string head =
        R"({"instrument": "EUR_USD", "granularity": "M5", "current_index": 0, "balance": 5, "initial_balance": 5, )";
    const std::string candle = R"({"time": 1700000000, "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 7})";
    // The closing brace is left off on purpose: the case that uses this text appends its null
    // members first.
    const std::string trade = R"({"id": "t1", "instrument": "EUR_USD", "direction": "SELL", "entry_time": 5, )"
                              R"("entry_price": 1.1, "lot_size": 0.1, "stop_loss": 1.2, "take_profit": null)";
    struct Case {
        const char* name;
        std::string text;
        void (*check)(const ReplayState&);
    };
    const std::vector<Case> cases = {
        {"laid out on lines with tabs",
         "{\n\t\"instrument\" : \"EUR_USD\",\r\n\t\"granularity\": \"M5\", \"current_index\": 0, \"balance\": 5,\n"
         "\"initial_balance\": 5, \"all_candles\": [\n " + candle + "\n], \"all_indicators\": { }\n}\n",
         [](const ReplayState& st) { EXPECT_EQ(st.all_candles.at(0).volume, 7); }},
        {"optional texts as null",
         head + R"("all_candles": [], "all_indicators": {}, "from_date": null, "target_date": null, "created_at": null})",
         [](const ReplayState& st) {
             // A null text reads as empty, the creation time included; it is not replaced by the
             // present time as it is when the member is absent.
             EXPECT_EQ(st.from_date, "");
             EXPECT_EQ(st.target_date, "");
             EXPECT_EQ(st.created_at, "");
         }},
        {"a trade's optional members as null, its first stop-loss taken from its stop-loss",
         head + R"("all_candles": [], "all_indicators": {}, "open_trades": [)" + trade +
             R"(, "exit_time": null, "exit_price": null, "notes": null, "result": null, "tags": []}]})",
         [](const ReplayState& st) {
             const Trade& t = st.open_trades.at(0);
             EXPECT_EQ(t.direction, Side::sell);
             EXPECT_FALSE(t.exit_time);
             EXPECT_FALSE(t.take_profit);
             // The text has a stop-loss of 1.2 but no initial one, so the reader takes the current
             // level for it.
             EXPECT_EQ(t.initial_stop_loss, std::optional<double>(1.2));
         }},
        {"a volume of null, lists and raw arrays of null",
         head + R"("all_candles": [{"time": 1, "open": 1, "high": 1, "low": 1, "close": 1, "volume": null}],)"
                R"( "all_indicators": {"rsi": null, "stoch_k": [{"time": 1, "value": null}], "raw": null}})",
         [](const ReplayState& st) {
             EXPECT_EQ(st.all_candles.at(0).volume, 0);
             EXPECT_TRUE(st.all_indicators.points[RSI].empty());
             EXPECT_TRUE(std::isnan(st.all_indicators.points[STOCH_K].at(0).value));
             // A raw member of null counts as no raw arrays at all, while the list of points
             // beside it is read as usual.
             EXPECT_FALSE(st.all_indicators.has_raw);
         }},
        {"members this reader does not know, anywhere",
         head + R"("future_member": {"a": ["}", {"b": null}], "c": "\"]"}, "all_candles": [{"time": 1, "open": 1, "high": 1,)"
                R"( "low": 1, "close": 1, "spread": {"x": [1]}}], "all_indicators": {"sma": [1], "raw": {"sma": [2], "rsi": [3]}}})",
         [](const ReplayState& st) {
             // The unknown members hold braces and brackets inside texts, one of them after an
             // escaped quote. Skipping them by counting brackets alone would end too early and
             // lose the candles that follow.
             EXPECT_EQ(st.all_candles.size(), 1u);
             // An unknown name inside the raw arrays is dropped without disturbing its known
             // neighbour.
             EXPECT_EQ(st.all_indicators.raw[RSI], std::vector<double>{3});
         }},
        {"a member given twice: the last counts",
         head + R"("all_candles": [], "all_indicators": {}, "balance": 9, "instrument": "GBP_USD"})",
         [](const ReplayState& st) {
             EXPECT_EQ(st.balance, 9.0);
             // The instrument details have to follow from the last name given, not from the
             // EUR_USD read first.
             EXPECT_EQ(st.instrument_info.name, "GBP_USD");
         }},
        {"candles kept in the store: the reference, the file's own candles, no indicator set",
         head + R"("all_candles": [)" + candle + R"(], "candles_ref": {"provider": "oanda@h:1", "instrument": "EUR_USD",)"
                R"( "granularity": "M5", "from": 1699990000, "to": 1699999700, "count": 34, "checksum": "00ff",)"
                R"( "indicators": {"rsi": {"period": 9}}, "added_later": 1}})",
         [](const ReplayState& st) {
             ASSERT_TRUE(st.candles_ref);
             EXPECT_EQ(st.candles_ref->provider, "oanda@h:1");
             EXPECT_EQ(st.candles_ref->from, 1699990000);
             EXPECT_EQ(st.candles_ref->to, 1699999700);
             EXPECT_EQ(st.candles_ref->count, 34);
             EXPECT_EQ(st.candles_ref->checksum, "00ff");
             EXPECT_EQ(st.candles_ref->indicators, ojson::parse(R"({"rsi": {"period": 9}})"));
             // Reading leaves the reference unresolved: just the candle in the file is there,
             // although the reference counts 34 more. Joining them is a separate step, done by
             // complete_session_candles. The indicator set may be absent because the reference
             // carries the settings to compute it.
             EXPECT_EQ(st.all_candles.size(), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ReplayState> st;
        try {
            st = read_session_text(c.text);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            // Nothing was read, so there is no state to hand to the check; the next case still
            // runs.
            continue;
        }
        c.check(*st);
    }
}

// A history whose indicators change from candle to candle.
std::vector<Candle> wavy_candles(std::size_t n, std::int64_t t0 = 1710374400) {
    std::vector<Candle> v;
    for (std::size_t i = 0; i < n; ++i) {
        const double mid = 1.1 + 0.01 * std::sin(static_cast<double>(i) / 3.0);
        v.push_back({t0 + static_cast<std::int64_t>(i) * 3600, mid, mid + 0.002, mid - 0.003, mid + 0.001,
                     static_cast<std::int64_t>(100 + i)});
    }
    return v;
}

// A session whose leading candles are kept in the candle store: its file names them, and
// completed from the store it is the session saved.
TEST(ReplayFiles, CandlesKeptInTheStoreRoundTrip) {
    TempDir dir;
    CandleStore store(dir.path / "c.sqlite3");
    ASSERT_TRUE(store.usable());
    const SeriesKey series{"oanda@127.0.0.1:9", "EUR_USD", "H1"};
    const std::vector<Candle> candles = wavy_candles(60);
    const ojson settings = ojson::parse(R"({"rsi": {"period": 5}})");
    const IndicatorSet indicators = session_indicators(candles, settings);
    // Far beyond the end of the last candle, so the 59 of 60 kept below are not a matter of time:
    // the last one is held back in any case. The later call passes the opening time of candle 10
    // instead; by then candles 0 to 9 have ended, which gives 10.
    const double now = 2e9;

    ReplayEngine e(dir.path / "backtests");
    e.start_session(candles, instrument_record("EUR_USD"), "H1", 10000.0, indicators, "2024-03-14");
    e.step_forward(20);
    e.open_trade(Side::buy, 0.1, 1.0);
    e.step_forward(10);
    e.close_trade(testutil::state(e).open_trades.at(0).id);
    e.open_trade(Side::sell, 0.2);
    // Taken before a reference is set, so it holds all candles and indicators. It serves as the
    // measure for the size of the short file and for the session restored at the end.
    const std::string full = session_file_text(testutil::state(e));

    // The last candle may have been forming when loaded: it stays in the file.
    std::optional<CandlesRef> ref = keep_session_candles(store, series, candles, 3600, now);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->provider, series.provider);
    EXPECT_EQ(ref->count, 59);
    EXPECT_EQ(ref->from, candles.front().time);
    // The bounds are opening times and include both ends: candle 58 opens at 1710374400 + 58 *
    // 3600 = 1710583200. Candle 59 is the one the file keeps.
    EXPECT_EQ(ref->to, candles[58].time);
    // A candle that has not ended yet is never kept.
    EXPECT_EQ(keep_session_candles(store, series, candles, 3600, static_cast<double>(candles[10].time))->count, 10);

    for (const bool with_settings : {true, false}) {
        SCOPED_TRACE(with_settings ? "indicators computed again" : "indicators kept in the file");
        // A copy for each round, so the settings added in the first do not carry over to the
        // second.
        CandlesRef r = *ref;
        if (with_settings) r.indicators = settings;
        e.set_candles_ref(r);
        const std::string name = e.save_session();
        const std::string text = read(dir.path / "backtests" / name);
        EXPECT_NE(text.find(R"(, "candles_ref": {"provider": "oanda@127.0.0.1:9", "instrument": "EUR_USD", )"
                            R"("granularity": "H1", "from": 1710374400, "to": 1710583200, "count": 59, "checksum": ")"),
                  std::string::npos);
        // With settings in the reference the indicators can be computed again and are left out of
        // the file; without them they have to be written in full.
        EXPECT_EQ(text.find(R"("all_indicators")") == std::string::npos, with_settings);
        EXPECT_NE(text.find(R"("all_candles": [{"time": 1710586800, )"), std::string::npos);   // the last candle only
        EXPECT_LT(text.size() * (with_settings ? 3 : 1), full.size());

        // Read without the store: refused, nothing changed.
        ReplayEngine l(dir.path / "backtests");
        testutil::start(l, testutil::flat_candles(3), "GBP_USD");
        EXPECT_THROW(l.load_session_file(dir.path / "backtests" / name), SessionDataError);
        EXPECT_EQ(testutil::state(l).instrument, "GBP_USD");

        // Restoring takes four steps in this order: read the text, fetch the candles its reference
        // names, join them to the state, and hand the state to the engine. The engine refuses a
        // session whose reference is still open, as the lines above show.
        std::unique_ptr<ReplayState> st = read_session_text(text);
        std::optional<std::vector<Candle>> stored = stored_session_candles(store, *st->candles_ref);
        ASSERT_TRUE(stored);
        complete_session_candles(*st, std::move(*stored));
        // Completing the session drops the reference, so a later save writes all candles again
        // unless a new reference is set.
        EXPECT_FALSE(st->candles_ref);
        // The state is moved into the engine; st must not be used after this line.
        l.load_session(std::move(st));
        const ReplayState& got = testutil::state(l);
        EXPECT_EQ(got.all_candles.size(), candles.size());
        EXPECT_TRUE(std::equal(got.all_candles.begin(), got.all_candles.end(), candles.begin(), candles.end(),
                               [](const Candle& a, const Candle& b) {
                                   return a.time == b.time && a.open == b.open && a.high == b.high && a.low == b.low &&
                                          a.close == b.close && a.volume == b.volume;
                               }));
        EXPECT_TRUE(same_indicators(got.all_indicators, indicators));
        EXPECT_EQ(stats_json(l.get_statistics()), stats_json(e.get_statistics()));
        EXPECT_EQ(l.current_step_indicator("rsi")->value, e.current_step_indicator("rsi")->value);
        // Everything else too: without its reference the session writes the whole text again.
        EXPECT_EQ(session_file_text(got), full);
    }
}

// Candles that cannot be found again alike are never used: the reference finds nothing,
// and other candles leave the session read as it was.
TEST(ReplayFiles, CandlesNotFoundAlikeAreRefused) {
    TempDir dir;
    const SeriesKey series{"oanda@127.0.0.1:9", "EUR_USD", "H1"};
    const std::vector<Candle> candles = wavy_candles(30);
    CandleStore store(dir.path / "c.sqlite3");
    const std::optional<CandlesRef> ref = keep_session_candles(store, series, candles, 3600, 2e9);
    ASSERT_TRUE(ref);

    struct Case {
        const char* name;
        void (*spoil)(CandleStore& store, CandlesRef& ref);
    };
    const Case cases[] = {
        {"a store without them", [](CandleStore& s, CandlesRef&) { s.clear(); }},
        {"a store holding other values",
         [](CandleStore& s, CandlesRef& r) {
             // Same times and count but other closing prices, put over the same range. The store
             // then has candles to offer for each time, and only the checksum can tell that they
             // are not the ones saved.
             std::vector<CandleData> other;
             for (const Candle& c : wavy_candles(29))
                 other.push_back({c.time, c.open, c.high, c.low, c.close + 0.5, c.volume, true});
             s.put(SeriesKey{r.provider, r.instrument, r.granularity}, other, {r.from, r.to + 1});
         }},
        {"another count", [](CandleStore&, CandlesRef& r) { r.count = 28; }},
        {"another checksum", [](CandleStore&, CandlesRef& r) { r.checksum = "0000000000000000"; }},
        {"another series", [](CandleStore&, CandlesRef& r) { r.provider = "binance@127.0.0.1:9"; }},
        {"a series the store refuses", [](CandleStore&, CandlesRef& r) { r.instrument = "EUR USD; DROP"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a store file of its own, so clearing or overwriting one leaves the others
        // as they were.
        CandleStore s(dir.path / (std::string(c.name) + ".sqlite3"));
        // Puts in the 29 candles that the reference covers, all but the last of the 30. The
        // reference ends at the opening time of its last candle, and the added 1 makes the range
        // reach past it.
        s.put(series, [&] {
            std::vector<CandleData> v;
            for (const Candle& x : std::span(candles).first(29)) v.push_back({x.time, x.open, x.high, x.low, x.close, x.volume, true});
            return v;
        }(), {ref->from, ref->to + 1});
        CandlesRef r = *ref;
        // Shows first that the reference does find its candles here, so the refusal after the
        // change can be put down to that change.
        ASSERT_TRUE(stored_session_candles(s, r));
        c.spoil(s, r);
        EXPECT_FALSE(stored_session_candles(s, r));
    }

    ReplayEngine e;
    e.start_session(candles, instrument_record("EUR_USD"), "H1", 100.0);
    e.set_candles_ref(*ref);
    // With the reference set, the text holds one candle of its own, 30 less the 29 named. Reading
    // it back gives a state that still waits for the others.
    auto st = read_session_text(session_file_text(testutil::state(e)));
    std::vector<Candle> other = wavy_candles(29);
    // A change of a billionth in one price is enough to be refused. The count and the times still
    // agree, so the comparison must rest on the exact values.
    other[3].close += 1e-9;
    EXPECT_THROW(complete_session_candles(*st, other), SessionDataError);
    // The refused call must leave the state as it was read, with its reference and its single
    // candle, so the right candles could still be joined to it.
    EXPECT_TRUE(st->candles_ref);
    EXPECT_EQ(st->all_candles.size(), 1u);
    CandlesRef too_many = *ref;
    // The session has 30 candles, so a reference for 31 cannot describe its beginning and is
    // turned down when it is set, before a file could be written from it.
    too_many.count = 31;
    EXPECT_THROW(e.set_candles_ref(too_many), std::invalid_argument);
}

}  // namespace
}  // namespace bv
