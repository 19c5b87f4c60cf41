/*
 * Implements the lookups and updates on the state the coroutines share. A request gets its
 * sequence number when logged and its status later, and faults are counted down as they are taken.
 * The pointers handed out refer to the stored outage and candle lists, so they last only until
 * that entry is removed or replaced.
 */
#include "sim_state.h"

#include <chrono>

namespace bv::sim {

namespace {
constexpr std::size_t LOG_MAX = 1000;
}  // namespace

bool is_route(std::string_view route) {
    for (std::string_view r : ROUTES)
        if (route == r) return true;
    return false;
}

Series fixed_series(const std::vector<FixedCandle>& list) {
    Series s;
    s.size = static_cast<std::int64_t>(list.size());
    // Holds a reference: the list must outlive the series and keep its length, since size is
    // copied once.
    s.open_time = [&list](std::int64_t i) { return list[static_cast<std::size_t>(i)].time; };
    return s;
}

std::int64_t SimState::now_ms() const {
    if (frozen_ms) return *frozen_ms;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SimState::set_tick_ms(int ms) {
    if (ms == tick_ms) return;
    tick_ms = ms;
    // Comes after the store, so that tick_loop wakes with an error and reads the new interval.
    tick_timer.cancel();
}

std::int64_t SimState::log_request(const Request& req, const std::string& route, const std::string& path,
                                   const Query& query) {
    LoggedRequest e;
    const std::int64_t seq = ++next_seq;  // never reset: a request held by a delay may still report
    e.seq = seq;
    ++total_requests;
    e.time_ms = now_ms();
    e.method = std::string(req.method_string());
    e.route = route;
    e.path = path;
    e.query = query;
    e.authorization = req.find(http::field::authorization) != req.end();
    by_route[route] += 1;
    log.push_back(std::move(e));
    // The 1001st entry pushes out the oldest, while by_route and total_requests go on counting.
    if (log.size() > LOG_MAX) log.pop_front();
    return seq;
}

void SimState::set_status(std::int64_t seq, int status) {
    // Searches from the newest entry back. One already dropped or cleared is not found, and
    // nothing happens.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (it->seq == seq) {
            it->status = status;
            return;
        }
}

void SimState::clear_requests() {
    log.clear();
    by_route.clear();
    total_requests = 0;
}

std::optional<Fault> SimState::take_fault(const std::string& route) {
    auto it = faults.find(route);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault f = it->second.front();
    // With times 2 the first request leaves 1 and the second removes the fault. A count of zero or
    // less is not lowered, so that fault stays at the front.
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return f;
}

std::string SimState::fixed_key(const std::string& instrument, int level) {
    return instrument + "|" + code_of_level(level);
}

const std::vector<FixedCandle>* SimState::fixed_for(const std::string& instrument, int level) const {
    auto it = fixed.find(fixed_key(instrument, level));
    return it == fixed.end() ? nullptr : &it->second;
}

bool Outage::covers(std::string_view route) const {
    // "unknown" is not in ROUTES, so an outage of every route still lets unknown paths get their
    // 404.
    if (routes.empty()) return is_route(route);
    for (const auto& r : routes)
        if (r == route) return true;
    return false;
}

const Outage* SimState::outage_for(std::string_view route) const {
    return outage && outage->covers(route) ? &*outage : nullptr;
}

std::shared_ptr<Stream> SimState::new_stream() {
    auto s = std::make_shared<Stream>(io.get_executor());
    s->id = ++stream_ids;
    return s;
}

}  // namespace bv::sim
