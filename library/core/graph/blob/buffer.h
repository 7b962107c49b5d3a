// The storage behind blob views. Views never own bytes themselves; several
// views of several blobs may point at one buffer, so each buffer keeps the
// ids of the views that own it, that refer to it, and of the view that last
// made its content current (the primary owner).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <variant>

#include "dnn/dnn_accelerator_module.h"
#include "util/model/weight_blob.h"
#include "util/tensor/shape.h"

namespace tovra {
namespace Util {
class BlobDataSourceView;
class MemoryMappedTemporaryFile;
}  // namespace Util

namespace core {
class DnnMemory;

namespace blob {
class View;

// Ids of buffers and views come from one counter and are never reused, so a
// new object can never answer to the id of a dead one.
std::string nextObjectId();

// Aligned to a cache line, whose first one holds what the checks of every
// inference read: the owner count and the primary owner.
class alignas(64) Buffer {
public:
    explicit Buffer(uint64_t length);
    virtual ~Buffer();
    virtual std::string toString() const;

    void registerViewAsOwner(const View& view);
    void registerViewAsReferrer(const View& view);
    void registerViewAsPrimaryOwner(const View& view);
    // Whether the view (or a copy of it) is the primary owner: the id is
    // compared by identity, since copies share it and no two views make equal ids.
    bool isPrimaryOwner(const View& view) const;
    void unregisterView(const View& view);
    void unregisterViewId(const std::string& id);
    size_t getOwnerViewCount() const { return ownerViewIds.size(); }
    size_t getReferrerViewCount() const { return referrerViewIds.size(); }
    const std::string& getPrimaryOwnerViewId() const;
    const std::shared_ptr<const std::string>& primaryOwnerHandle() const { return primaryOwnerViewId; }
    const std::set<std::string>& getOwnerViewIds() const { return ownerViewIds; }
    const std::set<std::string>& getReferrerViewIds() const { return referrerViewIds; }
    uint64_t getLength() const { return length; }
    const std::string& getId() const { return id; }

protected:
    std::string baseString() const;

private:
    void insertId(std::set<std::string>& ids, const std::string& id);
    void eraseId(std::set<std::string>& ids, const std::string& id);

    std::set<std::string> ownerViewIds;
    // The primary owner's id as its views hold it; null before the first.
    std::shared_ptr<const std::string> primaryOwnerViewId;
    std::set<std::string> referrerViewIds;
    // The node of the last id erased, taken by the next id inserted: an
    // alias lets go of its source's buffer and takes it again on every
    // inference, which then allocates no node and no string.
    std::set<std::string>::node_type spareId;
    uint64_t length;
    std::string id;
};

std::ostream& operator<<(std::ostream& os, const Buffer& buffer);

// Keeps the blocks of dropped CPU buffers for the next buffers made on a
// thread in its scope, so that memory already touched is used again instead
// of being given back and faulted in anew. Blocks still held when the
// recycler goes are freed by their last holder.
class CpuBlockRecycler : public std::enable_shared_from_this<CpuBlockRecycler> {
public:
    // Smaller blocks are left to the heap, which recycles them itself.
    static constexpr uint64_t kMinBlockBytes = 64 * 1024;

    // The recycler of this thread's buffers while the scope lives.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<CpuBlockRecycler> recycler);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<CpuBlockRecycler> recycler;
        CpuBlockRecycler* previous;
    };

    static CpuBlockRecycler* current();
    ~CpuBlockRecycler();
    // At least bytes, 64-byte aligned, not zeroed: the smallest kept block
    // that fits, else the largest kept one grown, else a new one.
    std::shared_ptr<void> take(uint64_t bytes);
    // From now on a kept block serves only a request of at least half its
    // size, so that buffers kept for long do not hold much more than they use.
    void takeOnlyCloseFits();
    uint64_t keptBytes() const;
    // Pages taken from the system so far, a grown block counting its growth.
    uint64_t mappedBytes() const;

    struct Block {
        uint64_t bytes = 0;
        void* data = nullptr;
        std::shared_ptr<void> owner;  // where the system has no page mappings
    };

private:
    void keep(Block block);

    mutable std::mutex lock;
    std::multimap<uint64_t, Block> kept;
    uint64_t mapped = 0;
    bool closeFit = false;
};

// Blocks of CPU buffers that no recycler serves, which mostly live as long as
// their blob: the system is asked to map them on 2 MiB pages, so that a
// network's intermediates (tens of MB where each stays readable) take a few
// TLB entries instead of thousands. Blocks below kOwnChunkBytes are bumped out
// of shared chunks, larger ones get a chunk of their own; a chunk starts on a
// huge page and goes back to the system when the last of its blocks is
// dropped. Without such pages, from the heap.
namespace hugePageArena {
constexpr uint64_t kChunkBytes = uint64_t(16) << 20;
constexpr uint64_t kOwnChunkBytes = uint64_t(2) << 20;
// At least bytes, 64-byte aligned, not zeroed.
std::shared_ptr<void> take(uint64_t bytes);
// The bytes of the chunks still mapped.
uint64_t mappedBytes();
// Whether CPU buffers take their blocks here. The address sanitizer checks the
// bounds of heap blocks only, so its builds keep every buffer on the heap.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kServesBuffers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kServesBuffers = false;
#else
constexpr bool kServesBuffers = true;
#endif
#else
constexpr bool kServesBuffers = true;
#endif
}  // namespace hugePageArena

class CpuBuffer : public Buffer {
public:
    // At least length + 1 bytes, 64-byte aligned, not zeroed; from this
    // thread's recycler when one is in scope, else from the huge-page arena
    // from the recycler's least block size on.
    explicit CpuBuffer(uint64_t length);
    CpuBuffer(std::shared_ptr<void> memory, uint64_t length);
    ~CpuBuffer() override;
    std::string toString() const override;

