// Provider clients and the bulk loader against fake providers on 127.0.0.1.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <tuple>

#include "providers/binance_client.h"
#include "domain/json_out.h"
#include "providers/bulk_loader.h"
#include "providers/candle_store.h"
#include "net_fixtures.h"
#include "providers/oanda_client.h"
#include "providers/provider_common.h"
#include "support/net.h"
#include "support/tasks.h"

namespace asio = boost::asio;
using bv::CandleData;
using bv::ojson;
using fake::Reply;
using fake::Request;
using Lines = std::vector<std::string>;

namespace {

// Midnight UTC, so the start text "2024-01-01" passed by the loader tests gives exactly this
// number. Both fake paging endpoints count their candles from it, and the loader falls back to it
// when a start date cannot be read. Times are written as T0 plus seconds for OANDA and as T0 *
// 1000 plus milliseconds for Binance.
constexpr std::int64_t T0 = 1704067200;   // 2024-01-01T00:00:00Z
// The scale shortens the pause that is taken, not the number of seconds announced on the console.
// That is why the back-off tests can still read 1, 2, 4 from the lines while running quickly.
constexpr double FAST = 0.0001;           // pause scale that makes every pause a few microseconds

bv::Timeframe tf(std::string_view code) { return bv::Timeframe::parse(code).value(); }

// A tick as the page receives it in `candle_update`.
ojson tick_json(const bv::Tick& t) {
    // The tick goes through the real writer and is then parsed again, so a test sees the
    // serialized form rather than the fields of the struct. The parsed value keeps the member
    // order of the text, which the tests rely on when they compare a whole dump such as time, bid,
    // ask, spread.
    bv::json_text::Writer w;
    bv::json_out::write(w, t);
    return ojson::parse(w.take());
}

// Every provider address on one fake server.
bv::Endpoints endpoints_of(const fake::HttpServer& s, const std::string& ws = "ws://127.0.0.1:1/ws") {
    // Each REST and stream address gets its own path prefix on the one server, so the path of a
    // recorded request tells which address the client picked: "/v3/..." for practice REST,
    // "/live/v3/..." for live. The default WebSocket address is for tests that open no Binance
    // stream; those that do pass the address of their fake::WsServer.
    bv::Endpoints e;
    e.binance_rest = s.url("/api/v3");
    e.binance_ws = ws;
    e.oanda_practice_rest = s.url("/v3");
    e.oanda_practice_stream = s.url("/stream/v3");
    e.oanda_live_rest = s.url("/live/v3");
    e.oanda_live_stream = s.url("/live-stream/v3");
    return e;
}

// The environment is the exact text "practice", so requests arrive under "/v3" and "/stream/v3".
// The default key matters as well: tests look for "Bearer KEY-123" in the headers and check that
// the same text does not reach error messages.
std::shared_ptr<bv::OandaClient> oanda(const bv::Endpoints& e, const std::string& key = "KEY-123",
                                       const std::string& account = "ACC-1") {
    auto c = std::make_shared<bv::OandaClient>(key, account, "practice", e);
    c->pauses.scale = FAST;
    return c;
}

ojson oanda_candle_json(const std::string& time, double o, double c, int volume = 10, bool complete = true) {
    return ojson{{"complete", complete},
                 {"volume", volume},
                 {"time", time},
                 {"mid", {{"o", std::to_string(o)}, {"h", std::to_string(c + 1)}, {"l", std::to_string(o - 1)},
                          {"c", std::to_string(c)}}}};
}

std::string candles_body(const std::vector<ojson>& candles) {
    // Starting from an explicit array makes an empty page dump as []; a default-constructed value
    // would dump as null. The instrument and granularity below are fixed whatever was requested,
    // so a test asking for H4 still gets a body that says M5.
    ojson list = ojson::array();
    for (const auto& c : candles) list.push_back(c);
    return ojson{{"instrument", "EUR_USD"}, {"granularity", "M5"}, {"candles", list}}.dump();
}

// A row is read by position: open time in milliseconds, then open, high, low, close and volume as
// texts. The later elements fill the row to twelve. The close time is 59999 ms after the open
// whatever interval is requested, so the tests with daily or weekly candles do not depend on it.
ojson kline(std::int64_t open_ms, const std::string& volume = "12.5") {
    return ojson::array({open_ms, "1.5", "2.5", "0.5", "2.0", volume, open_ms + 59999, "0", 1, "0", "0", "0"});
}

// Script for a connection turned away at the handshake. Such a connection still counts in
// connections() but leaves no entry in targets(), a difference the back-off test checks.
fake::WsScript refused() {
    fake::WsScript s;
    s.refuse = true;
    return s;
}

// Reports the failure a task ended with (on standard error: the console is captured).
std::function<void(std::exception_ptr)> flag_failure(bool& failed) {
    // The flag is captured by reference, so it must outlive the task that holds this callback. The
    // tests declare it before spawning and wait for done() before it leaves scope. After a
    // cancellation they expect it to be still false: a cancelled task does not count as failed.
    return [&failed](std::exception_ptr e) {
        failed = true;
        try {
            // An exception_ptr gives access to its exception only by throwing it again. What is
            // not a std::exception passes through this handler.
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            std::cerr << "task failed: " << x.what() << std::endl;
        }
    };
}

// Searching backwards from position 0 can match only at the very start, so the text is not scanned
// further when the prefix is absent.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Lines compared by prefix (failure texts vary with the library).
void expect_lines(const Lines& got, const Lines& prefixes, const std::string& label) {
    // The sizes must agree before the loop indexes prefixes with positions of got. A fatal
    // assertion leaves only this helper, not the test that called it, so the caller's later checks
    // still run.
    ASSERT_EQ(got.size(), prefixes.size()) << label << ": " << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(starts_with(got[i], prefixes[i])) << label << ": line " << i << " is '" << got[i] << "'";
}

// Gathers the announced pauses in the order printed. A line must match as a whole and end in
// "Reconnecting in Ns..."; other lines are skipped, so the result can be shorter than the input.
// The numbers are the unscaled whole seconds, free of jitter, and can therefore be compared
// exactly.
std::vector<int> backoffs(const Lines& lines) {
    static const std::regex re(R"(^Binance Stream error: .+\. Reconnecting in (\d+)s\.\.\.$)");
    std::vector<int> out;
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, re)) out.push_back(std::stoi(m[1]));
    }
    return out;
}

}  // namespace

// ===========================================================================
// OANDA client
// ===========================================================================

