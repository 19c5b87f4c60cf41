// Replay engine figures: a step with its message in a session with 1,000 closed
// trades; saving, loading and holding a 500,000-candle session with its indicators; the
// higher timeframe beside a replay 400,000 candles in.
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "domain/higher_timeframe.h"
#include "domain/json_out.h"
#include "domain/replay_engine.h"
#include "server/protocol/challenge_messages.h"
#include "server/protocol/replay_messages.h"
#include "server/protocol/study_messages.h"
#include "server/session_keeper.h"
#include "replay_test_util.h"
#include "support/fsutil.h"
#include "support/rounding.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCandles = 500000;

// A random walk of M5 candles with 5-decimal prices and indicator values with 4
// decimals, one point per candle (as a full computation gives after its warm-up).
void make_history(std::size_t n, std::vector<Candle>& candles, IndicatorSet& ind) {
    std::mt19937_64 gen(42);
    std::normal_distribution<double> step(0, 0.0004);
    std::uniform_real_distribution<double> osc(0, 100);
    double price = 1.08;
    candles.reserve(n);
    const std::int64_t t0 = 1577836800;
    for (std::size_t i = 0; i < n; ++i) {
        double open = price;
        double close = round_half_even(open + step(gen), 5);
        double high = round_half_even(std::max(open, close) + std::fabs(step(gen)) / 2, 5);
        double low = round_half_even(std::min(open, close) - std::fabs(step(gen)) / 2, 5);
        candles.push_back({t0 + static_cast<std::int64_t>(i) * 300, open, high, low, close,
                           static_cast<std::int64_t>(100 + gen() % 5000)});
        price = close;
    }
    ind.has_raw = true;
    for (auto* raw : {&ind.raw[RSI], &ind.raw[STOCH_K], &ind.raw[STOCH_D]}) raw->reserve(n);
    for (auto* pts : {&ind.points[RSI], &ind.points[STOCH_K], &ind.points[STOCH_D]}) pts->reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = round_half_even(osc(gen), 4), k = round_half_even(osc(gen), 4),
                     d = round_half_even(osc(gen), 4);
        ind.points[RSI].push_back({candles[i].time, r});
        ind.points[STOCH_K].push_back({candles[i].time, k});
        ind.points[STOCH_D].push_back({candles[i].time, d});
        ind.raw[RSI].push_back(r);
        ind.raw[STOCH_K].push_back(k);
        ind.raw[STOCH_D].push_back(d);
    }
}

void start_big_session(ReplayEngine& e, std::size_t n = kCandles) {
    std::vector<Candle> candles;
    IndicatorSet ind;
    make_history(n, candles, ind);
    e.start_session(std::move(candles), instrument_record("EUR_USD"), "M5", 10000.0, std::move(ind), "2020-01-01");
}

// 1,000 closed trades with notes and three open trades without levels.
void add_trades(ReplayEngine& e) {
    auto& st = testutil::state(e);
    for (int i = 0; i < 1000; ++i) {
        Trade t;
        t.id = std::to_string(1000000 + i);
        t.id.insert(t.id.begin(), 't');
        t.instrument = st.instrument;
        t.direction = i % 2 ? Side::buy : Side::sell;
        t.entry_time = st.all_candles[static_cast<std::size_t>(i)].time;
        t.entry_price = 1.08123 + i * 1e-5;
        t.lot_size = 0.1;
        t.stop_loss = 1.07512;
        t.take_profit = 1.09876;
        t.exit_time = t.entry_time + 3600;
        t.exit_price = 1.08456;
        t.pnl_pips = round_half_even((i % 7 - 3) * 3.3, 1);
        t.pnl_usd = round_half_even((i % 7 - 3) * 3.3, 2);
        t.status = TradeStatus::closed;
        t.result = i % 3 ? ExitReason::take_profit : ExitReason::stop_loss;
        t.risk_percent = 1.0;
        t.notes = "trade note " + std::to_string(i);
        st.closed_trades.push_back(std::move(t));
    }
    testutil::state(e).recalculate_balance();
    st.current_index = 2000;
    for (int i = 0; i < 3; ++i) e.open_trade(Side::buy, 0.1);
}

// A forward step and the play loop's replay_candle text.
void BM_StepWithPlayMessage(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); add_trades(e); }
    testutil::state(e).current_index = 200000;
    std::size_t bytes = 0;
    for (auto _ : s) {
        auto [revealed, closed] = e.step_forward(1);
        auto msgs = play_iteration_messages(e, revealed, closed);
        bytes = msgs[0].size();
        benchmark::DoNotOptimize(msgs);
    }
    s.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StepWithPlayMessage)->Unit(benchmark::kMicrosecond);

