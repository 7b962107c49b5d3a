// Read-only mappings of whole files or byte ranges of them, and created
// files of a given size mapped for writing.
#pragma once

#include <cstdint>
#include <memory>

#include "util/filesystem.h"
#include "util/memory_stream.h"

namespace tovra {
namespace Util {

class MemoryMappedFileImpl {
public:
    virtual ~MemoryMappedFileImpl();
    virtual const void* getAddress() const = 0;
    virtual uint64_t getSize() const = 0;
};

class MemoryMappedFile {
public:
    // The whole file, read-only. Running out of memory gives "mmap failed";
    // other failures (missing or empty file) stay the mapping library's.
    explicit MemoryMappedFile(const tovra::filesystem::path& path);
    // size bytes from offset within file, over file's open file; unchecked.
    MemoryMappedFile(const MemoryMappedFile& file, uint64_t offset, uint64_t size);
    MemoryMappedFile(const MemoryMappedFile& other);
    // Leaves other mapping nothing.
    MemoryMappedFile(MemoryMappedFile&& other) noexcept;
    MemoryMappedFile& operator=(const MemoryMappedFile& other);
    MemoryMappedFile& operator=(MemoryMappedFile&& other) noexcept;
    virtual ~MemoryMappedFile();

    MemoryMappedFile getSubRange(uint64_t offset, uint64_t size) const;
    // A stream over the mapped bytes; it does not keep the mapping alive.
    std::shared_ptr<MemoryStream> getStream() const;
    // Null when the object maps nothing.
    const void* getBuffer() const;
    uint64_t getOffset() const { return offset_; }
    uint64_t getSize() const { return size_; }

    static bool isMemoryMappedFileAvailable();

protected:
    MemoryMappedFile() = default;
    // Range check shared by both sub-range forms.
    static void checkRange(uint64_t total, uint64_t offset, uint64_t size, const char* message);

    std::shared_ptr<MemoryMappedFileImpl> impl_;
    uint64_t offset_ = 0;
    uint64_t size_ = 0;
};

class MemoryMappedTemporaryFile : public MemoryMappedFile {
public:
    // Replaces any file at path by one of size zero bytes and maps it for
    // writing. The file stays on disk afterwards.
    MemoryMappedTemporaryFile(const tovra::filesystem::path& path, uint64_t size);
    MemoryMappedTemporaryFile(const MemoryMappedTemporaryFile& file, uint64_t offset, uint64_t size);

    MemoryMappedTemporaryFile getSubRange(uint64_t offset, uint64_t size);
    void* getBuffer();
};

}  // namespace Util
}  // namespace tovra
