// Windows builds: mingw's <fcntl.h> plus what the POSIX file code of this program uses.
// Files are always opened in binary mode; paths are the wide paths of std::filesystem.
#pragma once
#include_next <fcntl.h>
#include <io.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0   // the last component's links are checked by the caller's file type test
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0   // no FIFOs on Windows
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0  // opening a folder fails on Windows, as intended for "sync the folder"
#endif

#ifdef __cplusplus
inline int open(const wchar_t* path, int flags, int mode = 0) { return _wopen(path, flags | _O_BINARY, mode); }
#endif
