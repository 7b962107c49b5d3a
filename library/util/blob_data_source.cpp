/*
 * Serves byte ranges of a model from an input stream, a memory mapping or caller-owned memory
 * behind one interface. A create overload picks the source, getView checks a range against its
 * size and wraps it, and the view forwards reads with its offset and size. Stream sources answer
 * through getStream, the other two through getBuffer, and asking for the wrong kind throws.
 * getExternalSource maps further files named relative to the model and caches them in the source,
 * so release passes on to them. After release a source reports no data and size zero, though views
 * may still hold it.
 */
#include "util/blob_data_source.h"

#ifdef _WIN32
#include "platform/windows/wide_path.h"
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "util/encrypted_buffer.h"
#include "util/exceptions.h"

namespace tovra {
namespace Util {

using Exceptions::TovraErrorFileAPI;
using Exceptions::TovraInternalLogicError;

namespace {

// A private copy of a view's bytes; positions count from its first byte.
class danger_streambuf : public std::streambuf {
public:
    danger_streambuf(char* begin, size_t size) { setg(begin, begin, begin + size); }

protected:
    // Serves tellg as well, which asks for offset 0 from the current position. A target may equal
    // the size but not pass it: in a 16-byte buffer at position 10, +4 from there gives 14, while
    // +7 gives 17 and returns -1 with the read position unchanged.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            base = gptr() - eback();
        } else if (dir == std::ios_base::end) {
            base = egptr() - eback();
        }
        const off_type target = base + off;
        if (target < 0 || target > egptr() - eback()) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
};

class BlobDataSourceStreamContext : public StreamContext {
public:
    explicit BlobDataSourceStreamContext(std::istream* shared) : shared_(shared) {}

    std::istream* get() override { return built_ ? &private_ : shared_; }

    // Makes the private stream over buffer; copy (if any) holds its bytes.
    void usePrivate(std::shared_ptr<char[]> copy, std::shared_ptr<std::streambuf> buffer) {
        copy_ = std::move(copy);
        buffer_ = std::move(buffer);
        // private_ starts with a null buffer and therefore in a bad state; rdbuf also clears that
        // state, so reads work from here on. It keeps just a raw pointer, which is why buffer_
        // must hold the buffer.
        private_.rdbuf(buffer_.get());
        built_ = true;
    }

private:
    std::istream* shared_;
    // Destroyed in reverse: the private stream, its buffer, then the copy.
    std::shared_ptr<char[]> copy_;
    std::shared_ptr<std::streambuf> buffer_;
    std::istream private_{nullptr};
    bool built_ = false;
};

// seekg does not move a stream that has already failed, so the state check reports an old failure
// as well as a failed seek.
void seekShared(std::istream& stream, uint64_t offset) {
    stream.seekg(std::streamoff(offset));
    if (!stream.good()) {
        throw TovraErrorFileAPI("Cannot read file");
    }
}

// Keeps a pointer to the caller's stream, which must outlive this source. Without concurrent
// access each reader works on that stream itself; with it, mutex_ guards the shared position while
// a reader's private stream is made.
class BlobDataStreamSource : public BlobDataSource {
public:
    BlobDataStreamSource(std::istream& stream, std::optional<filesystem::path> modelPath)
        : BlobDataSource(std::move(modelPath)), stream_(&stream) {
        const auto position = stream.tellg();
        stream.seekg(0, std::ios::end);
        const auto end = stream.tellg();
        // A stream that cannot tell its size serves no range.
        size_ = end < 0 ? 0 : static_cast<uint64_t>(end);
        stream.seekg(position);
    }

    using BlobDataSource::getStream;

