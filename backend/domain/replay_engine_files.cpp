// Session files: save, load, list and delete. The reader (replay_engine_reader.cpp) checks
// the whole document before the session is replaced, so a bad file changes nothing.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "domain/replay_engine.h"
#include "support/fsutil.h"
#include "support/mapped_file.h"
#include "support/log.h"
#include "support/rounding.h"
#include "support/values.h"

namespace bv {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- operations

std::string ReplayEngine::session_file_name() const {
    // An empty name stands for no session; free_session_file_name and session_file_conflicts both
    // pass it through without touching the disk.
    if (!state) return {};
    const ReplayState& st = *state;
    // A name kept by an earlier save wins over the derived one, so later saves go back to the same
    // file even though the rest of this method would build another name.
    if (!st.file_name.empty()) return st.file_name;
    std::string tail;
    if (st.blind) {
        tail = "blind_" + st.session_id.substr(0, 8);
    } else {
        // The dashes are dropped from the starting date: "2024-03-05" becomes "20240305".
        for (char c : st.from_date)
            if (c != '-') tail.push_back(c);
    }
    std::string name = fsutil::last_component(st.instrument + "_" + st.granularity + "_" + tail + ".json");
    if (auto problem = fsutil::name_problem(name)) throw std::invalid_argument(*problem);
    return name;
}

// Keeps the session's own name unless session_file_conflicts says another replay's file holds it.
// With "a.json" taken it tries "a_2.json", then "a_3.json", up to "a_9999.json", and throws when
// all of them conflict.
std::string ReplayEngine::free_session_file_name() const {
    const std::string first = session_file_name();
    if (first.empty() || !session_file_conflicts(first)) return first;
    const std::string stem = first.substr(0, first.size() - 5);   // without ".json"
    for (int n = 2; n < 10000; ++n) {
        std::string name = stem + "_" + std::to_string(n) + ".json";
        if (auto problem = fsutil::name_problem(name)) throw std::invalid_argument(*problem);
        if (!session_file_conflicts(name)) return name;
    }
    throw std::runtime_error("No queda ning\xC3\xBAn nombre de archivo libre para " + first);
}

namespace {

// Size and modification time of a regular file; zeros when it cannot be read.
std::pair<std::uintmax_t, std::int64_t> stamp_of(const fs::path& path) {
    // symlink_status does not follow links, so a symbolic link gets the zero pair just as a
    // missing file does.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {};
    const auto size = fs::file_size(path, ec);
    if (ec) return {};
    const auto time = fs::last_write_time(path, ec);
    if (ec) return {};
    // The raw tick count of the file clock has no meaning as a date here; it serves only to
    // compare two stamps for equality.
    return {size, static_cast<std::int64_t>(time.time_since_epoch().count())};
}

}  // namespace

// Answers whether writing `name` would overwrite something other than this replay. The cheap
// checks come first: nothing there, then an unchanged stamp from the last save; the file is opened
// only when those do not settle it.
bool ReplayEngine::session_file_conflicts(const std::string& name) const {
    if (!state || name.empty()) return false;
    const fs::path path = backtests_dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    // The file as this replay last wrote it (the automatic saves of a long replay).
    if (name == state->file_name && state->file_stamp.first != 0 && stamp_of(path) == state->file_stamp) return false;
    // The creation time identifies the replay: a file whose created_at equals the session's is an
    // earlier save of it and may be overwritten. One that has no text there counts as a conflict.
    try {
        MappedFile file(path);
        const SessionListEntry e = read_session_entry(file.text(), name);
        return !(e.created_at.is_string() && e.created_at.get_ref<const std::string&>() == state->created_at);
    } catch (const std::exception&) {
        // A file that cannot be read or understood is treated as belonging to someone else, so a
        // free name is sought instead of overwriting it.
        return true;
    }
}

namespace {

// The first figure of the account that is not finite ("balance", "lot_size", ...), or
// nothing. Such a figure is written as null, which the session reader refuses.
std::optional<std::string_view> non_finite_figure(const ReplayState& st) {
    if (!std::isfinite(st.balance)) return "balance";
    if (!std::isfinite(st.initial_balance)) return "initial_balance";
    if (!std::isfinite(st.spread_pips)) return "spread_pips";
    if (!std::isfinite(st.commission_per_lot)) return "commission_per_lot";
    // The field visitor goes on to the end once started, so `!found` is tested at each figure to
    // keep the first name and not the last.
    std::optional<std::string_view> found;
    for (const auto* list : {&st.open_trades, &st.closed_trades, &st.future_trades, &st.pending_trades,
                             &st.future_pending_trades})
        for (const Trade& t : *list)
            for_each_field(kTradeFields, [&](const auto& f) {
                using M = std::decay_t<decltype(t.*f.member)>;
                // The branch is chosen at compile time from the member's type; members that are
                // neither double nor optional double are passed over.
                if constexpr (std::is_same_v<M, double>) {
                    if (!found && !std::isfinite(t.*f.member)) found = f.name;
                } else if constexpr (std::is_same_v<M, std::optional<double>>) {
                    // An empty optional is a valid absence, not a bad figure; only a value that is
                    // present is tested.
                    if (!found && t.*f.member && !std::isfinite(*(t.*f.member))) found = f.name;
                }
            });
    return found;
}

}  // namespace

// The file written must load again: one that would not never replaces the saved one.
std::string ReplayEngine::save_session() {
    if (!state) return {};
    // Writes under the session's own name without asking session_file_conflicts, so whatever file
    // has that name is replaced.
    return save_session_as(session_file_name());
}

std::string ReplayEngine::autosave_session() {
    if (!state) return {};
    // Unlike save_session, this moves to a numbered name when the file there belongs to another
    // replay.
    return save_session_as(free_session_file_name());
}

// Needs a session: `state` is dereferenced unchecked, and both callers above test it first. The
// figures are checked before the directory is created or a file written, so a refusal leaves the
// disk as it was.
std::string ReplayEngine::save_session_as(const std::string& name) {
    ReplayState& st = *state;
    if (auto figure = non_finite_figure(st))
        throw std::runtime_error("La sesi\xC3\xB3n no se puede guardar: '" + std::string(*figure) +
                                 "' no es un n\xC3\xBAmero finito");
    fs::create_directories(backtests_dir);
    // The write happens inside the callback because the text lives in a buffer that is gone once
    // with_session_file_text returns.
    with_session_file_text(st, [&](std::string_view text) { fsutil::atomic_write(backtests_dir / name, text); });
    // Name and stamp are recorded only after the write has returned; if it throws, the session
    // still points to its previous file. The stamp lets the next autosave recognise its own file
    // without parsing it.
    st.file_name = name;
    st.file_stamp = stamp_of(backtests_dir / name);
    return name;
}

// Returns false for a bad name, a missing file or a directory. Only the last component of the
// argument is used, so the file removed is an entry directly in backtests_dir; for a symbolic link
// that is the link and not its target.
bool ReplayEngine::delete_session(const std::string& filename) {
    std::string name = fsutil::last_component(filename);
    if (name.empty() || fsutil::name_problem(name)) return false;
    fs::path p = backtests_dir / name;
    std::error_code ec;
    auto s = fs::symlink_status(p, ec);
    if (ec || !fs::exists(s) || fs::is_directory(s)) return false;
    return fs::remove(p, ec) && !ec;
}

// The JSON value is turned back into text so that it passes through the same reader and checks as
// a file. dump() throws on strings that are not valid UTF-8, and that becomes a SessionDataError
// like other bad data.
void ReplayEngine::load_session(const ojson& data) {
    std::string text;
    try {
        text = data.dump();
    } catch (const ojson::exception& e) {
        throw SessionDataError(std::string("Invalid session data: ") + e.what());
    }
    load_session_text(text);
}

void ReplayEngine::load_session_text(std::string_view text) {
    auto st = read_session_text(text);
    // A session with a candle reference lacks its first candles; it must go through
    // complete_session_candles before the overload taking a ReplayState accepts it.
    if (st->candles_ref)
        throw SessionDataError("Invalid session data: its candles are kept in the candle store");
    load_session(std::move(st));
}

void ReplayEngine::load_session(std::unique_ptr<ReplayState> st) {
    // Checked before the assignment: on a throw the current session stays in place, otherwise the
    // old one is destroyed and this engine owns the new one.
    if (!st || st->candles_ref) throw SessionDataError("Invalid session data: its candles are not all there");
    state = std::move(st);
}

void ReplayEngine::load_session_file(const fs::path& path) {
    // The mapping must outlive the parse, since the reader works on a view into it.
    MappedFile file(path);
    load_session_text(file.text());
}

IndicatorSet session_indicators(std::span<const Candle> candles, const ojson& settings) {
    CandleTable table;
    table.reserve(candles.size());
    for (const Candle& c : candles)
        table.push_row(static_cast<double>(c.time), c.open, c.high, c.low, c.close, static_cast<double>(c.volume));
    return calculate_indicators(table, settings);
}

bool same_indicators(const IndicatorSet& a, const IndicatorSet& b) {
    // Bits are compared instead of values: two NaNs with the same bits count as equal, which ==
    // would deny, while 0.0 and -0.0 count as different.
    const auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
    if (a.has_raw != b.has_raw) return false;
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        // With both end iterators given, series of different lengths compare unequal instead of
        // being read past the end.
        if (!std::equal(a.points[k].begin(), a.points[k].end(), b.points[k].begin(), b.points[k].end(),
                        [&](const IndicatorPoint& p, const IndicatorPoint& q) { return p.time == q.time && same(p.value, q.value); }))
            return false;
        if (!std::equal(a.raw[k].begin(), a.raw[k].end(), b.raw[k].begin(), b.raw[k].end(), same)) return false;
    }
    return true;
}

