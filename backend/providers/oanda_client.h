// OANDA v3 REST API and pricing stream client. Immutable once built; replaced whole
// when the configuration is saved (work already begun keeps the old instance).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/binance_client.h"
#include "domain/candles.h"
#include "providers/endpoints.h"
#include "providers/market_data.h"
#include "support/json_text.h"

namespace bv {

namespace net {
class HttpClient;
}

// One entry of an OANDA candles answer as a candle (throws when a member is missing).
CandleData oanda_candle(const ojson& candle);
// The tick of a "PRICE" line of the pricing stream: the first bid and ask (throws when
// a member is missing or `bids`/`asks` is empty).
Tick price_tick(const ojson& line);

class OandaClient : public Provider {
public:
    // The three configuration members as stored (any JSON value; texts normally).
    OandaClient(const ojson& api_key, const ojson& account_id, const ojson& environment, const Endpoints& endpoints);

    std::string api_key;
    std::string account_id;
    std::string base_url;
    std::string stream_url;
    Pauses pauses;
    // Daily and weekly candles close at 17:00 New York time (asked of OANDA with its
    // alignment parameters) instead of midnight UTC.
    bool ny_close = false;
    // Shared by the candle operations: 10 seconds for each phase of a request.
    std::shared_ptr<net::HttpClient> _client;

    // Authorization: Bearer {api_key}, Content-Type: application/json.
    std::vector<std::pair<std::string, std::string>> headers() const;
    // `text` with the API key blanked out (every console line that quotes a failure).
    std::string scrub(std::string text) const;

    const char* name() const override { return "OANDA"; }
    // The latest candles. A failure answer (502 to 504 and failed connections or bodies
    // are tried three times) throws a provider::Failure with the last failure's text
    // ("HTTP status 503", ...) and its reason; an answer without candles is an empty list.
    boost::asio::awaitable<std::vector<CandleData>> get_candles(std::string instrument, Timeframe tf,
                                                                int count = 500) override;
    // Candles opening before the bound, oldest first; empty on any failure.
    boost::asio::awaitable<std::vector<CandleData>> get_candles_before(std::string instrument, Timeframe tf,
                                                                       double before_time_unix,
                                                                       int count = 300) override;
    // Follows the price stream until cancelled (any timeframe: the stream gives prices):
    // a stream that ends is opened again at once, a failed one after pauses of 1, 2, 4
    // ... 30 seconds (jittered).
    boost::asio::awaitable<void> stream_ticks(std::string instrument, Timeframe tf, TickCallback callback,
                                              StreamEvents events = {}) override;
    // The account's instruments, currencies first, then metals, then the rest, each by
    // symbol; a failure keeps what was listed before it.
    boost::asio::awaitable<ojson> instruments() override;
    // Pages of 5000 candles from a start time (500 when OANDA refuses 5000).
    boost::asio::awaitable<void> load_pages(BulkLoad& load) override;
    // oanda@{host}; oanda-ny17@{host} for daily and weekly candles closing at 17:00 New York.
    std::optional<SeriesKey> series(const std::string& instrument, Timeframe tf) const override;
    // "ny17" for daily and weekly candles with ny_close on.
    std::string_view alignment(Timeframe tf) const override;
    // The request members that ask for that alignment (none without it).
    void add_alignment(std::vector<std::pair<std::string, std::string>>& query, Timeframe tf) const;
};

}  // namespace bv
