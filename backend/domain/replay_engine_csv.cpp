// The CSV export of closed trades.
#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "domain/replay_engine.h"
#include "domain/time_zone.h"
#include "support/rounding.h"
#include "support/values.h"

namespace bv {

namespace {

using I64 = std::int64_t;

// A text cell that a spreadsheet would run as a formula gets a leading apostrophe.
std::string text_cell(std::string v) {
    if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos) v.insert(0, 1, '\'');
    return v;
}

void csv_field(std::string& out, std::string_view v, char sep = ',') {
    const char special[] = {sep, '"', '\r', '\n', '\0'};
    if (v.find_first_of(special) == std::string_view::npos) {
        out.append(v);
        return;
    }
    out.push_back('"');
    for (char c : v) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// The cells of trade members. Integers are times, to the minute, in `zone` (the
// machine's local time without one); an optional member gives an empty cell when null or 0.
struct Cells {
    const TimeZone* zone = nullptr;

    std::string operator()(double v) const {
        std::string s;
        json_text::append_real(s, v);
        return s;
    }
    std::string operator()(I64 time) const { return zone ? zone_minute(time, *zone) : local_minute(time); }
    std::string operator()(const std::string& v) const { return text_cell(v); }
    std::string operator()(const std::vector<std::string>& tags) const {
        std::string joined;
        for (const auto& t : tags) joined += (joined.empty() ? "" : " ") + t;
        return text_cell(joined);
    }
    template <class E>
        requires std::is_enum_v<E>
    std::string operator()(E v) const { return text_cell(std::string(to_text(v))); }
    template <class T>
    std::string operator()(const std::optional<T>& v) const {
        if (!v) return {};
        if constexpr (std::is_arithmetic_v<T>)
            if (*v == 0) return {};
        return (*this)(*v);
    }
    std::string operator()(const ojson& notes) const {
        if (notes.is_string()) return text_cell(notes.get<std::string>());
        if (notes.is_null()) return {};
        return text_cell(values::to_text(notes));
    }
};

// Number of elements as the listing counts them

// A real member's cell: written with a decimal comma for a spreadsheet set to Spanish.
template <class T>
constexpr bool is_real_member = std::is_floating_point_v<T>;
template <class T>
constexpr bool is_real_member<std::optional<T>> = std::is_floating_point_v<T>;
template <class T>
constexpr bool is_time_member = std::is_same_v<T, I64>;
template <class T>
constexpr bool is_time_member<std::optional<T>> = std::is_same_v<T, I64>;

std::string decimal_comma(std::string cell) {
    std::replace(cell.begin(), cell.end(), '.', ',');
    return cell;
}

}  // namespace

std::string ReplayEngine::export_csv(bool spanish, const TimeZone* zone) const {
    if (!state) return {};
    const char sep = spanish ? ';' : ',';
    const Cells csv_cell{zone};
    std::string out = spanish ? "\xEF\xBB\xBF#" : "#";
    // With a zone, the time columns name it: "EntryTime (Europe/Madrid)".
    auto heads = [&](const auto& col) {
        out.push_back(sep);
        std::string head(col.name);
        if constexpr (is_time_member<std::remove_cvref_t<decltype(std::declval<const Trade&>().*col.member)>>)
            if (zone) head += " (" + zone->name() + ")";
        csv_field(out, head, sep);
    };
    for_each_field(kTradeCsvColumns, heads);
    out.push_back(sep);
    out += "Balance";
    for_each_field(kTradeCsvTail, heads);
    out += "\r\n";
    I64 row = 0;
    double balance = state->initial_balance;
    for (const auto& t : state->closed_trades) {
        out += std::to_string(++row);
        auto cell = [&](const auto& col) {
            out.push_back(sep);
            std::string v = csv_cell(t.*col.member);
            if (spanish && is_real_member<std::remove_cvref_t<decltype(t.*col.member)>>) v = decimal_comma(std::move(v));
            csv_field(out, v, sep);
        };
        for_each_field(kTradeCsvColumns, cell);
        balance += t.pnl_usd.value_or(0.0);
        out.push_back(sep);
        const std::string bal = csv_cell(round_half_even(balance, 2));
        out += spanish ? decimal_comma(bal) : bal;
        for_each_field(kTradeCsvTail, cell);
        out += "\r\n";
    }
    return out;
}


}  // namespace bv