    const std::shared_ptr<void>& get() const { return memory; }
    void copyFrom(const CpuBuffer& other);
    void copyFrom(const void* source, uint64_t size);

private:
    std::shared_ptr<void> memory;
};

// Another holder of a weight's values, such as a kernel's packed copy, that
// can write them back as the weight stores them.
class WeightCopy {
public:
    virtual ~WeightCopy();
    // Writes the count values of the weight, in stored order.
    virtual void restore(float* values, uint64_t count) const = 0;
};

// A weight that still lives in the model file, converted to floats on first
// use and cached; converted floats in a permanent mapping are used in place.
class CpuWeightBuffer : public Buffer {
public:
    using WeightFileFormat = Util::Protobufmodel::WeightFileFormat;
    using OnnxTensorDataType = Util::Protobufmodel::OnnxTensorDataType;

    // blobName names the weight in the error raised for short data.
    CpuWeightBuffer(std::shared_ptr<Util::BlobDataSourceView> source, WeightFileFormat format,
                    OnnxTensorDataType type, uint64_t count, std::string blobName = std::string());
    ~CpuWeightBuffer() override;
    std::string toString() const override;

    // Valid while this buffer lives and keeps its cache.
    float* get() const;
    // The converted values, kept alive by the result itself.
    static std::shared_ptr<float> share(const std::shared_ptr<CpuWeightBuffer>& buffer);
    bool isRequireConvert() const;
    bool isRequireFetch() const;
    uint64_t calcWorkSize() const { return count * 4; }
    bool fetchAndConvert(void* destination, uint64_t bytes) const;
    void fetch();
    void detachTemporaryDataSource();
    bool convert(Util::MemoryMappedTemporaryFile& file);
    bool hasCache() const;
    void resetCache();
    // Drops the converted copy in favour of `copy`, which gives the same
    // values back at the next get(). False, with nothing changed, when
    // there is no converted copy to drop.
    bool releaseCacheTo(std::shared_ptr<const WeightCopy> copy);
    bool holdsCache() const { return cache != nullptr; }
    uint64_t getElementCount() const { return count; }

private:
    bool isInPlace() const;
    bool sourceIsPermanentBuffer() const;

    WeightFileFormat format;
    OnnxTensorDataType type;
    uint64_t count;
    std::shared_ptr<Util::BlobDataSourceView> source;
    mutable std::shared_ptr<float> cache;
    std::shared_ptr<const WeightCopy> held;
    std::string blobName;
};

struct DnnBufferAllocInfoLength {
    uint64_t length;
};
struct DnnBufferAllocInfoShape {
    TensorUtil::Shape shape;
};
struct DnnBufferAllocInfoDelay {};

class DnnBuffer : public Buffer {
public:
    using Module = std::shared_ptr<dnn::DnnAcceleratorModule>;

    static std::shared_ptr<DnnBuffer> createWithLength(uint64_t length, const Module& module);
    static std::shared_ptr<DnnBuffer> createWithShape(const TensorUtil::Shape& shape, const Module& module);
    static std::shared_ptr<DnnBuffer> createDelayedAllocBuffer(uint64_t length, const Module& module);
    // Wraps a memory the view made itself (modules without raw buffers).
    DnnBuffer(uint64_t length, std::shared_ptr<DnnMemory>&& memory, const Module& module);
    ~DnnBuffer() override;
    std::string toString() const override;

    std::weak_ptr<dnn::DnnBufferInterface> get() const { return handle; }
    DnnMemory* getCompatibleMemory() const { return compatibleMemory.get(); }
    dnn::DnnBufferAllocType getInitialAllocType() const;
    dnn::DnnBufferAllocType getCuurentAllocType() const;

protected:
    using AllocInfo = std::variant<DnnBufferAllocInfoLength, DnnBufferAllocInfoShape, DnnBufferAllocInfoDelay>;
    DnnBuffer(uint64_t length, const Module& module, std::weak_ptr<dnn::DnnBufferInterface> handle,
              AllocInfo info);

private:
    std::weak_ptr<dnn::DnnAcceleratorModule> module;
    std::weak_ptr<dnn::DnnBufferInterface> handle;
    std::shared_ptr<DnnMemory> compatibleMemory;
    AllocInfo allocInfo;
};

}  // namespace blob
}  // namespace core
}  // namespace tovra
