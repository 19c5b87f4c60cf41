// What every connection shares, reached through one object: the configuration, the
// provider clients, the replay engine with the process's one load and play slots, the
// live page cache and the client sessions connected now. It is held by shared_ptr, and work
// started for a connection holds it too, so nothing that work reaches ends before it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/replay_engine.h"
#include "providers/bulk_loader.h"
#include "server/config.h"
#include "server/historical_cache.h"
#include "server/safe_send.h"
#include "server/session_keeper.h"

namespace bv {

class ClientSession;
class Task;

class SharedState : public std::enable_shared_from_this<SharedState> {
public:
    std::filesystem::path frontend_root;
    unsigned short port = 8765;   // the port actually listened on
    Config config;
    Providers providers;
    // Where the live handlers and feeds find an instrument's provider: `providers`, or a
    // stand-in set here (tests).
    std::shared_ptr<MarketData> market;
    const MarketData& market_data() const {
        if (market) return *market;
        return providers;
    }
    ReplayEngine engine;
    // Saves the replay on its own and tells when it has reached its end.
    SessionKeeper keeper;
    // Counts the replay commands received (from every connection): a command that waited
    // sees whether a newer one came meanwhile.
    std::uint64_t command_serial = 0;
    HistoricalCache page_cache;
    // The local candle store; none when the configuration turns it off.
    std::shared_ptr<CandleStore> store;

    // The load slot. A backtest load or timeframe change replaces the replay session
    // every connection shares, so the latest request wins: starting one cancels whatever
    // load still runs, whichever connection asked for it.
    std::shared_ptr<Task> start_load(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body);
    void cancel_load();

    // The play loop of the replay session; starting one ends the previous one.
    std::shared_ptr<Task> start_play(boost::asio::any_io_executor ex, double speed, const SafeSend& send);
    // Ends the play loop, if one runs; a session left is no longer playing.
    void stop_play();
    const std::shared_ptr<Task>& play_task() const { return play_task_; }

    // Loads every candle of a backtest through the provider clients and store held now.
    LoadAllCandles loader();

    // Opens or closes the store as the configuration's `candle_store` member says (on
    // unless it is false); the file is candles.sqlite3 in the working directory.
    void apply_store_setting();
    static const char* const store_file;

    // Client sessions register while their connection is open.
    void join(ClientSession& session) { sessions_.insert(&session); }
    void leave(ClientSession& session) { sessions_.erase(&session); }
    std::size_t session_count() const { return sessions_.size(); }

private:
    std::shared_ptr<Task> load_task_;
    std::shared_ptr<Task> play_task_;
    std::unordered_set<ClientSession*> sessions_;
};

}  // namespace bv