TEST(OandaClient, PracticeEndpointsOnlyForTheExactTextPractice) {
    // No request is made here: the server only lends its port to the addresses, and the test
    // compares what the constructor chose. Everything but the exact lower-case text leads to the
    // live addresses, including "Practice", an empty text and a JSON null. That is why the
    // environment is held as a JSON value and not as a string.
    asio::io_context io;
    fake::HttpServer server(io, [](const Request&) { return Reply::json("{}"); });
    const auto e = endpoints_of(server);
    struct Case {
        ojson environment;
        bool practice;
    } cases[] = {{"practice", true}, {"Practice", false}, {"live", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        bv::OandaClient client("k", "a", c.environment, e);
        EXPECT_EQ(client.base_url, c.practice ? e.oanda_practice_rest : e.oanda_live_rest) << c.environment;
        EXPECT_EQ(client.stream_url, c.practice ? e.oanda_practice_stream : e.oanda_live_stream) << c.environment;
    }
}

// Three outcomes are told apart. A 502, 503 or 504, or a body that cannot be turned into candles,
// is tried again up to three attempts in total. Another status that is not 200 ends the call at
// once, 201 included. A readable body without a "candles" member is a success with an empty list.
// When the attempts run out, the last failure is the one thrown.
TEST(OandaClient, GetCandlesRetriesOnlyGatewayFailures) {
    const std::string ok = candles_body({oanda_candle_json("2024-01-01T00:00:00.000000000Z", 1.1, 1.2),
                                         oanda_candle_json("2024-01-01T00:05:00.000000000Z", 1.2, 1.3, 7, false)});
    const std::string attempt = "[Oanda] Getting candles for EUR_USD (Attempt ";
    // One scripted exchange and what must come of it. The lines are compared by prefix, so an
    // entry may stop where the library's own text begins. An empty failure text means the call
    // must return normally.
    struct Case {
        std::string name;
        std::vector<Reply> replies;   // by request; the last one repeats
        std::size_t requests;
        std::size_t candles;
        Lines lines;
        std::string failure;   // the text thrown, when the request fails
    } cases[] = {
        {"503 then 200", {Reply::json("unavailable", 503), Reply::json(ok)}, 2, 2,
         {attempt + "1)...", "[Oanda] Error 503: unavailable...", attempt + "2)..."}, ""},
        {"200 at once", {Reply::json(ok)}, 1, 2, {attempt + "1)..."}, ""},
        {"401 gives up", {Reply::json("{\"errorMessage\":\"Insufficient authorization\"}", 401)}, 1, 0,
         {attempt + "1)...", "[Oanda] Error 401: {\"errorMessage\":\"Insufficient authorization\"}..."}, "HTTP status 401"},
        {"400 gives up", {Reply::json("bad", 400)}, 1, 0, {attempt + "1)...", "[Oanda] Error 400: bad..."}, "HTTP status 400"},
        {"201 is no success", {Reply::json(ok, 201)}, 1, 0, {attempt + "1)...", "[Oanda] Error 201: "}, "HTTP status 201"},
        {"three gateway failures",
         {Reply::json("a", 502), Reply::json("b", 504), Reply::json("c", 503)},
         3, 0,
         {attempt + "1)...", "[Oanda] Error 502: a...", attempt + "2)...", "[Oanda] Error 504: b...",
          attempt + "3)...", "[Oanda] Error 503: c..."},
         "HTTP status 503"},
        {"unreadable body is retried", {Reply::json("<html>"), Reply::json(ok)}, 2, 2,
         {attempt + "1)...", "[Oanda] get_candles failure (Attempt 1): ", attempt + "2)..."}, ""},
        {"no candles member", {Reply::json("{\"instrument\":\"EUR_USD\"}")}, 1, 0, {attempt + "1)..."}, ""},
        {"candle without mid", {Reply::json("{\"candles\":[{\"time\":\"2024-01-01T00:00:00Z\",\"volume\":1,"
                                            "\"complete\":true}]}")},
         3, 0,
         {attempt + "1)...", "[Oanda] get_candles failure (Attempt 1): ", attempt + "2)...",
          "[Oanda] get_candles failure (Attempt 2): ", attempt + "3)...", "[Oanda] get_candles failure (Attempt 3): "},
         "missing"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        std::size_t n = 0;
        // The index stops at the last reply: with two replies, requests 0, 1, 2 and 3 get replies
        // 0, 1, 1 and 1. A client that asks too often therefore still gets an answer, and the
        // mistake shows up in the request count. The handler refers to n and c, which are declared
        // before the server and outlive it.
        fake::HttpServer server(io, [&](const Request&) { return c.replies[std::min(n++, c.replies.size() - 1)]; });
        auto client = oanda(endpoints_of(server));
        fake::Console console;
        std::vector<bv::CandleData> candles;
        std::string failure;
        // Only std::runtime_error is accepted as the failure of the call. The JSON library's
        // exceptions do not derive from it, so one leaking out of the client would escape this
        // handler and fail the test.
        try {
            candles = fake::run(io, client->get_candles("EUR_USD", tf("M5")));
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        expect_lines(console.lines(), c.lines, c.name);
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        EXPECT_EQ(candles.size(), c.candles) << c.name;
        if (c.failure.empty()) EXPECT_EQ(failure, "") << c.name;
        else EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
    }
}

TEST(OandaClient, GetCandlesRequestAndConversion) {
    asio::io_context io;
    fake::HttpServer server(io, [](const Request&) {
        return Reply::json(candles_body({oanda_candle_json("2024-03-15T10:30:00.999999999Z", 1.25, 1.5, 42, true),
                                         oanda_candle_json("2024-03-15T10:35:00.000000000Z", 1.5, 1.75, 3, false)}));
    });
    auto client = oanda(endpoints_of(server));
    fake::Console console;
    auto candles = fake::run(io, client->get_candles("EUR_USD", tf("H4"), 250));
    EXPECT_EQ(console.lines(), (Lines{"[Oanda] Getting candles for EUR_USD (Attempt 1)..."}));
    ASSERT_EQ(candles.size(), 2u);
    // The fraction .999999999 is dropped, not rounded up: 10:30:00.999999999 becomes 1710498600,
    // which is 10:30:00 exactly.
    EXPECT_EQ(candles[0].time, 1710498600);
    EXPECT_EQ(candles[0].open, 1.25);
    EXPECT_EQ(candles[0].high, 2.5);
    EXPECT_EQ(candles[0].low, 0.25);
    EXPECT_EQ(candles[0].close, 1.5);
    EXPECT_EQ(candles[0].volume, 42);
    EXPECT_TRUE(candles[0].complete);
    EXPECT_FALSE(candles[1].complete);

    const Request& r = server.requests().at(0);
    EXPECT_EQ(r.path, "/v3/instruments/EUR_USD/candles");
    // The whole map is compared, so a surplus parameter fails the test just as a missing one does.
    // The count is the third argument of the call, here 250.
    EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"granularity", "H4"}, {"count", "250"}, {"price", "M"}}));
    EXPECT_EQ(r.header("Authorization"), "Bearer KEY-123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST(OandaClient, ErrorLinesShowAPreviewWithoutTheKey) {
    asio::io_context io;
    // The text before the x's has 21 characters: "token " 6, the key 7, the line feed 1 and
    // "refused" 7. With 300 more the body is well over the 200-character preview, and the key lies
    // inside the part that is shown.
    const std::string body = "token KEY-123\nrefused" + std::string(300, 'x');
    fake::HttpServer server(io, [&](const Request&) { return Reply::json(body, 401); });
    auto client = oanda(endpoints_of(server));
    fake::Console console;
    try {
        fake::run(io, client->get_candles("EUR_USD", tf("M5")));
        ADD_FAILURE() << "a 401 answer is a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("KEY-123"), std::string::npos) << e.what();
    }
    const Lines lines = console.lines();
    // The attempt line and the error line, nothing more: a 401 is not tried again.
    ASSERT_EQ(lines.size(), 2u);
    // The first 200 characters, the line feed made a space, the key blanked out.
    const std::string preview = "token ***" " refused" + std::string(200 - 21, 'x');
    // The 179 x's show that the cut comes before the key is blanked: 200 - 21 = 179. Blanking
    // first would shorten the text by four characters and let 183 of them through. The printed
    // preview is therefore 196 characters long, not 200.
    EXPECT_EQ(lines[1], "[Oanda] Error 401: " + preview + "...");
}

TEST(OandaClient, GetCandlesWithoutAConnectionTriesThreeTimes) {
    asio::io_context io;
    bv::Endpoints e;
    // A port with no listener makes the connection itself fail, so there is no status to judge.
    // Such a failure is retried like a gateway error and is finally thrown.
    e.oanda_practice_rest = "http://127.0.0.1:" + std::to_string(fake::closed_port(io)) + "/v3";
    auto client = oanda(e);
    fake::Console console;
    EXPECT_THROW(fake::run(io, client->get_candles("EUR_USD", tf("M5"))), std::runtime_error);
    const Lines lines = console.lines();
    // Each attempt prints two lines, its announcement and its failure. The failures are thus at 1,
    // 3 and 5, which is what 2 * i + 1 picks below.
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(starts_with(lines[2 * i + 1], "[Oanda] get_candles failure (Attempt " + std::to_string(i + 1) + "): "))
            << lines[2 * i + 1];
}

TEST(OandaClient, PriceStreamBacksOffAndTellsItsAttempts) {
    // Refused answers: the pauses grow 1, 2, 4 ... (scaled, jittered) until a stream opens.
    asio::io_context io;
    std::size_t n = 0;
    fake::HttpServer server(io, [&](const Request&) {
        // The counter goes up with each request, so the first three are refused and later ones get
        // a stream with a single heartbeat that then ends normally.
        if (n++ < 3) return Reply::json("down", 503);
        Reply r;
        r.mode = Reply::Mode::chunked;
        r.chunks = {R"({"type":"HEARTBEAT","time":"2024-03-15T10:29:55.000000000Z"})" "\n"};
        return r;
    });
    auto client = oanda(endpoints_of(server));
    std::vector<std::pair<int, double>> retries;
    int connections = 0;
    bv::StreamEvents on;
    on.connected = [&] { ++connections; };
    on.retrying = [&](int attempt, double pause, std::exception_ptr failure) {
        // The failure handed to the callback must still be the original status error, since the
        // trader's text is derived from it.
        EXPECT_EQ(bv::provider::reason_text(failure), "el proveedor respondi\xC3\xB3 con el error HTTP 503");
        retries.emplace_back(attempt, pause);
    };
    fake::Console console;
    auto task = bv::Task::spawn(io.get_executor(), client->stream_ticks("EUR_USD", tf("M5"), [](const bv::Tick&) {}, on));
    // Waiting for the second connection means that the first stream has already ended and been
    // reopened. Because the retry count must still be 3 afterwards, this also shows that a normal
    // end of the stream is not told as a failed attempt.
    fake::run_until(io, [&] { return connections >= 2; });
    task->cancel();
    fake::run_until(io, [&] { return task->done(); });
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(retries[i].first, i + 1);
        // The pause passed on is the scaled and jittered one, within a fifth of its nominal value:
        // for i = 2 that is 4 * FAST, give or take 0.8 * FAST. The tiny addend absorbs
        // floating-point rounding at the edges.
        EXPECT_NEAR(retries[i].second, FAST * (1 << i), FAST * (1 << i) * 0.2 + 1e-12) << i;
    }
}

TEST(ProviderFailures, ReasonsInTheTradersWordsAndWhetherToAskAgain) {
    using bv::net::Error;
    using Kind = Error::Kind;
    // A real parser exception is caught and kept, so the table below tests the type that the JSON
    // library actually throws for a body cut short.
    std::exception_ptr parse_failure;
    try {
        (void)ojson::parse("{\"candles\": [");
    } catch (...) {
        parse_failure = std::current_exception();
    }
    // The reason is what a trader reads, and transient says whether asking again may help. For
    // HTTP the status decides: 503 and 429 are transient, 400 is not. Network errors are told
    // apart by their kind, with a general text when none is given. A Failure carries its own
    // reason and flag, and an exception of an unrelated type gets the general text and is not
    // transient.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string reason;
        bool transient;
    };
    // The accented letters are written as UTF-8 bytes. A hex escape swallows every hex digit after
    // it, so the character that follows must not be one; "\xC3\xB3n" is fine because n is no hex
    // digit.
    const Case cases[] = {
        {"503", std::make_exception_ptr(bv::net::StatusError(503, "Service Unavailable")),
         "el proveedor respondi\xC3\xB3 con el error HTTP 503", true},
        {"429", std::make_exception_ptr(bv::net::StatusError(429, "")), "el proveedor respondi\xC3\xB3 con el error HTTP 429", true},
        {"400", std::make_exception_ptr(bv::net::StatusError(400, "")), "el proveedor respondi\xC3\xB3 con el error HTTP 400", false},
        {"time-out", std::make_exception_ptr(bv::net::TimeoutError("connect: timed out")),
         "el proveedor no respondi\xC3\xB3 a tiempo", true},
        {"refused", std::make_exception_ptr(Error("connect to x: Connection refused", Kind::refused)), "conexi\xC3\xB3n rechazada", true},
        {"no host", std::make_exception_ptr(Error("resolve x: Host not found", Kind::unreachable)),
         "no se encuentra la direcci\xC3\xB3n del proveedor", true},
        {"cut", std::make_exception_ptr(Error("read: Connection reset by peer", Kind::cut)), "la conexi\xC3\xB3n se cort\xC3\xB3", true},
        {"TLS", std::make_exception_ptr(Error("TLS handshake: certificate verify failed", Kind::tls)),
         "fallo de la conexi\xC3\xB3n segura", true},
        {"other network", std::make_exception_ptr(Error("something")), "fallo de red", true},
        {"not JSON", parse_failure, "respuesta ilegible del proveedor", true},
        {"wrapped", std::make_exception_ptr(bv::provider::Failure("HTTP status 401", "no autorizado", false)), "no autorizado", false},
        {"bad argument", std::make_exception_ptr(std::invalid_argument("time bound is not a number")),
         "respuesta inesperada del proveedor", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bv::provider::reason_text(c.failure), c.reason) << c.name;
        EXPECT_EQ(bv::provider::transient(c.failure), c.transient) << c.name;
    }
    // A real refused connection is told as such, never with the library's text.
    asio::io_context io;
    bv::Endpoints e;
    e.binance_rest = "http://127.0.0.1:" + std::to_string(fake::closed_port(io)) + "/api/v3";
    bv::BinanceClient client(e);
    std::exception_ptr refused_failure;
    try {
        fake::run(io, client.get_candles("BTCUSDT", tf("M1")));
    } catch (...) {
        refused_failure = std::current_exception();
    }
    // The fatal check keeps a null pointer from being passed on if the call unexpectedly succeeds.
    ASSERT_TRUE(refused_failure);
    EXPECT_EQ(bv::provider::reason_text(refused_failure), "conexi\xC3\xB3n rechazada");
    EXPECT_EQ(bv::provider::failure_text(client.name(), "BTCUSDT", "conexi\xC3\xB3n rechazada"),
              "Proveedor no disponible: Binance no entreg\xC3\xB3 el historial de BTCUSDT (conexi\xC3\xB3n rechazada)");
}

