/*
 * Answers the broker's candle and instrument requests and runs its chunked price stream. A candle
 * request is validated, turned into a page of positions in a series, and filled either from
 * candles fixed by a test or from the generated price path. For a stream, stream_for() checks the
 * request and builds the subscription, then run_stream() sends the header, registers it in
 * SimState and runs the writer beside a reader that notices the client closing. Ticks and pushed
 * prices only queue lines; the writer alone sends them, which keeps chunks from interleaving.
 */
#include "oanda_fake.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/json_text.h"

namespace bv::sim {
namespace {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Measured on the steady clock, so heartbeats keep their pace even while the simulated clock is
// frozen.
constexpr auto HEARTBEAT_EVERY = std::chrono::seconds(5);

// Returns the exception object instead of throwing it, because stream_for() hands it back through
// a parameter while the REST routes throw it.
BadRequest oanda_error(int status, std::string_view text) { return {status, error_json("errorMessage", text)}; }

// The broker accepts RFC 3339 or Unix seconds (with an optional fraction).
std::optional<std::int64_t> parse_oanda_time(const std::string& s) {
    // Only the whole seconds are used, as candle times have no finer part: "1700000000.5" gives
    // 1700000000. The digits after the dot are still checked, so "1700000000.x" is not taken as
    // Unix seconds.
    std::size_t dot = s.find('.');
    std::string whole = s.substr(0, dot);
    if (all_digits(whole) && (dot == std::string::npos || all_digits(s.substr(dot + 1))))
        return std::stoll(whole);
    try {
        return parse_rfc3339(s);
    } catch (const std::exception&) {
        // The parser's own message is dropped here so that the caller can name the offending
        // parameter in the broker's wording.
        return std::nullopt;
    }
}

// `page` must have been computed from this same list, since its numbers are used directly as
// indexes, with `last` excluded.
std::string fixed_candles_json(const Instrument& inst, const std::string& gran, const std::string& price,
                               const std::vector<FixedCandle>& list, Page page) {
    ojson out = ojson::object();
    out["instrument"] = inst.name;
    out["granularity"] = gran;
    ojson candles = ojson::array();
    for (std::int64_t i = page.first; i < page.last; ++i) {
        const FixedCandle& c = list[static_cast<std::size_t>(i)];
        ojson k = ojson::object();
        k["complete"] = c.complete;
        k["volume"] = c.volume;
        k["time"] = to_oanda_time(c.time);
        ojson ohlc = ojson::object();
        ohlc["o"] = c.o;
        ohlc["h"] = c.h;
        ohlc["l"] = c.l;
        ohlc["c"] = c.c;
        // A fixed candle holds one set of prices, so bid, mid and ask come out equal when several
        // are asked for; no spread is added.
        if (price.find('B') != std::string::npos) k["bid"] = ohlc;
        if (price.find('M') != std::string::npos) k["mid"] = ohlc;
        if (price.find('A') != std::string::npos) k["ask"] = ohlc;
        candles.push_back(std::move(k));
    }
    out["candles"] = std::move(candles);
    return json_text::dump(out);
}

}  // namespace

// Checks the form only: the scheme spelt exactly "Bearer ", followed by something other than
// blanks. The token itself is compared with nothing, so tests may use any value.
bool OandaFake::authorized(const Request& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    std::string_view v = it->value();
    if (v.substr(0, 7) != "Bearer ") return false;
    return v.substr(7).find_first_not_of(" \t") != std::string_view::npos;
}

// Parameters are checked one after another and the first bad one decides the error, so moving a
// check changes which message a request with several mistakes receives.
std::string OandaFake::candles(const std::string& name, const Query& q) {
    auto get = [&](const char* k) -> const std::string* {
        auto it = q.find(k);
        return it == q.end() ? nullptr : &it->second;
    };
    const Instrument* inst = find_instrument(name);
    if (!inst || inst->provider != Provider::oanda) throw oanda_error(400, "Invalid value specified for 'instrument'");
    const std::string* gran = get("granularity");
    const int level = gran ? level_of_code(*gran) : -1;
    if (level < 0) throw oanda_error(400, "Invalid value specified for 'granularity'");
    std::string price = get("price") ? *get("price") : "M";
    {
        // Takes one to three of the letters M, B and A, each at most once. For "MM" the search
        // finds the second M at position 0 instead of 1, so the text is refused, while "BA"
        // passes.
        bool ok = !price.empty() && price.size() <= 3;
        for (std::size_t i = 0; ok && i < price.size(); ++i)
            ok = (price[i] == 'M' || price[i] == 'B' || price[i] == 'A') && price.find(price[i]) == i;
        if (!ok) throw oanda_error(400, "Invalid value specified for 'price'");
    }
    std::optional<std::int64_t> count;
    if (const std::string* c = get("count")) {
        if (!all_digits(*c) || std::stoll(*c) < 1) throw oanda_error(400, "Invalid value specified for 'count'");
        if (std::stoll(*c) > 5000) throw oanda_error(400, "Invalid value specified for 'count'. Maximum value is 5000.");
        count = std::stoll(*c);
    }
    auto time_param = [&](const char* k) -> std::optional<std::int64_t> {
        const std::string* v = get(k);
        if (!v) return std::nullopt;
        auto t = parse_oanda_time(*v);
        if (!t) throw oanda_error(400, std::string("Invalid value specified for '") + k + "'");
        return t;
    };
    const auto from = time_param("from");
    const auto to = time_param("to");
    bool include_first = true;
    if (const std::string* f = get("includeFirst")) {
        if (*f == "True" || *f == "true") include_first = true;
        else if (*f == "False" || *f == "false") include_first = false;
        else throw oanda_error(400, "Invalid value specified for 'includeFirst'");
    }
    // Candle times are in seconds, so the clock is cut to whole seconds. A `from` or `to` equal to
    // the current second is still allowed.
    const std::int64_t now = state_.now_ms() / 1000;
    if (from && *from > now) throw oanda_error(400, "Invalid value specified for 'from'. Time is in the future");
    if (to && *to > now) throw oanda_error(400, "Invalid value specified for 'to'. Time is in the future");
    // Two ends already fix the number of candles, so a count beside them would be ambiguous. One
    // end with a count is accepted, and so are equal ends.
    if (from && to && count)
        throw oanda_error(400, "Invalid value specified for 'count'. Count may not be specified with both 'from' and 'to'");
    if (from && to && *from > *to) throw oanda_error(400, "Invalid value specified for 'to'. 'to' is before 'from'");
    // Alignment: midnight UTC (weeks from Monday) unless 17:00 New York is asked for
    // (weeks from Sunday 17:00); no other alignment is simulated.
    const std::string* zone = get("alignmentTimezone");
    const std::string* hour = get("dailyAlignment");
    const std::string* weekday = get("weeklyAlignment");
    // The time zone alone selects the New York alignment; hour and weekday must then agree with
    // it. `dailyAlignment` is required in that case because its default of midnight would
    // contradict the 17:00 close.
    const bool ny_close = zone && *zone == "America/New_York";
    if (zone && !ny_close && *zone != "UTC") throw oanda_error(400, "Invalid value specified for 'alignmentTimezone'");
    if (hour && *hour != (ny_close ? "17" : "0")) throw oanda_error(400, "Invalid value specified for 'dailyAlignment'");
    if (ny_close && !hour) throw oanda_error(400, "Invalid value specified for 'dailyAlignment'");
    if (weekday && *weekday != (ny_close ? "Sunday" : "Monday"))
        throw oanda_error(400, "Invalid value specified for 'weeklyAlignment'");
    const std::int64_t period = level_seconds(level);
    const std::int64_t* cp = count ? &*count : nullptr;
    // The check on `count` does not cover a range given by `from` and `to`: four days of
    // one-minute candles would be 5760. Testing the page size catches that before candles are
    // produced.
    auto check_size = [](Page p) {
        if (p.last - p.first > 5000) throw oanda_error(400, "Invalid value specified for 'count'. Maximum value is 5000.");
    };
    // A fixed series takes precedence over generated data. Its candles keep the times the test
    // gave them, so the alignment parameters are checked above but do not shift anything here.
    if (const auto* list = state_.fixed_for(inst->name, level)) {
        Page page = oanda_page(fixed_series(*list), period, from ? &*from : nullptr, to ? &*to : nullptr, include_first,
                               cp);
        check_size(page);
        return fixed_candles_json(*inst, *gran, price, *list, page);
    }
    const bool aligned = ny_close && level <= 1;   // days and weeks; shorter candles keep their grid
    // The series used for paging and the generator below must be the same kind. Positions counted
    // on the New York grid would name different candles on the UTC grid.
    Page page = oanda_page(aligned ? ny_close_series(level, now) : generated_series(level, now), period,
                           from ? &*from : nullptr, to ? &*to : nullptr, include_first, cp);
    check_size(page);
    PricePath& path = *state_.market.path(inst->name);
    return oanda_candles_json(*inst, *gran, price,
                              aligned ? generate_ny_close(path, level, page, now) : generate(path, level, page, now));
}

std::string OandaFake::instruments(const std::string& account, const Query& q) const {
    if (account.empty()) throw oanda_error(400, "Invalid value specified for 'accountID'");
    std::string wanted;
    // Commas around both the list and each name make the search match whole names: in
    // ",EUR_USD,USD_JPY," the text ",EUR_USD," is found but ",EUR," is not. Names the simulator
    // does not know are ignored here, whereas stream_for() refuses them.
    if (auto it = q.find("instruments"); it != q.end()) wanted = "," + it->second + ",";
    ojson all = ojson::parse(oanda_instruments_json());
    if (wanted.empty()) return json_text::dump(all);
    ojson kept = ojson::array();
    for (auto& i : all["instruments"])
        if (wanted.find("," + i["name"].get<std::string>() + ",") != std::string::npos) kept.push_back(i);
    all["instruments"] = std::move(kept);
    return json_text::dump(all);
}

// Returns a subscription or fills `bad`, never both, so a refusal can still be sent as an ordinary
// HTTP answer before any stream header goes out. The subscription is not registered yet;
// run_stream() does that.
std::shared_ptr<Stream> OandaFake::stream_for(const std::string& path, const Query& q, std::optional<BadRequest>& bad) {
    if (split_path(path)[2].empty()) {
        bad = oanda_error(400, "Invalid value specified for 'accountID'");
        return nullptr;
    }
    auto it = q.find("instruments");
    std::vector<const Instrument*> list;
    if (it != q.end()) {
        std::string s = it->second;
        std::size_t i = 0;
        // For "A,B" the items start at 0 and 2, and after the last one i becomes 4, past the size
        // of 3, which ends the loop. Using <= also examines the empty item after a trailing comma.
        while (i <= s.size()) {
            std::size_t j = s.find(',', i);
            if (j == std::string::npos) j = s.size();
            const Instrument* inst = find_instrument(s.substr(i, j - i));
            if (!inst || inst->provider != Provider::oanda) {
                // One unusable name empties the list, so the whole request is refused instead of
                // being served in part.
                list.clear();
                break;
            }
            list.push_back(inst);
            i = j + 1;
        }
    }
    if (list.empty()) {
        bad = oanda_error(400, "Invalid value specified for 'instruments'");
        return nullptr;
    }
    auto sub = state_.new_stream();
    sub->instruments = std::move(list);
    return sub;
}

asio::awaitable<void> OandaFake::run_stream(beast::tcp_stream& stream, const Request& req,
                                            std::shared_ptr<Stream> sub) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::server, SERVER_NAME);
    res.set(http::field::content_type, "application/octet-stream");
    res.chunked(true);
    res.keep_alive(false);
    // Only the header goes through the serializer. The body has no fixed end, so the writer frames
    // each line as a chunk by hand.
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(stream, sr, use_awaitable);
    // Like the broker, start with the current price of every instrument.
    const std::int64_t now = state_.now_ms();
    // Queued directly, as no writer is waiting yet. Because this happens before registration, the
    // starting prices precede any tick or pushed line.
    for (const Instrument* inst : sub->instruments) sub->out.push_back(generated_price_line(*inst, now));
    state_.streams.push_back(sub);
    // Whichever side finishes first cancels the other: a client that closes ends the writer, and a
    // drop ends the reader. The subscription leaves the list only after both have stopped.
    co_await (writer(stream, sub) || read_until_closed(stream));
    state_.streams.remove(sub);
}

