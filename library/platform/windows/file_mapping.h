// Mappings of files named by UTF-8 paths, opened through the wide functions
// (boost's file_mapping takes only narrow paths).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/memory_mapped_file.h"

namespace tovra {
namespace platform {
namespace windows {

class FileMapping;

// size bytes from offset of the file; a size of 0 maps to the end of the file.
class MappedView : public Util::MemoryMappedFileImpl {
public:
    MappedView(std::shared_ptr<FileMapping> mapping, uint64_t offset, uint64_t size);
    ~MappedView() override;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    const void* getAddress() const override { return address_; }
    uint64_t getSize() const override { return size_; }
    const std::shared_ptr<FileMapping>& mapping() const { return mapping_; }

private:
    std::shared_ptr<FileMapping> mapping_;  // shared by every sub-range
    void* view_ = nullptr;
    const char* address_ = nullptr;
    uint64_t size_ = 0;
};

// The whole file, read-only or for writing. Running out of memory gives
// "mmap failed" as TovraMemoryInsufficient, other failures (a missing or empty
// file) boost's interprocess_exception, as on Linux.
std::shared_ptr<MappedView> mapFile(const std::string& path, bool writable);

}  // namespace windows
}  // namespace platform
}  // namespace tovra
