#include "support/mapped_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fsutil.h"

namespace bv {

namespace fs = std::filesystem;

namespace {

// The rest of an open file in one read into a string of its size (session files run
// to hundreds of megabytes). Throws std::runtime_error when it cannot be read.
std::string read_whole_fd(int fd, const fs::path& path) {
    struct stat sb {};
    std::string out;
    if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<std::size_t>(sb.st_size));
    char buf[1 << 16];
    for (;;) {
        // Read straight into the string's spare capacity when there is some.
        std::size_t room = out.capacity() - out.size();
        std::size_t old = out.size();
        const bool direct = room >= sizeof buf;
        if (direct) out.resize(out.capacity());
        const ssize_t n = direct ? ::read(fd, out.data() + old, room) : ::read(fd, buf, sizeof buf);
        const int err = errno;
        if (direct) out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && err == EINTR) continue;
        if (n < 0)
            fsutil::throw_file_error("read", path, err);
        if (n == 0) break;
        if (!direct) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

MappedFile::MappedFile(const fs::path& path) {
    const int fd = fsutil::open_regular(path);
    struct stat sb {};
    if (::fstat(fd, &sb) == 0 && sb.st_size > 0) {
        void* m = ::mmap(nullptr, static_cast<std::size_t>(sb.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m != MAP_FAILED) {
            map_ = m;
            size_ = static_cast<std::size_t>(sb.st_size);
        }
    }
    try {
        if (!map_) copy_ = read_whole_fd(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

MappedFile::~MappedFile() {
    if (map_) ::munmap(map_, size_);
}

}  // namespace bv