asio::awaitable<void> OandaFake::writer(beast::tcp_stream& stream, std::shared_ptr<Stream> sub) {
    try {
        auto next_heartbeat = std::chrono::steady_clock::now() + HEARTBEAT_EVERY;
        for (;;) {
            // The queue is emptied before the drop flag is looked at, so lines pushed before a
            // drop are still sent, even when the drop is an abort.
            while (!sub->out.empty()) {
                // Moved into a local variable because the buffer must stay valid until the write
                // completes, while new lines may join the queue during the wait.
                std::string line = std::move(sub->out.front());
                sub->out.pop_front();
                line.push_back('\n');
                co_await asio::async_write(stream, http::make_chunk(asio::buffer(line)), use_awaitable);
            }
            if (sub->drop) {
                if (sub->abort) {
                    reset(stream.socket());
                } else {
                    // The closing chunk ends the body properly, so the client sees a finished
                    // response; the abort branch resets the connection without it.
                    co_await asio::async_write(stream, http::make_chunk_last(), use_awaitable);
                }
                co_return;
            }
            // Heartbeats are due by time alone, also when prices are flowing. The line joins the
            // queue and `continue` sends it through the same loop as prices.
            if (std::chrono::steady_clock::now() >= next_heartbeat) {
                const std::int64_t now = state_.now_ms();
                // Splits milliseconds into seconds and nanoseconds: 1700000000250 gives 1700000000
                // and 250000000.
                sub->out.push_back(oanda_heartbeat_line(now / 1000, (now % 1000) * 1000000));
                next_heartbeat = std::chrono::steady_clock::now() + HEARTBEAT_EVERY;
                continue;
            }
            // Sleeps until the next heartbeat unless the timer is cancelled earlier, as a drop
            // does. The error code takes that cancellation, which would otherwise throw and end
            // the stream.
            sub->wake.expires_at(next_heartbeat);
            beast::error_code ec;
            co_await sub->wake.async_wait(asio::redirect_error(use_awaitable, ec));
            // Tells a mere wake-up of the timer from a cancellation of this coroutine. The first
            // goes round the loop to look at queue and flags; the second means the reader has
            // finished.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return;
        }
    } catch (const std::exception&) {
    }
}