TEST(ProviderFailures, BackoffAnnouncesOneTwoFourUpToThirty) {
    // The announced value doubles from 1 and is capped at 30, so after 16 comes 30 and not 32.
    // reset() returns to 1; the streams show the same when a connection has succeeded.
    bv::provider::Backoff b;
    std::vector<int> seen;
    for (int i = 0; i < 8; ++i) seen.push_back(b.next());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
    b.reset();
    EXPECT_EQ(b.next(), 1);
    // The jitter is random, so one draw would prove little; 200 draws are checked against a fifth
    // either side of 10.
    for (int i = 0; i < 200; ++i) {
        const double j = bv::provider::Backoff::jittered(10);
        EXPECT_GE(j, 8.0);
        EXPECT_LE(j, 12.0);
    }
}

TEST(OandaClient, CandlesBeforeTheBoundOnly) {
    const std::int64_t bound = 1710498600;
    // Builds a page from offsets in seconds relative to the bound. With M5 candles, -300 is the
    // last one before it and 0 is the one starting exactly at it, which must not be returned.
    auto body = [&](std::vector<std::int64_t> offsets) {
        std::vector<ojson> list;
        for (std::int64_t o : offsets) list.push_back(oanda_candle_json(bv::to_oanda_time(bound + o), 1, 2));
        return candles_body(list);
    };
    // The page with a candle at the bound. Asked for 2, the client requests 3, drops the one at
    // offset 0 and returns -600 and -300. If the page holds -900, -600 and -300 instead, nothing
    // is dropped and the oldest must go. At 5000 there is no room for an extra one, so 5000 is
    // requested as it stands.
    const std::string three = body({-600, -300, 0});
    // One candle more than the page is asked for, since the one at the bound may come back
    // and is left out; a full page keeps the newest `count`.
    struct Case {
        std::string name;
        Reply reply;
        int count;
        std::string asked;
        std::vector<std::int64_t> times;
    } cases[] = {
        {"the candle at the bound is left out", Reply::json(three), 300, "301", {bound - 600, bound - 300}},
        {"a full page with the candle at the bound", Reply::json(three), 2, "3", {bound - 600, bound - 300}},
        {"a full page without it keeps the newest", Reply::json(body({-900, -600, -300})), 2, "3",
         {bound - 600, bound - 300}},
        {"OANDA's largest count is not exceeded", Reply::json(three), 5000, "5000", {bound - 600, bound - 300}},
        {"error status", Reply::json(three, 500), 300, "301", {}},
        {"not JSON", Reply::json("oops"), 300, "301", {}},
        {"a candle without time", Reply::json("{\"candles\":[{\"mid\":{}}]}"), 300, "301", {}},
        {"no answer", [] { Reply r; r.mode = Reply::Mode::drop; return r; }(), 300, "301", {}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        fake::HttpServer server(io, [&](const Request&) { return c.reply; });
        auto client = oanda(endpoints_of(server));
        fake::Console console;
        auto candles =
            fake::run(io, client->get_candles_before("EUR_USD", tf("M5"), static_cast<double>(bound), c.count));
        // Unlike get_candles, a failure here is silent: a bad status, an unreadable body or a
        // dropped connection gives an empty list and no console line. A caller cannot tell it from
        // having no older candles.
        EXPECT_TRUE(console.lines().empty()) << c.name;
        std::vector<std::int64_t> times;
        for (const auto& k : candles) times.push_back(k.time);
        EXPECT_EQ(times, c.times) << c.name;
        const Request& r = server.requests().at(0);
        EXPECT_EQ(r.q("to"), "2024-03-15T10:30:00.000000000Z") << c.name;
        EXPECT_EQ(r.q("count"), c.asked) << c.name;
        EXPECT_EQ(r.q("price"), "M") << c.name;
    }
    asio::io_context io;
    auto client = oanda(bv::Endpoints{});
    // A bound that is not a number is an error of the caller, not of the provider, so it is thrown
    // and not turned into an empty list.
    EXPECT_THROW(fake::run(io, client->get_candles_before("EUR_USD", tf("M5"), std::nan(""))), std::invalid_argument);
}

TEST(OandaClient, PriceStreamTicksAndReconnections) {
    asio::io_context io;
    const std::string price =
        R"({"type":"PRICE","time":"2024-03-15T10:30:00.123456789Z","bids":[{"price":"1.25010","liquidity":1}],)"
        R"("asks":[{"price":"1.25025","liquidity":1}],"instrument":"EUR_USD"})";
    auto chunked = [](std::vector<std::string> chunks) {
        Reply r;
        r.mode = Reply::Mode::chunked;
        r.chunks = std::move(chunks);
        return r;
    };
    // Six answers, consumed one per connection. The first ends normally and prints nothing. The
    // next four each end in one error line: a refused status, an empty bids list, text that is not
    // JSON, and an exception from the tick handler. The last one hangs, leaving the client waiting
    // so that the cancellation meets an open stream.
    std::vector<Reply> replies = {
        // heartbeat, an empty line, a price; then a normal end: reconnect at once
        chunked({R"({"type":"HEARTBEAT","time":"2024-03-15T10:29:55.000000000Z"})" "\n", "\n", price + "\n"}),
        Reply::json(R"({"errorMessage":"bad token KEY-123"})", 401),
        chunked({R"({"type":"PRICE","time":"2024-03-15T10:30:00Z","bids":[],"asks":[{"price":"1"}]})" "\n"}),
        chunked({"not json\n"}),
        chunked({R"({"type":"PRICE","time":"2024-03-15T10:31:00Z","bids":[{"price":"9"}],"asks":[{"price":"9"}]})" "\n"}),
        [] { Reply r; r.mode = Reply::Mode::hang; return r; }(),
    };
    std::size_t n = 0;
    fake::HttpServer server(io, [&](const Request&) { return replies[std::min(n++, replies.size() - 1)]; });
    auto client = oanda(endpoints_of(server));
    std::vector<ojson> ticks;
    bool failed = false;
    fake::Console console;
    auto task = bv::Task::spawn(io.get_executor(),
                                client->stream_ticks("EUR_USD", tf("M5"),
                                                      [&](const bv::Tick& tick) {
                                                          // An exception thrown by the receiver of the ticks
                                                          // is treated like a broken stream: it is reported
                                                          // and the client reconnects. The task itself does
                                                          // not fail.
                                                          if (tick.bid == 9.0) throw std::runtime_error("refused");
                                                          ticks.push_back(tick_json(tick));
                                                      }),
                                flag_failure(failed));
    // The sixth request means that the five earlier streams are finished and the hanging one has
    // begun. Settling before the cancellation lets the client reach its wait for data.
    fake::run_until(io, [&] { return server.requests().size() == replies.size(); });
    fake::settle(io);
    task->cancel();
    // Every connection was closed by the client, the waiting one by the cancellation.
    fake::run_until(io, [&] { return task->done() && server.closed_by_client() == static_cast<int>(replies.size()); });
    const Lines lines = console.lines();
    EXPECT_FALSE(failed);

    ASSERT_EQ(ticks.size(), 1u);
    // The expected spread is computed with the same subtraction and printed by the same library,
    // so the text carries the same floating-point rounding. A literal 0.00015 could differ in the
    // last digits.
    EXPECT_EQ(ticks[0].dump(), R"({"time":1710498600,"bid":1.2501,"ask":1.25025,"spread":)" +
                                   ojson(1.25025 - 1.25010).dump() + "}");
    EXPECT_EQ(ticks[0]["spread"].get<double>(), 1.25025 - 1.25010);

    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    // The body of the 401 contains the key, yet the line names just the status. Stream errors,
    // unlike those of get_candles, show no preview of the body.
    EXPECT_EQ(lines[0], "[Oanda] Stream error: HTTP status 401 Unauthorized. Reconnecting...");
    EXPECT_EQ(lines[1], "[Oanda] Stream error: empty 'bids'. Reconnecting...");
    EXPECT_TRUE(starts_with(lines[2], "[Oanda] Stream error: [json.exception.parse_error")) << lines[2];
    EXPECT_EQ(lines[3], "[Oanda] Stream error: refused. Reconnecting...");

    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.path, "/stream/v3/accounts/ACC-1/pricing/stream");
        EXPECT_EQ(r.q("instruments"), "EUR_USD");
        EXPECT_EQ(r.header("Authorization"), "Bearer KEY-123");
    }
}

