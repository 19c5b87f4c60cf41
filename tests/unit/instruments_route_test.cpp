// GET /api/instruments against fake OANDA and Binance answers.
#include "net_fixtures.h"
#include "server/rest_routes.h"
#include "server/server_setup.h"

namespace asio = boost::asio;
using bv::ojson;
using fake::Reply;
using fake::Request;

namespace {

// ETHUSDT comes before BTCUSDT on purpose: sorting by symbol would swap them, so the expected text
// shows that exchange order is kept. BTCUSDT has no pricePrecision, which exercises the default.
const char* EXCHANGE = R"({"symbols":[
    {"symbol":"ETHUSDT","status":"TRADING","baseAsset":"ETH","quoteAsset":"USDT","pricePrecision":2},
    {"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT"}]})";

// A pricePrecision of 2 becomes pip -2, and BTCUSDT, which sends none, is expected to get -2 as
// well. The display name is base and quote joined by a slash.
const std::string BINANCE_ENTRIES =
    R"({"symbol":"ETHUSDT","display":"ETH/USDT","type":"CRYPTO","pip":-2,"provider":"BINANCE"},)"
    R"({"symbol":"BTCUSDT","display":"BTC/USDT","type":"CRYPTO","pip":-2,"provider":"BINANCE"})";

// Writes the symbol as the display name too, so it fits instruments built by instrument() or given
// a displayName equal to their name. The arguments go in without JSON escaping.
std::string oanda_entry(const std::string& symbol, const std::string& type, int pip = -4) {
    return R"({"symbol":")" + symbol + R"(","display":")" + symbol + R"(","type":")" + type +
           R"(","pip":)" + std::to_string(pip) + R"(,"provider":"OANDA"})";
}

ojson instrument(const std::string& name, const std::string& type, int pip = -4) {
    return ojson{{"name", name}, {"type", type}, {"displayName", name}, {"pipLocation", pip}};
}

// One server plays both providers. Its handler reads the two replies at the moment of a request,
// so a test may set them after construction. io is declared before server because server is
// initialised with it; the handler captures this, so the fixture must stay where it was built.
struct RouteFixture {
    asio::io_context io;
    Reply oanda_reply;
    Reply binance_reply = Reply::json(EXCHANGE);
    fake::HttpServer server{io, [this](const Request& r) {
                                // The path prefix chooses the answer: /api/v3/ belongs to Binance,
                                // and any other path gets the OANDA reply, whichever OANDA base
                                // address was used.
                                return r.path.rfind("/api/v3/", 0) == 0 ? binance_reply : oanda_reply;
                            }};
    bv::SharedState app;

    // The endpoints have to be filled in before the clients are made, since both clients are
    // constructed from them.
    explicit RouteFixture(ojson oanda_config) {
        app.config.data = ojson{{"oanda", std::move(oanda_config)}};
        bv::Endpoints& e = app.providers.endpoints;
        e.binance_rest = server.url("/api/v3");
        e.oanda_practice_rest = server.url("/v3");
        // The live address has its own prefix, so a request sent to the wrong environment would
        // show up as /live/v3/... in the recorded path.
        e.oanda_live_rest = server.url("/live/v3");
        app.providers.oanda = bv::make_oanda_client(app.config, e);
        app.providers.binance = std::make_shared<bv::BinanceClient>(e);
    }

    // Runs the route's coroutine on the fixture's io_context and returns the text, so that member
    // order and number format are compared along with the values.
    std::string list() { return fake::run(io, bv::get_instruments(app)).dump(); }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.path);
        return out;
    }
};

// An empty key is how a test configures OANDA as not to be asked; an empty account still leaves it
// asked.
ojson configured(const char* key = "KEY-1", const char* account = "ACC-1") {
    return ojson{{"api_key", key}, {"account_id", account}, {"environment", "practice"}};
}

}  // namespace

