/*
 * Maps files through Win32 and keeps their handles open for as long as a view needs them. A
 * FileMapping owns the file and its mapping object; each MappedView shares that owner and adds one
 * mapped range of its own, so several views can rest on one mapping. Failed system calls pass
 * through fail, which turns the error code into an exception.
 */
#include "platform/windows/file_mapping.h"

#include <windows.h>

#include <boost/interprocess/exceptions.hpp>

#include "platform/windows/wide_path.h"
#include "util/exceptions.h"

namespace tovra {
namespace platform {
namespace windows {

namespace {

// The mapping library's exception, as the Linux form gives it, but for
// running out of memory.
[[noreturn]] void fail(DWORD code = GetLastError()) {
    // The code is a parameter whose default is read at the call, so it is the error of the call
    // that just failed.
    if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY || code == ERROR_COMMITMENT_LIMIT)
        throw Util::Exceptions::TovraMemoryInsufficient("mmap failed");
    throw boost::interprocess::interprocess_exception(
        boost::interprocess::error_info(static_cast<boost::interprocess::native_error_t>(code)));
}

}  // namespace

class FileMapping {
public:
    FileMapping(const std::string& path, bool writable) : writable_(writable) {
        const DWORD access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        // Others may read, replace or delete the file while it is mapped, as on Linux.
        file_ = CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) fail();
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file_, &size)) {
            // CloseHandle may change the last error, so the code is saved first. The handle has to
            // be closed here because the destructor does not run for an object whose constructor
            // throws.
            const DWORD code = GetLastError();
            CloseHandle(file_);
            fail(code);
        }
        size_ = static_cast<uint64_t>(size.QuadPart);
        // An empty file cannot be mapped.
        mapping_ = CreateFileMappingW(file_, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
        if (mapping_ == nullptr) {
            const DWORD code = GetLastError();
            CloseHandle(file_);
            fail(code);
        }
    }
    ~FileMapping() {
        CloseHandle(mapping_);
        CloseHandle(file_);
    }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    HANDLE handle() const { return mapping_; }
    // The length found when the file was opened; views are checked against this value even if the
    // file grows later.
    uint64_t size() const { return size_; }
    bool writable() const { return writable_; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE mapping_ = nullptr;
    uint64_t size_ = 0;
    bool writable_;
};

MappedView::MappedView(std::shared_ptr<FileMapping> mapping, uint64_t offset, uint64_t size)
    : mapping_(std::move(mapping)) {
    // This test comes first so that size() - offset below cannot wrap around. Comparing the
    // remainder with size_ also avoids the sum offset + size, which could overflow.
    if (offset > mapping_->size()) throw boost::interprocess::interprocess_exception("mapping past the end");
    size_ = size == 0 ? mapping_->size() - offset : size;
    if (size_ > mapping_->size() - offset) throw boost::interprocess::interprocess_exception("mapping past the end");
    // Views start at a multiple of the allocation granularity.
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // With a granularity of 65536, offset 70000 gives start 65536 and lead 4464. The view then
    // covers 4464 extra bytes in front, and address_ skips them.
    const uint64_t start = offset / info.dwAllocationGranularity * info.dwAllocationGranularity;
    const uint64_t lead = offset - start;
    // MapViewOfFile takes a length of 0 to mean everything up to the end, so an empty range at an
    // aligned offset is left unmapped, with a null address.
    if (size_ + lead == 0) return;
    view_ = MapViewOfFile(mapping_->handle(), mapping_->writable() ? FILE_MAP_WRITE : FILE_MAP_READ,
                          static_cast<DWORD>(start >> 32), static_cast<DWORD>(start), static_cast<SIZE_T>(size_ + lead));
    if (view_ == nullptr) fail();
    address_ = static_cast<const char*>(view_) + lead;
}

MappedView::~MappedView() {
    // The system wants the address it returned, not address_ with the lead added. The shared
    // mapping is released after this body, once the view is gone.
    if (view_ != nullptr) UnmapViewOfFile(view_);
}

std::shared_ptr<MappedView> mapFile(const std::string& path, bool writable) {
    return std::make_shared<MappedView>(std::make_shared<FileMapping>(path, writable), 0, 0);
}

}  // namespace windows
}  // namespace platform
}  // namespace tovra