// A forward step and the step command's replay_candle text (indicator points by search).
void BM_StepWithStepMessage(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); add_trades(e); }
    testutil::state(e).current_index = 200000;
    for (auto _ : s) {
        auto [revealed, closed] = e.step_forward(1);
        auto msg = step_candle_message(e, revealed.front());
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_StepWithStepMessage)->Unit(benchmark::kMicrosecond);

// A challenge every check runs for and no step ends (limits far away).
ChallengeRules loose_challenge() {
    ChallengeRules r;
    r.daily_loss_limit = 1e9;
    r.max_drawdown = 1e9;
    r.drawdown_kind = DrawdownKind::trailing;
    r.profit_target = 1e9;
    r.min_trading_days = 5;
    return r;
}

// BM_StepWithPlayMessage in challenge mode: the step's checks (three open trades valued at
// the candle's worst price) and the challenge_update text when the figures changed.
void BM_StepWithChallenge(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); add_trades(e); e.set_challenge(loose_challenge()); }
    testutil::state(e).current_index = 200000;
    for (auto _ : s) {
        auto [revealed, closed] = e.step_forward(1);
        auto msgs = play_iteration_messages(e, revealed, closed);
        if (auto update = challenge_update_message(e)) msgs.push_back(std::move(*update));
        benchmark::DoNotOptimize(msgs);
    }
}
BENCHMARK(BM_StepWithChallenge)->Unit(benchmark::kMicrosecond);

// The studies a replay shows: every kind with its defaults.
std::vector<studies::StudySetup> every_study() {
    std::vector<studies::StudySetup> out;
    for (std::size_t k = 0; k < studies::kKindCount; ++k)
        out.push_back(studies::read_study_setup({{"kind", studies::kind_info(static_cast<studies::Kind>(k)).name}}));
    return out;
}

// A forward step and the replay_studies text after it, every kind on the chart, 200,000
// candles in: the studies step over the revealed candle only.
void BM_StepWithStudiesMessage(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); e.set_studies(every_study()); }
    testutil::state(e).current_index = 200000;
    replay_studies_message(e, 200000);   // the state after the candles revealed so far
    std::size_t bytes = 0;
    for (auto _ : s) {
        auto [revealed, closed] = e.step_forward(1);
        const std::string msg = replay_studies_since(e, revealed.front().time);
        bytes = msg.size();
        benchmark::DoNotOptimize(msg);
    }
    s.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StepWithStudiesMessage)->Unit(benchmark::kMicrosecond);

// A rewind of one candle and its replay_studies text (the window's 500 values): the
// studies computed again over the 200,000 candles revealed.
void BM_RewindWithStudiesMessage(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); e.set_studies(every_study()); }
    testutil::state(e).current_index = 200000;
    for (auto _ : s) {
        e.step_backward(1);
        const std::string msg = replay_studies_message(e, shown_index(e) - 500);
        benchmark::DoNotOptimize(msg);
        s.PauseTiming();
        testutil::state(e).current_index = 200000;
        s.ResumeTiming();
    }
}
BENCHMARK(BM_RewindWithStudiesMessage)->Unit(benchmark::kMillisecond);

// A forward step and the side chart's replay_studies text after its update, every kind on
// an H4 chart beside the M5 replay, 200,000 candles in: the studies step over the periods
// the step changed (the forming one from the state), not over the whole fold.
void BM_StepWithSideChartStudies(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) {
        start_big_session(e);
        e.set_side_chart(1, "H4", ojson::object());
        e.set_side_studies(1, every_study());
    }
    testutil::state(e).current_index = 200000;
    side_studies_message(e, 1);   // the state after the periods revealed so far
    std::size_t bytes = 0;
    for (auto _ : s) {
        auto [revealed, closed] = e.step_forward(1);
        const std::string msg = side_studies_message(e, 1, revealed.front().time);
        bytes = msg.size();
        benchmark::DoNotOptimize(msg);
    }
    s.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StepWithSideChartStudies)->Unit(benchmark::kMicrosecond);

