// Reading a whole file at once, mapped into memory when it can be.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace bv {

// A whole file as text: mapped when it can be (no copy, no zero-fill; the pages
// come straight from the page cache), else read. Only a regular file is opened, without
// following a link and without blocking (fsutil::open_regular). The mapping sees the
// file as it was opened: use it for files only ever replaced by a rename, never written
// in place.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view text() const {
        return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
    }

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::string copy_;
};

}  // namespace bv