TEST(InstrumentsRoute, OandaSortedByTypeThenSymbolThenBinanceInExchangeOrder) {
    RouteFixture s(configured());
    // Sent in mixed order. The expected groups run CURRENCY, METAL, COMMODITY, CFD, which is not
    // alphabetical, and symbols ascend inside each group. The differing pip values (-2, -4, 0)
    // show that each one travels with its own instrument.
    ojson list = ojson::array({instrument("XAU_USD", "METAL", -2), instrument("US30_USD", "CFD", 0),
                               instrument("GBP_USD", "CURRENCY"), instrument("DE30_EUR", "CFD", 0),
                               instrument("EUR_USD", "CURRENCY"), instrument("XAG_USD", "METAL"),
                               instrument("AUD_JPY", "CURRENCY", -2), instrument("BCO_USD", "COMMODITY")});
    s.oanda_reply = Reply::json(ojson{{"instruments", list}}.dump());
    EXPECT_EQ(s.list(), R"({"instruments":[)" + oanda_entry("AUD_JPY", "CURRENCY", -2) + "," +
                            oanda_entry("EUR_USD", "CURRENCY") + "," + oanda_entry("GBP_USD", "CURRENCY") + "," +
                            oanda_entry("XAG_USD", "METAL") + "," + oanda_entry("XAU_USD", "METAL", -2) + "," +
                            oanda_entry("BCO_USD", "COMMODITY") + "," + oanda_entry("DE30_EUR", "CFD", 0) + "," +
                            oanda_entry("US30_USD", "CFD", 0) + "," + BINANCE_ENTRIES + "]}");
    // Request 0 is the OANDA one because that provider is asked first; at() throws if nothing was
    // requested.
    const Request& r = s.server.requests().at(0);
    EXPECT_EQ(r.path, "/v3/accounts/ACC-1/instruments");
    EXPECT_EQ(r.header("Authorization"), "Bearer KEY-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST(InstrumentsRoute, SymbolsCompareByCharacterCodeAndTiesKeepTheirOrder) {
    RouteFixture s(configured());
    ojson a = instrument("eur_usd", "CURRENCY");
    ojson b = instrument("EUR_USD", "CURRENCY");
    // Two entries with one symbol but different types, told apart by display name. BOND is sent
    // after CFD and stays after it, although ordering the type names as text would put BOND first.
    ojson tie1 = instrument("SAME", "CFD");
    tie1["displayName"] = "first";
    ojson tie2 = instrument("SAME", "BOND");
    tie2["displayName"] = "second";
    s.oanda_reply = Reply::json(ojson{{"instruments", ojson::array({tie1, a, tie2, b})}}.dump());
    ojson out = ojson::parse(s.list())["instruments"];
    // Four OANDA entries plus the two from Binance. The check is an ASSERT because the lines below
    // index into the array.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0]["symbol"], "EUR_USD");   // upper case sorts before lower case
    EXPECT_EQ(out[1]["symbol"], "eur_usd");
    EXPECT_EQ(out[2]["display"], "first");
    EXPECT_EQ(out[3]["display"], "second");
}

TEST(InstrumentsRoute, MissingMembersTakeDefaultsAndNullStaysNull) {
    RouteFixture s(configured());
    // The first instrument lacks the members, the second has them as null. Absent ones become "",
    // CFD and -4, while null is passed on, so a lookup that treats both alike would fail here.
    s.oanda_reply = Reply::json(
        R"({"instruments":[{"name":"EUR_USD"},{"name":"X_Y","type":null,"displayName":null,"pipLocation":null}]})");
    EXPECT_EQ(s.list(),
              R"({"instruments":[{"symbol":"EUR_USD","display":"","type":"CFD","pip":-4,"provider":"OANDA"},)"
              R"({"symbol":"X_Y","display":null,"type":null,"pip":null,"provider":"OANDA"},)" +
                  BINANCE_ENTRIES + "]}");
}

TEST(InstrumentsRoute, ProviderFailuresLeaveWhatWasGathered) {
    const std::string two = oanda_entry("EUR_USD", "CURRENCY") + "," + oanda_entry("GBP_USD", "CURRENCY");
    // Each case gives both replies, the entries that must survive and the requests expected. A 201
    // counts as a failure despite its usable body. In the list holding 7, the two entries before
    // it are kept and sorted, and AAA after it is lost. A Binance symbol without its other members
    // fails that provider, so "both failing" leaves an empty array.
    struct Case {
        std::string name;
        ojson config;
        Reply oanda;
        Reply binance;
        std::string expected;   // the members of `instruments`
        // The paths show that Binance is still asked after OANDA fails, and that an empty account
        // leaves a double slash in the address.
        std::vector<std::string> paths;
    } cases[] = {
        {"no api key: OANDA not asked", configured(""), Reply::json("{}"), Reply::json(EXCHANGE), BINANCE_ENTRIES,
         {"/api/v3/exchangeInfo"}},
        {"api key without account", configured("KEY-1", ""),
         Reply::json(R"({"instruments":[{"name":"EUR_USD","displayName":"EUR_USD","type":"CURRENCY"}]})"),
         Reply::json(EXCHANGE), oanda_entry("EUR_USD", "CURRENCY") + "," + BINANCE_ENTRIES,
         {"/v3/accounts//instruments", "/api/v3/exchangeInfo"}},
        {"OANDA status other than 200", configured(),
         Reply::json(R"({"instruments":[{"name":"EUR_USD"}]})", 201), Reply::json(EXCHANGE), BINANCE_ENTRIES,
         {"/v3/accounts/ACC-1/instruments", "/api/v3/exchangeInfo"}},
        {"OANDA answer not JSON", configured(), Reply::json("<html>"), Reply::json(EXCHANGE), BINANCE_ENTRIES,
         {"/v3/accounts/ACC-1/instruments", "/api/v3/exchangeInfo"}},
        {"element that is no object keeps the entries before it", configured(),
         Reply::json(R"({"instruments":[{"name":"GBP_USD","displayName":"GBP_USD","type":"CURRENCY"},)"
                     R"({"name":"EUR_USD","displayName":"EUR_USD","type":"CURRENCY"},7,{"name":"AAA"}]})"),
         Reply::json(EXCHANGE), two + "," + BINANCE_ENTRIES,
         {"/v3/accounts/ACC-1/instruments", "/api/v3/exchangeInfo"}},
        {"no OANDA connection", configured(), [] { Reply r; r.mode = Reply::Mode::drop; return r; }(),
         Reply::json(EXCHANGE), BINANCE_ENTRIES, {"/v3/accounts/ACC-1/instruments", "/api/v3/exchangeInfo"}},
        {"Binance failing", configured(),
         Reply::json(R"({"instruments":[{"name":"GBP_USD","displayName":"GBP_USD","type":"CURRENCY"},)"
                     R"({"name":"EUR_USD","displayName":"EUR_USD","type":"CURRENCY"}]})"),
         Reply::json("{}", 500), two, {"/v3/accounts/ACC-1/instruments", "/api/v3/exchangeInfo"}},
        {"both failing", configured(), Reply::json("{}", 401), Reply::json(R"({"symbols":[{"symbol":"A"}]})"), "",
         {"/v3/accounts/ACC-1/instruments", "/api/v3/exchangeInfo"}},
    };
    for (const auto& c : cases) {
        // A new fixture per case starts with an empty request log, which the comparison of paths
        // depends on.
        RouteFixture s(c.config);
        s.oanda_reply = c.oanda;
        s.binance_reply = c.binance;
        EXPECT_EQ(s.list(), R"({"instruments":[)" + c.expected + "]}") << c.name;
        EXPECT_EQ(s.paths(), c.paths) << c.name;
    }
}

TEST(InstrumentsRoute, UsesTheOandaClientCurrentAtTheRequest) {
    RouteFixture s(configured());
    s.oanda_reply = Reply::json(R"({"instruments":[]})");
    // Replaces the client after the fixture has built one from KEY-1. The config still holds the
    // old key, so the request can carry KEY-NEW just when the route uses the client stored in app
    // at that moment.
    s.app.providers.oanda = std::make_shared<bv::OandaClient>("KEY-NEW", "ACC-NEW", "practice", s.app.providers.endpoints);
    s.list();
    const Request& r = s.server.requests().at(0);
    EXPECT_EQ(r.path, "/v3/accounts/ACC-NEW/instruments");
    EXPECT_EQ(r.header("Authorization"), "Bearer KEY-NEW");
}