TEST(OandaClient, CancellationDuringPausesEndsWithoutAnotherRequest) {
    // A pause long enough to be certain to be under way when the task is cancelled.
    for (bool stream : {false, true}) {
        asio::io_context io;
        fake::HttpServer server(io, [](const Request&) { return Reply::json("down", 503); });
        auto client = oanda(endpoints_of(server));
        // One second becomes more than a quarter of an hour, so the test cannot slip past the
        // pause: it ends in time only if the cancellation interrupts the wait.
        client->pauses.scale = 1000;
        bool failed = false;
        fake::Console console;
        // get_candles returns a value and stream_ticks does not, so the former is wrapped to give
        // both branches the same awaitable type. The wrapper takes the client as a parameter, not
        // as a capture: parameters are copied into the coroutine frame, whereas captures would
        // vanish with the temporary lambda before the coroutine runs.
        auto task = bv::Task::spawn(
            io.get_executor(),
            stream ? client->stream_ticks("EUR_USD", tf("M5"), [](const bv::Tick&) {})
                   : [](std::shared_ptr<bv::OandaClient> c) -> asio::awaitable<void> {
                         co_await c->get_candles("EUR_USD", tf("M5"));
                     }(client),
            flag_failure(failed));
        // The request count rises when the server has the request, before the client has handled
        // the answer. Settling afterwards lets the client read the 503, print its lines and enter
        // the pause.
        fake::run_until(io, [&] { return server.requests().size() == 1; });
        fake::settle(io);
        task->cancel();
        fake::run_until(io, [&] { return task->done(); });
        const std::size_t lines = console.lines().size();
        EXPECT_FALSE(failed);
        EXPECT_EQ(server.requests().size(), 1u);
        // The stream prints its one error line. The fetch prints the announcement of the attempt
        // and then the error. A cancellation adds no line of its own.
        EXPECT_EQ(lines, stream ? 1u : 2u);
    }
}

// ===========================================================================
// Binance client
// ===========================================================================

TEST(BinanceClient, LatestCandlesLastOneForming) {
    // Completeness comes from the position alone: the last kline is taken as still forming and
    // those before it as closed. A single kline is therefore incomplete, and an empty answer is no
    // error.
    struct Case {
        std::string name;
        ojson klines;
        std::vector<bool> complete;
    } cases[] = {
        {"empty", ojson::array(), {}},
        {"single", ojson::array({kline(1700000000999)}), {false}},
        {"three", ojson::array({kline(1700000000000), kline(1700000060000), kline(1700000120000)}), {true, true, false}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        fake::HttpServer server(io, [&](const Request&) { return Reply::json(c.klines.dump()); });
        bv::BinanceClient client(endpoints_of(server));
        auto candles = fake::run(io, client.get_candles("btcUsdt", tf("W")));
        std::vector<bool> complete;
        for (const auto& k : candles) complete.push_back(k.complete);
        EXPECT_EQ(complete, c.complete) << c.name;
        const Request& r = server.requests().at(0);
        EXPECT_EQ(r.path, "/api/v3/klines");
        // The symbol is sent in upper case whatever the caller wrote, W becomes Binance's "1w",
        // and 500 is the limit when no count is given.
        EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"symbol", "BTCUSDT"}, {"interval", "1w"}, {"limit", "500"}}));
    }
}

TEST(BinanceClient, KlineConversion) {
    const CandleData c = bv::kline_to_candle(kline(1700000000999, "0.99"), true);
    EXPECT_EQ(c.time, 1700000000);   // milliseconds truncated
    EXPECT_EQ(c.open, 1.5);
    EXPECT_EQ(c.high, 2.5);
    EXPECT_EQ(c.low, 0.5);
    EXPECT_EQ(c.close, 2.0);
    EXPECT_EQ(c.volume, 0);   // 0.99 truncated
    // The first row has five elements and so no volume; the second has a high that is not a
    // number. Both must throw, so that no candle is made up from a partial row.
    EXPECT_THROW(bv::kline_to_candle(ojson::array({1, "1", "1", "1", "1"}), true), std::exception);
    EXPECT_THROW(bv::kline_to_candle(ojson::array({1, "1", "x", "1", "1", "1"}), true), std::exception);
}

// The bulk loader's direct reader must give exactly what the general path gives, and
// leave every other form (and every broken page) to the general path.
TEST(BinanceClient, KlinePageReaderAgreesWithTheGeneralPath) {
    const std::string usual = ojson::array({kline(1700000000999, "0.99"), kline(1700000060000, "123456.78901234")}).dump();
    // The reader accepts an integer open time and quoted plain decimals, including forms such as
    // "0." and ".5", and skips simple later elements. Exponents, unquoted prices, a real open
    // time, escapes, objects and volumes beyond 64 bits are handed back with false. So are
    // malformed pages: broken input need not be diagnosed here, since the general path will report
    // it.
    struct Case {
        const char* name;
        std::string body;
        bool taken;
    } cases[] = {
        {"usual page", usual, true},
        {"spaces and lines around", " [ [1700000000000 , \"1.1\",\"2\" ,\"0.\", \".5\",\"7\", 1, \"a b\", -2.5e-3 ] ]\n", true},
        {"empty page", "[]", true},
        {"negative time and prices", "[[-1999,\"-1.5\",\"-0.25\",\"-3\",\"-2\",\"-4.9\"]]", true},
        {"long decimals round like float()", "[[0,\"0.1000000000000000055511151231257827\",\"2.675\",\"0.30000000000000004\",\"1\",\"1\"]]", true},
        {"exponent text", "[[0,\"1e3\",\"1\",\"1\",\"1\",\"1\"]]", false},
        {"prices as numbers", "[[0,1.5,\"1\",\"1\",\"1\",\"1\"]]", false},
        {"real open time", "[[1.0,\"1\",\"1\",\"1\",\"1\",\"1\"]]", false},
        {"escaped later text", "[[0,\"1\",\"1\",\"1\",\"1\",\"1\",\"a\\\"b\"]]", false},
        {"object element", "[[0,\"1\",\"1\",\"1\",\"1\",\"1\",{}]]", false},
        {"too few elements", "[[0,\"1\",\"1\",\"1\",\"1\"]]", false},
        {"huge volume", "[[0,\"1\",\"1\",\"1\",\"1\",\"1e19\"]]", false},
        {"volume too large", "[[0,\"1\",\"1\",\"1\",\"1\",\"10000000000000000000\"]]", false},
        {"broken number later", "[[0,\"1\",\"1\",\"1\",\"1\",\"1\",01]]", false},
        {"trailing text", "[[0,\"1\",\"1\",\"1\",\"1\",\"1\"]] x", false},
        {"cut short", usual.substr(0, usual.size() - 3), false},
        {"object answer", "{\"code\":-1121}", false},
    };
    for (const auto& c : cases) {
        // The vector starts with one candle, and last_ms with an unlikely value, to reveal
        // unwanted changes. The reader must append after what is there, add nothing when it
        // refuses a page, and leave last_ms alone for an empty one.
        std::vector<CandleData> out{CandleData{5, 1, 1, 1, 1, 1, true}};
        std::int64_t last_ms = -7;
        const bool taken = bv::read_kline_page(c.body, out, last_ms);
        EXPECT_EQ(taken, c.taken) << c.name;
        if (!taken) {
            EXPECT_EQ(out.size(), 1u) << c.name << ": a refused page adds nothing";
            continue;
        }
        const ojson data = ojson::parse(c.body);
        ASSERT_EQ(out.size(), 1 + data.size()) << c.name;
        for (std::size_t i = 0; i < data.size(); ++i) {
            const CandleData want = bv::kline_to_candle(data[i], true);
            const CandleData& got = out[1 + i];
            EXPECT_EQ(std::tie(got.time, got.volume, got.complete), std::tie(want.time, want.volume, want.complete)) << c.name;
            // The prices are compared byte by byte, which is stricter than ==. A difference in the
            // last bit of a conversion shows up, and so would 0.0 against -0.0.
            for (auto [g, w] : {std::pair{got.open, want.open}, {got.high, want.high}, {got.low, want.low}, {got.close, want.close}})
                EXPECT_EQ(std::memcmp(&g, &w, sizeof g), 0) << c.name << ": " << g << " vs " << w;
        }
        // last_ms is the untruncated open time of the last row: 1700000060000 for the usual page.
        // The candle itself holds whole seconds, so the value needed to ask for the next page has
        // to be passed separately.
        EXPECT_EQ(last_ms, data.empty() ? -7 : data.back()[0].get<std::int64_t>()) << c.name;
    }
}

// Binance includes a candle that opens exactly at endTime, so the bound is sent one millisecond
// early: 1700000000 s becomes 1699999999999. Nothing has to be dropped afterwards, which is why
// the limit is the plain count and not one more as for OANDA. Candles before the bound are all
// marked complete.
TEST(BinanceClient, OlderCandlesEndJustBeforeTheBound) {
    asio::io_context io;
    fake::HttpServer server(io, [](const Request&) {
        return Reply::json(ojson::array({kline(1699999880000), kline(1699999940000)}).dump());
    });
    bv::BinanceClient client(endpoints_of(server));
    auto candles = fake::run(io, client.get_candles_before("ethusdt", tf("M5"), 1700000000.0, 2));
    ASSERT_EQ(candles.size(), 2u);
    EXPECT_TRUE(candles[0].complete && candles[1].complete);
    const Request& r = server.requests().at(0);
    EXPECT_EQ(r.query, (std::map<std::string, std::string>{
                           {"symbol", "ETHUSDT"}, {"interval", "5m"}, {"limit", "2"}, {"endTime", "1699999999999"}}));
}

TEST(BinanceClient, RestFailuresFailTheCall) {
    // Each answer is wrong for both calls. The first has a readable body but status 500, the
    // second is not JSON. The third is an array with a row too short for a candle, and it is not
    // the object that the exchange information needs.
    for (const Reply& reply : {Reply::json("[]", 500), Reply::json("<html>"), Reply::json("[[1,\"2\"]]")}) {
        asio::io_context io;
        fake::HttpServer server(io, [&](const Request&) { return reply; });
        bv::BinanceClient client(endpoints_of(server));
        EXPECT_NE(fake::failure_of(io, client.get_candles("BTCUSDT", tf("M1"))), "") << reply.body;
        EXPECT_NE(fake::failure_of(io, client.get_exchange_info()), "") << reply.body;
    }
}

