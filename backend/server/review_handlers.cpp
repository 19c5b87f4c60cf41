/*
 * Answers the page's review requests: sends the results of the loaded replay, writes them as an
 * HTML report, and stores or returns the chart pictures of its trades. Both review handlers first
 * refuse while blind dates are hidden, then load the time zones, and only then compute the review.
 * Pictures are kept as data URL text in a folder per replay, and snapshot_problem checks them on
 * arrival and again when they are read back. A replay must be loaded before a handler is called.
 */
#include "server/review_handlers.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "domain/replay_engine.h"
#include "domain/review.h"
#include "domain/time_zone.h"
#include "server/client_session.h"
#include "server/protocol/requests.h"
#include "server/protocol/review_messages.h"
#include "server/shared_state.h"
#include "support/fsutil.h"
#include "support/log.h"

namespace bv {

namespace fs = std::filesystem;

namespace {

// The zones a review reads times in, held for the review's pointers.
struct LoadedZones {
    TimeZone zone;
    std::array<TimeZone, kTradingSessions.size()> sessions;
    // The result points into this object, so it must not outlive it, and the object must not move
    // meanwhile. That is why request_zones hands it out in a unique_ptr, which the handlers keep
    // until the review is done.
    ReviewZones view() const {
        ReviewZones z{&zone, {}};
        for (std::size_t i = 0; i < sessions.size(); ++i) z.sessions[i] = &sessions[i];
        return z;
    }
};

// The zone the request names ("": UTC) and the sessions' zones; nothing, after an error
// to the page, for a zone that is not known.
std::unique_ptr<LoadedZones> request_zones(const protocol::ReviewRequest& req, const SafeSend& send) {
    // An empty name needs no lookup; a name that cannot be loaded leaves `zone` empty and ends the
    // request with an error.
    std::optional<TimeZone> zone = req.time_zone.empty() ? TimeZone::utc() : load_time_zone(req.time_zone);
    if (!zone) {
        send.error("Zona horaria desconocida: " + req.time_zone, "review_time_zone_unknown");
        return nullptr;
    }
    // UTC stands in for each session first, so a session whose zone fails to load below keeps UTC
    // and the review still goes ahead.
    auto out = std::unique_ptr<LoadedZones>(new LoadedZones{*zone, {TimeZone::utc(), TimeZone::utc(), TimeZone::utc(), TimeZone::utc()}});
    for (std::size_t i = 0; i < kTradingSessions.size(); ++i) {
        if (auto z = load_time_zone(kTradingSessions[i].zone)) out->sessions[i] = std::move(*z);
        else if (std::string_view(kTradingSessions[i].zone) == "America/New_York") out->sessions[i] = new_york();
        else log_line(std::string("[REVIEW] no zone file for ") + kTradingSessions[i].zone + ": its session counts in UTC");
    }
    return out;
}

// While a blind backtest hides its dates, its review would show them.
bool refused_while_blind(const ReplayState& st, const SafeSend& send) {
    if (st.blind != BlindState::hidden) return false;
    send.error("La revisi\xC3\xB3n muestra fechas: termina antes la sesi\xC3\xB3n a ciegas", "review_blind_hidden");
    return true;
}

// Accepts 1 to 32 lowercase hex digits: "3fa9" passes, "3FA9" and "../x" do not. Without dots or
// separators an accepted id can serve as one file or folder name and cannot lead to another
// folder.
bool is_hex_id(std::string_view id) {
    return !id.empty() && id.size() <= 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The pointer leads into the session's own lists, so it holds only as long as these stay
// unchanged. Pending trades are searched too, after the open and closed ones.
const Trade* find_trade(const ReplayState& st, std::string_view id) {
    for (const auto* list : {&st.open_trades, &st.closed_trades, &st.pending_trades})
        for (const Trade& t : *list)
            if (t.id == id) return &t;
    return nullptr;
}

// Trade "3fa9" at moment "entry" gives 3fa9_entry.txt. The extension is .txt because the content
// is the data URL as text, not the picture's bytes.
fs::path snapshot_file(const ReplayEngine& engine, const std::string& trade_id, std::string_view moment) {
    return snapshot_folder(engine) / (trade_id + "_" + std::string(moment) + ".txt");
}

}  // namespace

std::string snapshot_problem(std::string_view image) {
    // The size is tested first, so an oversized text is refused before its characters are scanned.
    // The limit is 512 << 10 = 524288 bytes, and the shift back by 10 shows it as 512 KB.
    if (image.size() > kSnapshotBytes)
        return "Imagen demasiado grande (m\xC3\xA1ximo " + std::to_string(kSnapshotBytes >> 10) + " KB)";
    std::string_view data;
    // `data` stays empty when neither prefix matches, so another picture type and a prefix with
    // nothing after it end in the same refusal below.
    for (std::string_view prefix : {"data:image/jpeg;base64,", "data:image/png;base64,"})
        if (image.substr(0, prefix.size()) == prefix) data = image.substr(prefix.size());
    // Padded base64 comes in groups of four characters, so "QUJD" passes and "QUJ" fails on its
    // length. Only the form is tested; nothing is decoded.
    const bool base64 = !data.empty() && data.size() % 4 == 0 && std::all_of(data.begin(), data.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    });
    if (!base64) return "La imagen debe ser una imagen JPEG o PNG en base64 (data URL)";
    return "";
}

fs::path snapshot_folder(const ReplayEngine& engine) {
    const ReplayState* st = engine.session();
    if (!st) return engine.backtests_dir / "snapshots" / "none";
    // The journal id comes from a session file: a folder name only when it is an id.
    const std::string& id = st->journal_id && is_hex_id(*st->journal_id) ? *st->journal_id : st->session_id;
    return engine.backtests_dir / "snapshots" / id;
}

// Covers closed trades alone. A trade without a usable picture gets no entry in the map, so a
// lookup by id can come back empty.
std::map<std::string, TradeSnapshots> read_snapshots(const ReplayEngine& engine) {
    std::map<std::string, TradeSnapshots> out;
    const ReplayState* st = engine.session();
    if (!st) return out;
    for (const Trade& t : st->closed_trades) {
        TradeSnapshots s;
        // Each pair ties a moment to the member it fills. A file that is missing or no longer
        // passes the check leaves its member empty and does not stop the others.
        for (auto [moment, slot] : {std::pair{"entry", &s.entry}, std::pair{"exit", &s.exit}}) {
            auto text = fsutil::read_regular_file(snapshot_file(engine, t.id, moment));
            if (text && snapshot_problem(*text).empty()) *slot = std::move(*text);
        }
        if (!s.entry.empty() || !s.exit.empty()) out.emplace(t.id, std::move(s));
    }
    return out;
}

// Works byte by byte, so a letter of two UTF-8 bytes becomes two underscores. "..EUR/USD 1" turns
// into "..EUR_USD_1" and, once the leading dots are gone, "EUR_USD_1". The cut at 80 bytes comes
// before the dots are removed, so the result may be shorter.
std::string report_file_stem(std::string_view session_name) {
    std::string out;
    for (char c : session_name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        out += keep ? c : '_';
        if (out.size() >= 80) break;
    }
    // No name of dots alone ("." and ".." name folders) and no hidden file.
    while (!out.empty() && out.front() == '.') out.erase(out.begin());
    return out.empty() ? "informe" : out;
}

void backtest_review(const ojson& data, ClientSession& client) {
    const ReplayEngine& engine = client.shared().engine;
    const ReplayState& st = *engine.session();
    if (refused_while_blind(st, client.send())) return;
    const auto zones = request_zones(protocol::read_request<protocol::ReviewRequest>(data), client.send());
    if (!zones) return;
    client.send().text(review_message(st, review_of(st, zones->view())));
}

void backtest_export_report(const ojson& data, ClientSession& client) {
    const ReplayEngine& engine = client.shared().engine;
    const ReplayState& st = *engine.session();
    if (refused_while_blind(st, client.send())) return;
    const auto zones = request_zones(protocol::read_request<protocol::ReviewRequest>(data), client.send());
    if (!zones) return;
    const std::string html = review_report_html(st, review_of(st, zones->view()), *engine.get_statistics(),
                                                zones->zone, read_snapshots(engine));
    const fs::path folder = "exports";
    const std::string stem = report_file_stem(session_display_name(st)) + "_" + st.session_id;
    try {
        fs::create_directories(folder);
        std::string name = stem + ".html";
        // Tries name.html, then name_2.html, name_3.html and so on until one is free.
        // symlink_status looks at the link itself, so a link whose target is gone also counts as
        // taken.
        for (int n = 2; fs::exists(fs::symlink_status(folder / name)); ++n) name = stem + "_" + std::to_string(n) + ".html";
        fsutil::atomic_write(folder / name, html);
        log_line("[REVIEW] report written: " + (folder / name).string());
        client.send()(protocol::BacktestReportReady{name, fs::absolute(folder / name).lexically_normal().string()});
    } catch (const std::exception& e) {
        client.send().error(std::string("No se pudo escribir el informe: ") + e.what(), "report_write_failed");
    }
}

// The moment, the trade and the picture are checked before anything is written, and each refusal
// goes out under the one code snapshot_refused.
void trade_snapshot(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    const auto req = protocol::read_request<protocol::TradeSnapshot>(data);
    const auto refuse = [&](const std::string& text) { client.send().error(text, "snapshot_refused"); };
    if (req.moment != "entry" && req.moment != "exit") return refuse("Momento no v\xC3\xA1lido: debe ser entry o exit");
    const Trade* trade = find_trade(*engine.session(), req.id());
    if (!trade || !is_hex_id(trade->id)) return refuse("Operaci\xC3\xB3n no encontrada");
    if (const std::string problem = snapshot_problem(req.image); !problem.empty()) return refuse(problem);
    try {
        // Has to run before the folder is worked out, because snapshot_folder prefers the journal
        // id to the session id.
        const bool first = engine.keep_journal();
        fs::create_directories(snapshot_folder(engine));
        fsutil::atomic_write(snapshot_file(engine, trade->id, req.moment), req.image);
        // A replay on disk names its pictures' folder in its file at once.
        if (first && !engine.session()->file_name.empty()) engine.autosave_session();
    } catch (const std::exception& e) {
        refuse(std::string("No se pudo guardar la imagen: ") + e.what());
    }
}

// An unknown trade is no error here: the answer repeats the requested id with both pictures empty.
void trade_snapshot_get(const ojson& data, ClientSession& client) {
    const ReplayEngine& engine = client.shared().engine;
    const auto req = protocol::read_request<protocol::TradeRef>(data);
    const Trade* trade = find_trade(*engine.session(), req.id());
    protocol::TradeSnapshotData msg{req.trade_id, {}, {}};
    if (trade && is_hex_id(trade->id)) {
        const auto kept = [&](const char* moment) -> std::optional<std::string> {
            auto text = fsutil::read_regular_file(snapshot_file(engine, trade->id, moment));
            if (text && snapshot_problem(*text).empty()) return text;
            return std::nullopt;
        };
        msg.entry = kept("entry");
        msg.exit = kept("exit");
    }
    client.send()(msg);
}

}  // namespace bv
