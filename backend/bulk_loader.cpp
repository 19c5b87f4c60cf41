/*
 * Gives a loader coroutine that yields an empty list without calling progress_cb, and a wrapper
 * that ties it to one set of providers.
 */
#include "bulk_loader.h"

namespace bv {

boost::asio::awaitable<std::vector<CandleData>> load_all_candles(Providers& providers, std::string instrument,
                                                                 std::string granularity, std::string from_date,
                                                                 ProgressCb progress_cb) {
    co_return std::vector<CandleData>{};
}

LoadAllCandles bind_loader(Providers& providers) {
    // Captured by reference: providers must outlive the returned function, and a client replaced
    // later is seen by later calls.
    return [&providers](std::string instrument, std::string granularity, std::string from_date, ProgressCb cb) {
        return load_all_candles(providers, std::move(instrument), std::move(granularity), std::move(from_date),
                                std::move(cb));
    };
}

}  // namespace bv
