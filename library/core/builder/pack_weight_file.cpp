/*
 * Builds the cache file of converted weights, decides whether an existing one can be reused, and
 * maps it for reading. The layout works out the header and index bytes from the entry names and
 * sizes alone, and the same bytes serve both to write a new file and to judge an old one. Testing
 * and rebuilding run under one mutex; mapping follows after its release, with a second check,
 * because the mutex does not bind other processes. New content goes to a uniquely named neighbour
 * first and takes the target name only when complete.
 */
#include "core/builder/pack_weight_file.h"

#ifdef _WIN32
#include "platform/windows/wide_path.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/memory_mapped_file.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraErrorFileAPI;
using Util::Exceptions::TovraMemoryInsufficient;

const char* const kPackWeightVersionText = "1.3.0.1685-r4277313a9";

namespace {

// Serialises testing, deleting, writing and renaming of cache files among
// all networks of the process.
std::mutex pack_weight_lock;

// Stores the low byte first whatever the machine's byte order, so 0x01020304 becomes 04 03 02 01.
// The stored index can then be compared byte for byte.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

#ifdef _WIN32
// Paths are UTF-8 inside the core; the system takes them wide.
bool fileExists(const std::string& path) { return platform::windows::pathExists(path); }
std::wstring streamPath(const std::string& path) { return platform::windows::widen(path); }
bool removeFile(const std::string& path) { return platform::windows::removeFile(path); }
bool renameFile(const std::string& from, const std::string& to) { return platform::windows::replaceFile(from, to); }
std::string createUniqueFile(const std::string& prefix) { return platform::windows::createUniqueFile(prefix); }
#else
// Any stat failure counts as absent, not only a missing file.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
const std::string& streamPath(const std::string& path) { return path; }
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool renameFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

// mkstemp replaces the six trailing X characters in place and creates the file, which reserves the
// name against other processes. The descriptor is closed at once because the mapping opens the
// file again by path. An empty result means failure.
std::string createUniqueFile(const std::string& prefix) {
    std::string name = prefix + "XXXXXX";
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0) return std::string();
    ::close(fd);
    return name;
}
#endif

// Reads the header and index of an existing file; false when it is not the
// layout's (any size, byte or read failure).
bool existingFileMatches(const std::string& path, const PackWeightLayout& layout) {
    std::ifstream in(streamPath(path).c_str(), std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure, so the sign is tested before the cast to unsigned. Comparing the
    // size first also rejects a truncated file before its content is read.
    if (size < 0 || static_cast<uint64_t>(size) != layout.fileSize()) return false;
    std::string header(layout.header().size(), '\0');
    std::string index(layout.index().size(), '\0');
    in.seekg(0);
    in.read(&header[0], std::streamsize(header.size()));
    in.seekg(std::streamoff(layout.indexOffset()));
    in.read(&index[0], std::streamsize(index.size()));
    // A short read puts the stream into its fail state, so testing it here covers both reads and
    // the seeks.
    return in && header == layout.header() && index == layout.index();
}

// A new uniquely named file next to the target, mapped for writing; removed
// again unless install() hands it over by renaming.
class TemporaryPackFile {
public:
    // A constructor that throws never gets its destructor run, so both handlers delete the file
    // just created before the error passes on. Errors of the library keep their type; other
    // standard exceptions become a file error.
    TemporaryPackFile(const std::string& target, uint64_t size) {
        path_ = createUniqueFile(target + ".tmp.");
        if (path_.empty()) {
            throw TovraErrorFileAPI("Can't create packed weight file.");
        }
        try {
            file_ = std::make_unique<Util::MemoryMappedTemporaryFile>(filesystem::path(path_), size);
        } catch (const Util::Exceptions::TovraException&) {
            cleanup();
            throw;
        } catch (const std::exception&) {
            cleanup();
            throw TovraErrorFileAPI("Can't map packed weight file.");
        }
    }
    ~TemporaryPackFile() { cleanup(); }
    TemporaryPackFile(const TemporaryPackFile&) = delete;
    TemporaryPackFile& operator=(const TemporaryPackFile&) = delete;

    Util::MemoryMappedTemporaryFile& file() { return *file_; }

    // Unmaps and installs the finished file under target in one rename, so a
    // reader never sees a half-written file.
    void install(const std::string& target) {
        // The mapping has to end before the rename, since Windows can refuse to move a file that
        // is still mapped.
        file_.reset();
        if (renameFile(path_, target)) {
            // An empty path tells cleanup that nothing is left to delete. After a failed rename
            // the path stays set, so the temporary file is removed and no error is raised here;
            // the caller's own opening and checking of the target decides what follows.
            path_.clear();
        }
        cleanup();
    }

private:
    // Can run several times, as install() and the destructor both call it; clearing the path keeps
    // a later call from deleting anything.
    void cleanup() {
        file_.reset();
        if (!path_.empty()) removeFile(path_);
        path_.clear();
    }

    std::string path_;
    std::unique_ptr<Util::MemoryMappedTemporaryFile> file_;
};

// Leaves concurrent reading of the weight source on only while the copy runs.
class ConcurrentReading {
public:
    // Accepts a null source and then does nothing. The destructor ends concurrent access even when
    // a fill throws.
    explicit ConcurrentReading(Util::BlobDataSource* source) : source_(source) {
        if (source_) source_->setConcurrentAccess(true);
    }
    ~ConcurrentReading() {
        if (source_) source_->setConcurrentAccess(false);
    }

private:
    Util::BlobDataSource* source_;
};

// If a step throws after the temporary file exists, unwinding ends concurrent reading first and
// then deletes that file, so the target name is not touched.
void writeFile(const std::string& target, const PackWeightLayout& layout, Util::ThreadPool& pool,
               const PackWeightFill& fill, const std::shared_ptr<Util::BlobDataSource>& weightSource) {
    filesystem::create_directories(filesystem::path(target).parent_path());
    TemporaryPackFile temporary(target, layout.fileSize());
    Util::MemoryMappedTemporaryFile& file = temporary.file();
    char* data = static_cast<char*>(file.getBuffer());
    std::memcpy(data, layout.header().data(), layout.header().size());
    std::memcpy(data + layout.indexOffset(), layout.index().data(), layout.index().size());
    {
        ConcurrentReading reading(weightSource.get());
        const auto& regions = layout.regions();
        // Entries are handed out with a grain of one. Each task writes only to the sub-range of
        // its own entry, and the regions do not overlap, so the tasks need no lock among
        // themselves.
        pool.exec(0, int(regions.size()), 1, [&](int first, int last) {
            for (int k = first; k < last; ++k) {
                const auto& region = regions[size_t(k)];
                Util::MemoryMappedTemporaryFile range = file.getSubRange(region.offset, region.size);
                fill(size_t(k), range);
            }
        });
    }
    temporary.install(target);
}

}  // namespace

