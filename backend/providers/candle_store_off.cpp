// The candle store where no SQLite is built in (the Windows package): never usable, so
// every load goes to the provider as with the store turned off.
#include "providers/candle_store.h"

namespace bv {

struct CandleStore::Impl {
    std::filesystem::path file;
};

CandleStore::CandleStore(std::filesystem::path file) : impl_(std::make_unique<Impl>(Impl{std::move(file)})) {}
CandleStore::~CandleStore() = default;

bool CandleStore::usable() const { return false; }
const std::filesystem::path& CandleStore::file() const { return impl_->file; }

std::vector<TimeRange> CandleStore::coverage(const SeriesKey&, std::int64_t) { return {}; }
bool CandleStore::read(const SeriesKey&, TimeRange, std::size_t, std::vector<CandleData>&) { return false; }
std::optional<std::vector<CandleData>> CandleStore::page_before(const SeriesKey&, std::int64_t, std::size_t) {
    return std::nullopt;
}
void CandleStore::put(const SeriesKey&, const std::vector<CandleData>&, TimeRange) {}
void CandleStore::put_later(const SeriesKey&, std::vector<CandleData>, TimeRange) {}
void CandleStore::wait_idle() {}

std::int64_t CandleStore::size_bytes() { return 0; }
bool CandleStore::clear() { return true; }

}  // namespace bv
