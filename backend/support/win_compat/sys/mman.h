// Windows builds: the part of <sys/mman.h> this program uses, on Win32 memory calls.
// Read-only private mappings of files and anonymous read-write mappings; madvise is a
// hint and does nothing here.
#pragma once
#include <io.h>
#include <stddef.h>
#include <sys/types.h>

#include <windows.h>

#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define MAP_POPULATE 0x8000
#define MAP_FAILED ((void*)-1)
#define MADV_HUGEPAGE 14

inline void* mmap(void*, size_t length, int prot, int flags, int fd, off_t offset) {
    if (length == 0) return MAP_FAILED;
    if (flags & MAP_ANONYMOUS) {
        void* p = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT,
                               (prot & PROT_WRITE) ? PAGE_READWRITE : PAGE_READONLY);
        return p ? p : MAP_FAILED;
    }
    if (prot & PROT_WRITE) return MAP_FAILED;
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) return MAP_FAILED;
    const unsigned long long end = static_cast<unsigned long long>(offset) + length;
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, static_cast<DWORD>(end >> 32),
                                        static_cast<DWORD>(end), nullptr);
    if (!mapping) return MAP_FAILED;
    void* p = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32),
                            static_cast<DWORD>(offset), length);
    CloseHandle(mapping);  // the view keeps the mapping
    return p ? p : MAP_FAILED;
}

inline int munmap(void* addr, size_t) {
    MEMORY_BASIC_INFORMATION info{};
    if (!VirtualQuery(addr, &info, sizeof info)) return -1;
    const BOOL ok = info.Type == MEM_MAPPED ? UnmapViewOfFile(addr) : VirtualFree(addr, 0, MEM_RELEASE);
    return ok ? 0 : -1;
}

inline int madvise(void*, size_t, int) { return 0; }
