// What the Windows core asks of the system where the Linux one reads /proc,
// sysconf or the C library's extensions.
#pragma once

#include <cstddef>

namespace tovra {
namespace platform {
namespace windows {

// Physical cores of this machine, capped at hardwareThreads; 0 when unknown.
int physicalCoreCount(unsigned hardwareThreads);

struct CacheSizes {
    long l1d = 0;
    long l2 = 0;
    long l3 = 0;
};
// Cache sizes of this machine; 0 where unknown.
CacheSizes cacheSizes();

// Memory of _aligned_malloc, given back only by alignedFree.
void* alignedAlloc(std::size_t alignment, std::size_t bytes);
void alignedFree(void* block);

// Freed heap memory back to the system.
void trimHeap();

}  // namespace windows
}  // namespace platform
}  // namespace tovra