    std::unique_ptr<StreamContext> getStream(uint64_t offset, uint64_t size) const override {
        if (!hasStream()) {
            throw TovraInternalLogicError("cannot get stream");
        }
        checkRange(offset, size);
        auto context = std::make_unique<BlobDataSourceStreamContext>(stream_);
        if (!concurrent_) {
            // The reader gets the shared stream itself, so the next getStream call moves it;
            // finish with one context before asking for another.
            seekShared(*stream_, offset);
            return context;
        }
        auto* encrypted = dynamic_cast<EncryptedBuffer*>(stream_->rdbuf());
        if (encrypted != nullptr && encrypted->isEncrypted()) {
            // spawn is told the size but not the offset, so the shared stream must stand at offset
            // when it runs, and no other reader may move it between the two calls.
            std::lock_guard<std::mutex> lock(mutex_);
            seekShared(*stream_, offset);
            context->usePrivate(nullptr, encrypted->spawn(static_cast<long long>(size)));
            return context;
        }
        std::shared_ptr<char[]> copy(new char[size]);
        {
            // The lock spans seek and read, as both depend on the one shared position; the copy is
            // then read without it.
            std::lock_guard<std::mutex> lock(mutex_);
            seekShared(*stream_, offset);
            stream_->read(copy.get(), static_cast<std::streamsize>(size));
            // Reading exactly up to the end leaves the stream good; a short read sets eofbit and
            // failbit and ends here.
            if (!stream_->good()) {
                throw TovraErrorFileAPI("Cannot read file");
            }
        }
        auto buffer = std::make_shared<danger_streambuf>(copy.get(), size);
        context->usePrivate(std::move(copy), std::move(buffer));
        return context;
    }

    void release() override {
        hasData_ = false;
        size_ = 0;
        BlobDataSource::release();
    }
    bool canConcurrentAccess() const override { return concurrent_; }
    void setConcurrentAccess(bool concurrent) override { concurrent_ = concurrent; }
    bool has() const override { return hasData_; }
    bool hasStream() const override { return hasData_; }
    uint64_t getSize() const override { return size_; }

private:
    std::istream* stream_;
    bool hasData_ = true;
    uint64_t size_ = 0;
    mutable std::mutex mutex_;
    bool concurrent_ = false;
};

class BlobDataMemoryMappedSource : public BlobDataSource {
public:
    BlobDataMemoryMappedSource(MemoryMappedFile&& file, bool permanent, std::optional<filesystem::path> modelPath)
        : BlobDataSource(std::move(modelPath)), file_(std::move(file)), permanent_(permanent) {}

    // Destroys the mapped file object, so pointers obtained from getBuffer must no longer be used.
    void release() override {
        file_.reset();
        BlobDataSource::release();
    }
    bool isPermanent() const override { return permanent_; }
    bool canConcurrentAccess() const override { return true; }
    bool has() const override { return file_.has_value(); }
    bool hasBuffer() const override { return file_.has_value(); }
    const void* getBuffer() const override {
        if (!file_) {
            throw TovraInternalLogicError("cannot get buffer");
        }
        return file_->getBuffer();
    }
    uint64_t getSize() const override { return file_ ? file_->getSize() : 0; }
    void dropPages(uint64_t offset, uint64_t size) const override {
        if (permanent_ || !file_) return;
        checkRange(offset, size);
#ifndef _WIN32
        // (On Windows the system takes unused pages of a file mapping back by itself.)
        static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const uintptr_t begin = reinterpret_cast<uintptr_t>(file_->getBuffer()) + offset;
        // Rounds the start up and the end down, so a page shared with neighbouring bytes stays.
        // With 4096-byte pages and a range of 10000 bytes starting 1000 past a page boundary,
        // first is 4096 and last 8192 from that boundary: one page goes. A range holding no whole
        // page gives last <= first and nothing happens.
        const uintptr_t first = (begin + page - 1) / page * page;
        const uintptr_t last = (begin + size) / page * page;
        // A read-only file mapping: the pages come back from the file unchanged.
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#endif
    }

private:
    std::optional<MemoryMappedFile> file_;
    bool permanent_;
};

// Points at the application's memory without copying or freeing it, so that memory must stay valid
// while the source is read. release only drops the claim to it: getBuffer then throws and getSize
// returns 0.
class BlobDataBufferSource : public BlobDataSource {
public:
    BlobDataBufferSource(const void* data, uint64_t size)
        : BlobDataSource(std::nullopt), data_(data), size_(size) {}

