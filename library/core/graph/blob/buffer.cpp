/*
 * Provides the storage behind blobs: CPU memory, model weights turned into floats on demand, and
 * handles into an accelerator module, along with the ids of the views attached to each buffer. A
 * CPU buffer block of 64 KiB or more comes from the recycler in scope on the thread, else from the
 * huge-page arena where that is enabled; smaller ones come from the aligned allocator. A weight
 * answers get() from its cache, its mapped source, a held copy or a fresh conversion, in that
 * order. Memory travels in shared pointers whose last release gives it back. Recycler scopes must
 * end in reverse order on their own thread.
 */
#include "core/graph/blob/buffer.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

#if defined(__unix__)
#include <sys/mman.h>
#endif

#include "core/blas/simd_blas_module.h"
#include "core/graph/blob/view.h"
#include "core/graph/dnn_memory.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/memory_mapped_file.h"
#include "util/model/data_converter.h"

namespace tovra {
namespace core {
namespace blob {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Protobufmodel::DataConverter;
namespace pm = Util::Protobufmodel;

// The counter is atomic, so threads can create objects at once and still get distinct ids. The
// first id is "1" and the 26th is "1a"; the array holds the 16 digits of a 64-bit value plus the
// terminator.
std::string nextObjectId() {
    static std::atomic<unsigned long long> counter{0};
    char hex[2 * sizeof(unsigned long long) + 1];
    const int n = std::snprintf(hex, sizeof(hex), "%llx", ++counter);
    return std::string(hex, size_t(n));
}

// ---------------------------------------------------------------- Buffer

Buffer::Buffer(uint64_t length) : length(length), id(nextObjectId()) {}

Buffer::~Buffer() = default;

// Adds an id, reusing the spare node when there is one. An id already present leaves both the set
// and the spare node as they were.
void Buffer::insertId(std::set<std::string>& ids, const std::string& id) {
    if (spareId.empty()) {
        ids.insert(id);
        return;
    }
    // The position serves twice: it reveals a duplicate before the spare node is overwritten, and
    // it is the hint that spares the insert a second search.
    const auto at = ids.lower_bound(id);
    if (at != ids.end() && *at == id)
        return;
    // Assigning into the node's old string reuses its capacity. The insert then takes the node
    // over and leaves spareId empty, which is what lets eraseId fill it again.
    spareId.value() = id;
    ids.insert(at, std::move(spareId));
}

// Keeps at most one node: the first erased id leaves its node in spareId, and further ones are
// freed until an insert has used it up. An unknown id is ignored.
void Buffer::eraseId(std::set<std::string>& ids, const std::string& id) {
    const auto at = ids.find(id);
    if (at == ids.end())
        return;
    if (spareId.empty())
        spareId = ids.extract(at);
    else
        ids.erase(at);
}

void Buffer::registerViewAsOwner(const View& view) { insertId(ownerViewIds, view.getViewId()); }

void Buffer::registerViewAsReferrer(const View& view) { insertId(referrerViewIds, view.getViewId()); }

// Compares the handles first, so a view that writes the same buffer repeatedly causes no reference
// count traffic and no write to the buffer's first cache line.
void Buffer::registerViewAsPrimaryOwner(const View& view) {
    if (primaryOwnerViewId != view.viewIdHandle())
        primaryOwnerViewId = view.viewIdHandle();
}

bool Buffer::isPrimaryOwner(const View& view) const { return primaryOwnerViewId == view.viewIdHandle(); }

// Returns a reference, so the case without a primary owner needs a string that outlives the call;
// hence the static empty one.
const std::string& Buffer::getPrimaryOwnerViewId() const {
    static const std::string none;
    return primaryOwnerViewId ? *primaryOwnerViewId : none;
}

void Buffer::unregisterView(const View& view) { unregisterViewId(view.getViewId()); }

// The id may be in either set, both or neither. The primary owner is left alone: a view that has
// been unregistered still answers true to isPrimaryOwner until another view takes over.
void Buffer::unregisterViewId(const std::string& viewId) {
    eraseId(ownerViewIds, viewId);
    eraseId(referrerViewIds, viewId);
}

namespace {
// Writes for example " owners:<1,a>"; the label brings the opening bracket. An empty set writes
// nothing, not even the label.
void joinIds(std::ostream& os, const char* label, const std::set<std::string>& ids) {
    if (ids.empty())
        return;
    os << label;
    bool first = true;
    for (const std::string& id : ids) {
        if (!first)
            os << ",";
        os << id;
        first = false;
    }
    os << ">";
}
}  // namespace

std::string Buffer::baseString() const {
    std::ostringstream os;
    os << "bytes:" << length << " id:" << id;
    joinIds(os, " owners:<", ownerViewIds);
    joinIds(os, " referrers:<", referrerViewIds);
    return os.str();
}

std::string Buffer::toString() const { return baseString(); }

std::ostream& operator<<(std::ostream& os, const Buffer& buffer) { return os << buffer.toString(); }

namespace {

// A large block gets pages of its own, so that they go back to the system as
// soon as it is dropped, whatever else the heap holds.
std::shared_ptr<float> allocateValues(uint64_t count) {
#if defined(__unix__)
    constexpr uint64_t kOwnPages = 1ul << 20;
    // The first test keeps the product from wrapping around. With 4-byte floats the mapping starts
    // at 262144 values; smaller requests go to the aligned allocator below.
    if (count <= SIZE_MAX / sizeof(float) && count * sizeof(float) >= kOwnPages) {
        const size_t bytes = count * sizeof(float);
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::bad_alloc();
        // munmap needs the length as well as the address, so the deleter carries it.
        return std::shared_ptr<float>(static_cast<float*>(memory), [bytes](float* p) { munmap(p, bytes); });
    }
#endif
    return blas::SimdBlasModule::alignAlloc(count);
}

// A plain pointer is enough because the Scope that set it also holds a shared pointer to the
// recycler.
thread_local CpuBlockRecycler* currentRecycler = nullptr;

}  // namespace

// ------------------------------------------------------ CpuBlockRecycler

CpuBlockRecycler::Scope::Scope(std::shared_ptr<CpuBlockRecycler> recycler)
    : recycler(std::move(recycler)), previous(currentRecycler) {
    // The member must be named through this: the parameter of the same name has been moved from
    // and is null by now. A null recycler is allowed and turns recycling off until the scope ends,
    // even inside an outer scope.
    currentRecycler = this->recycler.get();
}

// Restores what was current when this scope began, so nested scopes must be destroyed innermost
// first and on the thread that made them.
CpuBlockRecycler::Scope::~Scope() { currentRecycler = previous; }

CpuBlockRecycler* CpuBlockRecycler::current() { return currentRecycler; }

namespace {

// Pages of their own, which growing keeps where the system can move them.
CpuBlockRecycler::Block newBlock(uint64_t bytes) {
#if defined(__unix__)
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
    return {bytes, data, nullptr};
#else
    // Rounds up to whole floats, so 5 bytes take 2 floats. The block's owner keeps this memory
    // alive, as there is no mapping to undo.
    std::shared_ptr<float> owner = blas::SimdBlasModule::alignAlloc((bytes + 3) / 4);
    return {bytes, owner.get(), owner};
#endif
}

// Its content is dead: the pages already touched stay, only the new ones
// are faulted in.
bool growBlock(CpuBlockRecycler::Block& block, uint64_t bytes) {
#if defined(__linux__)
    // The mapping may move, so nobody may still hold the old address; take() passes only blocks it
    // has just removed from the kept ones. On failure the old mapping stays valid and the block is
    // unchanged.
    void* data = mremap(block.data, block.bytes, bytes, MREMAP_MAYMOVE);
    if (data == MAP_FAILED)
        return false;
    block.data = data;
    block.bytes = bytes;
    return true;
#else
    (void)block;
    (void)bytes;
    return false;
#endif
}

// Releases a block by whichever means it was made: a mapping is undone, an owner is dropped.
// Clearing data makes a second call harmless.
void freeBlock(CpuBlockRecycler::Block& block) {
#if defined(__unix__)
    if (block.data)
        munmap(block.data, block.bytes);
#endif
    block.data = nullptr;
    block.owner.reset();
}

}  // namespace

// Needs no lock, since the last shared owner is gone. Blocks still in use are not in kept; their
// deleters find the recycler expired and free them on their own.
CpuBlockRecycler::~CpuBlockRecycler() {
    for (auto& entry : kept)
        freeBlock(entry.second);
}

// Finds or makes a block under the lock, but grows and maps outside it, so that other threads do
// not wait for system calls. A block leaves kept before it is used, so two callers cannot get the
// same one.
std::shared_ptr<void> CpuBlockRecycler::take(uint64_t bytes) {
    constexpr uint64_t kPage = 4096;
    // Without this test the rounding below could wrap around and yield a tiny block.
    if (bytes > SIZE_MAX - kPage)
        throw std::bad_alloc();
    // Whole pages, as mappings are made of them: 5000 bytes become 8192. Equal rounded sizes also
    // make kept blocks easier to match.
    const uint64_t size = (bytes + kPage - 1) / kPage * kPage;
    Block block{};
    bool grow = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto fit = kept.lower_bound(size);
        // Sorted by size, so lower_bound gives the smallest block that is large enough. With
        // closeFit, a request of 64 KiB accepts a kept block of 128 KiB (half is 64) but not one
        // of 132 KiB (half is 66); it then gets a new block, since growing is off in that mode
        // too.
        if (fit != kept.end() && (!closeFit || fit->first / 2 <= size)) {
            block = fit->second;
            kept.erase(fit);
        } else if (fit == kept.end() && !closeFit && !kept.empty()) {
            // None is large enough: the largest grows.
            auto largest = std::prev(kept.end());
            block = largest->second;
            kept.erase(largest);
            grow = true;
        }
    }
    uint64_t fresh = 0;
    if (grow) {
        const uint64_t had = block.bytes;
        if (growBlock(block, size)) {
            // Only the added part is new: growing 128 KiB to 192 KiB counts 64 KiB.
            fresh = size - had;
        } else {
            // Left as it was: kept for a later request.
            keep(block);
            // keep() stored a copy, so this one must be cleared; otherwise the same memory would
            // be both kept and handed out. The null data then leads to a new block. keep() takes
            // the lock itself, so it must not be called while the lock is held.
            block = Block{};
        }
    }
    if (!block.data) {
        block = newBlock(size);
        fresh = size;
    }
    if (fresh != 0) {
        std::lock_guard<std::mutex> guard(lock);
        mapped += fresh;
    }
    // Weak, so that buffers do not keep the recycler alive, and a kept block does not refer back
    // to its own holder.
    std::weak_ptr<CpuBlockRecycler> home = weak_from_this();
    // Back to the recycler while it lives, else given back to the system.
    return std::shared_ptr<void>(block.data, [home, block](void*) mutable {
        if (std::shared_ptr<CpuBlockRecycler> recycler = home.lock())
            recycler->keep(block);
        else
            freeBlock(block);
    });
}

// Cannot be undone. Blocks already kept stay, but oversized ones no longer serve small requests.
void CpuBlockRecycler::takeOnlyCloseFits() {
    std::lock_guard<std::mutex> guard(lock);
    closeFit = true;
}

// Filed under the block's full size, not the size last asked for, so later fits are judged by what
// is really there. Several blocks may share a size, hence the multimap.
void CpuBlockRecycler::keep(Block block) {
    std::lock_guard<std::mutex> guard(lock);
    kept.emplace(block.bytes, std::move(block));
}

uint64_t CpuBlockRecycler::mappedBytes() const {
    std::lock_guard<std::mutex> guard(lock);
    return mapped;
}

uint64_t CpuBlockRecycler::keptBytes() const {
    std::lock_guard<std::mutex> guard(lock);
    uint64_t total = 0;
    for (const auto& entry : kept)
        total += entry.first;
    return total;
}

// ------------------------------------------------------ hugePageArena

namespace hugePageArena {
namespace {

#if defined(__linux__)
constexpr uint64_t kHugePage = uint64_t(2) << 20;

// A mapping from which blocks are cut front to back: used is the offset of the next one. It only
// grows, so space from a dropped block is not handed out again while the chunk lives.
struct Chunk {
    void* base = nullptr;
    uint64_t bytes = 0;
    uint64_t used = 0;
    ~Chunk();
};

// Atomic rather than guarded by arenaLock, because a chunk dies on whichever thread drops its last
// reference.
std::atomic<uint64_t> mapped{0};
std::mutex arenaLock;
// Bumped by take; a chunk that is full is let go here and lives on in its blocks.
std::shared_ptr<Chunk> current;

// Must not take arenaLock: replacing current in take() can run this destructor while that lock is
// held.
Chunk::~Chunk() {
    munmap(base, bytes);
    mapped -= bytes;
}

// bytes rounded up to whole small pages from an address that is a multiple of
// the huge page: a tail short of a huge page takes small ones.
std::shared_ptr<Chunk> mapChunk(uint64_t bytes) {
    constexpr uint64_t kPage = 4096;
    bytes = (bytes + kPage - 1) / kPage * kPage;
    // One huge page extra guarantees an aligned start within the mapping. If a 16 MiB chunk is
    // mapped at address 3 MiB, the start is 4 MiB, and of the 18 MiB reserved the first and the
    // last 1 MiB are given back.
    const uint64_t reserved = bytes + kHugePage;
    void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t start = (uintptr_t(raw) + kHugePage - 1) / kHugePage * kHugePage;
    const uint64_t head = start - uintptr_t(raw);
    // The head is empty when the address was already aligned, and munmap rejects a length of zero.
    if (head)
        munmap(raw, head);
    if (reserved - head > bytes)
        munmap(reinterpret_cast<char*>(start) + bytes, reserved - head - bytes);
    auto chunk = std::make_shared<Chunk>();
    chunk->base = reinterpret_cast<void*>(start);
    chunk->bytes = bytes;
    mapped += bytes;
    // Only advice: where the system has no huge pages, small ones serve.
    madvise(chunk->base, bytes, MADV_HUGEPAGE);
    return chunk;
}
#endif

}  // namespace

std::shared_ptr<void> take(uint64_t bytes) {
#if defined(__linux__)
    // Leaves room for the roundings and for the extra huge page that mapChunk adds, so none of
    // those sums can wrap around.
    if (bytes > SIZE_MAX - 2 * kHugePage)
        throw std::bad_alloc();
    // Keeps used a multiple of 64, which together with the aligned base makes each block 64-byte
    // aligned: 100 bytes take 128.
    bytes = (bytes + 63) / 64 * 64;
    if (bytes >= kOwnChunkBytes) {
        std::shared_ptr<Chunk> own = mapChunk(bytes);
        // Points at the memory but shares ownership of the Chunk, so dropping the last such
        // pointer unmaps it.
        return std::shared_ptr<void>(own, own->base);
    }
    std::lock_guard<std::mutex> guard(arenaLock);
    // A request here is below kOwnChunkBytes, so it fits a fresh chunk. The rest of the old chunk
    // is given up: with 15 MiB used, a request of 1.5 MiB starts a new one. The current chunk
    // stays mapped even when its blocks are gone, until another replaces it.
    if (!current || current->bytes - current->used < bytes)
        current = mapChunk(kChunkBytes);
    void* block = static_cast<char*>(current->base) + current->used;
    current->used += bytes;
    return std::shared_ptr<void>(current, block);
#else
    return blas::SimdBlasModule::alignAlloc((bytes + 3) / 4);
#endif
}

uint64_t mappedBytes() {
#if defined(__linux__)
    return mapped.load();
#else
    return 0;
#endif
}

}  // namespace hugePageArena

// ------------------------------------------------------------- CpuBuffer

namespace {
// Dividing before adding gives at least one byte beyond length without overflow: 8 bytes and 11
// bytes both take 3 floats, or 12 bytes. The smallest length to reach the recycler or the arena is
// 65532, which makes 16384 floats.
std::shared_ptr<void> allocateBufferMemory(uint64_t length) {
    const uint64_t floats = length / 4 + 1;
    if (floats <= SIZE_MAX / 4 && floats * 4 >= CpuBlockRecycler::kMinBlockBytes) {
        // The recycler comes first, so a scope decides for the buffers made within it; the arena
        // serves those made outside one.
        if (CpuBlockRecycler* recycler = CpuBlockRecycler::current())
            return recycler->take(floats * 4);
        if (hugePageArena::kServesBuffers)
            return hugePageArena::take(floats * 4);
    }
    return blas::SimdBlasModule::alignAlloc(floats);
}
}  // namespace

CpuBuffer::CpuBuffer(uint64_t length) : Buffer(length), memory(allocateBufferMemory(length)) {}

// Adopts memory made elsewhere; it must hold at least length bytes, as the copies below rely on
// the length alone.
CpuBuffer::CpuBuffer(std::shared_ptr<void> memory, uint64_t length) : Buffer(length), memory(std::move(memory)) {}

CpuBuffer::~CpuBuffer() = default;

std::string CpuBuffer::toString() const { return "CpuBuffer<" + baseString() + ">"; }

// Copies the shorter of the two lengths and leaves any bytes beyond it as they were. The ranges
// must not overlap.
void CpuBuffer::copyFrom(const CpuBuffer& other) {
    uint64_t n = std::min(getLength(), other.getLength());
    if (n)
        std::memcpy(memory.get(), other.memory.get(), n);
}

void CpuBuffer::copyFrom(const void* source, uint64_t size) {
    uint64_t n = std::min(size, getLength());
    // memcpy must not be given null pointers even for zero bytes, so an empty copy is skipped.
    if (n)
        std::memcpy(memory.get(), source, n);
}

// ------------------------------------------------------- CpuWeightBuffer

CpuWeightBuffer::CpuWeightBuffer(std::shared_ptr<Util::BlobDataSourceView> src, WeightFileFormat format,
                                 OnnxTensorDataType type, uint64_t count, std::string blobName)
    : Buffer(src ? src->size : 0),
      format(format),
      type(type),
      count(count),
      source(std::move(src)),
      blobName(std::move(blobName)) {}

WeightCopy::~WeightCopy() = default;

CpuWeightBuffer::~CpuWeightBuffer() = default;

std::string CpuWeightBuffer::toString() const { return "CpuWeightBuffer<" + baseString() + ">"; }

bool CpuWeightBuffer::sourceIsPermanentBuffer() const {
    return source && source->isPermanent() && source->hasBuffer();
}

// True when the source's bytes can be handed out directly: they are floats already and stay in
// memory. Such a weight never gets a cache.
bool CpuWeightBuffer::isInPlace() const {
    return format == pm::ConvertedFloats && type == pm::FLOAT && sourceIsPermanentBuffer();
}

bool CpuWeightBuffer::isRequireConvert() const { return !(format == pm::ConvertedFloats && type == pm::FLOAT); }

bool CpuWeightBuffer::isRequireFetch() const { return source && !sourceIsPermanentBuffer(); }

// The cache is filled without a lock, so the first call must not run alongside another on the same
// buffer.
float* CpuWeightBuffer::get() const {
    if (cache)
        return cache.get();
    if (isInPlace())
        return reinterpret_cast<float*>(const_cast<char*>(source->getBuffer()));
    // One value more than the weight has, so that even an empty weight gets real memory.
    std::shared_ptr<float> fresh = allocateValues(count + 1);
    // The held copy goes before the source, which may have been detached by then.
    if (held) {
        held->restore(fresh.get(), count);
    } else {
        fetchAndConvert(fresh.get(), count * 4);
        if (source) source->dropPages();
    }
    // Set only once the values are complete: if the conversion throws, the cache stays null and
    // the next call tries again.
    cache = std::move(fresh);
    return cache.get();
}

std::shared_ptr<float> CpuWeightBuffer::share(const std::shared_ptr<CpuWeightBuffer>& buffer) {
    // Must come before the test of the cache, since this call is what fills it. If there is still
    // none, the values lie in the source, which the buffer itself keeps alive.
    float* values = buffer->get();
    if (!buffer->cache)
        return std::shared_ptr<float>(buffer, values);
    // A later release of the cache must not pull the values from under a
    // tensor that still reads them.
    auto both = std::make_shared<std::pair<std::shared_ptr<CpuWeightBuffer>, std::shared_ptr<float>>>(
        buffer, buffer->cache);
    return std::shared_ptr<float>(both, values);
}

// The copy stays held after get() has restored from it, so the new cache can be dropped again.
// Weights used in place have no cache and get false.
bool CpuWeightBuffer::releaseCacheTo(std::shared_ptr<const WeightCopy> copy) {
    if (!copy || !cache)
        return false;
    held = std::move(copy);
    cache.reset();
    return true;
}

namespace {
template <class S>
uint64_t rawInt(float* dst, uint64_t n, const std::shared_ptr<Util::BlobDataSourceView>& src) {
    return DataConverter::convertLittleEndianInt<S, float>(dst, n, src);
}
// A bfloat16 is the upper half of a float32's bits; the readers hand each
// 16-bit pattern over as its integer value.
uint64_t widenBfloat16(float* values, uint64_t n) {
    // For example 1.0 is stored as 0x3F80 and arrives as 16256.0; shifted up it is 0x3F800000, the
    // bits of 1.0f. A float holds 16-bit integers exactly, so nothing is lost on the way.
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t bits = static_cast<uint32_t>(values[i]) << 16;
        std::memcpy(&values[i], &bits, sizeof bits);
    }
    return n;
}
template <class S>
uint64_t rawFloat(float* dst, uint64_t n, const std::shared_ptr<Util::BlobDataSourceView>& src) {
    return DataConverter::convertLittleEndianFloat<S, float>(dst, n, src);
}
}  // namespace

// Writes up to bytes / 4 floats. False means the destination was not touched: the values are
// usable in place, or there is no data and no room was asked for. True means it was filled as far
// as the weight reaches.
bool CpuWeightBuffer::fetchAndConvert(void* destination, uint64_t bytes) const {
    if (isInPlace())
        return false;
    const uint64_t n = bytes / 4;
    if (!source || !source->has()) {
        // Nothing to convert: refuse rather than hand out memory nobody wrote.
        if (n > 0)
            throw TovraLayerInitializeFailed(
                ("Blob(" + blobName + "): Weight data is shorter than its shape.").c_str());
        return false;
    }
    float* dst = static_cast<float*>(destination);
    uint64_t converted = 0;
    if (format == pm::PlainValues) {
        switch (type) {
        case pm::FLOAT: converted = rawFloat<float>(dst, n, source); break;
        case pm::UINT8: converted = rawInt<unsigned char>(dst, n, source); break;
        case pm::INT8: converted = rawInt<signed char>(dst, n, source); break;
        case pm::UINT16: converted = rawInt<unsigned short>(dst, n, source); break;
        case pm::INT16: converted = rawInt<short>(dst, n, source); break;
        case pm::INT32: converted = rawInt<int>(dst, n, source); break;
        case pm::INT64: converted = rawInt<int64_t>(dst, n, source); break;
        case pm::BOOL: converted = rawInt<bool>(dst, n, source); break;
        case pm::FLOAT16: converted = rawFloat<unsigned short>(dst, n, source); break;
        // The integer reader runs first, and the number it returns limits the widening to values
        // that were really read.
        case pm::BFLOAT16: converted = widenBfloat16(dst, rawInt<unsigned short>(dst, n, source)); break;
        case pm::DOUBLE: converted = rawFloat<double>(dst, n, source); break;
        case pm::UINT32: converted = rawInt<unsigned int>(dst, n, source); break;
        case pm::UINT64: converted = rawInt<uint64_t>(dst, n, source); break;
        default: throw TovraInternalLogicError("Cannot convert Raw file format.");
        }
    } else if (format == pm::PackedVarints) {
        // Only the integer types and BFLOAT16, whose patterns are stored as integers, have a
        // varint form here; other types are a logic error.
        switch (type) {
        case pm::UINT8: converted = DataConverter::convertVarInts<unsigned char, float>(dst, n, source); break;
        case pm::INT8: converted = DataConverter::convertVarInts<signed char, float>(dst, n, source); break;
        case pm::UINT16: converted = DataConverter::convertVarInts<unsigned short, float>(dst, n, source); break;
        case pm::INT16: converted = DataConverter::convertVarInts<short, float>(dst, n, source); break;
        case pm::INT32: converted = DataConverter::convertVarInts<int, float>(dst, n, source); break;
        case pm::INT64: converted = DataConverter::convertVarInts<int64_t, float>(dst, n, source); break;
        case pm::BOOL: converted = DataConverter::convertVarInts<bool, float>(dst, n, source); break;
        case pm::UINT32: converted = DataConverter::convertVarInts<unsigned int, float>(dst, n, source); break;
        case pm::UINT64: converted = DataConverter::convertVarInts<uint64_t, float>(dst, n, source); break;
        case pm::BFLOAT16:
            converted = widenBfloat16(dst, DataConverter::convertVarInts<unsigned short, float>(dst, n, source));
            break;
        default: throw TovraInternalLogicError("Cannot convert VarInt file format.");
        }
    } else if (format == pm::CompressedStream) {
        // The weight's shape bounds the stream: its header alone must not size the result.
        uint64_t decoded = 0;
        std::shared_ptr<float> values = DataConverter::convertTovraCompressedStream(source, decoded, count);
        // The stream may hold more than the destination takes, so the copy is cut to the smaller
        // number.
        converted = std::min<uint64_t>(decoded, n);
        if (converted)
            std::memcpy(dst, values.get(), converted * 4);
    } else {
        throw TovraInternalLogicError("Cannot convert with unknown file format.");
    }
    // Short stored data would leave part of the weight unwritten.
    if (converted < std::min(n, count))
        throw TovraLayerInitializeFailed(("Blob(" + blobName + "): Weight data is shorter than its shape.").c_str());
    return true;
}

void CpuWeightBuffer::fetch() {
    if (isRequireFetch())
        get();
}

// The values must be fetched before the source goes, as nothing else could supply them later. With
// no source, resetCache() keeps the cache from then on.
void CpuWeightBuffer::detachTemporaryDataSource() {
    if (source && !source->isPermanent()) {
        get();
        source.reset();
    }
}

bool CpuWeightBuffer::convert(Util::MemoryMappedTemporaryFile& file) {
    // With a cache or a held copy the source may be gone, so the values come from get(). The file
    // must not be larger than calcWorkSize().
    if (cache || held) {
        std::memcpy(file.getBuffer(), get(), file.getSize());
        return true;
    }
    return fetchAndConvert(file.getBuffer(), file.getSize());
}

// Tells whether there is a cache that resetCache() would drop, unlike holdsCache(), which reports
// one of either kind.
bool CpuWeightBuffer::hasCache() const { return cache && sourceIsPermanentBuffer(); }

void CpuWeightBuffer::resetCache() {
    // Dropped only when a permanent source can supply the values again.
    if (sourceIsPermanentBuffer())
        cache.reset();
}

// ------------------------------------------------------------- DnnBuffer

DnnBuffer::DnnBuffer(uint64_t length, const Module& m, std::weak_ptr<dnn::DnnBufferInterface> handle,
                     AllocInfo info)
    : Buffer(length), module(m), handle(std::move(handle)), allocInfo(std::move(info)) {}

// Leaves the handle empty, so the destructor has nothing to destroy in the module. The zero length
// is a filler: getInitialAllocType() looks at the memory first.
DnnBuffer::DnnBuffer(uint64_t length, std::shared_ptr<DnnMemory>&& memory, const Module& m)
    : Buffer(length), module(m), compatibleMemory(std::move(memory)), allocInfo(DnnBufferAllocInfoLength{0}) {}

namespace {
// Exposes the protected constructor to make_shared, so that object and
// control block share one allocation.
struct MadeDnnBuffer : DnnBuffer {
    template <class... A>
    explicit MadeDnnBuffer(A&&... args) : DnnBuffer(std::forward<A>(args)...) {}
};
}  // namespace

std::shared_ptr<DnnBuffer> DnnBuffer::createWithLength(uint64_t length, const Module& m) {
    return std::make_shared<MadeDnnBuffer>(length, m, m->createBuffer(length), DnnBufferAllocInfoLength{length});
}

std::shared_ptr<DnnBuffer> DnnBuffer::createWithShape(const TensorUtil::Shape& shape, const Module& m) {
    uint64_t length = shape.len();
    return std::make_shared<MadeDnnBuffer>(length, m, m->createBuffer(shape.toDnnShape()),
                                           DnnBufferAllocInfoShape{shape});
}

// The module is given no size here; the length is recorded only in this buffer.
std::shared_ptr<DnnBuffer> DnnBuffer::createDelayedAllocBuffer(uint64_t length, const Module& m) {
    return std::make_shared<MadeDnnBuffer>(length, m, m->createDelayedAllocBuffer(), DnnBufferAllocInfoDelay{});
}

// The module is held weakly, so it may go first; then, or when the handle has already expired,
// there is nothing left to destroy.
DnnBuffer::~DnnBuffer() {
    if (!handle.expired()) {
        if (Module m = module.lock()) {
            // A module failure here cannot leave the destructor.
            try {
                m->destroyBuffer(handle);
            } catch (const Util::Exceptions::TovraException& e) {
                recordReleaseFailure(e.errorDetail());
            } catch (const std::exception& e) {
                recordReleaseFailure(e.what());
            }
        }
    }
}

std::string DnnBuffer::toString() const { return "DnnBuffer<" + baseString() + ">"; }

// Reports how the buffer was created, whatever happened to it since. The case numbers follow the
// order of the types in AllocInfo and must change with it. For wrapped memory the module is asked,
// so it must still be alive.
dnn::DnnBufferAllocType DnnBuffer::getInitialAllocType() const {
    if (compatibleMemory)
        return module.lock()->getBufferAllocTypeOfMemory(compatibleMemory->memory);
    switch (allocInfo.index()) {
    case 0: return dnn::DNN_BUFFER_ALLOC_BY_LENGTH;
    case 1: return dnn::DNN_BUFFER_ALLOC_BY_SHAPE;
    case 2: return dnn::DNN_BUFFER_ALLOC_DELAYED;
    default: throw TovraInternalLogicError("Unexpected dnn buffer allocation type");
    }
}

// Asks the module about the present state instead of reading allocInfo, so it needs a living
// module in both cases.
dnn::DnnBufferAllocType DnnBuffer::getCuurentAllocType() const {
    Module m = module.lock();
    if (compatibleMemory)
        return m->getBufferAllocTypeOfMemory(compatibleMemory->memory);
    return m->getAllocTypeOfBuffer(handle);
}

}  // namespace blob
}  // namespace core
}  // namespace tovra
