#include "support/fsutil.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bv::fsutil {

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
    throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + p.string() + "'");
}

}  // namespace

void atomic_write(const fs::path& p, std::string_view data, std::optional<unsigned> mode) {
    static std::atomic<unsigned> counter{0};
    fs::path dir = p.parent_path();
    std::string tmp_name = "." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
    fs::path tmp = dir.empty() ? fs::path(tmp_name) : dir / tmp_name;

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
    if (fd < 0) fail("open", p, errno);
    const char* ptr = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, ptr, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            fail("write", p, err);
        }
        ptr += n;
        left -= static_cast<std::size_t>(n);
    }
    if (mode && ::fchmod(fd, *mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        fail("chmod", p, err);
    }
    if (::fsync(fd) != 0 && errno != EINVAL) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        fail("fsync", p, err);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail("rename", p, err);
    }
}

std::string last_component(std::string_view name) {
    auto pos = name.find_last_of("/\\");
    std::string out(pos == std::string_view::npos ? name : name.substr(pos + 1));
    if (out == "." || out == "..") out.clear();
    return out;
}

}  // namespace bv::fsutil
