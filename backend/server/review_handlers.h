// The review of a replay's results: the review message, the HTML report written to the
// exports folder, and the chart pictures the page takes when a trade opens and closes.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "domain/review_report.h"
#include "support/json_text.h"

namespace bv {

class ClientSession;
class ReplayEngine;

// backtest_review {time_zone?} -> backtest_review.
void backtest_review(const ojson& data, ClientSession& client);
// backtest_export_report {time_zone?}: writes exports/<name>_<session id>.html (never over
// another file) -> backtest_report_ready {filename, path}.
void backtest_export_report(const ojson& data, ClientSession& client);
// trade_snapshot {trade_id, moment: "entry" | "exit", image: a data URL}: kept with the
// replay, for the report and the trade table.
void trade_snapshot(const ojson& data, ClientSession& client);
// trade_snapshot_get {trade_id} -> trade_snapshot_data {trade_id, entry, exit} (null: none).
void trade_snapshot_get(const ojson& data, ClientSession& client);

// The largest picture kept, in bytes of its data URL.
inline constexpr std::size_t kSnapshotBytes = 512u << 10;
// Why `image` is not a picture the replay keeps (a JPEG or PNG data URL in base64 within
// kSnapshotBytes), or "" when it is.
std::string snapshot_problem(std::string_view image);
// The folder of the pictures of the engine's replay: backtests/snapshots/<session id>.
std::filesystem::path snapshot_folder(const ReplayEngine& engine);
// The pictures kept for the replay's trades, by trade id.
std::map<std::string, TradeSnapshots> read_snapshots(const ReplayEngine& engine);
// A name for the report file made only of letters, digits, '-', '_' and '.' ("informe"
// when nothing is left).
std::string report_file_stem(std::string_view session_name);

}  // namespace bv
