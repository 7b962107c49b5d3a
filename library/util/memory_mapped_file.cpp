/*
 * Maps files into memory, with one small set of helpers per platform behind a common interface. A
 * mapped object shares its implementation with its copies, while a sub-range gets a mapping of its
 * own over the same open file, so it stays valid after its parent is gone. Offsets are kept from
 * the start of the file, however deeply ranges are nested. Temporary files are first created at
 * full length and then mapped writable through the same helpers.
 */
#include "util/memory_mapped_file.h"

#include <cstdio>
#include <fstream>
#include <limits>

#ifdef _WIN32
#include "platform/windows/file_mapping.h"
#include "platform/windows/wide_path.h"
#else
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>
#endif

#include "util/exceptions.h"

namespace tovra {
namespace Util {

namespace {

#ifdef _WIN32
enum class MapMode { read_only, read_write };

std::shared_ptr<MemoryMappedFileImpl> mapWholeFile(const filesystem::path& path, MapMode mode) {
    return platform::windows::mapFile(path.string(), mode == MapMode::read_write);
}

std::shared_ptr<MemoryMappedFileImpl> mapSubRange(const std::shared_ptr<MemoryMappedFileImpl>& parent,
                                                  uint64_t offset, uint64_t size) {
    if (!parent) throw Exceptions::TovraInvalidState("MemoryMappedFile maps nothing.");
    // The cast is unchecked: it relies on every implementation in this build coming from
    // mapWholeFile or mapSubRange, which make only MappedView objects.
    const auto& view = static_cast<const platform::windows::MappedView&>(*parent);
    return std::make_shared<platform::windows::MappedView>(view.mapping(), offset, size);
}

// Paths are UTF-8 inside the core.
void removeFile(const filesystem::path& path) { _wremove(platform::windows::widen(path.string()).c_str()); }
std::wstring streamPath(const filesystem::path& path) { return platform::windows::widen(path.string()); }
#else
namespace bip = boost::interprocess;

// Couples one mapped region with the open file it came from, so that further ranges can be mapped
// without the path.
class BoostMemoryMappedFileImpl : public MemoryMappedFileImpl {
public:
    // The region is built from file_, not from the parameter, which has been moved from by then.
    // This needs file_ to be declared before region_, since members are initialized in declaration
    // order. Boost handles offsets that are not page-aligned, and get_address points at the
    // requested byte.
    BoostMemoryMappedFileImpl(std::shared_ptr<bip::file_mapping> file, bip::mode_t mode, uint64_t offset,
                              uint64_t size)
        : file_(std::move(file)), region_(*file_, mode, bip::offset_t(offset), size), mode_(mode) {}

    const void* getAddress() const override { return region_.get_address(); }
    uint64_t getSize() const override { return region_.get_size(); }