// BM_StepWithPlayMessage with the check of the automatic save after each step (none due):
// what the keeper adds to every step and play iteration.
void BM_StepWithPlayMessageAndKeeper(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); add_trades(e); }
    testutil::state(e).current_index = 200000;
    SessionKeeper keeper;
    const SafeSend send{[](std::string) {}, {}};
    keeper.watch(e, send);
    for (auto _ : s) {
        auto [revealed, closed] = e.step_forward(1);
        auto msgs = play_iteration_messages(e, revealed, closed);
        keeper.watch(e, send);
        benchmark::DoNotOptimize(msgs);
    }
}
BENCHMARK(BM_StepWithPlayMessageAndKeeper)->Unit(benchmark::kMicrosecond);

// A play iteration at speed 500 (50 candles) with the H4 view's update beside the M5
// replay: every revealed candle aggregated again, RSI and Stochastic over the periods.
void BM_StepWithHigherTimeframeUpdate(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) start_big_session(e);
    testutil::state(e).side_charts[0].timeframe = "H4";
    std::size_t bytes = 0;
    for (auto _ : s) {
        s.PauseTiming();
        testutil::state(e).current_index = 400000;
        s.ResumeTiming();
        auto [revealed, closed] = e.step_forward(50);
        std::string msg = htf_message(e, 0, revealed.front().time);
        bytes = msg.size();
        benchmark::DoNotOptimize(msg);
    }
    s.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StepWithHigherTimeframeUpdate)->Unit(benchmark::kMillisecond);

// The whole H4 view (after a rewind, a jump or a pause): its last 1,000 periods.
void BM_HigherTimeframeWholeView(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) start_big_session(e);
    testutil::state(e).side_charts[0].timeframe = "H4";
    testutil::state(e).current_index = 400000;
    std::size_t bytes = 0;
    for (auto _ : s) {
        std::string msg = htf_message(e, 0);
        bytes = msg.size();
        benchmark::DoNotOptimize(msg);
    }
    s.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HigherTimeframeWholeView)->Unit(benchmark::kMillisecond);

// Session files go to a temporary folder, removed at exit.
const fs::path kBenchDir = fs::temp_directory_path() / ("bench_replay_" + std::to_string(::getpid()));
struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(kBenchDir, ec);
    }
} cleanup;

const fs::path& bench_dir() { return kBenchDir; }

void BM_SaveSession(benchmark::State& s) {
    ReplayEngine e(bench_dir() / "backtests");
    start_big_session(e);
    add_trades(e);
    std::string name;
    for (auto _ : s) {
        name = e.save_session();
        benchmark::DoNotOptimize(name);
    }
    s.counters["file_MB"] = static_cast<double>(fs::file_size(bench_dir() / "backtests" / name)) / 1e6;
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond)->Iterations(5);

// An automatic save of the same session: the check that the file is this backtest's, then
// the save.
void BM_AutoSaveSession(benchmark::State& s) {
    ReplayEngine e(bench_dir() / "autosave");
    start_big_session(e);
    add_trades(e);
    e.autosave_session();
    for (auto _ : s) benchmark::DoNotOptimize(e.autosave_session());
}
BENCHMARK(BM_AutoSaveSession)->Unit(benchmark::kMillisecond)->Iterations(5);

// Only the text (no disk).
void BM_SessionFileText(benchmark::State& s) {
    ReplayEngine e;
    start_big_session(e);
    for (auto _ : s) benchmark::DoNotOptimize(session_file_text(testutil::state(e)));
}
BENCHMARK(BM_SessionFileText)->Unit(benchmark::kMillisecond)->Iterations(5);

// Read the file, parse, check and build the session (what loading by file name does).
void BM_LoadSession(benchmark::State& s) {
    fs::path file;
    {
        ReplayEngine e(bench_dir() / "backtests");
        start_big_session(e);
        add_trades(e);
        file = bench_dir() / "backtests" / e.save_session();
    }
    ReplayEngine l(bench_dir() / "backtests");
    for (auto _ : s) {
        l.load_session_file(file);
        benchmark::DoNotOptimize(l.session());
    }
    s.counters["candles"] = static_cast<double>(testutil::state(l).all_candles.size());
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond)->Iterations(5);

