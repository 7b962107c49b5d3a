// Whole pages of memory that the tests map, and pages they make
// inaccessible so that a read past a buffer faults.
#pragma once

#include <cstddef>
#include <new>

#ifdef _WIN32
#include <windows.h>
// windows.h's empty parameter markers would hide names of the tests.
#undef IN
#undef OUT
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tovra_test {

inline size_t pageSize() {
#ifdef _WIN32
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return size_t(sysconf(_SC_PAGESIZE));
#endif
}

// Readable and writable pages; throws std::bad_alloc when none are had.
inline unsigned char* mapPages(size_t bytes) {
#ifdef _WIN32
    void* p = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (p == nullptr) throw std::bad_alloc();
#else
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#endif
    return static_cast<unsigned char*>(p);
}

inline void blockPage(unsigned char* page) {
#ifdef _WIN32
    DWORD previous = 0;
    VirtualProtect(page, pageSize(), PAGE_NOACCESS, &previous);
#else
    mprotect(page, pageSize(), PROT_NONE);
#endif
}

inline void unmapPages(unsigned char* base, size_t bytes) {
#ifdef _WIN32
    (void)bytes;
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, bytes);
#endif
}

}  // namespace tovra_test
