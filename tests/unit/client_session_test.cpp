// A client session owns what its connection started: ending it stops the stream and
// pauses its play, while a load in the process's slot runs on; sessions register with
// the shared state while they live.
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "replay_test_util.h"
#include "server/client_session.h"
#include "support/tasks.h"

namespace bv {
namespace {

// Waits for an hour; `ended` turns true when the wait is cut short.
asio::awaitable<void> wait_long(bool& ended) {
    try {
        co_await sleep_for(3600);
    } catch (...) {
        ended = true;
        throw;
    }
}

struct SessionFixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
    std::shared_ptr<WsStream> ws = std::make_shared<WsStream>(io);

    // Runs `f` on the event loop, as the server does everything, then what it started.
    void on_loop(std::function<void()> f) {
        io.restart();
        asio::post(io, std::move(f));
        io.poll();
    }
};

TEST_F(SessionFixture, EndingStopsTheStreamAndLeavesTheLoadRunning) {
    bool stream_ended = false, load_ended = false;
    std::optional<ClientSession> client;
    on_loop([&] {
        client.emplace(shared, ws);
        client->start_stream(wait_long(stream_ended));
        client->start_load(wait_long(load_ended));
    });
    EXPECT_EQ(shared->session_count(), 1u);
    EXPECT_FALSE(stream_ended);
    on_loop([&] { client.reset(); });
    EXPECT_EQ(shared->session_count(), 0u);
    EXPECT_TRUE(stream_ended);
    EXPECT_FALSE(load_ended);
    // The slot still holds it: a newer request (or a cancel) ends it.
    on_loop([&] { shared->cancel_load(); });
    EXPECT_TRUE(load_ended);
}

TEST_F(SessionFixture, ANewStreamOrLoadReplacesTheRunningOne) {
    bool first_stream = false, second_stream = false, first_load = false, second_load = false;
    std::optional<ClientSession> client, other;
    on_loop([&] {
        client.emplace(shared, ws);
        other.emplace(shared, ws);
        client->start_stream(wait_long(first_stream));
        client->start_load(wait_long(first_load));
    });
    EXPECT_EQ(shared->session_count(), 2u);
    on_loop([&] {
        client->start_stream(wait_long(second_stream));
        other->start_load(wait_long(second_load));   // the latest request wins, whoever asks
    });
    EXPECT_TRUE(first_stream);
    EXPECT_FALSE(second_stream);
    EXPECT_TRUE(first_load);
    EXPECT_FALSE(second_load);
    on_loop([&] { client->cancel_load(); });   // whichever load runs, not only its own
    EXPECT_TRUE(second_load);
    on_loop([&] {
        client.reset();
        other.reset();
    });
}

TEST_F(SessionFixture, PlayPausesWhenTheConnectionThatStartedItEnds) {
    testutil::start(shared->engine, testutil::flat_candles(100));
    ReplayEngine& engine = shared->engine;
    on_loop([&] {
        ClientSession starter(shared, ws);
        testutil::state(engine).is_playing = true;
        starter.start_play(1.0);
        EXPECT_FALSE(shared->play_task()->done());
    });
    EXPECT_TRUE(shared->play_task()->done());
    EXPECT_FALSE(testutil::state(engine).is_playing);

    // A play started by another connection goes on when this one ends.
    std::optional<ClientSession> player;
    on_loop([&] {
        player.emplace(shared, ws);
        testutil::state(engine).is_playing = true;
        player->start_play(1.0);
    });
    on_loop([&] { ClientSession watcher(shared, ws); });
    EXPECT_FALSE(shared->play_task()->done());
    EXPECT_TRUE(testutil::state(engine).is_playing);
    on_loop([&] { player.reset(); });
    EXPECT_TRUE(shared->play_task()->done());
}

}  // namespace
}  // namespace bv