std::string OandaFake::generated_price_line(const Instrument& inst, std::int64_t ms) {
    const std::int64_t t = ms / 1000;
    // The spread is applied in whole price steps, so bid and ask lie exactly evenly around the
    // middle. At five decimals, a middle of 1.10000 is 110000 steps, and a half spread of 8 gives
    // 1.09992 and 1.10008. The price depends on the whole second only; the milliseconds appear
    // just in the timestamp.
    const std::int64_t mid = price_steps(state_.market.path(inst.name)->price_at(t), inst.precision);
    const std::int64_t half = inst.half_spread;
    return oanda_price_line(inst, t, (ms % 1000) * 1000000, steps_text(mid - half, inst.precision),
                            steps_text(mid + half, inst.precision));
}

void OandaFake::tick(Stream& s, std::int64_t ms) {
    for (const Instrument* inst : s.instruments) s.push(generated_price_line(*inst, ms));
}

int OandaFake::push_price(const Instrument& inst, std::int64_t ms, const std::string& bid, const std::string& ask) {
    // The line is built once and shared by all receivers. Bid and ask go in as the texts given,
    // without adding a spread or checking their order.
    const std::string line = oanda_price_line(inst, ms / 1000, (ms % 1000) * 1000000, bid, ask);
    int delivered = 0;
    for (auto& s : state_.streams) {
        if (s->binance || s->drop) continue;
        for (const Instrument* i : s->instruments)
            if (i == &inst) {
                s->push(line);
                ++delivered;
            }
    }
    return delivered;
}

}  // namespace bv::sim