// The listing of saved sessions with one 500,000-candle file (its small members read,
// the candles and indicators checked and skipped).
void BM_ListSessions(benchmark::State& s) {
    const fs::path dir = bench_dir() / "listing";
    {
        ReplayEngine e(dir);
        start_big_session(e);
        add_trades(e);
        e.save_session();
    }
    ReplayEngine l(dir);
    for (auto _ : s) {
        auto list = l.list_sessions();
        if (list.size() != 1) s.SkipWithError("the session file was not listed");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->Iterations(5);

// The backtest_loaded_session message of the whole session.
void BM_LoadedSessionMessage(benchmark::State& s) {
    ReplayEngine e;
    start_big_session(e);
    add_trades(e);
    std::size_t bytes = 0;
    for (auto _ : s) {
        auto m = loaded_session_message(e);
        bytes = m.size();
        benchmark::DoNotOptimize(m);
    }
    s.counters["message_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LoadedSessionMessage)->Unit(benchmark::kMillisecond)->Iterations(5);

// Heap held by a loaded 500,000-candle session (malloc's in-use bytes before and
// after), and the process's resident size with it.
void BM_SessionMemory(benchmark::State& s) {
    fs::path file;
    {
        ReplayEngine e(bench_dir() / "backtests");
        start_big_session(e);
        add_trades(e);
        file = bench_dir() / "backtests" / e.save_session();
    }
    auto text = fsutil::read_file(file);
    double held = 0, rss = 0;
    for (auto _ : s) {
        ReplayEngine l;
        malloc_trim(0);
        const auto before = mallinfo2().uordblks + mallinfo2().hblkhd;
        l.load_session_text(*text);
        const auto after = mallinfo2().uordblks + mallinfo2().hblkhd;
        held = static_cast<double>(after - before) / 1e6;
        long pages = 0, resident = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        rss = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
    }
    s.counters["session_MB"] = held;
    s.counters["process_rss_MB_with_file_text"] = rss;
}
BENCHMARK(BM_SessionMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// 1,000 closed trades spread over the history (one every 400 candles, each closed 12
// candles later), the replay at candle 400,000 with three open trades trailing their stop
// for the last 1,000 candles.
void add_spread_trades(ReplayEngine& e) {
    auto& st = testutil::state(e);
    st.current_index = 399000;
    for (int i = 0; i < 1000; ++i) {
        st.current_index = i * 400;
        Trade t = e.open_trade(i % 2 ? Side::buy : Side::sell, 0.1, std::nullopt, std::nullopt);
        st.current_index += 12;
        e.close_trade(t.id);
    }
    st.current_index = 399000;
    for (int i = 0; i < 3; ++i) e.open_trade(Side::buy, 0.1, 1.0, std::nullopt, std::nullopt, 0, 10.0);
    st.current_index = 400000;
}

// A backward step of one candle in a 500,000-candle session with 1,000 trades: the engine
// alone (the account put back as it stood on the candle before).
void BM_BackwardStep(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); add_spread_trades(e); }
    for (auto _ : s) {
        e.step_backward(1);
        s.PauseTiming();
        e.step_forward(1);
        s.ResumeTiming();
    }
}
BENCHMARK(BM_BackwardStep)->Unit(benchmark::kMicrosecond);

// BM_BackwardStep in challenge mode: the challenge made again from the 1,000 trades.
void BM_BackwardStepWithChallenge(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); add_spread_trades(e); e.set_challenge(loose_challenge()); }
    for (auto _ : s) {
        e.step_backward(1);
        s.PauseTiming();
        e.step_forward(1);
        s.ResumeTiming();
    }
}
BENCHMARK(BM_BackwardStepWithChallenge)->Unit(benchmark::kMicrosecond);

// The answer's candles and points after a rewind 400,000 candles in: every revealed
// candle (the answer's form before it became a window) against the window of the last
// 501 the page keeps.
void BM_RewindAnswerEveryCandle(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); testutil::state(e).current_index = 400000; }
    for (auto _ : s) {
        json_text::Writer w;
        json_out::write(w, e.get_visible_candles());
        json_out::write_points(w, e.get_current_indicators());
        benchmark::DoNotOptimize(w.take());
    }
}
BENCHMARK(BM_RewindAnswerEveryCandle)->Unit(benchmark::kMillisecond);

void BM_RewindAnswerWindow(benchmark::State& s) {
    static ReplayEngine e;
    if (!e.session()) { start_big_session(e); testutil::state(e).current_index = 400000; }
    for (auto _ : s) {
        const HigherTimeframeView win = shown_range(e, 400000 - 500, 400001);
        json_text::Writer w;
        json_out::write(w, win.candles);
        json_out::write_points(w, win.indicators);
        benchmark::DoNotOptimize(w.take());
    }
}
BENCHMARK(BM_RewindAnswerWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bv
