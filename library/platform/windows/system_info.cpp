/*
 * Reads core and cache figures from the system's processor records and wraps the C runtime's
 * aligned heap calls. Fetching the records is kept apart from interpreting them, so the
 * interpreting functions work on any list of records. Nothing is remembered between calls.
 */
#include "platform/windows/processor_records.h"

#include <malloc.h>

#include <algorithm>

namespace tovra {
namespace platform {
namespace windows {

int countPhysicalCores(const std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>& records, unsigned hardwareThreads) {
    unsigned cores = 0;
    for (const auto& record : records)
        if (record.Relationship == RelationProcessorCore) ++cores;
    // Eight core records with hardwareThreads 4 give 4, and a hardwareThreads of 0 gives 0.
    return static_cast<int>(std::min(cores, hardwareThreads));
}

std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> logicalProcessorRecords() {
    DWORD bytes = 0;
    // This call has no buffer and is expected to fail, leaving the needed size in bytes.
    GetLogicalProcessorInformation(nullptr, &bytes);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    bytes = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (!GetLogicalProcessorInformation(records.data(), &bytes)) return {};
    // On success bytes holds what was really written, so surplus records are dropped.
    records.resize(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    return records;
}

int physicalCoreCount(unsigned hardwareThreads) {
    return countPhysicalCores(logicalProcessorRecords(), hardwareThreads);
}

CacheSizes cacheSizes(const std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>& records) {
    CacheSizes sizes;
    for (const auto& record : records) {
        if (record.Relationship != RelationCache) continue;
        const CACHE_DESCRIPTOR& cache = record.Cache;
        long* size = cache.Level == 1 ? &sizes.l1d : cache.Level == 2 ? &sizes.l2 : cache.Level == 3 ? &sizes.l3 : nullptr;
        // A size already set belongs to an earlier record of the level and is kept. An instruction
        // cache leaves the field at 0, so a level 1 data record that follows it can still fill
        // l1d.
        if (size == nullptr || *size != 0) continue;
        if (cache.Type == CacheData || cache.Type == CacheUnified) *size = static_cast<long>(cache.Size);
    }
    return sizes;
}

CacheSizes cacheSizes() { return cacheSizes(logicalProcessorRecords()); }

// The C runtime takes the size first and the alignment second, the reverse of this function. The
// alignment must be a power of two, and the result is null when memory runs out.
void* alignedAlloc(std::size_t alignment, std::size_t bytes) { return _aligned_malloc(bytes, alignment); }

void alignedFree(void* block) { _aligned_free(block); }

void trimHeap() { _heapmin(); }

}  // namespace windows
}  // namespace platform
}  // namespace tovra