    void release() override {
        hasData_ = false;
        BlobDataSource::release();
    }
    bool isPermanent() const override { return permanent_; }
    bool canConcurrentAccess() const override { return true; }
    bool has() const override { return hasData_; }
    bool hasBuffer() const override { return hasData_; }
    const void* getBuffer() const override {
        if (!hasData_) {
            throw TovraInternalLogicError("cannot get buffer");
        }
        return data_;
    }
    uint64_t getSize() const override { return hasData_ ? size_ : 0; }

private:
    const void* data_;
    bool hasData_ = true;
    uint64_t size_;
    bool permanent_ = false;
};

// Windows also separates folders with a backslash.
bool isSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// A location may only name a file below the model's directory.
bool leavesModelDirectory(const std::string& location) {
    if (!location.empty() && isSeparator(location.front())) {
        return true;
    }
#ifdef _WIN32
    // A drive letter names a folder of that drive, whatever follows.
    if (location.size() >= 2 && location[1] == ':') {
        return true;
    }
#endif
    size_t start = 0;
    // Compares each whole component with "..": "a/../b" is refused, "a..b" is not. An empty
    // location or a trailing separator gives an empty component, which passes.
    for (;;) {
        size_t end = start;
        while (end < location.size() && !isSeparator(location[end])) ++end;
        if (location.compare(start, end - start, "..") == 0) {
            return true;
        }
        if (end == location.size()) {
            return false;
        }
        start = end + 1;
    }
}

}  // namespace

StreamContext::~StreamContext() = default;

BlobDataSource::BlobDataSource(std::optional<filesystem::path> modelPath) : modelPath_(std::move(modelPath)) {}

BlobDataSource::~BlobDataSource() { BlobDataSource::release(); }

std::unique_ptr<StreamContext> BlobDataSource::getStream(uint64_t, uint64_t) const {
    throw TovraInternalLogicError("cannot get stream");
}

// External sources are released even when a view still shares them; such a view then reports no
// data.
void BlobDataSource::release() {
    for (auto& entry : externalSources_) {
        entry.second->release();
    }
}

bool BlobDataSource::isPermanent() const { return false; }
bool BlobDataSource::canConcurrentAccess() const { return false; }
void BlobDataSource::setConcurrentAccess(bool) {}
bool BlobDataSource::has() const { return false; }
bool BlobDataSource::hasStream() const { return false; }
bool BlobDataSource::hasBuffer() const { return false; }

std::unique_ptr<StreamContext> BlobDataSource::getStream() const { return getStream(0, getSize()); }

const void* BlobDataSource::getBuffer() const { throw TovraInternalLogicError("cannot get buffer"); }

void BlobDataSource::dropPages(uint64_t, uint64_t) const {}

// Testing size first keeps total - size from wrapping, and offset + size, which could overflow, is
// not formed. With total 100 and size 60, offset 40 passes and 50 throws; an empty range at offset
// 100 passes.
void BlobDataSource::checkRange(uint64_t offset, uint64_t size) const {
    const uint64_t total = getSize();
    if (size > total || offset > total - size) {
        throw TovraInternalLogicError("DataSource out of range");
    }
}

// shared_from_this needs the source to be owned by a shared_ptr, as the create functions arrange.
// The range is checked here because the view's constructor does not do it.
std::shared_ptr<BlobDataSourceView> BlobDataSource::getView(uint64_t offset, uint64_t size) const {
    checkRange(offset, size);
    return std::make_shared<BlobDataSourceView>(shared_from_this(), offset, size);
}

// The cache is searched by the full location before any check, which holds because an entry is
// added only after its file passed the checks and was mapped. A source made without a model path
// cannot resolve new names and throws.
std::shared_ptr<BlobDataSource> BlobDataSource::getExternalSource(const std::string& location) {
    const auto cached = externalSources_.find(location);
    if (cached != externalSources_.end()) {
        return cached->second;
    }
    if (!modelPath_) {
        throw TovraErrorFileAPI("Can't open ext file.");
    }
    // Everything from the first NUL on is dropped, so the directory check, the existence test and
    // the error text see the same name. Without a NUL, find returns npos and substr keeps it all.
    const std::string name = location.substr(0, location.find('\0'));
    // A model named without a directory lies in the working directory, not
    // in the root.
    std::string directory = modelPath_->parent_path();
    if (directory.empty() && (modelPath_->string().empty() || modelPath_->string().front() != '/')) {
        directory = ".";
    }
    const filesystem::path external = filesystem::path(directory) / name;
#ifdef _WIN32
    const bool missing = leavesModelDirectory(name) || !platform::windows::pathExists(external.string());
#else
    // The name is judged first, so access is not asked about a location that was already refused.
    const bool missing = leavesModelDirectory(name) || ::access(external.c_str(), F_OK) != 0;
#endif
    if (missing) {
        const std::string message = std::string("Can't open ext file.") + "onnx_fpath = " + modelPath_->string() +
                                    " | location = " + name + " | ext = " + external.string();
        throw TovraErrorFileAPI(message.c_str());
    }
    // Mapped as permanent, so dropPages leaves it alone, and without a model path, so an external
    // file cannot name further external files.
    auto source = create(MemoryMappedFile(external), true, std::nullopt);
    externalSources_.emplace(location, source);
    return source;
}

std::shared_ptr<BlobDataSource> BlobDataSource::create(std::istream& stream,
                                                       std::optional<filesystem::path> modelPath) {
    return std::make_shared<BlobDataStreamSource>(stream, std::move(modelPath));
}

std::shared_ptr<BlobDataSource> BlobDataSource::create(MemoryMappedFile&& file, bool permanent,
                                                       std::optional<filesystem::path> modelPath) {
    return std::make_shared<BlobDataMemoryMappedSource>(std::move(file), permanent, std::move(modelPath));
}

std::shared_ptr<BlobDataSource> BlobDataSource::create(const void* data, uint64_t size, bool permanent) {
    if (permanent) {
        throw Exceptions::TovraUnimplemented("do not support permanent buffer");
    }
    return std::make_shared<BlobDataBufferSource>(data, size);
}

BlobDataSourceView::BlobDataSourceView(std::shared_ptr<BlobDataSource const> source, uint64_t offset,
                                       uint64_t size)
    : source(std::move(source)), offset(offset), size(size) {}

BlobDataSourceView::~BlobDataSourceView() = default;

bool BlobDataSourceView::isPermanent() const { return source->isPermanent(); }
bool BlobDataSourceView::canConcurrentAccess() const { return source->canConcurrentAccess(); }
bool BlobDataSourceView::has() const { return source->has(); }
bool BlobDataSourceView::hasStream() const { return source->hasStream(); }
bool BlobDataSourceView::hasBuffer() const { return source->hasBuffer(); }

std::unique_ptr<StreamContext> BlobDataSourceView::getStream() const { return source->getStream(offset, size); }

// getBuffer throws first when the source is released or has no buffer. The offset is not checked
// again, as getView did that.
const char* BlobDataSourceView::getBuffer() const { return static_cast<const char*>(source->getBuffer()) + offset; }

void BlobDataSourceView::dropPages() const { source->dropPages(offset, size); }

void noteOpenStep(const char* step) {
    static const bool enabled = [] {
        const char* flag = std::getenv("TOVRA_OPEN_STEPS");
        return flag != nullptr && std::strcmp(flag, "1") == 0;
    }();
    if (!enabled) return;
    std::ifstream status("/proc/self/status");
    // -1 is printed for a value that was not found, as where /proc does not exist.
    long rss = -1, peak = -1;
    for (std::string line; std::getline(status, line);) {
        // Skips the six characters of the label; atol passes over the blanks and stops at the
        // unit, so "VmRSS:  1234 kB" gives 1234.
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
    std::fprintf(stderr, "open-step\t%s\t%ld\t%ld\n", step, rss, peak);
}

}  // namespace Util
}  // namespace tovra