TEST(BinanceClient, ExchangeInfoListsUsdtPairsInTrading) {
    // The filter comes before the conversion: ETHBTC has an unusable precision but is skipped for
    // its quote asset, so it does no harm. LUNAUSDT is dropped for its status. For the rest pip is
    // the negated precision: 8 gives -8, the text "4" gives -4, and a missing member gives -2.
    const ojson symbols = ojson::parse(R"([
        {"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT","pricePrecision":8},
        {"symbol":"ETHBTC","status":"TRADING","baseAsset":"ETH","quoteAsset":"BTC","pricePrecision":"x"},
        {"symbol":"LUNAUSDT","status":"BREAK","baseAsset":"LUNA","quoteAsset":"USDT"},
        {"symbol":"ADAUSDT","status":"TRADING","baseAsset":"ADA","quoteAsset":"USDT"},
        {"symbol":"XRPUSDT","status":"TRADING","baseAsset":"XRP","quoteAsset":"USDT","pricePrecision":"4"}
    ])");
    asio::io_context io;
    fake::HttpServer server(io, [&](const Request&) { return Reply::json(ojson{{"symbols", symbols}}.dump()); });
    bv::BinanceClient client(endpoints_of(server));
    ojson list = fake::run(io, client.get_exchange_info());
    EXPECT_EQ(list.dump(),
              R"([{"symbol":"BTCUSDT","display":"BTC/USDT","type":"CRYPTO","pip":-8},)"
              R"({"symbol":"ADAUSDT","display":"ADA/USDT","type":"CRYPTO","pip":-2},)"
              R"({"symbol":"XRPUSDT","display":"XRP/USDT","type":"CRYPTO","pip":-4}])");
    EXPECT_EQ(server.requests().at(0).path, "/api/v3/exchangeInfo");
}

TEST(BinanceClient, ExchangeInfoFailsWholeOnAMalformedSymbol) {
    // One bad symbol fails the whole list, so a caller does not get a shortened one unawares. A
    // precision that is present must be usable: "2.5" and null fail, although leaving the member
    // out is allowed and gives the default.
    const char* cases[] = {
        R"({"symbols":[{"symbol":"A","quoteAsset":"USDT","baseAsset":"A"}]})",                        // no status
        R"({"symbols":[{"symbol":"A","status":"TRADING","baseAsset":"A"}]})",                         // no quote
        R"({"symbols":[{"status":"TRADING","quoteAsset":"USDT","baseAsset":"A"}]})",                   // no symbol
        R"({"symbols":[{"symbol":"A","status":"TRADING","quoteAsset":"USDT"}]})",                     // no base
        R"({"symbols":[{"symbol":"A","status":"TRADING","quoteAsset":"USDT","baseAsset":"A","pricePrecision":"2.5"}]})",
        R"({"symbols":[{"symbol":"A","status":"TRADING","quoteAsset":"USDT","baseAsset":"A","pricePrecision":null}]})",
        R"({"timezone":"UTC"})",
    };
    for (const char* body : cases) {
        asio::io_context io;
        fake::HttpServer server(io, [&](const Request&) { return Reply::json(body); });
        bv::BinanceClient client(endpoints_of(server));
        EXPECT_NE(fake::failure_of(io, client.get_exchange_info()), "") << body;
    }
}

namespace {

// The candle's own open time "t" lies one second before the event time "E". That makes the two
// distinguishable: for an event at 1700000000999 the tick is expected at 1700000000, which comes
// from "E", while "t" would give 1699999999.
std::string kline_message(std::int64_t event_ms, const char* close, const char* volume, bool final) {
    return ojson{{"e", "kline"},
                 {"E", event_ms},
                 {"s", "BTCUSDT"},
                 {"k", {{"t", event_ms - 1000}, {"o", "100.5"}, {"c", close}, {"h", "101.0"}, {"l", "99.5"},
                        {"v", volume}, {"x", final}}}}
        .dump();
}

}  // namespace

TEST(BinanceClient, KlineStreamTicksAndBackOff) {
    asio::io_context io;
    // Connections 0 and 1 fail, 2 delivers two klines and then a broken message,
    // every later one fails again.
    fake::WsServer ws(io, [](int i) {
        fake::WsScript s;
        if (i != 2) return refused();
        s.messages = {kline_message(1700000000999, "100.75", "0.99", false),
                      kline_message(1700000060000, "100.25", "12", true), "not json"};
        // The server keeps the socket open after its messages, so what ends connection 2 is the
        // unreadable third message and not a close from this side.
        s.close_after = false;
        return s;
    });
    fake::HttpServer unused(io, [](const Request&) { return Reply::json("{}"); });
    bv::BinanceClient client(endpoints_of(unused, ws.url("/ws")));
    client.pauses.scale = FAST;
    std::vector<ojson> ticks;
    bool failed = false;
    fake::Console console;
    auto task = bv::Task::spawn(io.get_executor(),
                                client.stream_ticks("BtcUsdt", tf("W"), [&](const bv::Tick& t) { ticks.push_back(tick_json(t)); }),
                                flag_failure(failed));
    // The sixth connection begins after five failures have been announced, those of connections 0
    // to 4. That is just enough for the five back-off values compared below.
    fake::run_until(io, [&] { return ws.connections() >= 6; });
    task->cancel();
    fake::run_until(io, [&] { return task->done(); });
    const Lines lines = console.lines();
    EXPECT_FALSE(failed);

    ASSERT_EQ(ticks.size(), 2u);
    // The stream carries no quotes, so bid and ask are both the close and the spread is 0. The
    // volume keeps its fraction here, 0.99, whereas a candle made from a kline truncates it.
    EXPECT_EQ(ticks[0].dump(),
              R"({"time":1700000000,"open":100.5,"high":101.0,"low":99.5,"close":100.75,"volume":0.99,)"
              R"("is_closed":false,"bid":100.75,"ask":100.75,"spread":0})");
    EXPECT_EQ(ticks[1]["is_closed"], true);
    EXPECT_EQ(ticks[1]["volume"], 12.0);
    // The stream name uses the symbol in lower case, the reverse of the REST calls, and W again
    // becomes 1w.
    for (const auto& target : ws.targets()) EXPECT_EQ(target, "/ws/btcusdt@kline_1w");

    // The successful connection of attempt 3 resets the back-off to 1.
    const std::vector<int> seen = backoffs(lines);
    ASSERT_GE(seen.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 5), (std::vector<int>{1, 2, 1, 2, 4}));
    // The third line belongs to connection 2, after two refusals, so it must name the parser's
    // failure.
    EXPECT_NE(lines[2].find("parse_error"), std::string::npos) << lines[2];
}

TEST(BinanceClient, KlineStreamTellsItsConnectionsAndFailedAttempts) {
    asio::io_context io;
    // Connections 0 and 1 are refused, 2 delivers one kline and closes, 3 is refused.
    fake::WsServer ws(io, [](int i) {
        if (i != 2) return refused();
        fake::WsScript s;
        // The script is left to close the connection after its message. For this stream a close by
        // the server counts as a failed attempt, hence "retry 1" right after the tick; the OANDA
        // stream reconnects without telling one.
        s.messages = {kline_message(1700000000999, "100.75", "1", false)};
        return s;
    });
    fake::HttpServer unused(io, [](const Request&) { return Reply::json("{}"); });
    bv::BinanceClient client(endpoints_of(unused, ws.url("/ws")));
    client.pauses.scale = FAST;
    std::vector<std::string> events;
    bv::StreamEvents on;
    on.connected = [&] { events.push_back("connected"); };
    on.retrying = [&](int attempt, double pause, std::exception_ptr failure) {
        // The pause taken lies within a fifth of the announced one (1, 2, 4 s scaled).
        const double announced = FAST * (1 << (attempt - 1));
        EXPECT_GE(pause, announced * 0.8 - 1e-12) << attempt;
        EXPECT_LE(pause, announced * 1.2 + 1e-12) << attempt;
        EXPECT_TRUE(failure);
        events.push_back("retry " + std::to_string(attempt));
    };
    fake::Console console;
    auto task = bv::Task::spawn(io.get_executor(), client.stream_ticks("BTCUSDT", tf("M1"), [&](const bv::Tick&) {
        events.push_back("tick");
    }, on));
    // Connection 4 starts after the failure of connection 3 has been told, so by then the six
    // events are complete.
    fake::run_until(io, [&] { return ws.connections() >= 5; });
    task->cancel();
    fake::run_until(io, [&] { return task->done(); });
    ASSERT_GE(events.size(), 6u) << testing::PrintToString(events);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
              (std::vector<std::string>{"retry 1", "retry 2", "connected", "tick", "retry 1", "retry 2"}));
}

TEST(BinanceClient, BackOffDoublesUpToThirtySeconds) {
    asio::io_context io;
    fake::WsServer ws(io, [](int) { return refused(); });
    fake::HttpServer unused(io, [](const Request&) { return Reply::json("{}"); });
    bv::BinanceClient client(endpoints_of(unused, ws.url("/ws")));
    client.pauses.scale = FAST;
    fake::Console console;
    auto task = bv::Task::spawn(io.get_executor(), client.stream_ticks("ETHUSDT", tf("M5"), [](const bv::Tick&) {}));
    // Nine connections have eight pauses between them. Unscaled they add up to 121 s (1 + 2 + 4 +
    // 8 + 16 and three times 30), which FAST turns into about 12 ms.
    fake::run_until(io, [&] { return ws.connections() >= 9; });
    task->cancel();
    fake::run_until(io, [&] { return task->done(); });
    const std::vector<int> seen = backoffs(console.lines());
    ASSERT_GE(seen.size(), 8u);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 8), (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(ws.targets().size(), 0u);
}