    const std::shared_ptr<bip::file_mapping>& file() const { return file_; }
    bip::mode_t mode() const { return mode_; }

private:
    std::shared_ptr<bip::file_mapping> file_;  // shared by every sub-range
    bip::mapped_region region_;
    // Kept so that a sub-range is mapped with its parent's access: ranges of a writable file are
    // writable too.
    bip::mode_t mode_;
};

// Maps the whole file; a length of 0 means "to the end of the file".
std::shared_ptr<BoostMemoryMappedFileImpl> mapWholeFile(const filesystem::path& path, bip::mode_t mode) {
    try {
        auto file = std::make_shared<bip::file_mapping>(path.c_str(), mode);
        return std::make_shared<BoostMemoryMappedFileImpl>(std::move(file), mode, 0, 0);
    } catch (const bip::interprocess_exception& e) {
        // Only memory exhaustion is translated. The bare throw below passes other errors on with
        // their original type.
        if (e.get_error_code() == bip::out_of_memory_error) {
            throw Exceptions::TovraMemoryInsufficient("mmap failed");
        }
        throw;
    }
}

std::shared_ptr<BoostMemoryMappedFileImpl> mapSubRange(const std::shared_ptr<MemoryMappedFileImpl>& parent,
                                                       uint64_t offset, uint64_t size) {
    // A moved-from object maps nothing to take a range of.
    if (!parent) throw Exceptions::TovraInvalidState("MemoryMappedFile maps nothing.");
    const auto& boostParent = static_cast<const BoostMemoryMappedFileImpl&>(*parent);
    // The offset counts from the start of the file, not of the parent, so callers must already
    // have added the parent's offset.
    return std::make_shared<BoostMemoryMappedFileImpl>(boostParent.file(), boostParent.mode(), offset, size);
}

void removeFile(const filesystem::path& path) { std::remove(path.c_str()); }
const std::string& streamPath(const filesystem::path& path) { return path.string(); }
#endif

}  // namespace

MemoryMappedFileImpl::~MemoryMappedFileImpl() = default;

MemoryMappedFile::MemoryMappedFile(const filesystem::path& path) {
#ifdef _WIN32
    impl_ = mapWholeFile(path, MapMode::read_only);
#else
    impl_ = mapWholeFile(path, bip::read_only);
#endif
    size_ = impl_->getSize();
}

// Adds the parent's offset to get a position in the file: a range at 100 asked for offset 20 maps
// from byte 120 and records 120 as its own offset.
MemoryMappedFile::MemoryMappedFile(const MemoryMappedFile& file, uint64_t offset, uint64_t size)
    : impl_(mapSubRange(file.impl_, file.offset_ + offset, size)), offset_(file.offset_ + offset), size_(size) {}

// Copies share the implementation, so no new mapping is made and both see the same address.
MemoryMappedFile::MemoryMappedFile(const MemoryMappedFile& other) = default;

MemoryMappedFile::MemoryMappedFile(MemoryMappedFile&& other) noexcept
    : impl_(std::move(other.impl_)), offset_(other.offset_), size_(other.size_) {
    // Clearing offset and size keeps the emptied object consistent: its buffer is null, its size
    // is 0, and getSubRange on it is refused by the range check.
    other.offset_ = 0;
    other.size_ = 0;
}

MemoryMappedFile& MemoryMappedFile::operator=(const MemoryMappedFile& other) = default;

MemoryMappedFile& MemoryMappedFile::operator=(MemoryMappedFile&& other) noexcept {
    impl_ = std::move(other.impl_);
    offset_ = other.offset_;
    size_ = other.size_;
    other.offset_ = 0;
    other.size_ = 0;
    return *this;
}

MemoryMappedFile::~MemoryMappedFile() = default;

void MemoryMappedFile::checkRange(uint64_t total, uint64_t offset, uint64_t size,
                                  const char* message) {
    // Sizes come from files: the test must not wrap.
    if (offset >= total || size > total - offset) {
        throw Exceptions::TovraInternalLogicError(message);
    }
}

// The offset is relative to this range, whereas getOffset of the result counts from the start of
// the file.
MemoryMappedFile MemoryMappedFile::getSubRange(uint64_t offset, uint64_t size) const {
    checkRange(size_, offset, size, "MemoryMappedFile out of range");
    return MemoryMappedFile(*this, offset, size);
}

std::shared_ptr<MemoryStream> MemoryMappedFile::getStream() const {
    if (!impl_) {
        return nullptr;
    }
    // A memory stream counts its bytes in 32 bits.
    if (size_ > std::numeric_limits<unsigned int>::max()) {
        throw Exceptions::TovraUnsupportOperation("MemoryMappedFile too large for a stream");
    }
    return std::make_shared<MemoryStream>(static_cast<const char*>(impl_->getAddress()),
                                          static_cast<unsigned int>(size_));
}

const void* MemoryMappedFile::getBuffer() const { return impl_ ? impl_->getAddress() : nullptr; }

bool MemoryMappedFile::isMemoryMappedFileAvailable() { return true; }

MemoryMappedTemporaryFile::MemoryMappedTemporaryFile(const filesystem::path& path, uint64_t size) {
    // Removing the old file first means a new one is created instead of the old one being
    // truncated, which on POSIX systems leaves existing mappings of it intact. A missing file is
    // no error, as the result is ignored.
    removeFile(path);
    {
        // Writing the last byte gives the file its length without writing the rest.
        std::ofstream out(streamPath(path).c_str(), std::ios::binary | std::ios::trunc);
        // size must be at least 1, because the last byte is at size - 1: for 4096 the stream seeks
        // to 4095 and writes one byte. The enclosing block closes the stream, so the file has its
        // full length before it is mapped.
        out.seekp(std::streamoff(size - 1));
        out.put('\0');
    }
#ifdef _WIN32
    impl_ = mapWholeFile(path, MapMode::read_write);
#else
    impl_ = mapWholeFile(path, bip::read_write);
#endif
    size_ = size;
}

MemoryMappedTemporaryFile::MemoryMappedTemporaryFile(const MemoryMappedTemporaryFile& file, uint64_t offset,
                                                     uint64_t size)
    : MemoryMappedFile(file, offset, size) {}

// Hides the base version rather than overriding it: called through a MemoryMappedFile reference,
// getSubRange gives the read-only type instead.
MemoryMappedTemporaryFile MemoryMappedTemporaryFile::getSubRange(uint64_t offset, uint64_t size) {
    checkRange(size_, offset, size, "MemoryMappedTemporaryFile out of range");
    return MemoryMappedTemporaryFile(*this, offset, size);
}

// The cast away from const is valid because the constructor mapped the file for writing and
// sub-ranges inherit that mode.
void* MemoryMappedTemporaryFile::getBuffer() { return const_cast<void*>(MemoryMappedFile::getBuffer()); }

}  // namespace Util
}  // namespace tovra
