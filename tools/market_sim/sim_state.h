// What market-sim's parts share: the price paths, the clock, the faults and fixed
// candles the control API sets, the request log and the open streams. Everything runs
// on one thread; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "price_model.h"
#include "sim_http.h"

namespace bv::sim {

// The routes a fault can be set on, as the request log names them.
inline constexpr std::array<std::string_view, 6> ROUTES = {"binance_klines", "binance_exchange_info", "binance_ws",
                                                           "oanda_candles",  "oanda_instruments",     "oanda_stream"};
bool is_route(std::string_view route);
inline bool is_oanda_route(std::string_view route) { return route.substr(0, 6) == "oanda_"; }

struct Fault {
    int status = 0;        // 0: answer normally after the delay
    int times = 1;         // requests left; negative: every request
    int delay_ms = 0;
    bool has_body = false;
    std::string body;
    bool reset = false;    // the answer is cut after half its body by a connection reset
};

// Candles served instead of generated ones for an instrument and timeframe. Prices
// are kept as the texts they will be written as.
struct FixedCandle {
    std::int64_t time;
    std::string o, h, l, c;
    std::int64_t volume;
    bool complete;
};

// The fixed candles seen through the providers' paging rules.
Series fixed_series(const std::vector<FixedCandle>& list);

struct LoggedRequest {
    std::int64_t seq;
    std::int64_t time_ms;
    std::string method, route, path;
    Query query;
    bool authorization;
    int status = 0;
};

// One open price stream or kline WebSocket.
struct Stream {
    explicit Stream(asio::any_io_executor ex) : wake(ex) {}
    int id = 0;
    bool binance = false;
    std::vector<const Instrument*> instruments;
    int level = -1;                                  // kline interval
    std::int64_t kline_open = INT64_MIN;             // open time of the last kline sent
    std::deque<std::string> out;
    asio::steady_timer wake;
    bool drop = false;
    bool abort = false;

    void push(std::string msg) {
        out.push_back(std::move(msg));
        wake.cancel();
    }
};

// A provider outage set through the control API: the routes it takes down (every
// provider route when none is named), and how their requests are answered meanwhile.
struct Outage {
    std::vector<std::string> routes;   // empty: every route
    int status = 0;                    // 0: the connection is reset without an answer
    bool covers(std::string_view route) const;
};

struct SimState {
    SimState(asio::io_context& io, std::uint64_t seed, int tick_ms)
        : io(io), market(seed), tick_ms_default(tick_ms), tick_ms(tick_ms), tick_timer(io) {}

    // Milliseconds since 1970: the frozen clock when one is set.
    std::int64_t now_ms() const;
    // A new live-tick interval restarts the tick wait.
    void set_tick_ms(int ms);

    // Logs a provider request; its sequence number, for set_status.
    std::int64_t log_request(const Request& req, const std::string& route, const std::string& path,
                             const Query& query);
    void set_status(std::int64_t seq, int status);
    void clear_requests();

    // The next fault of a route, used up by this request.
    std::optional<Fault> take_fault(const std::string& route);

    static std::string fixed_key(const std::string& instrument, int level);
    const std::vector<FixedCandle>* fixed_for(const std::string& instrument, int level) const;

    // The outage that takes `route` down now, if any.
    const Outage* outage_for(std::string_view route) const;

    // A stream with the next id, not yet in `streams`.
    std::shared_ptr<Stream> new_stream();

    asio::io_context& io;
    Market market;
    const int tick_ms_default;
    int tick_ms;
    asio::steady_timer tick_timer;
    std::optional<std::int64_t> frozen_ms;
    std::map<std::string, std::deque<Fault>> faults;
    std::map<std::string, std::vector<FixedCandle>> fixed;
    std::deque<LoggedRequest> log;
    std::map<std::string, std::int64_t> by_route;
    std::int64_t total_requests = 0;
    std::int64_t next_seq = 0;
    std::list<std::shared_ptr<Stream>> streams;
    int stream_ids = 0;
    std::optional<Outage> outage;
    // Open streams stay open but send no ticks: the candles meanwhile are skipped.
    bool muted = false;
};

}  // namespace bv::sim