TEST(BinanceClient, CancellationEndsTheStreamInItsPauseOrWhileConnected) {
    {
        // First scene: the refusal starts a pause of many minutes. The cancellation has to break
        // it, with no second connection and no line beyond the one for the refusal.
        asio::io_context io;
        fake::WsServer ws(io, [](int) { return refused(); });
        fake::HttpServer unused(io, [](const Request&) { return Reply::json("{}"); });
        bv::BinanceClient client(endpoints_of(unused, ws.url("/ws")));
        client.pauses.scale = 1000;
        fake::Console console;
        auto task = bv::Task::spawn(io.get_executor(), client.stream_ticks("ETHUSDT", tf("M5"), [](const bv::Tick&) {}));
        fake::run_until(io, [&] { return ws.connections() == 1; });
        fake::settle(io);
        task->cancel();
        fake::run_until(io, [&] { return task->done(); });
        const std::size_t lines = console.lines().size();
        EXPECT_EQ(ws.connections(), 1);
        EXPECT_EQ(lines, 1u);
    }
    {
        // Second scene: an accepted connection that stays silent. An entry in targets() shows that
        // the handshake went through; after that the cancellation must close the socket and print
        // nothing.
        asio::io_context io;
        fake::WsServer ws(io, [](int) {
            fake::WsScript s;
            s.close_after = false;
            return s;
        });
        fake::HttpServer unused(io, [](const Request&) { return Reply::json("{}"); });
        bv::BinanceClient client(endpoints_of(unused, ws.url("/ws")));
        fake::Console console;
        auto task = bv::Task::spawn(io.get_executor(), client.stream_ticks("ETHUSDT", tf("M5"), [](const bv::Tick&) {}));
        fake::run_until(io, [&] { return ws.targets().size() == 1; });
        fake::settle(io);
        task->cancel();
        fake::run_until(io, [&] { return task->done() && ws.closed_by_client() == 1; });
        EXPECT_TRUE(console.lines().empty());
    }
}

// ===========================================================================
// Bulk loader
// ===========================================================================

namespace {

// OANDA candle time texts carry a fraction, so that a `from` text copied exactly can be
// told from one rebuilt from the time.
std::string oanda_text(std::int64_t t) {
    std::string s = bv::to_oanda_time(t);
    // The text ends in nine fraction digits and a Z, so the fraction starts ten characters from
    // the end and the Z stays. 2024-01-01T02:00:00.000000000Z becomes
    // 2024-01-01T02:00:00.500000000Z. The half second does not move the candle, because parsing
    // drops it.
    return s.replace(s.size() - 10, 9, "500000000");
}

// A fake OANDA candles endpoint over hourly candles T0, T0+1h, ...: pages of `page`
// candles from `from` (inclusive with includeFirst=True).
fake::Handler oanda_pages(int count, std::size_t page) {
    // The settings are captured by value, since the handler outlives this call. With 8 candles in
    // pages of 3, a start at T0 with includeFirst gives hours 0 to 2, then after hour 2 come 3 to
    // 5, after hour 5 come 6 and 7, and after hour 7 an empty page. The comparison is in whole
    // seconds, so the fraction in "from" does not let a candle in twice.
    return [=](const Request& r) {
        const std::int64_t from = bv::parse_rfc3339(r.q("from"));
        const bool include = r.q("includeFirst") == "True";
        std::vector<ojson> out;
        for (int i = 0; i < count && out.size() < page; ++i) {
            const std::int64_t t = T0 + i * 3600;
            if (t > from || (include && t == from)) out.push_back(oanda_candle_json(oanda_text(t), 1, 2));
        }
        return Reply::json(candles_body(out));
    };
}

// A fake Binance klines endpoint over candles every `step_ms` from T0: pages of `page`
// from startTime on.
fake::Handler binance_pages(int count, std::size_t page, std::int64_t step_ms) {
    // The start is inclusive, and there is no includeFirst as for OANDA. A loader that asked again
    // from the last open time would get that kline twice, so it has to ask from one millisecond
    // later.
    return [=](const Request& r) {
        const std::int64_t start = std::stoll(r.q("startTime"));
        ojson out = ojson::array();
        for (int i = 0; i < count && out.size() < page; ++i) {
            const std::int64_t t = T0 * 1000 + i * step_ms;
            if (t >= start) out.push_back(kline(t));
        }
        return Reply::json(out.dump());
    };
}

// What one load left behind. Failure and lines are filled independently: a load that breaks off
// after some pages returns its candles and an error line with no failure text, whereas one that
// got nothing sets failure.
struct LoadResult {
    std::vector<CandleData> candles;
    std::vector<std::pair<int, std::int64_t>> progress;
    Lines lines;
    std::string failure;   // what the load failed with, when it did
};

LoadResult load(asio::io_context& io, bv::Providers& p, const std::string& instrument, const std::string& tf,
                const std::string& from, bv::LoaderSettings s,
                std::function<void()> on_progress = {}) {
    LoadResult out;
    fake::Console console;
    // The callback is a coroutine lambda, and its captures live in the lambda object, not in the
    // coroutine frame. It is therefore a named local that stays alive until the run below has
    // finished. The hook runs after the progress is recorded, which lets a test change providers
    // or the store between pages.
    bv::ProgressCb cb = [&](int percent, std::int64_t count) -> asio::awaitable<void> {
        out.progress.emplace_back(percent, count);
        if (on_progress) on_progress();
        co_return;
    };
    // Just the provider failures are caught. std::invalid_argument, as for an unknown timeframe,
    // is a logic error and reaches the test. The lines are read after the handler, so they are
    // available when the load fails as well.
    try {
        out.candles = fake::run(io, bv::load_all_candles(p, instrument, tf, from, cb, s));
    } catch (const std::runtime_error& e) {
        out.failure = e.what();
    }
    out.lines = console.lines();
    return out;
}

bv::Providers providers_for(const fake::HttpServer& s) {
    bv::Providers p;
    p.endpoints = endpoints_of(s);
    p.oanda = oanda(p.endpoints);
    // The Binance client keeps its own pause scale, because in a bulk load the pauses between
    // pages come from the loader settings.
    p.binance = std::make_shared<bv::BinanceClient>(p.endpoints);
    return p;
}

// The clock is passed in rather than read, so a test decides what counts as recent. It governs two
// things: the percentage, measured from the start date to now, and the stop once the last candle
// is less than ten minutes old.
bv::LoaderSettings settings(double now, std::int64_t max_total = bv::MAX_TOTAL) {
    bv::LoaderSettings s;
    s.pauses.scale = FAST;
    s.now = now;
    s.max_total = max_total;
    return s;
}

std::vector<std::string> column(const std::vector<Request>& requests, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.q(name));
    return out;
}

}  // namespace

TEST(Providers, OneChoiceByInstrumentName) {
    asio::io_context io;
    fake::HttpServer server(io, [](const Request&) { return Reply::json("{}"); });
    bv::Providers p = providers_for(server);
    // The rule is the underscore: a name that contains one goes to OANDA, even "_" alone, and the
    // rest go to Binance, even the empty name. A provider can thus be chosen for a name that has
    // no stored series, which is the nullptr case.
    struct Case {
        const char* instrument;
        const char* provider;
        const char* series;   // the store's provider member; nullptr: a name the store never keeps
    };
    const Case cases[] = {
        {"EUR_USD", "OANDA", "oanda@"},     {"XAU_USD", "OANDA", "oanda@"},    {"_", "OANDA", "oanda@"},
        {"BTCUSDT", "Binance", "binance@"}, {"btcusdt", "Binance", "binance@"}, {"", "Binance", nullptr},
        {"EUR/USD", "Binance", nullptr},   // the handlers turn '/' into '_' first
    };
    for (const auto& c : cases) {
        const std::shared_ptr<bv::Provider> chosen = p.provider(c.instrument);
        ASSERT_TRUE(chosen) << c.instrument;
        EXPECT_EQ(std::string(chosen->name()), c.provider) << c.instrument;
        // The addresses are compared, so the choice must be the very client held by the Providers
        // object and not a new one with the same name.
        EXPECT_EQ(chosen.get(), std::string(c.provider) == "OANDA" ? static_cast<bv::Provider*>(p.oanda.get())
                                                                   : static_cast<bv::Provider*>(p.binance.get()));
        const auto key = bv::series_of(p, c.instrument, tf("H1"));
        ASSERT_EQ(key.has_value(), c.series != nullptr) << c.instrument;
        if (key) {
            // Just the prefix is fixed here; the provider member continues after the @ sign.
            EXPECT_TRUE(starts_with(key->provider, c.series)) << key->provider;
        }
    }
    // The symbol of a Binance series is upper case, as the exchange names it.
    EXPECT_EQ(bv::series_of(p, "btcusdt", tf("M1"))->instrument, "BTCUSDT");
    // A provider not set up is none, and so is its series.
    p.oanda.reset();
    EXPECT_FALSE(p.provider("EUR_USD"));
    EXPECT_FALSE(bv::series_of(p, "EUR_USD", tf("H1")));
    EXPECT_TRUE(p.provider("BTCUSDT"));
}

TEST(BulkLoader, UnknownTimeframeFailsBeforeAnyRequest) {
    asio::io_context io;
    fake::HttpServer server(io, binance_pages(10, 5, 60000));
    bv::Providers p = providers_for(server);
    // Codes are matched exactly: "m5" differs from M5 in case, and "1h" is not the code for an
    // hour here, which is H1. The check comes ahead of the choice of provider's first page, so
    // both instruments fail without a request.
    for (const char* granularity : {"m5", "", "M2", "1h"})
        for (const char* instrument : {"BTCUSDT", "EUR_USD"})
            EXPECT_THROW(fake::run(io, bv::load_all_candles(p, instrument, granularity, "2024-01-01", nullptr,
                                                            settings(T0 + 3600))),
                         std::invalid_argument)
                << instrument << " " << granularity;
    EXPECT_TRUE(server.requests().empty());
}

