/*
 * Turns JSON requests into changes of the shared SimState and reports that state back. handle()
 * parses the body, picks a member function by path and method, and turns exceptions thrown below
 * it into 400 answers, so handlers can convert values without catching anything. Ticks reach the
 * streams through the two fakes, while raw texts, drops and outages walk state_.streams directly.
 * Dropping is a two-step matter: a handler marks the stream and wakes it, and the coroutine that
 * owns the stream closes it later.
 */
#include "control_api.h"

#include <algorithm>
#include <cmath>

#include "support/values.h"

namespace bv::sim {
namespace {

// Merges the members of `extra` into {"ok": true}, so a handler can return counts or times next to
// the success mark. A member of `extra` named "ok" would overwrite the mark.
Response ok(const Request& req, ojson extra = ojson::object()) {
    ojson o = ojson::object();
    o["ok"] = true;
    for (auto& [k, v] : extra.items()) o[k] = v;
    return respond(req, 200, json_text::dump(o));
}

// Refusals carry status 400 and the message under "error". The unknown route answer in handle()
// uses the same body form with 404.
Response refuse(const Request& req, std::string_view text) { return respond(req, 400, error_json("error", text)); }

// A time in a control body: Unix seconds (number or numeric text, fraction allowed)
// or RFC 3339 text. Milliseconds.
std::int64_t control_time_ms(const ojson& v) {
    // Seconds from 1970 to 2100: a time in milliseconds sent by mistake, or one that is no
    // number, is refused instead of making the price model walk millions of weeks.
    double seconds;
    // Only a text containing 'T' is read as RFC 3339. Any other text goes through the numeric
    // conversion, so "1700000000.25" is accepted like the number.
    if (v.is_string() && v.get_ref<const std::string&>().find('T') != std::string::npos)
        seconds = static_cast<double>(parse_rfc3339(v.get_ref<const std::string&>()));
    else
        seconds = values::to_real(v);
    // The finite test comes first because NaN compares false with both limits and would pass them.
    // A present-day time in milliseconds, such as 1700000000000, lies far above the upper limit
    // and is refused.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 4102444800.0)
        throw std::invalid_argument("time out of range (seconds from 1970 to 2100): " + values::to_text(v));
    // Fractions below a millisecond are cut off: 1700000000.25 becomes 1700000000250.
    return static_cast<std::int64_t>(std::floor(seconds * 1000.0));
}

// A price in a control body: texts are kept as sent, numbers written with `decimals`.
std::string control_price(const ojson& v, int decimals) {
    // Keeping the text lets a test send an exact spelling, including trailing zeros or more digits
    // than the instrument normally shows.
    if (v.is_string()) return v.get<std::string>();
    return price_text(values::to_real(v), decimals);
}

// The `route` of raw and drop: empty (every stream) or one stream kind.
bool stream_route(const std::string& route) { return route.empty() || route == "binance_ws" || route == "oanda_stream"; }

// Calls fn on every stream not dropped, of one kind when `route` is given; how many.
template <class Fn>
int each_open_stream(SimState& state, const std::string& route, Fn fn) {
    // A non-empty `route` must already be checked by stream_route(): the comparison below treats
    // every name other than "binance_ws" as the broker's kind. `fn` must not add or remove list
    // entries, as the loop is iterating over them.
    int n = 0;
    for (auto& s : state.streams) {
        // A dropped stream stays in the list until its own coroutine ends. Skipping it here keeps
        // it from being counted or dropped twice.
        if (s->drop) continue;
        if (!route.empty() && (route == "binance_ws") != s->binance) continue;
        fn(*s);
        ++n;
    }
    return n;
}

}  // namespace

Response ControlApi::handle(const Request& req, const std::string& path, const Query& q) {
    // An empty request body counts as an empty object, so routes whose members are optional can be
    // called without one. The body is parsed before the route is looked at, so malformed JSON gets
    // a 400 even on a path that does not exist.
    ojson body = ojson::object();
    if (!req.body().empty()) {
        try {
            body = ojson::parse(req.body());
        } catch (const std::exception& e) {
            return refuse(req, std::string("body is not JSON: ") + e.what());
        }
        if (!body.is_object()) return refuse(req, "body must be a JSON object");
    }
    const bool post = req.method() == http::verb::post;
    const bool get = req.method() == http::verb::get;
    // Conversions in the handlers throw on unusable values, and the catch below answers those with
    // 400. Handlers that replace stored state therefore build the new value completely before they
    // install it.
    try {
        if (path == "/control/state" && get) return respond(req, 200, json_text::dump(state_json()));
        if (path == "/control/requests" && get) return respond(req, 200, json_text::dump(requests_json(q)));
        if (path == "/control/requests" && req.method() == http::verb::delete_) {
            state_.clear_requests();
            return ok(req);
        }
        if (path == "/control/fault" && post) return fault(req, body);
        if (path == "/control/candles" && post) return candles(req, body);
        if (path == "/control/tick" && post) return tick(req, body);
        if (path == "/control/drop" && post) return drop(req, body);
        if (path == "/control/raw" && post) return raw(req, body);
        if (path == "/control/clock" && post) return clock(req, body);
        if (path == "/control/outage" && post) return outage(req, body);
        if (path == "/control/ticks" && post) {
            // Without interval_ms the default interval is set again, so an empty POST undoes an
            // earlier change.
            const std::int64_t ms = values::to_int(values::get(body, "interval_ms", state_.tick_ms_default));
            if (ms < 0) return refuse(req, "interval_ms must be >= 0");
            state_.set_tick_ms(static_cast<int>(ms));
            return ok(req);
        }
        // Returns faults, fixed candles, request log, clock, tick interval, outage and mute to
        // their starting values. It does not mark open streams as dropped; /control/drop does
        // that.
        if (path == "/control/reset" && post) {
            state_.faults.clear();
            state_.fixed.clear();
            state_.clear_requests();
            state_.frozen_ms.reset();
            state_.set_tick_ms(state_.tick_ms_default);
            state_.outage.reset();
            state_.muted = false;
            return ok(req);
        }
    } catch (const std::exception& e) {
        return refuse(req, e.what());
    }
    // Reached when no path and method pair matched, so a known path with the wrong method also
    // gets 404.
    return respond(req, 404,
                   error_json("error", "no such control route: " + std::string(req.method_string()) + " " + path));
}

ojson ControlApi::state_json() const {
    ojson o = ojson::object();
    o["now_ms"] = state_.now_ms();
    o["clock_frozen"] = state_.frozen_ms.has_value();
    o["tick_ms"] = state_.tick_ms;
    o["seed"] = state_.market.seed();
    ojson streams = ojson::array();
    for (const auto& s : state_.streams) {
        ojson e = ojson::object();
        e["id"] = s->id;
        e["route"] = s->binance ? "binance_ws" : "oanda_stream";
        ojson names = ojson::array();
        for (const Instrument* i : s->instruments) names.push_back(i->name);
        e["instruments"] = std::move(names);
        // Only kline streams belong to one candle level; a price stream has instruments but no
        // interval.
        if (s->binance) e["interval"] = interval_of_level(s->level);
        streams.push_back(std::move(e));
    }
    o["streams"] = std::move(streams);
    ojson faults = ojson::object();
    for (const auto& [route, list] : state_.faults) {
        // A route can keep its map entry after its list has become empty. Such entries are left
        // out, so the answer names only routes with faults still queued.
        if (list.empty()) continue;
        ojson arr = ojson::array();
        for (const Fault& f : list) {
            ojson e = ojson::object();
            e["status"] = f.status;
            e["times"] = f.times;
            e["delay_ms"] = f.delay_ms;
            e["has_body"] = f.has_body;
            e["reset"] = f.reset;
            arr.push_back(std::move(e));
        }
        faults[route] = std::move(arr);
    }
    o["faults"] = std::move(faults);
    ojson fixed = ojson::array();
    for (const auto& [key, list] : state_.fixed) {
        ojson e = ojson::object();
        // Keys have the form instrument|timeframe and are split at the first '|', so an instrument
        // name must not contain that character.
        e["instrument"] = key.substr(0, key.find('|'));
        e["timeframe"] = key.substr(key.find('|') + 1);
        e["count"] = list.size();
        fixed.push_back(std::move(e));
    }
    o["fixed_candles"] = std::move(fixed);
    if (state_.outage) {
        ojson down = ojson::object();
        down["routes"] = state_.outage->routes;
        down["status"] = state_.outage->status;
        o["outage"] = std::move(down);
    } else {
        // The member is present in both cases, with null meaning that no outage is set.
        o["outage"] = nullptr;
    }
    o["muted"] = state_.muted;
    return o;
}

// The `route` filter applies only to the list of entries. `total` and `by_route` describe all
// counted requests whatever the filter, so they can exceed the number of entries returned.
ojson ControlApi::requests_json(const Query& q) const {
    std::string route;
    if (auto it = q.find("route"); it != q.end()) route = it->second;
    ojson o = ojson::object();
    o["total"] = state_.total_requests;
    ojson by = ojson::object();
    for (const auto& [r, n] : state_.by_route) by[r] = n;
    o["by_route"] = std::move(by);
    ojson list = ojson::array();
    for (const auto& e : state_.log) {
        if (!route.empty() && e.route != route) continue;
        ojson j = ojson::object();
        j["seq"] = e.seq;
        j["time_ms"] = e.time_ms;
        j["method"] = e.method;
        j["route"] = e.route;
        j["path"] = e.path;
        ojson query = ojson::object();
        for (const auto& [k, v] : e.query) query[k] = v;
        j["query"] = std::move(query);
        j["authorization"] = e.authorization;
        j["status"] = e.status;
        list.push_back(std::move(j));
    }
    o["requests"] = std::move(list);
    return o;
}

Response ControlApi::fault(const Request& req, const ojson& body) {
    const ojson route_v = values::get(body, "route", nullptr);
    // A route that is missing or not a text becomes an empty name and goes through the same check
    // as a misspelt one, which answers with the list of valid names.
    const std::string route = route_v.is_string() ? route_v.get<std::string>() : "";
    if (!is_route(route)) {
        std::string names;
        for (std::string_view r : ROUTES) names += std::string(names.empty() ? "" : ", ") + std::string(r);
        return refuse(req, "route must be one of: " + names);
    }
    // Clearing removes the whole queue of this route and leaves other routes alone. The remaining
    // members of the body are not read in this case.
    if (values::is_set(body, "clear")) {
        state_.faults.erase(route);
        return ok(req);
    }
    Fault f;
    f.status = static_cast<int>(values::to_int(values::get(body, "status", 0)));
    f.times = static_cast<int>(values::to_int(values::get(body, "times", 1)));
    f.delay_ms = static_cast<int>(values::to_int(values::get(body, "delay_ms", 0)));
    // Status 0 is the default and stands for no status given, so it is exempt from the range of
    // 100 to 599.
    if (f.status != 0 && (f.status < 100 || f.status > 599)) return refuse(req, "status must be an HTTP status code");
    f.reset = values::truthy(values::get(body, "reset", false));
    // Only zero is refused for `times`; negative values are accepted and stored as they are.
    if (f.times == 0 || f.delay_ms < 0) return refuse(req, "times must not be 0 and delay_ms not negative");
    // A text becomes the answer body unchanged, so a test can send something that is not JSON; any
    // other value is written out as JSON. has_body tells a body given as empty text apart from no
    // body at all.
    if (const ojson* b = values::member(body, "body")) {
        f.has_body = true;
        f.body = b->is_string() ? b->get<std::string>() : json_text::dump(*b);
    }
    // Faults add up: each call appends to the route's list behind those already waiting.
    state_.faults[route].push_back(std::move(f));
    return ok(req);
}

Response ControlApi::candles(const Request& req, const ojson& body) {
    const std::string name = values::to_text(values::get(body, "instrument", ""));
    const Instrument* inst = find_instrument(name);
    if (!inst) return refuse(req, "unknown instrument: " + name);
    const std::string tf = values::to_text(values::get(body, "timeframe", ""));
    // Both spellings of a timeframe are accepted, the code form first and then the interval form.
    // They end in the same level and so in the same key, whichever spelling was used.
    int level = level_of_code(tf);
    if (level < 0) level = level_of_interval(tf);
    if (level < 0) return refuse(req, "unknown timeframe: " + tf);
    const ojson candles = values::get(body, "candles", nullptr);
    const std::string key = SimState::fixed_key(inst->name, level);
    // A missing or null `candles` removes the fixed series. An empty array is different: it stores
    // a series with no candles.
    if (candles.is_null()) {
        state_.fixed.erase(key);
        return ok(req);
    }
    if (!candles.is_array()) return refuse(req, "candles must be an array or null");
    std::vector<FixedCandle> list;
    for (const auto& c : candles) {
        if (!c.is_object()) return refuse(req, "every candle must be an object");
        // Returns a reference into the request body and throws when the member is missing. The
        // exception leaves through handle() as a 400, and the stored series is still the old one
        // because the new list is installed only after the loop.
        auto need = [&](const char* k) -> const ojson& {
            const ojson* v = values::member(c, k);
            if (!v) throw std::runtime_error(std::string("a candle lacks '") + k + "'");
            return *v;
        };
        const ojson& t = need("time");
        FixedCandle f;
        // Candle times are kept in whole seconds, unlike the millisecond times of ticks and the
        // clock.
        f.time = t.is_string() && t.get<std::string>().find('T') != std::string::npos ? parse_rfc3339(t.get<std::string>())
                                                                                      : values::to_int(t);
        // Prices are stored as text. One sent as "1.10500" keeps its final zeros, while a number
        // is written in the general form without regard to the instrument's precision.
        auto price = [&](const char* k) {
            const ojson& v = need(k);
            return v.is_string() ? v.get<std::string>() : json_text::real_text(values::to_real(v));
        };
        f.o = price("open");
        f.h = price("high");
        f.l = price("low");
        f.c = price("close");
        f.volume = values::to_int(values::get(c, "volume", 0));
        f.complete = values::truthy(values::get(c, "complete", true));
        list.push_back(std::move(f));
    }
    // Candles may be sent in any order, but paging by time needs them ascending. Candles with
    // equal times are both kept, in the order they were sent.
    std::stable_sort(list.begin(), list.end(), [](const FixedCandle& a, const FixedCandle& b) { return a.time < b.time; });
    ojson extra = ojson::object();
    // The size must be taken before the list is moved into the map on the next line.
    extra["count"] = list.size();
    // Replaces the earlier series for this instrument and timeframe as a whole; nothing is merged.
    state_.fixed[key] = std::move(list);
    return ok(req, extra);
}

Response ControlApi::tick(const Request& req, const ojson& body) {
    const std::string name = values::to_text(values::get(body, "instrument", ""));
    const Instrument* inst = find_instrument(name);
    if (!inst) return refuse(req, "unknown instrument: " + name);
    const ojson* tv = values::member(body, "time");
    // Without `time` the tick carries the simulated clock, which may be frozen. A given time
    // stamps the tick only and does not move the clock.
    const std::int64_t ms = tv ? control_time_ms(*tv) : state_.now_ms();
    int delivered = 0;
    // The provider of the instrument decides which members are needed: bid and ask for the broker,
    // one trade price for the exchange.
    if (inst->provider == Provider::oanda) {
        const ojson* bid = values::member(body, "bid");
        const ojson* ask = values::member(body, "ask");
        if (!bid || !ask) return refuse(req, "an OANDA tick needs bid and ask");
        delivered = oanda_.push_price(*inst, ms, control_price(*bid, inst->precision), control_price(*ask, inst->precision));
    } else {
        const ojson* pv = values::member(body, "price");
        // `bid` serves as the price when `price` is missing, so a body written for the broker also
        // works here.
        if (!pv) pv = values::member(body, "bid");
        if (!pv) return refuse(req, "a Binance tick needs price");
        const double price = values::to_real(*pv);
        // -1 means every interval. An interval in the body narrows the push to one level, and an
        // unknown one is refused rather than widened to all.
        int only_level = -1;
        if (const ojson* iv = values::member(body, "interval")) {
            const std::string s = values::to_text(*iv);
            only_level = level_of_interval(s) >= 0 ? level_of_interval(s) : level_of_code(s);
            if (only_level < 0) return refuse(req, "unknown interval: " + s);
        }
        const bool closed = values::truthy(values::get(body, "closed", false));
        // Members given in the body replace the bar's own.
        const auto adjust = [&](Bar& b) {
            if (const ojson* v = values::member(body, "open")) b.o = values::to_real(*v);
            if (const ojson* v = values::member(body, "high")) b.h = values::to_real(*v);
            if (const ojson* v = values::member(body, "low")) b.l = values::to_real(*v);
            // Volume is held as a whole number of the instrument's smallest steps. With three
            // volume decimals, 1.5 becomes 1500.
            if (const ojson* v = values::member(body, "volume"))
                b.v = std::llround(values::to_real(*v) * std::pow(10.0, inst->volume_decimals));
        };
        delivered = binance_.push_price(*inst, ms, price, only_level, closed, adjust);
    }
    // A count of zero is still a success: it means that no open stream carried the instrument,
    // which a test can use to wait for its subscriber.
    ojson extra = ojson::object();
    extra["delivered"] = delivered;
    return ok(req, extra);
}

// Sends a text as is (a WebSocket message, a line of the price stream) on the open
// streams, of one kind when `route` is given.
Response ControlApi::raw(const Request& req, const ojson& body) {
    const std::string route = values::to_text(values::get(body, "route", ""));
    if (!stream_route(route)) return refuse(req, "route must be binance_ws or oanda_stream");
    const ojson* text = values::member(body, "text");
    if (!text || !text->is_string()) return refuse(req, "text is required");
    ojson extra = ojson::object();
    // Nothing checks the text, so malformed messages can be sent on purpose. Every stream receives
    // its own copy.
    extra["delivered"] = each_open_stream(state_, route, [&](Stream& s) { s.push(text->get<std::string>()); });
    return ok(req, extra);
}

Response ControlApi::drop(const Request& req, const ojson& body) {
    const std::string route = values::to_text(values::get(body, "route", ""));
    if (!stream_route(route)) return refuse(req, "route must be binance_ws or oanda_stream");
    const bool abort = values::truthy(values::get(body, "abort", false));
    ojson extra = ojson::object();
    // The flags are set before the wake-up because the stream's coroutine reads them when it
    // resumes. Without the cancel it would sleep on until its timer ran out. The count is of
    // streams marked here, not of connections already closed.
    extra["dropped"] = each_open_stream(state_, route, [&](Stream& s) {
        s.drop = true;
        s.abort = abort;
        s.wake.cancel();
    });
    return ok(req, extra);
}

// Takes provider routes down (new requests reset or answered with `status`, open streams
// of those routes cut) or brings them back; `mute` silences the open streams instead.
Response ControlApi::outage(const Request& req, const ojson& body) {
    // `mute` and `down` are independent and may come in one request; leaving one out keeps its
    // present setting.
    if (const ojson* mute = values::member(body, "mute")) state_.muted = values::truthy(*mute);
    const ojson* down = values::member(body, "down");
    if (!down && !values::member(body, "mute")) return refuse(req, "down or mute is required");
    // Ending an outage only lets new requests through again. Streams that were cut stay cut, and
    // the client has to reconnect.
    if (down && !values::truthy(*down)) state_.outage.reset();
    int dropped = 0;
    if (down && values::truthy(*down)) {
        // Built aside and installed at the end, so a bad route name or status leaves the previous
        // outage in force.
        Outage o;
        if (const ojson* routes = values::member(body, "routes"); routes && !routes->is_null()) {
            if (!routes->is_array()) return refuse(req, "routes must be an array of route names");
            for (const ojson& r : *routes) {
                const std::string name = values::to_text(r);
                if (!is_route(name)) return refuse(req, "unknown route: " + name);
                o.routes.push_back(name);
            }
        }
        o.status = static_cast<int>(values::to_int(values::get(body, "status", 0)));
        if (o.status != 0 && (o.status < 100 || o.status > 599)) return refuse(req, "status must be an HTTP status code");
        // Only these two routes hold open connections; the others have nothing to cut. The streams
        // are aborted instead of being closed in an orderly way.
        for (const char* route : {"binance_ws", "oanda_stream"})
            if (o.covers(route))
                dropped += each_open_stream(state_, route, [](Stream& s) {
                    s.drop = true;
                    s.abort = true;
                    s.wake.cancel();
                });
        state_.outage = std::move(o);
    }
    ojson extra = ojson::object();
    extra["dropped"] = dropped;
    return ok(req, extra);
}

Response ControlApi::clock(const Request& req, const ojson& body) {
    const ojson* now = values::member(body, "now");
    if (!now) return refuse(req, "now is required (seconds, RFC 3339 text or null)");
    // null lets the clock run again, whereas a missing `now` is refused above, so a misspelt
    // member cannot unfreeze it by accident.
    if (now->is_null()) state_.frozen_ms.reset();
    else state_.frozen_ms = control_time_ms(*now);
    ojson extra = ojson::object();
    // Read back from the state after the change, so the caller sees the time now in effect.
    extra["now_ms"] = state_.now_ms();
    return ok(req, extra);
}

}  // namespace bv::sim
