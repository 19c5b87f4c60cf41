// study_calc: computes studies over candles, both read as JSON from standard input:
//   {"candles": [{"time", "open", "high", "low", "close", "volume"}, ...],
//    "studies": [{"id", "kind", "params", "colour"}, ...]}
// and prints {"studies": [{"id", "kind", "pane", "lines": [{"name", "offset", "values"}]}]}
// on one line, null where a line is undefined. With "forming": true the last candle is
// treated as forming: its values come from the incremental update over the others and are
// printed as "forming": [[line values] per study]. A setup or input that cannot be read
// prints {"error": text} and exits with status 2.
#include <cmath>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "domain/studies.h"

using namespace bv;

namespace {

double number(const ojson& c, const char* key) {
    const ojson& v = c.at(key);
    if (!v.is_number()) throw std::invalid_argument(std::string("candle member '") + key + "' must be a number");
    return v.get<double>();
}

std::vector<Candle> read_candles(const ojson& a) {
    if (!a.is_array()) throw std::invalid_argument("'candles' must be an array");
    std::vector<Candle> out;
    out.reserve(a.size());
    for (const ojson& c : a)
        out.push_back({static_cast<std::int64_t>(number(c, "time")), number(c, "open"), number(c, "high"),
                       number(c, "low"), number(c, "close"), static_cast<std::int64_t>(number(c, "volume"))});
    return out;
}

}  // namespace

int main() {
    try {
        const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        const ojson in = ojson::parse(text);
        const std::vector<Candle> candles = read_candles(in.at("candles"));
        const std::vector<studies::StudySetup> setups = studies::read_study_setups(in.at("studies"));
        const bool forming = in.value("forming", false);

        ojson out = ojson::object();
        ojson results = ojson::array();
        for (const auto& r : studies::compute_studies(setups, candles)) results.push_back(studies::study_result_json(r));
        out["studies"] = std::move(results);
        if (forming && !candles.empty()) {
            const std::span<const Candle> all(candles);
            ojson values = ojson::array();
            for (const auto& setup : setups) {
                studies::StudyState state(setup);
                state.compute(all.first(all.size() - 1));
                ojson v = ojson::array();
                for (double x : state.forming(all)) v.push_back(std::isfinite(x) ? ojson(x) : ojson(nullptr));
                values.push_back(std::move(v));
            }
            out["forming"] = std::move(values);
        }
        std::cout << out.dump() << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cout << ojson{{"error", e.what()}}.dump() << '\n';
        return 2;
    }
}
