/*
 * Reads, replaces and sets aside files on a POSIX system. The guarded reads share one opener that
 * accepts only regular files, and the optional form turns its exceptions into a log line and an
 * empty result. A write goes to a temporary file beside the target, which is synced and then
 * renamed over it. The temporary's name carries the writer's process id, which the cleanup parses
 * to tell leftovers from files in use.
 */
#include "support/fsutil.h"

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log.h"

namespace bv::fsutil {

void throw_file_error(std::string_view what, const fs::path& p, int err) {
    throw std::runtime_error("cannot " + std::string(what) + " '" + p.string() + "': " + std::strerror(err));
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

namespace {

[[noreturn]] void fail(std::string_view what, const fs::path& p, int err) { throw_file_error(what, p, err); }

// Syncs the folder holding `p`, so a rename into it is on disk.
void sync_folder(const fs::path& p) {
    fs::path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;   // the file itself is whole; only its survival of a power loss is at stake
    ::fsync(fd);
    ::close(fd);
}

// ".<name>.tmp-<pid>-<counter>": the temporary name atomic_write uses. Gives the pid.
std::optional<long> temporary_pid(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return std::nullopt;
    const auto tag = name.rfind(".tmp-");
    // At least one character must stand between the dot and the tag. In ".a.tmp-4321-7" the tag is
    // at 2, the rest is "4321-7", the dash is at 4 and the pid is 4321.
    if (tag == std::string::npos || tag < 2) return std::nullopt;
    const std::string rest = name.substr(tag + 5);
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (i != dash && (rest[i] < '0' || rest[i] > '9')) return std::nullopt;
    // Nine digits at most, so stol cannot overflow even a 32-bit long and the later cast to pid_t
    // keeps the value.
    if (dash > 9) return std::nullopt;
    return std::stol(rest.substr(0, dash));
}

}  // namespace

int open_regular(const fs::path& p) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. O_NOFOLLOW refuses a link
    // as the last component, which shows up as ELOOP below.
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) throw std::runtime_error("not a regular file (a link): '" + p.string() + "'");
        fail("open", p, err);
    }
    struct stat sb {};
    // The check is made on the open descriptor, not on the path, so the file that was checked is
    // the one that gets read.
    if (::fstat(fd, &sb) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        fail("stat", p, err);
    }
    if (!S_ISREG(sb.st_mode)) {
        ::close(fd);
        throw std::runtime_error("not a regular file: '" + p.string() + "'");
    }
    return fd;
}

std::string read_regular(const fs::path& p) {
    const int fd = open_regular(p);
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            fail("read", p, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_regular_file(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is logged as
    // skipped instead of passing for an absent file.
    if (!fs::exists(fs::symlink_status(p, ec))) return std::nullopt;
    try {
        return read_regular(p);
    } catch (const std::exception& e) {
        log_line(std::string("[SERVER] File skipped: ") + e.what());
        return std::nullopt;
    }
}

int remove_stale_temporaries(const fs::path& dir) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto pid = temporary_pid(name);
        if (!pid) continue;
        // A temporary of a live process (another server on the same folder) is in use.
        if (*pid == ::getpid()) continue;
        // Signal 0 only tests that the process exists; EPERM means it does but belongs to another
        // user. A pid of 0 would address our own process group, so it is never probed and its file
        // counts as left over.
        if (*pid > 0 && (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM)) continue;
        std::error_code sec;
        if (!fs::is_regular_file(fs::symlink_status(it->path(), sec))) continue;
        if (fs::remove(it->path(), sec)) {
            ++removed;
            log_line("[SERVER] Removed a leftover temporary file: " + it->path().string());
        }
    }
    return removed;
}

std::optional<std::string> name_problem(std::string_view name) {
    if (name.size() > kMaxNameBytes)
        return "Nombre demasiado largo (" + std::to_string(name.size()) + " bytes; m\xC3\xA1ximo " +
               std::to_string(kMaxNameBytes) + ")";
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values and refused as
    // control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return std::string("Nombre no v\xC3\xA1lido: contiene caracteres de control");
    return std::nullopt;
}

void atomic_write(const fs::path& p, std::string_view data, std::optional<unsigned> mode) {
    static std::atomic<unsigned> counter{0};
    fs::path dir = p.parent_path();
    std::string tmp_name = "." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
    // The same folder means the same file system, which rename needs in order to replace the
    // target in one step.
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
    // The umask may have removed bits from the mode given to open (0666 under 022 becomes 0644),
    // so the requested mode is set again.
    if (mode && ::fchmod(fd, *mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        fail("chmod", p, err);
    }
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on incomplete content. EINVAL means the file does not support syncing and is tolerated.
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
    sync_folder(p);
}

std::string last_component(std::string_view name) {
    // Both separators count on every system: "a\b/c.txt" gives "c.txt", while "a/" and "a/.." give
    // an empty string.
    auto pos = name.find_last_of("/\\");
    std::string out(pos == std::string_view::npos ? name : name.substr(pos + 1));
    if (out == "." || out == "..") out.clear();
    return out;
}

std::optional<fs::path> keep_aside(const fs::path& file, std::initializer_list<const char*> companions) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path aside = file;
    aside += std::string(".bad-") + stamp;
    // rename would silently replace an earlier file set aside in the same second, so a taken name
    // gets "-2", then "-3" and so on.
    for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n) {
        aside = file;
        aside += std::string(".bad-") + stamp + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) return std::nullopt;
    // Each companion keeps its suffix after the new name. One that cannot be moved stays where it
    // is, and the call still succeeds because the main file has moved.
    for (const char* suffix : companions) {
        fs::path from = file, to = aside;
        from += suffix;
        to += suffix;
        if (fs::exists(fs::symlink_status(from, ec))) fs::rename(from, to, ec);
    }
    return aside;
}

}  // namespace bv::fsutil