TEST(BulkLoader, OandaPagesFollowTheLastCandleText) {
    asio::io_context io;
    fake::HttpServer server(io, oanda_pages(8, 3));
    bv::Providers p = providers_for(server);
    // After the first page the configuration is saved: later requests carry the new
    // key, but go to the address read when the load began.
    bv::Endpoints moved = p.endpoints;
    moved.oanda_practice_rest = server.url("/moved/v3");
    // The hook runs once per page. Comparing the key makes it swap the client after the first page
    // only; from then on the new key is in place. The replacement also has another address, which
    // would show in the request paths if the loader read it again.
    auto r = load(io, p, "EUR_USD", "H1", "2024-01-01", settings(T0 + 10 * 3600), [&] {
        if (p.oanda->api_key == "KEY-123") p.oanda = oanda(moved, "KEY-2");
    });

    ASSERT_EQ(r.candles.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.candles[i].time, T0 + static_cast<std::int64_t>(i) * 3600);
    // With now ten hours after the start, the last candle of each page gives the percentage: hour
    // 2 of 10 is 20, hour 5 is 50 and hour 7 is 70. The empty fourth page reports nothing.
    EXPECT_EQ(r.progress, (std::vector<std::pair<int, std::int64_t>>{{20, 3}, {50, 6}, {70, 8}}));

    const auto& reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);   // the fourth page is empty
    // After the first page "from" is the last candle's own text, with its .5 fraction. A text
    // rebuilt from the whole seconds would end in .000000000Z and fail here. includeFirst is False
    // from then on, so that candle is not sent again.
    EXPECT_EQ(column(reqs, "from"), (std::vector<std::string>{"2024-01-01T00:00:00.000000000Z", oanda_text(T0 + 2 * 3600),
                                                              oanda_text(T0 + 5 * 3600), oanda_text(T0 + 7 * 3600)}));
    EXPECT_EQ(column(reqs, "includeFirst"), (std::vector<std::string>{"True", "False", "False", "False"}));
    EXPECT_EQ(column(reqs, "count"), (std::vector<std::string>(4, "5000")));
    EXPECT_EQ(column(reqs, "price"), (std::vector<std::string>(4, "M")));
    EXPECT_EQ(column(reqs, "granularity"), (std::vector<std::string>(4, "H1")));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].path, "/v3/instruments/EUR_USD/candles");
        EXPECT_EQ(reqs[i].header("Authorization"), i == 0 ? "Bearer KEY-123" : "Bearer KEY-2");
    }
    EXPECT_EQ(server.connections(), 1);   // one client, kept alive, for the whole load

    EXPECT_EQ(r.lines, (Lines{"[LOADER] Procesando solicitud de carga desde fecha limpia: '2024-01-01'",
                              "Loading OANDA batch starting at 2024-01-01T00:00:00.000000000Z (Total so far: 0)",
                              "Loading OANDA batch starting at " + oanda_text(T0 + 2 * 3600) + " (Total so far: 3)",
                              "Loading OANDA batch starting at " + oanda_text(T0 + 5 * 3600) + " (Total so far: 6)",
                              "Loading OANDA batch starting at " + oanda_text(T0 + 7 * 3600) + " (Total so far: 8)",
                              "Total candles loaded: 8"}));
}

TEST(BulkLoader, OandaStops) {
    // Traces of the less obvious rows: at 599 s the last candle is under the ten minutes, so the
    // fourth, empty page is not requested. With a limit of 7, six candles are still below it, so a
    // whole page follows and nine remain; the limit stops paging but does not trim. A page whose
    // last candle does not move past "from" ends the load after one request.
    const std::string first = "2024-01-01T00:00:00.000000000Z";
    struct Case {
        std::string name;
        fake::Handler handler;
        double now;
        std::int64_t max_total;
        std::size_t requests;
        std::size_t candles;
        std::string error;   // prefix of the error line, "" for none
    } cases[] = {
        {"last candle younger than 10 minutes", oanda_pages(8, 3), T0 + 7 * 3600 + 599, bv::MAX_TOTAL, 3, 8, ""},
        {"one below the bound takes one more page", oanda_pages(20, 3), T0 + 30 * 86400, 7, 3, 9, ""},
        {"bound reached exactly", oanda_pages(20, 3), T0 + 30 * 86400, 6, 2, 6, ""},
        {"no progress",
         [](const Request& r) { return Reply::json(candles_body({oanda_candle_json(r.q("from"), 1, 2)})); },
         T0 + 30 * 86400, bv::MAX_TOTAL, 1, 1, ""},
        {"400 is asked again with 500",
         [](const Request& r) {
             // Just the first request with the large count is refused. The same page is then
             // requested with 500 and yields three candles, the next page goes back to 5000 and
             // brings the fourth, and the last is empty. That makes four requests, with counts
             // 5000, 500, 5000, 5000.
             if (r.q("count") == "5000" && r.q("includeFirst") == "True") return Reply::json("{}", 400);
             return oanda_pages(4, 3)(r);
         },
         T0 + 30 * 86400, bv::MAX_TOTAL, 4, 4, ""},
        {"400 twice", [](const Request&) { return Reply::json("{}", 400); }, T0 + 30 * 86400, bv::MAX_TOTAL, 2, 0,
         "Error loading OANDA candles: HTTP status 400"},
        {"unreadable second page",
         [](const Request& r) { return r.q("includeFirst") == "True" ? oanda_pages(8, 3)(r) : Reply::json("<html>"); },
         T0 + 30 * 86400, bv::MAX_TOTAL, 2, 3, "Error loading OANDA candles: [json.exception.parse_error"},
        {"broken candle keeps those before it",
         [](const Request& r) {
             // The second page holds one good candle and one without prices. OANDA candles are
             // taken one by one, so the good one stays and the load ends with 3 + 1 = 4.
             if (r.q("includeFirst") == "True") return oanda_pages(8, 3)(r);
             return Reply::json(candles_body({oanda_candle_json(oanda_text(T0 + 3 * 3600), 1, 2),
                                              ojson{{"time", oanda_text(T0 + 4 * 3600)}}}));
         },
         T0 + 30 * 86400, bv::MAX_TOTAL, 2, 4, "Error loading OANDA candles: missing member"},
        {"start after now", oanda_pages(8, 3), T0 - 86400, bv::MAX_TOTAL, 1, 3, ""},
        {"start after now, nothing there", [](const Request&) { return Reply::json(candles_body({})); }, T0 - 86400,
         bv::MAX_TOTAL, 1, 0, ""},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        fake::HttpServer server(io, c.handler);
        bv::Providers p = providers_for(server);
        auto r = load(io, p, "EUR_USD", "H1", "2024-01-01", settings(c.now, c.max_total));
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        EXPECT_EQ(r.candles.size(), c.candles) << c.name;
        EXPECT_EQ(r.lines.back(), "Total candles loaded: " + std::to_string(c.candles)) << c.name;
        // The total is the last line even after a failure, so an error, if there was one, stands
        // just before it.
        const std::string error = r.lines.size() >= 2 ? r.lines[r.lines.size() - 2] : "";
        if (c.error.empty())
            EXPECT_FALSE(starts_with(error, "Error")) << c.name << ": " << error;
        else
            EXPECT_TRUE(starts_with(error, c.error)) << c.name << ": " << error;
        // A failure that left nothing loaded fails the load with the provider's words.
        if (c.candles == 0 && !c.error.empty())
            EXPECT_TRUE(starts_with(r.failure, "Proveedor no disponible: OANDA no entreg\xC3\xB3 el historial de EUR_USD ("))
                << c.name << ": " << r.failure;
        else
            EXPECT_EQ(r.failure, "") << c.name;
        // The loader leaves 100 to others: even when the last candle is at or after now, as with a
        // start in the future, the reported value stops at 99.
        for (const auto& [percent, count] : r.progress) EXPECT_LE(percent, 99) << c.name;
        if (c.name == "400 is asked again with 500") {
            EXPECT_EQ(column(server.requests(), "count"), (std::vector<std::string>{"5000", "500", "5000", "5000"}));
        }
    }
}

TEST(BulkLoader, BinancePagesByStartTime) {
    // The Binance batch lines print a clock time without a zone. Fixing the zone makes them the
    // same on each machine. The setting applies to the whole process and is not restored
    // afterwards.
    setenv("TZ", "UTC", 1);
    asio::io_context io;
    const std::int64_t day_ms = 86400000;
    fake::HttpServer server(io, binance_pages(10, 4, day_ms));
    bv::Providers p = providers_for(server);
    auto r = load(io, p, "btcusdt", "D", "2024-01-01", settings(T0 + 20 * 86400));

    ASSERT_EQ(r.candles.size(), 10u);
    for (const auto& c : r.candles) EXPECT_TRUE(c.complete);
    // Twenty days lie between start and now, and the pages end at days 3, 7 and 9: 3/20 is 15
    // percent, 7/20 is 35 and 9/20 is 45.
    EXPECT_EQ(r.progress, (std::vector<std::pair<int, std::int64_t>>{{15, 4}, {35, 8}, {45, 10}}));
    const auto& reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    const std::int64_t s = T0 * 1000;
    // Each further start is the open time of the last kline plus one millisecond. The extra
    // millisecond is also visible in the batch lines as .001000.
    EXPECT_EQ(column(reqs, "startTime"),
              (std::vector<std::string>{std::to_string(s), std::to_string(s + 3 * day_ms + 1),
                                        std::to_string(s + 7 * day_ms + 1), std::to_string(s + 9 * day_ms + 1)}));
    EXPECT_EQ(column(reqs, "symbol"), (std::vector<std::string>(4, "BTCUSDT")));
    EXPECT_EQ(column(reqs, "interval"), (std::vector<std::string>(4, "1d")));
    EXPECT_EQ(column(reqs, "limit"), (std::vector<std::string>(4, "1000")));
    EXPECT_EQ(reqs[0].path, "/api/v3/klines");
    // Market data is requested without credentials, so no header of that name may be sent.
    EXPECT_EQ(reqs[0].header("Authorization"), "");
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(r.lines, (Lines{"[LOADER] Procesando solicitud de carga desde fecha limpia: '2024-01-01'",
                              "Loading Binance batch starting at 2024-01-01 00:00:00 (Total so far: 0)",
                              "Loading Binance batch starting at 2024-01-04 00:00:00.001000 (Total so far: 4)",
                              "Loading Binance batch starting at 2024-01-08 00:00:00.001000 (Total so far: 8)",
                              "Loading Binance batch starting at 2024-01-10 00:00:00.001000 (Total so far: 10)",
                              "Total candles loaded: 10"}));
}

