// The packed-weight cache file: float32 weights side by side at page-aligned
// offsets, an index of (size, offset, name) entries after them, and a header
// with the magic and the library's version text. A file is reused only when
// its size, header and whole index are what this build would write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/filesystem.h"

namespace tovra {
namespace Util {
class BlobDataSource;
class MemoryMappedTemporaryFile;
class ThreadPool;
}  // namespace Util

namespace core {

// Written into every cache file; a file of another version is rebuilt.
extern const char* const kPackWeightVersionText;

struct MemoryMappedWeightRegion {
    uint64_t offset;
    uint64_t size;
};

struct PackWeightEntry {
    std::string name;
    uint64_t dataSize;  // bytes of float32 data
};

// The exact shape of a cache file for a list of entries.
class PackWeightLayout {
public:
    static constexpr uint64_t kHeaderSize = 4096;
    static constexpr uint64_t kVersionOffset = 12;

    explicit PackWeightLayout(std::vector<PackWeightEntry> entries);

    // The data size rounded down to a page, plus one page.
    static uint64_t slotSize(uint64_t dataSize) { return (dataSize + 4096) & ~uint64_t(4095); }

    const std::vector<PackWeightEntry>& entries() const { return entries_; }
    const std::vector<MemoryMappedWeightRegion>& regions() const { return regions_; }
    uint64_t indexOffset() const { return indexOffset_; }
    uint64_t fileSize() const { return indexOffset_ + index_.size(); }
    // Magic, index offset and version text with its NUL.
    const std::string& header() const { return header_; }
    // Count and entries, as written at indexOffset().
    const std::string& index() const { return index_; }

    // True when bytes [0, size) of a file hold this layout's header and index.
    bool matches(const void* file, uint64_t size) const;

private:
    std::vector<PackWeightEntry> entries_;
    std::vector<MemoryMappedWeightRegion> regions_;
    uint64_t indexOffset_ = 0;
    std::string header_;
    std::string index_;
};

// Fills entry k's float32 data into its slot (a range of exactly dataSize
// bytes). Called from pool tasks.
using PackWeightFill = std::function<void(size_t k, Util::MemoryMappedTemporaryFile& slot)>;

// Makes sure a matching cache file exists at path (testing, deleting and
// writing it under one process-wide lock), maps it and returns a permanent
// data source over it. Returns an empty pointer when no matching file can be
// used (a stale file that cannot be deleted, a file replaced under us): the
// caller then keeps its unpacked weights. Failures while writing pass on and
// leave no temporary file behind. Entry k's data lie at layout.regions()[k].
std::shared_ptr<Util::BlobDataSource> openPackWeightFile(
    const tovra::filesystem::path& path, const PackWeightLayout& layout, Util::ThreadPool& pool,
    const PackWeightFill& fill, const std::shared_ptr<Util::BlobDataSource>& weightSource);

}  // namespace core
}  // namespace tovra