// Puts back the candles a session file left out. The match is checked before anything in `st`
// changes, so a throw leaves the reference and the later candles intact.
void complete_session_candles(ReplayState& st, std::vector<Candle> stored) {
    if (!st.candles_ref) return;
    const CandlesRef& ref = *st.candles_ref;
    if (!candles_match(ref, stored))
        throw SessionDataError("Invalid session data: the candles found are not those the session was saved with");
    // The stored candles come first in time and the session's own follow. The indicators are then
    // calculated over the joined series, because those after the join depend on the candles before
    // it.
    stored.insert(stored.end(), st.all_candles.begin(), st.all_candles.end());
    if (ref.indicators) {
        st.all_indicators = session_indicators(stored, *ref.indicators);
        st.index_indicators();
    }
    st.all_candles = std::move(stored);
    // Must come last: `ref` refers to the value inside this optional. Clearing it is also what
    // lets load_session accept the session.
    st.candles_ref.reset();
}

void ReplayEngine::set_candles_ref(std::optional<CandlesRef> ref) {
    if (!state) return;
    // The count may run from 0 to the number of candles held: with 500 candles, 500 is accepted
    // and 501 throws. An empty `ref` clears the reference, and the file then holds all the candles
    // again.
    if (ref && (ref->count < 0 || static_cast<std::size_t>(ref->count) > state->all_candles.size()))
        throw std::invalid_argument("a candle reference beyond the session's candles");
    state->candles_ref = std::move(ref);
}

