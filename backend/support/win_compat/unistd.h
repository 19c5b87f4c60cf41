// Windows builds: mingw's <unistd.h> plus what the POSIX file code of this program uses.
#pragma once
#include_next <unistd.h>
#include <io.h>
#include <stdio.h>
#include <sys/types.h>

#include <windows.h>

#ifdef __cplusplus
inline int fsync(int fd) { return _commit(fd); }
// Windows has no POSIX permission bits to set: the file keeps its folder's access rules.
inline int fchmod(int, unsigned) { return 0; }
// Only the "is it alive" probe (signal 0) is supported.
inline int kill(int pid, int sig) {
    if (sig != 0) return -1;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EPERM : ESRCH;
        return -1;
    }
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    if (running) return 0;
    errno = ESRCH;
    return -1;
}
inline int unlink(const wchar_t* path) { return _wunlink(path); }
// POSIX rename replaces an existing target.
inline int rename(const wchar_t* from, const wchar_t* to) {
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    errno = EACCES;
    return -1;
}
#endif
