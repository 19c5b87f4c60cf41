// The broker's side of market-sim: the candles and account-instruments routes and the
// chunked pricing stream, with the broker's authorization, paging rules and error answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim_state.h"

namespace bv::sim {

class OandaFake {
public:
    explicit OandaFake(SimState& state) : state_(state) {}

    // Every broker request needs "Authorization: Bearer <token>".
    static bool authorized(const Request& req);

    // Answer bodies of the REST routes; a refused request throws BadRequest.
    std::string candles(const std::string& instrument, const Query& q);
    std::string instruments(const std::string& account, const Query& q) const;

    // The stream a pricing request asks for (not yet open), or the answer refusing it.
    std::shared_ptr<Stream> stream_for(const std::string& path, const Query& q, std::optional<BadRequest>& bad);
    // Writes the stream's price lines and heartbeats until either side ends it.
    asio::awaitable<void> run_stream(beast::tcp_stream& stream, const Request& req, std::shared_ptr<Stream> sub);

    // The periodic tick of one pricing stream: the current price of each of its instruments.
    void tick(Stream& s, std::int64_t ms);

    // A pushed price at `ms` on every pricing stream of the instrument; the number of
    // instrument subscriptions reached.
    int push_price(const Instrument& inst, std::int64_t ms, const std::string& bid, const std::string& ask);

private:
    std::string generated_price_line(const Instrument& inst, std::int64_t ms);
    asio::awaitable<void> writer(beast::tcp_stream& stream, std::shared_ptr<Stream> sub);

    SimState& state_;
};

}  // namespace bv::sim