TEST(BulkLoader, BinanceStops) {
    // Traces of some rows: with two hourly candles and now at three hours the report is 0 percent,
    // although an hour is covered. Over 60 days, days 3 and 7 give 5 and 11, the fraction of 11.67
    // being cut. At day 3 plus 300 s the last kline is recent, so one request suffices, and its
    // full percentage is capped at 99.
    const std::int64_t hour = 3600000, day = 86400000;
    struct Case {
        std::string name;
        fake::Handler handler;
        double now;
        std::int64_t max_total;
        std::size_t requests;
        std::size_t candles;
        std::vector<std::pair<int, std::int64_t>> progress;
        std::string error;
    } cases[] = {
        {"range under a day still reports", binance_pages(2, 4, hour), T0 + 3 * 3600, bv::MAX_TOTAL, 2, 2, {{0, 2}}, ""},
        {"bound reached exactly", binance_pages(20, 4, day), T0 + 60 * 86400, 8, 2, 8, {{5, 4}, {11, 8}}, ""},
        {"no progress keeps the page",
         [](const Request&) {
             // The same two klines come back whatever start is asked for. The first page moves the
             // start past day 3; the second does not move it further, so the load ends. Its klines
             // are kept all the same, giving 4 candles with repeated times, but no progress is
             // reported for it.
             return Reply::json(ojson::array({kline(T0 * 1000), kline(T0 * 1000 + 3 * 86400000)}).dump());
         },
         T0 + 60 * 86400, bv::MAX_TOTAL, 2, 4, {{5, 2}}, ""},
        {"last kline younger than 10 minutes, percent capped", binance_pages(4, 4, day), T0 + 3 * 86400 + 300,
         bv::MAX_TOTAL, 1, 4, {{99, 4}}, ""},
        {"broken page adds nothing",
         [](const Request& r) {
             // The second page has a good kline followed by a row that is too short. A Binance
             // page counts as a whole, so its good kline is dropped as well and the four of the
             // first page remain. The OANDA loader keeps such a candle.
             if (r.q("startTime") == std::to_string(T0 * 1000)) return binance_pages(20, 4, 86400000)(r);
             return Reply::json(ojson::array({kline(T0 * 1000 + 5 * 86400000), ojson::array({1})}).dump());
         },
         T0 + 60 * 86400, bv::MAX_TOTAL, 2, 4, {{5, 4}}, "Error loading Binance candles: "},
        {"error status", [](const Request&) { return Reply::json("{}", 500); }, T0 + 60 * 86400, bv::MAX_TOTAL, 1, 0,
         {}, "Error loading Binance candles: HTTP status 500"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        fake::HttpServer server(io, c.handler);
        bv::Providers p = providers_for(server);
        auto r = load(io, p, "BTCUSDT", "D", "2024-01-01", settings(c.now, c.max_total));
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        EXPECT_EQ(r.candles.size(), c.candles) << c.name;
        EXPECT_EQ(r.progress, c.progress) << c.name;
        const std::string error = r.lines.size() >= 2 ? r.lines[r.lines.size() - 2] : "";
        if (c.error.empty())
            EXPECT_FALSE(starts_with(error, "Error")) << c.name << ": " << error;
        else
            EXPECT_TRUE(starts_with(error, c.error)) << c.name << ": " << error;
        if (c.candles == 0 && !c.error.empty())
            EXPECT_TRUE(starts_with(r.failure, "Proveedor no disponible: Binance no entreg\xC3\xB3 el historial de BTCUSDT ("))
                << c.name << ": " << r.failure;
        else
            EXPECT_EQ(r.failure, "") << c.name;
    }
}

TEST(BulkLoader, StartDateIsCleanedOrReplaced) {
    // Blanks, line feeds and quotes around the text are removed and a time part after the day is
    // cut off. What is left must be a real date: month 13 fails, and so do slashes. The cleaned
    // text is logged even when it is invalid, while the error line quotes the original.
    struct Case {
        std::string from;
        std::string clean;
        bool invalid;
        std::int64_t start;
    } cases[] = {
        {"2024-03-05T10:30:00Z", "2024-03-05", false, 1709596800},
        {"\"2024-03-05\"", "2024-03-05", false, 1709596800},
        {"  '2024-03-05'\n", "2024-03-05", false, 1709596800},
        {"05/03/2024", "05/03/2024", true, T0},
        {"\"2024-13-01\"", "2024-13-01", true, T0},
        {"", "", true, T0},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        // An empty first page ends the load at once, so the first request shows the start that was
        // used and there is nothing further to wait for.
        fake::HttpServer server(io, [](const Request&) { return Reply::json("[]"); });
        bv::Providers p = providers_for(server);
        auto r = load(io, p, "BTCUSDT", "M5", c.from, settings(T0 + 400 * 86400));
        ASSERT_GE(r.lines.size(), 2u);
        EXPECT_EQ(r.lines[0], "[LOADER] Procesando solicitud de carga desde fecha limpia: '" + c.clean + "'");
        if (c.invalid)
            EXPECT_EQ(r.lines[1], "[ERROR] Formato de fecha inválido: '" + c.from + "'. Usando 2024-01-01 por defecto.");
        else
            EXPECT_TRUE(starts_with(r.lines[1], "Loading Binance batch")) << r.lines[1];
        EXPECT_EQ(server.requests().at(0).q("startTime"), std::to_string(c.start * 1000)) << c.from;
        EXPECT_TRUE(r.candles.empty());
    }
}

TEST(BulkLoader, CancellationDuringThePauseBetweenPages) {
    for (const std::string instrument : {"EUR_USD", "BTCUSDT"}) {
        asio::io_context io;
        fake::HttpServer server(io, instrument == "EUR_USD" ? oanda_pages(20, 3) : binance_pages(20, 4, 86400000));
        bv::Providers p = providers_for(server);
        bv::LoaderSettings s = settings(T0 + 60 * 86400);
        // Set after settings() has chosen the fast scale. The pause between two pages then far
        // outlasts the test, so the cancellation is sure to fall within it.
        s.pauses.scale = 1e5;
        bool failed = false, returned = false;
        fake::Console console;
        // The coroutine uses the locals through the lambda's captures, so the lambda is named and
        // lives until the task is done. The flag is set only if the load returns normally; after a
        // cancellation it must stay false, just like the failure flag.
        auto body = [&]() -> asio::awaitable<void> {
            co_await bv::load_all_candles(p, instrument, "D", "2024-01-01", bv::ProgressCb(), s);
            returned = true;
        };
        auto task = bv::Task::spawn(io.get_executor(), body(), flag_failure(failed));
        fake::run_until(io, [&] { return server.requests().size() == 1; });
        fake::settle(io);
        task->cancel();
        fake::run_until(io, [&] { return task->done(); });
        const Lines lines = console.lines();
        EXPECT_FALSE(failed);
        EXPECT_FALSE(returned);
        EXPECT_EQ(server.requests().size(), 1u);
        for (const auto& line : lines) EXPECT_FALSE(starts_with(line, "Total candles loaded")) << line;
    }
}

// A stored range that is no longer whole when the load reads it (rows lost in the file,
// or the store cleared while the load runs) is asked of the provider like a gap: the
// load still gives every candle, once, in order.
TEST(BulkLoader, StoredRangeNoLongerWholeIsFetchedAgain) {
    namespace fs = std::filesystem;
    // Three ways for a stored range to turn out incomplete. The statement damages hour 4 in the
    // file before the load, whereas the third case leaves the file alone and clears the store from
    // the progress callback.
    struct Case {
        const char* name;
        const char* sql;      // run on the file before the load
        bool clear_on_progress;
    };
    const Case cases[] = {
        {"rows missing", "DELETE FROM \"candles_1\" WHERE t = 1704081600", false},   // T0 + 4h
        {"a record that no longer decodes", "UPDATE \"candles_1\" SET d = x'01' WHERE t = 1704081600", false},
        {"cleared during the load", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The process id keeps parallel test runs apart. The directory is removed first as well as
        // last, because a fatal assertion leaves the test before the clean-up at the end.
        const fs::path dir = fs::temp_directory_path() / ("bv-loader-store-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        asio::io_context io;
        fake::HttpServer server(io, oanda_pages(12, 5));
        bv::Providers p = providers_for(server);
        const auto key = bv::series_of(p, "EUR_USD", tf("H1"));
        ASSERT_TRUE(key);
        auto store = std::make_shared<bv::CandleStore>(dir / "c.sqlite3");
        // Hours 3 to 6 stored as the provider gives them.
        std::vector<CandleData> stored;
        // The values equal what the fake OANDA sends for these hours: open 1, high 2 + 1, low 1 -
        // 1, close 2 and volume 10.
        for (int h = 3; h < 7; ++h) stored.push_back({T0 + h * 3600, 1, 3, 0, 2, 10, true});
        // The range is given as start and end, with the end one hour after the last candle: hours
        // 3, 4, 5 and 6 cover the time from hour 3 up to hour 7.
        store->put(*key, stored, {T0 + 3 * 3600, T0 + 7 * 3600});
        if (c.sql) {
            // A second connection to the same file changes the rows without the store's knowledge;
            // the store still counts the range as held. The connection is closed again before the
            // load starts.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((dir / "c.sqlite3").c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        bv::LoaderSettings s = settings(T0 + 12 * 3600 + 60);
        s.store = store;
        bool cleared = false;
        // Hours 0 to 2 are not stored, so they come from the provider first and report progress
        // before the stored range is read. Clearing at that first report therefore hits the load
        // after it began and before it uses the store. The flag limits it to one clearing.
        auto r = load(io, p, "EUR_USD", "H1", "2024-01-01", s, [&] {
            if (c.clear_on_progress && !cleared) {
                store->clear();
                cleared = true;
            }
        });
        // Twelve candles with rising hourly times rule out both a gap and a repeat where fetched
        // and stored parts meet.
        ASSERT_EQ(r.candles.size(), 12u);
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(r.candles[i].time, T0 + static_cast<std::int64_t>(i) * 3600);
        // The line names hour 3, the start of the stored range, although the damaged row is hour
        // 4. The range is given up as a whole and not repaired row by row.
        EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                            "[STORE] The range from 2024-01-01T03:00:00.000000000Z is no longer stored whole; asking the provider"),
                  r.lines.end());
        store.reset();
        fs::remove_all(dir);
    }
}
