/*
 * Answers candle and exchange-info requests and streams live candle events over WebSocket in the
 * manner of Binance, using simulated prices. klines validates the query and takes its page from a
 * fixed candle list if the shared state has one, otherwise from the generated series. kline_socket
 * registers a Stream in that state and runs a writer and a reader until either ends. tick and
 * push_price only queue events on such streams; the writer sends them.
 */
#include "binance_fake.h"

#include <algorithm>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "support/json_text.h"

namespace bv::sim {
namespace {

namespace websocket = beast::websocket;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// The negative code goes into the JSON body, while the HTTP status is 400 for each of these
// errors.
BadRequest binance_error(int code, std::string_view msg) {
    ojson o = ojson::object();
    o["code"] = code;
    o["msg"] = msg;
    return {400, json_text::dump(o)};
}

// The page is a half-open index range, so first equal to last gives an empty array. It must have
// been computed from this same list, as the indexes are not checked.
std::string fixed_klines_json(const std::vector<FixedCandle>& list, Page page, int level) {
    ojson out = ojson::array();
    for (std::int64_t i = page.first; i < page.last; ++i) {
        const FixedCandle& c = list[static_cast<std::size_t>(i)];
        std::string v;
        append_units(v, c.volume, 0);
        // Candle times are in seconds and go out in milliseconds. The close time is the last
        // millisecond of the bar: with 60-second bars, time 600 gives 600000 and 659999.
        out.push_back(ojson::array({c.time * 1000, c.o, c.h, c.l, c.c, v, (c.time + level_seconds(level)) * 1000 - 1,
                                    "0", 0, "0", "0", "0"}));
    }
    return json_text::dump(out);
}

asio::awaitable<void> ws_writer(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<Stream> sub) {
    try {
        ws.text(true);
        for (;;) {
            while (!sub->out.empty()) {
                // Moved into a local because the buffer only refers to the string's memory, which
                // must live until the write is done, while new messages may join the queue in the
                // meantime.
                std::string msg = std::move(sub->out.front());
                sub->out.pop_front();
                co_await ws.async_write(asio::buffer(msg), use_awaitable);
            }
            // Checked after the queue is empty, so events queued before the drop are still
            // delivered. With abort set, the close handshake is skipped.
            if (sub->drop) {
                if (sub->abort) reset(beast::get_lowest_layer(ws).socket());
                else co_await ws.async_close(websocket::close_code::going_away, use_awaitable);
                co_return;
            }
            // The timer never expires by itself; it serves as a signal, and the wait ends when it
            // is cancelled or given a new expiry.
            sub->wake.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ec;
            co_await sub->wake.async_wait(asio::redirect_error(use_awaitable, ec));
            // A wake-up and the cancellation of this coroutine both end the wait with an ignored
            // error. The cancellation state tells them apart; without this check the writer would
            // go on waiting after the reader had ended.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return;
        }
    } catch (const std::exception&) {
    }
}

// Client frames are read and ignored; the read ends when the client closes.
asio::awaitable<void> ws_reader(websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buf;
    try {
        for (;;) {
            co_await ws.async_read(buf, use_awaitable);
            // Discards each message, as the buffer would otherwise grow for as long as the client
            // keeps sending.
            buf.consume(buf.size());
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string BinanceFake::klines(const Query& q) {
    auto get = [&](const char* k) -> const std::string* {
        auto it = q.find(k);
        return it == q.end() ? nullptr : &it->second;
    };
    const std::string* symbol = get("symbol");
    if (!symbol || symbol->empty())
        throw binance_error(-1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed.");
    const std::string* interval = get("interval");
    if (!interval || interval->empty())
        throw binance_error(-1102, "Mandatory parameter 'interval' was not sent, was empty/null, or malformed.");
    const Instrument* inst = find_instrument(*symbol);
    if (!inst || inst->provider != Provider::binance) throw binance_error(-1121, "Invalid symbol.");
    const int level = level_of_interval(*interval);
    if (level < 0) throw binance_error(-1120, "Invalid interval.");
    auto number = [&](const char* k) -> std::optional<std::int64_t> {
        const std::string* v = get(k);
        if (!v) return std::nullopt;
        if (!all_digits(*v))
            throw binance_error(-1100, std::string("Illegal characters found in parameter '") + k +
                                           "'; legal range is '^[0-9]{1,20}$'.");
        return std::stoll(*v);
    };
    std::int64_t limit = number("limit").value_or(500);
    if (limit <= 0) throw binance_error(-1100, "Illegal characters found in parameter 'limit'; legal range is '^[0-9]{1,20}$'.");
    // An absent limit means 500, 0 is refused above, and a larger value such as 5000 is quietly
    // cut to 1000.
    limit = std::min<std::int64_t>(limit, 1000);
    const auto start = number("startTime");
    const auto end = number("endTime");
    // Equal times are allowed; the comparison needs both to be present.
    if (start && end && *start > *end) throw binance_error(-1023, "Start time is greater than end time.");
    const std::int64_t now = state_.now_ms() / 1000;
    if (const auto* list = state_.fixed_for(inst->name, level)) {
        Page page = binance_page(fixed_series(*list), start ? &*start : nullptr, end ? &*end : nullptr, limit);
        return fixed_klines_json(*list, page, level);
    }
    Page page = binance_page(generated_series(level, now), start ? &*start : nullptr, end ? &*end : nullptr, limit);
    return binance_klines_json(*inst, level, generate(*state_.market.path(inst->name), level, page, now));
}

std::string BinanceFake::exchange_info() const { return binance_exchange_info_json(state_.now_ms()); }

asio::awaitable<void> BinanceFake::kline_socket(beast::tcp_stream stream, Request req, std::string path,
                                                std::int64_t seq) {
    const Instrument* inst = nullptr;
    int level = -1;
    {
        // Drops a four-character prefix such as "/ws/". From "btcusdt@kline_1m" the symbol is then
        // "btcusdt", and the interval "1m" starts 7 characters after the "@".
        std::string name = path.size() > 4 ? path.substr(4) : "";
        std::size_t at = name.find("@kline_");
        if (at != std::string::npos) {
            std::string symbol = name.substr(0, at);
            inst = find_instrument(to_upper(symbol));
            // The lookup uses upper case, but stream names must be lower case, so "BTCUSDT" is
            // refused even though the instrument exists.
            if (symbol != to_lower(symbol) || (inst && inst->provider != Provider::binance)) inst = nullptr;
            level = level_of_interval(name.substr(at + 7));
        }
    }
    // Refused as plain HTTP while the TCP stream is still held here; it is moved into the
    // WebSocket below.
    if (!inst || level < 0) {
        state_.set_status(seq, 400);
        co_await send(stream, req, respond(req, 400, error_json("msg", "Invalid stream name: " + path)));
        co_return;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, SERVER_NAME); }));
    try {
        co_await ws.async_accept(req, use_awaitable);
    } catch (const std::exception&) {
        co_return;
    }
    state_.set_status(seq, 101);
    auto sub = state_.new_stream();
    sub->binance = true;
    sub->instruments = {inst};
    sub->level = level;
    state_.streams.push_back(sub);
    // Whichever side finishes first cancels the other. Only then is the stream unregistered, so no
    // later event is queued for a closed connection.
    co_await (ws_writer(ws, sub) || ws_reader(ws));
    state_.streams.remove(sub);
}

void BinanceFake::tick(Stream& s, std::int64_t ms) {
    const Instrument& inst = *s.instruments[0];
    PricePath& path = *state_.market.path(inst.name);
    const std::int64_t t = ms / 1000;
    const std::int64_t idx = bar_index(s.level, t);
    const std::int64_t open = bar_open(s.level, idx);
    // INT64_MIN means nothing has been sent yet. Once time enters a new bar, the last one sent is
    // repeated in its final form first: with 60-second bars, kline_open 600 and t 661, bar 600
    // goes out as closed, then bar 660 as forming.
    if (s.kline_open != INT64_MIN && s.kline_open < open) {
        const std::int64_t prev = bar_index(s.level, s.kline_open);
        const Bar b = path.bar(s.level, prev);
        KlineEvent ev{ms, s.kline_open, s.level, {s.kline_open, b.o, b.h, b.l, b.c, b.v, true}, true};
        s.push(binance_kline_event_json(inst, ev));
    }
    const Bar b = path.forming(s.level, idx, t);
    KlineEvent ev{ms, open, s.level, {open, b.o, b.h, b.l, b.c, b.v, false}, false};
    s.push(binance_kline_event_json(inst, ev));
    s.kline_open = open;
}

int BinanceFake::push_price(const Instrument& inst, std::int64_t ms, double price, int only_level, bool closed,
                            const std::function<void(Bar&)>& adjust) {
    PricePath& path = *state_.market.path(inst.name);
    int delivered = 0;
    for (auto& s : state_.streams) {
        // Instruments are compared by address, so inst must be the same object that
        // find_instrument returned for the stream.
        if (!s->binance || s->drop || s->instruments[0] != &inst) continue;
        // A negative only_level addresses streams of every level.
        if (only_level >= 0 && s->level != only_level) continue;
        const std::int64_t t = ms / 1000;
        const std::int64_t idx = bar_index(s->level, t);
        const std::int64_t open = bar_open(s->level, idx);
        // Before HISTORY_START a flat bar at the pushed price with zero volume takes the place of
        // the generated one.
        Bar b = t >= HISTORY_START ? path.forming(s->level, idx, t) : Bar{price, price, price, price, 0};
        b.c = price;
        // The range is widened so that it holds the new close: a high of 1.2 and a price of 1.3
        // give a high of 1.3.
        b.h = std::max(b.h, price);
        b.l = std::min(b.l, price);
        // Runs after the price is applied, so it has the last word on the bar. It is called for
        // each matching stream and must hold a callable.
        adjust(b);
        // kline_open is left alone, so a bar pushed as closed here does not change when tick sends
        // its own closing event.
        KlineEvent ev{ms, open, s->level, {open, b.o, b.h, b.l, b.c, b.v, closed}, closed};
        s->push(binance_kline_event_json(inst, ev));
        ++delivered;
    }
    return delivered;
}

}  // namespace bv::sim
