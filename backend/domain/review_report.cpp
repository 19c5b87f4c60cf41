// The HTML report of a replay, charts as inline SVG (see review_report.h).
#include "domain/review_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "domain/replay_engine.h"
#include "domain/time_zone.h"

namespace bv {

namespace {

// Escapes both kinds of quote as well as the markup characters, so the result fits in element text
// and in quoted attributes. Other bytes pass unchanged, which keeps UTF-8 sequences whole.
std::string esc(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v == 0 ? 0.0 : v);   // no "-0.00"
    return buf;
}

// A missing value shows as a dash, to tell it apart from a real 0.
std::string opt_fixed(const std::optional<double>& v, int decimals) { return v ? fixed(*v, decimals) : "\xE2\x80\x94"; }

std::string duration(std::int64_t seconds) {
    // Each unit is taken from the remainder of the larger one, and leftover seconds are dropped:
    // 93900 gives "1d 2h 05m". Days are left out when 0. Expects no negative input, which
    // trade_excursion ensures for holding times.
    const std::int64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
    std::string out;
    if (days) out += std::to_string(days) + "d ";
    out += std::to_string(hours) + "h " + (minutes < 10 ? "0" : "") + std::to_string(minutes) + "m";
    return out;
}

constexpr const char* kGreen = "#26a69a";
constexpr const char* kRed = "#ef5350";
constexpr const char* kBlue = "#2962ff";

// A bar per value, labels under the bars; bars above the zero line in green, below in red
// (or all in `color`).
std::string bar_chart(const std::vector<std::pair<std::string, double>>& bars, const char* color = nullptr) {
    const double w = 880, h = 200, left = 50, bottom = 36, top = 12;
    // Both limits start at 0, so the zero line is inside the plot even when all values have the
    // same sign.
    double hi = 0, lo = 0;
    for (const auto& b : bars) {
        hi = std::max(hi, b.second);
        lo = std::min(lo, b.second);
    }
    // With no bars or only zeros the range would be empty and y() would divide by 0.
    if (hi == lo) hi = lo + 1;
    const double plot_h = h - bottom - top;
    // SVG y grows downward, so the highest value maps to the top margin. With hi 100, lo -50 and a
    // plot height of 152, 100 lands at 12, 0 at about 113.3 and -50 at 164.
    const auto y = [&](double v) { return top + (hi - v) / (hi - lo) * plot_h; };
    // The width is shared equally among the bars; the minimum of 1 avoids dividing by 0 when there
    // are none. Seven bars get about 118.6 each.
    const double slot = (w - left) / static_cast<double>(std::max<std::size_t>(1, bars.size()));
    std::string s = "<svg class=\"chart\" viewBox=\"0 0 " + fixed(w, 0) + " " + fixed(h, 0) + "\" width=\"" +
                    fixed(w, 0) + "\" height=\"" + fixed(h, 0) + "\">";
    s += "<line x1=\"" + fixed(left, 0) + "\" x2=\"" + fixed(w, 0) + "\" y1=\"" + fixed(y(0), 1) + "\" y2=\"" +
         fixed(y(0), 1) + "\" stroke=\"#888\"/>";
    s += "<text x=\"" + fixed(left - 4, 0) + "\" y=\"" + fixed(y(hi) + 4, 1) + "\" text-anchor=\"end\">" + fixed(hi, 2) +
         "</text>";
    s += "<text x=\"" + fixed(left - 4, 0) + "\" y=\"" + fixed(y(lo) + 4, 1) + "\" text-anchor=\"end\">" + fixed(lo, 2) +
         "</text>";
    for (std::size_t i = 0; i < bars.size(); ++i) {
        // A bar fills 70% of its slot, with 15% left free on each side.
        const double v = bars[i].second, x = left + slot * static_cast<double>(i) + slot * 0.15;
        // One of the two ends is the zero line, whatever the sign. Taking the larger value as the
        // top keeps the height from being negative, which an SVG rect does not allow.
        const double y0 = y(std::max(v, 0.0)), y1 = y(std::min(v, 0.0));
        // The minimum height of 0.5 leaves a thin mark for a value of 0, so an empty group is
        // still visible and its tooltip can be reached.
        s += "<rect x=\"" + fixed(x, 1) + "\" y=\"" + fixed(y0, 1) + "\" width=\"" + fixed(slot * 0.7, 1) +
             "\" height=\"" + fixed(std::max(y1 - y0, 0.5), 1) + "\" fill=\"" + (color ? color : v >= 0 ? kGreen : kRed) +
             "\"><title>" + esc(bars[i].first) + ": " + fixed(v, 2) + "</title></rect>";
        // Half of the 0.7 bar width, so the label is centred under its bar.
        s += "<text x=\"" + fixed(x + slot * 0.35, 1) + "\" y=\"" + fixed(h - bottom + 14, 1) +
             "\" text-anchor=\"middle\">" + esc(bars[i].first) + "</text>";
    }
    return s + "</svg>";
}

// The balance after each trade, and under it the drawdown from the running peak; dates
// of the first, middle and last points on the axis.
std::string equity_chart(const Review& r, const TimeZone& zone) {
    const double w = 880, left = 70, eq_h = 220, dd_h = 100, gap = 30, bottom = 24;
    const double h = eq_h + gap + dd_h + bottom;
    const auto& pts = r.equity;
    // Needs at least one point, which review_of provides even without trades. The tiny floor on
    // dd_max lets yd() divide when there was no drawdown at all.
    double hi = pts.front().balance, lo = hi, dd_max = std::max(r.max_drawdown_usd, 1e-9);
    for (const auto& p : pts) {
        hi = std::max(hi, p.balance);
        lo = std::min(lo, p.balance);
    }
    // A flat balance is widened by 1 on both sides, which avoids a division by 0 and draws the
    // line at mid-height.
    if (hi == lo) {
        hi += 1;
        lo -= 1;
    }
    // The number of gaps between points, at least 1 so that a single point sits at the left edge.
    // Points are spaced by their order, not by time.
    const double n = static_cast<double>(std::max<std::size_t>(1, pts.size() - 1));
    const auto x = [&](std::size_t i) { return left + (w - left - 10) * static_cast<double>(i) / n; };
    const auto ye = [&](double v) { return 10 + (hi - v) / (hi - lo) * (eq_h - 20); };
    // Drawdown hangs down from its zero line at 250 to 350 for the deepest one: with a maximum of
    // 400, a drawdown of 100 lies at 275.
    const auto yd = [&](double v) { return eq_h + gap + v / dd_max * dd_h; };
    // The area begins on the drawdown's zero line under the first point and returns to it under
    // the last one, so the polygon closes along that line.
    std::string line, area = fixed(x(0), 1) + "," + fixed(yd(0), 1);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        line += (i ? " " : "") + fixed(x(i), 1) + "," + fixed(ye(pts[i].balance), 1);
        area += " " + fixed(x(i), 1) + "," + fixed(yd(pts[i].drawdown_usd), 1);
    }
    area += " " + fixed(x(pts.size() - 1), 1) + "," + fixed(yd(0), 1);
    std::string s = "<svg class=\"chart\" viewBox=\"0 0 " + fixed(w, 0) + " " + fixed(h, 0) + "\" width=\"" +
                    fixed(w, 0) + "\" height=\"" + fixed(h, 0) + "\">";
    s += "<polyline fill=\"none\" stroke=\"" + std::string(kBlue) + "\" stroke-width=\"2\" points=\"" + line + "\"/>";
    s += "<polygon fill=\"" + std::string(kRed) + "\" fill-opacity=\"0.5\" points=\"" + area + "\"/>";
    // Appends straight to `s`, so calls must come after the opening svg tag. The text goes in
    // unescaped; the callers pass only formatted numbers.
    const auto label = [&](double yy, const std::string& text) {
        s += "<text x=\"" + fixed(left - 4, 0) + "\" y=\"" + fixed(yy + 4, 1) + "\" text-anchor=\"end\">" + text + "</text>";
    };
    label(ye(hi), fixed(hi, 2));
    label(ye(lo), fixed(lo, 2));
    label(yd(0), "0");
    label(yd(dd_max), "-" + fixed(r.max_drawdown_usd, 2));
    // With one or two points some of these indices coincide and the same date is drawn again. The
    // first label is anchored at its start and the last at its end, so they extend inward rather
    // than past the edges.
    for (std::size_t i : {std::size_t{0}, pts.size() / 2, pts.size() - 1}) {
        s += "<text x=\"" + fixed(x(i), 1) + "\" y=\"" + fixed(h - 6, 1) + "\" text-anchor=\"" +
             (i == 0 ? "start" : i == pts.size() - 1 ? "end" : "middle") + "\">" +
             esc(zone_minute(pts[i].time, zone)) + "</text>";
    }
    return s + "</svg>";
}