// Offsets start after the header page and advance by whole slots. Entries of 5000 and 4096 bytes
// take 8192 bytes each: they start at 4096 and 12288, and the index starts at 20480. A size that
// is already a multiple of 4096 still gets a further page. Order matters, as the same entries in
// another order give another index and so a mismatch.
PackWeightLayout::PackWeightLayout(std::vector<PackWeightEntry> entries) : entries_(std::move(entries)) {
    uint64_t offset = kHeaderSize;
    regions_.reserve(entries_.size());
    for (const auto& entry : entries_) {
        regions_.push_back({offset, entry.dataSize});
        offset += slotSize(entry.dataSize);
    }
    indexOffset_ = offset;

    // Four magic bytes and the eight-byte index offset put the version text at byte 12, which is
    // kVersionOffset.
    header_ = "TPKB";
    putU64(header_, indexOffset_);
    header_ += kPackWeightVersionText;
    header_.push_back('\0');

    // An index entry takes 17 bytes plus its name: size, offset, name, NUL. Two one-letter names
    // give 4 + 2 * 18 = 40 bytes.
    putU32(index_, uint32_t(entries_.size()));
    for (size_t k = 0; k < entries_.size(); ++k) {
        putU64(index_, regions_[k].size);
        putU64(index_, regions_[k].offset);
        index_ += entries_[k].name;
        index_.push_back('\0');
    }
}

// The size test must come first: it guarantees that both comparisons stay inside the mapped bytes.
bool PackWeightLayout::matches(const void* file, uint64_t size) const {
    if (!file || size != fileSize()) return false;
    const char* bytes = static_cast<const char*>(file);
    return std::memcmp(bytes, header_.data(), header_.size()) == 0 &&
           std::memcmp(bytes + indexOffset_, index_.data(), index_.size()) == 0;
}

std::shared_ptr<Util::BlobDataSource> openPackWeightFile(const filesystem::path& path,
                                                         const PackWeightLayout& layout, Util::ThreadPool& pool,
                                                         const PackWeightFill& fill,
                                                         const std::shared_ptr<Util::BlobDataSource>& weightSource) {
    const std::string& target = path.string();
    {
        std::lock_guard<std::mutex> lock(pack_weight_lock);
        if (fileExists(target) && !existingFileMatches(target, layout)) {
            // A stale file that stays is never read as if it matched.
            if (!removeFile(target) && errno != ENOENT) {
                // ENOENT does not lead here: it means the file vanished between the test and the
                // deletion, which is the wanted result anyway.
                return nullptr;
            }
        }
        // Tested afresh, so this covers both a file that was never there and a stale one deleted
        // just above. A matching file skips the write, and fill is not called.
        if (!fileExists(target)) {
            writeFile(target, layout, pool, fill, weightSource);
        }
    }

    std::unique_ptr<Util::MemoryMappedFile> mapped;
    try {
        mapped = std::make_unique<Util::MemoryMappedFile>(path);
    } catch (const Util::Exceptions::TovraException&) {
        throw;
    } catch (const std::exception&) {
        throw TovraErrorFileAPI("Can't open packed weight file.");
    }
    // Another process may have replaced the file since the test.
    if (!layout.matches(mapped->getBuffer(), mapped->getSize())) {
        return nullptr;
    }
    return Util::BlobDataSource::create(std::move(*mapped), true, std::nullopt);
}

}  // namespace core
}  // namespace tovra
