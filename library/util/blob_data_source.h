// Where a model's tensor bytes come from: a stream, a memory-mapped file or
// an application buffer, read later through (offset, size) views.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/filesystem.h"
#include "util/memory_mapped_file.h"

namespace tovra {
namespace Util {

// One reader's stream; its positions are only meaningful relative to where
// reading started.
class StreamContext {
public:
    virtual ~StreamContext();
    virtual std::istream* get() = 0;
};

class BlobDataSourceView;

class BlobDataSource : public std::enable_shared_from_this<BlobDataSource> {
public:
    virtual std::unique_ptr<StreamContext> getStream(uint64_t offset, uint64_t size) const;
    virtual ~BlobDataSource();

    virtual void release();
    // The bytes stay at one address for the source's life.
    virtual bool isPermanent() const;
    // Several threads may read through views at once.
    virtual bool canConcurrentAccess() const;
    virtual void setConcurrentAccess(bool concurrent);
    virtual bool has() const;
    virtual bool hasStream() const;
    virtual bool hasBuffer() const;
    virtual std::unique_ptr<StreamContext> getStream() const;
    virtual const void* getBuffer() const;
    virtual uint64_t getSize() const = 0;
    // The bytes of [offset, offset + size) have been read for good: a
    // temporary mapping gives the whole pages among them back to the file
    // (a later read maps them in again). Nothing for other sources.
    virtual void dropPages(uint64_t offset, uint64_t size) const;

    // The external data file at location, next to the model file; mapped
    // once and cached by location.
    std::shared_ptr<BlobDataSource> getExternalSource(const std::string& location);
    // Releasing this source releases those files too.
    bool hasExternalSources() const { return !externalSources_.empty(); }
    std::shared_ptr<BlobDataSourceView> getView(uint64_t offset, uint64_t size) const;
    explicit operator bool() const { return has(); }

    static std::shared_ptr<BlobDataSource> create(std::istream& stream,
                                                  std::optional<tovra::filesystem::path> modelPath);
    static std::shared_ptr<BlobDataSource> create(MemoryMappedFile&& file, bool permanent,
                                                  std::optional<tovra::filesystem::path> modelPath);
    static std::shared_ptr<BlobDataSource> create(const void* data, uint64_t size, bool permanent);

protected:
    explicit BlobDataSource(std::optional<tovra::filesystem::path> modelPath);
    // "DataSource out of range" unless [offset, offset + size) lies inside.
    void checkRange(uint64_t offset, uint64_t size) const;

    std::optional<tovra::filesystem::path> modelPath_;
    std::unordered_map<std::string, std::shared_ptr<BlobDataSource>> externalSources_;
};

// A window into a source; it keeps the source alive.
class BlobDataSourceView {
public:
    BlobDataSourceView(std::shared_ptr<BlobDataSource const> source, uint64_t offset, uint64_t size);
    virtual ~BlobDataSourceView();

    bool isPermanent() const;
    bool canConcurrentAccess() const;
    bool has() const;
    bool hasStream() const;
    bool hasBuffer() const;
    // Positioned at the view's first byte.
    std::unique_ptr<StreamContext> getStream() const;
    const char* getBuffer() const;
    void dropPages() const;

    std::shared_ptr<BlobDataSource const> source;
    uint64_t offset;
    uint64_t size;
};

// With TOVRA_OPEN_STEPS=1 in the environment, writes the process's current
// and peak resident memory after a step of opening a model to stderr as
// "open-step\t<step>\t<KiB>\t<peak KiB>"; otherwise does nothing.
void noteOpenStep(const char* step);

}  // namespace Util
}  // namespace tovra