// Cells go in as they are, since some hold markup such as images. Callers must escape any text
// that comes from the session before passing it.
std::string row(std::initializer_list<std::string> cells, const char* tag = "td") {
    std::string s = "<tr>";
    for (const auto& c : cells) s += std::string("<") + tag + ">" + c + "</" + tag + ">";
    return s + "</tr>";
}

std::string snapshot_img(const std::string& url, const char* alt) {
    // Without a picture the cell stays empty, with no broken image in it. Only the address is
    // escaped; `alt` is a fixed word from the caller.
    if (url.empty()) return "";
    return "<img class=\"snap\" alt=\"" + std::string(alt) + "\" src=\"" + esc(url) + "\">";
}

}  // namespace

std::string review_report_html(const ReplayState& st, const Review& review, const Statistics& stats,
                               const TimeZone& zone, const std::map<std::string, TradeSnapshots>& snapshots) {
    // Escaped once here and then used in both the page title and the heading.
    const std::string title = esc(session_display_name(st));
    std::string s;
    // Only an estimate to save reallocations as the string grows; a longer report still fits.
    s.reserve(64 * 1024 + st.closed_trades.size() * 600);
    s += "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>Informe: " + title + "</title>";
    s += "<style>body{font-family:sans-serif;margin:24px;color:#222;background:#fff}"
         "h1{font-size:22px}h2{font-size:17px;margin-top:28px}"
         "table{border-collapse:collapse;font-size:12px}td,th{border:1px solid #ccc;padding:3px 6px;text-align:right}"
         "th{background:#f2f2f2}.chart text{font-size:10px;fill:#444}.snap{max-width:220px;display:block}"
         "td:first-child{text-align:left}</style></head><body>\n";
    s += "<h1>Informe de backtest: " + title + "</h1>";
    s += "<p>" + esc(st.instrument) + " &middot; " + esc(st.granularity) + " &middot; zona horaria " +
         esc(zone.name()) + "</p>\n";

    s += "<h2>Estad\xC3\xADsticas</h2><table class=\"stats\">";
    // The name is written unescaped, so it must be a literal like those below. Rows appear in the
    // order of the calls.
    const auto stat = [&](const char* name, const std::string& value) { s += row({name, value}); };
    stat("Saldo inicial", fixed(st.initial_balance, 2));
    stat("Saldo", fixed(st.balance, 2));
    stat("Operaciones cerradas", std::to_string(stats.total_trades));
    // The rate is a fraction, so 0.583 is shown as 58.3 %.
    stat("Porcentaje de aciertos", fixed(stats.win_rate * 100, 1) + " %");
    stat("Factor de beneficio", fixed(stats.profit_factor, 2));
    stat("Resultado neto", fixed(stats.total_pnl_usd, 2));
    stat("Pips", fixed(stats.total_pnl_pips, 1));
    stat("Ganancia media", fixed(stats.avg_win_usd, 2));
    stat("P\xC3\xA9rdida media", fixed(stats.avg_loss_usd, 2));
    stat("Esperanza (R)", opt_fixed(stats.expectancy_r, 2));
    stat("Mejor operaci\xC3\xB3n", fixed(stats.best_trade_usd, 2));
    stat("Peor operaci\xC3\xB3n", fixed(stats.worst_trade_usd, 2));
    // Taken from the review, so the figure agrees with the chart below it. The literal is split
    // before "da" because the hex escape would otherwise take in those letters.
    stat("M\xC3\xA1xima ca\xC3\xAD" "da", fixed(review.max_drawdown_usd, 2) + " (" + fixed(review.max_drawdown_pct, 2) + " %)");
    stat("Costes", fixed(stats.total_costs_usd, 2));
    s += "</table>\n";

    s += "<h2>Curva de capital y ca\xC3\xAD" "da</h2>" + equity_chart(review, zone) + "\n";

    for (const Breakdown& b : review.breakdowns) {
        s += "<h2>" + esc(b.label) + "</h2>";
        std::vector<std::pair<std::string, double>> bars;
        // The chart gets every group, empty ones included, so that weekdays and hours keep a
        // complete axis; the table below leaves out groups without trades.
        for (const auto& g : b.groups) bars.emplace_back(g.label, g.net_usd);
        s += bar_chart(bars);
        s += "<table>" + row({"Grupo", "Operaciones", "Ganadoras", "Aciertos", "Neto", "Esperanza (R)"}, "th");
        for (const auto& g : b.groups) {
            if (!g.trades) continue;
            s += row({esc(g.label), std::to_string(g.trades), std::to_string(g.wins), fixed(g.win_rate * 100, 1) + " %",
                      fixed(g.net_usd, 2), opt_fixed(g.expectancy_r, 2)});
        }
        s += "</table>\n";
    }

    s += "<h2>Histograma de R</h2>";
    std::vector<std::pair<std::string, double>> bins;
    // Each bin is labelled by its lower edge: the bar marked 0.5 counts R from 0.5 up to but not
    // including 1.0.
    for (const RBin& b : review.r_histogram.bins) bins.emplace_back(fixed(b.from, 1), static_cast<double>(b.count));
    // A single colour, because the heights are counts; by sign they would all come out green,
    // losing bins too.
    s += bins.empty() ? std::string("<p>Ninguna operaci\xC3\xB3n con R.</p>") : bar_chart(bins, kBlue);
    if (review.r_histogram.without_r)
        s += "<p>Sin stop-loss inicial (sin R): " + std::to_string(review.r_histogram.without_r) + "</p>";

    // The header cells and the cells of each trade's row below are matched by position only, 22 in
    // both, so a column must be added or moved in both places.
    s += "\n<h2>Operaciones</h2><table>" +
         row({"#", "Direcci\xC3\xB3n", "Entrada", "Precio", "Salida", "Precio", "Lotes", "SL", "TP", "Pips", "Resultado",
              "Cierre", "R", "MAE (pips)", "MFE (pips)", "MAE (R)", "MFE (R)", "Duraci\xC3\xB3n", "Etiquetas", "Notas",
              "Gr\xC3\xA1" "fico entrada", "Gr\xC3\xA1" "fico salida"},
             "th");
    for (std::size_t i = 0; i < st.closed_trades.size(); ++i) {
        const Trade& t = st.closed_trades[i];
        // Paired by index, so `review` must have been made from this same state with no trade
        // closed since; a shorter list would be read past its end.
        const TradeExcursion& e = review.trades[i];
        std::string tags;
        // Each tag is escaped before joining, so the finished text goes into the row without a
        // second escape.
        for (const auto& tag : t.tags) tags += (tags.empty() ? "" : ", ") + esc(tag);
        // A trade without an entry here simply gets two empty picture cells.
        const auto snap = snapshots.find(t.id);
        // Both null and 0 count as a level that is not set and give an empty cell. Other prices
        // are written as JSON numbers, so they are not forced to a fixed number of decimals.
        const auto price = [](const std::optional<double>& v) { return v && *v != 0 ? json_text::dump(ojson(*v)) : ""; };
        // Notes are a JSON value, and anything but a string leaves its cell empty. Trades are
        // numbered from 1 in the order of closed_trades.
        s += row({std::to_string(i + 1), t.direction == Side::buy ? "Compra" : "Venta", esc(zone_minute(t.entry_time, zone)),
                  price(t.entry_price), t.exit_time ? esc(zone_minute(*t.exit_time, zone)) : "", price(t.exit_price),
                  fixed(t.lot_size, 2), price(t.stop_loss), price(t.take_profit), opt_fixed(t.pnl_pips, 1),
                  opt_fixed(t.pnl_usd, 2), t.result ? std::string(to_text(*t.result)) : "", opt_fixed(t.r_multiple, 2),
                  fixed(e.mae_pips, 1), fixed(e.mfe_pips, 1), opt_fixed(e.mae_r, 2), opt_fixed(e.mfe_r, 2),
                  duration(e.holding_seconds), tags, t.notes.is_string() ? esc(t.notes.get<std::string>()) : "",
                  snap == snapshots.end() ? "" : snapshot_img(snap->second.entry, "entrada"),
                  snap == snapshots.end() ? "" : snapshot_img(snap->second.exit, "salida")});
    }
    s += "</table>\n</body></html>\n";
    return s;
}

}  // namespace bv