std::vector<SessionListEntry> ReplayEngine::list_sessions() const {
    std::vector<SessionListEntry> out;
    std::error_code ec;
    if (!fs::is_directory(backtests_dir, ec)) return out;
    for (fs::directory_iterator it(backtests_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length is tested first because size() - 5 would wrap around for a shorter name.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const fs::path path = backtests_dir / name;
        try {
            // A separate error code, so a failed check on one entry does not end the loop, which
            // stops once `ec` is set.
            std::error_code sec;
            // A directory named like a session is raised as a read error and logged by the handler
            // below; the listing goes on with the next entry.
            if (fs::is_directory(path, sec)) fsutil::throw_file_error("read", path, EISDIR);
            MappedFile file(path);
            out.push_back(read_session_entry(file.text(), name));
        } catch (const std::exception& e) {
            log_line("Error reading session file " + path.string() + ": " + e.what());
        }
    }
    auto key = [](const SessionListEntry& e) -> std::string_view {
        // An entry without a text created_at gets an empty key and so sorts after the dated ones.
        return e.created_at.is_string() ? std::string_view(e.created_at.get_ref<const std::string&>()) : std::string_view();
    };
    // Descending text order of created_at; entries with equal keys keep the order in which the
    // directory gave them.
    std::stable_sort(out.begin(), out.end(), [&](const SessionListEntry& a, const SessionListEntry& b) {
        return key(a) > key(b);
    });
    return out;
}

}  // namespace bv
