/*
 * Decides after each command or play step whether the replay must be saved, and announces its end
 * once. watch compares the session with the marks left by the previous call, and passes the work
 * to save or, for a hidden blind backtest at its end, to reveal. The marks belong to one session
 * id and start afresh when another replay appears.
 */
#include "server/session_keeper.h"

#include "server/protocol/replay_messages.h"
#include "support/log.h"

namespace bv {

protocol::ReplayEnded replay_ended_message(const ReplayState& st) {
    return {st.end_date ? "end_date" : "history", st.end_date,
            st.end_date ? "El backtest ha llegado a su fecha final (" + *st.end_date +
                              "): no se puede avanzar m\xC3\xA1s."
                        : std::string("El backtest ha llegado a la \xC3\xBAltima vela disponible."),
            st.session_id};
}

void SessionKeeper::watch(ReplayEngine& engine, const SafeSend& send, Clock::time_point now) {
    const ReplayState* st = engine.session();
    if (!st) return;
    if (st->session_id != session_id_) {
        session_id_ = st->session_id;
        saved_ = trade_mark(*st);
        saved_at_ = now;
        failure_told_ = false;
        // A replay opened on its last candle counts as already announced, so replay_ended is not
        // sent for it.
        end_told_ = st->at_last_candle();
        return;
    }
    const bool at_end = st->at_last_candle();
    if (at_end && !end_told_) {
        end_told_ = true;
        send(replay_ended_message(*st));
        if (st->blind == BlindState::hidden) {
            reveal(engine, send);   // saves too
            // reveal has just saved and renewed the marks, so the check for a due save is skipped.
            return;
        }
    } else if (!at_end) {
        end_told_ = false;   // a rewind: reaching the end again tells again
    }
    const double since = std::chrono::duration<double>(now - saved_at_).count();
    if (autosave_due(saved_, trade_mark(*st), st->is_playing, since)) save(engine, send, now);
}

void SessionKeeper::reveal(ReplayEngine& engine, const SafeSend& send) {
    const ReplayState* st = engine.session();
    if (!st || st->blind != BlindState::hidden) return;
    // Changed before the message and the save, so both work from the revealed state. A second call
    // then stops at the test above.
    engine.set_blind(BlindState::revealed);
    send(protocol::BacktestRevealed{protocol::session_info(*st), st->session_id, st->target_date, st->from_date});
    save(engine, send, Clock::now());
}

void SessionKeeper::save(ReplayEngine& engine, const SafeSend& send, Clock::time_point now) {
    const ReplayState& st = *engine.session();
    // The marks move before the attempt, so a failed save is not repeated at every step but waits
    // until autosave_due asks again.
    saved_ = trade_mark(st);
    saved_at_ = now;
    try {
        const std::string name = engine.autosave_session();
        failure_told_ = false;
        send(protocol::BacktestAutosaved{name, st.session_id});
    } catch (const std::exception& e) {
        // Tried again at the next trade event or minute of play; told once.
        log_line(std::string("[REPLAY] Automatic save failed: ") + e.what());
        if (!failure_told_) {
            failure_told_ = true;
            send.error(std::string("No se pudo guardar la sesi\xC3\xB3n autom\xC3\xA1ticamente: ") + e.what() +
                           ". El backtest sigue; se volver\xC3\xA1 a intentar.",
                       "backtest_autosave_failed");
        }
    }
}

}  // namespace bv
