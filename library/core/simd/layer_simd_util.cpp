/*
 * Hands out 64-byte aligned blocks of floats, ints and bytes, and builds on them the private
 * scratch of a job's ranges and the growing scratch block of a kernel's compute. An allocation
 * first passes the test hook, whose atomics all threads share, and then goes to the huge-page
 * arena or the heap, depending on its size and a scope depth kept per thread. The pool lookup
 * stands apart from this and turns an expired instance into an exception.
 */
#include "core/simd/layer_simd_util.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/graph/blob/buffer.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#ifdef _WIN32
#include "platform/windows/system_info.h"
#endif

namespace tovra {
namespace core {
namespace simd {

namespace {
std::atomic<int64_t> g_failCountdown{0};
std::atomic<uint64_t> g_allocCount{0};
std::atomic<bool> g_fillNan{false};

constexpr uint64_t kLine = 64;

thread_local int g_lastingDepth = 0;

// True when this call is the one the hook was told to fail.
bool hookFails() {
    g_allocCount.fetch_add(1, std::memory_order_relaxed);
    int64_t left = g_failCountdown.load(std::memory_order_relaxed);
    while (left > 0) {
        // A failed exchange reloads left, so concurrent callers each take a step of their own. Set
        // to 3, the countdown reads 3, 2, 1 and the third call gets true.
        if (g_failCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 1;
    }
    return false;
}
}  // namespace

namespace alloc_hook {
void fail_nth(int64_t n) { g_failCountdown.store(n > 0 ? n : 0); }
uint64_t count() { return g_allocCount.load(); }
void reset_count() { g_allocCount.store(0); }
void fill_nan(bool on) { g_fillNan.store(on); }
void reset() {
    fail_nth(0);
    fill_nan(false);
    reset_count();
}
}  // namespace alloc_hook

LastingBlocks::LastingBlocks() { ++g_lastingDepth; }
LastingBlocks::~LastingBlocks() { --g_lastingDepth; }
bool LastingBlocks::active() { return g_lastingDepth > 0; }
// Zeroing the depth, instead of lowering it by one, masks every enclosing scope at once; the
// destructor puts the saved depth back, so scopes must end in reverse order.
LastingBlocks::Suspend::Suspend() : depth(g_lastingDepth) { g_lastingDepth = 0; }
LastingBlocks::Suspend::~Suspend() { g_lastingDepth = depth; }

uint64_t mem_block_bytes(uint64_t count, uint64_t elementSize) {
    // Dividing keeps the check itself from wrapping, and the 63 taken off leave room for the
    // rounding below: 17 floats are 68 bytes and become 128.
    if (elementSize != 0 && count > (UINT64_MAX - (kLine - 1)) / elementSize) return 0;
    return (count * elementSize + kLine - 1) / kLine * kLine;
}

template <typename T>
void alloc_mem_block(std::shared_ptr<T>& out, uint64_t count) {
    if (hookFails()) throw std::bad_alloc();
    const uint64_t bytes = mem_block_bytes(count, sizeof(T));
    // Zero bytes for a nonzero count is how mem_block_bytes reports overflow; the second test
    // keeps the casts to size_t from truncating where it is narrower than 64 bits.
    if ((bytes == 0 && count != 0) || bytes > SIZE_MAX) throw std::bad_alloc();
    if (blob::hugePageArena::kServesBuffers && bytes >= kLastingBlockBytes && LastingBlocks::active()) {
        const std::shared_ptr<void> held = blob::hugePageArena::take(bytes);
        if (g_fillNan.load(std::memory_order_relaxed)) std::memset(held.get(), 0xff, static_cast<size_t>(bytes));
        // The aliasing constructor shares the count of held, so the arena's block lives as long as
        // the typed pointer does.
        out = std::shared_ptr<T>(held, static_cast<T*>(held.get()));
        return;
    }
    void* block = nullptr;
#ifdef _WIN32
    block = platform::windows::alignedAlloc(kLine, static_cast<size_t>(bytes));
    if (block == nullptr) throw std::bad_alloc();
    const auto release = [](T* p) { platform::windows::alignedFree(p); };
#else
    if (posix_memalign(&block, kLine, static_cast<size_t>(bytes)) != 0 || block == nullptr) throw std::bad_alloc();
    const auto release = [](T* p) { std::free(p); };
#endif
    if (g_fillNan.load(std::memory_order_relaxed)) std::memset(block, 0xff, static_cast<size_t>(bytes));
    // When the count record cannot be made, reset frees the block through the
    // deleter and leaves out untouched.
    out.reset(static_cast<T*>(block), release);
}

template void alloc_mem_block<float>(std::shared_ptr<float>&, uint64_t);
template void alloc_mem_block<int>(std::shared_ptr<int>&, uint64_t);
template void alloc_mem_block<unsigned char>(std::shared_ptr<unsigned char>&, uint64_t);

void Job::init(int32_t total, int32_t n, int32_t scratch) {
    if (total <= 0 || n <= 0) {
        params.clear();
        return;
    }
    // Capping at total leaves no range empty.
    const int32_t count = n < total ? n : total;
    params.resize(static_cast<size_t>(count));
    const int32_t q = total / count;
    const int32_t r = total % count;
    int32_t start = 0;
    int32_t acc = 0;
    for (PARAM& range : params) {
        // Spreads the remainder evenly: 10 units over 4 ranges give q = 2 and r = 2, acc reaches 4
        // on every second range, and the sizes come out as 2, 3, 2, 3.
        acc += r;
        int32_t size = q;
        if (acc >= count) {
            ++size;
            acc -= count;
        }
        range.begin = start;
        range.end = start + size;
        start = range.end;
        // Entries kept by resize may still hold a buffer from an earlier init.
        range.scratch.reset();
        if (scratch > 0) alloc_mem_block(range.scratch, static_cast<uint64_t>(scratch));
    }
}

namespace {
// Two 64-byte lines of floats. The scratch starts on an odd line: where the
// heap's block fell decided it before, and ResNet-50's 1x1 layers on 7x7 at
// one thread on AVX-512 ran 12-16% slower from an even one.
constexpr uint64_t kPairFloats = 32;
}  // namespace

std::shared_ptr<float> layer_scratch(const std::weak_ptr<TovraInstance>& instance, uint64_t floats,
                                     std::shared_ptr<float>& own, uint64_t& own_floats) {
    std::shared_ptr<TovraInstance> owner = instance.lock();
    std::shared_ptr<float>* block = &own;
    uint64_t* size = &own_floats;
    if (owner && !owner->isDefault()) {
        TovraInstance::KernelScratch& shared = owner->getKernelScratch();
        block = &shared.block;
        size = &shared.floats;
    }
    if (!*block || *size < floats) {
        // Allocated into a local first, so a throw leaves both the block and its recorded size
        // untouched.
        std::shared_ptr<float> grown;
        alloc_mem_block(grown, std::max<uint64_t>(floats, 1) + kPairFloats);
        float* start = grown.get();
        if ((reinterpret_cast<uintptr_t>(start) / 64) % 2 == 0) start += kPairFloats / 2;
        *block = std::shared_ptr<float>(std::move(grown), start);
        *size = floats;
    }
    return *block;
}

std::shared_ptr<Util::ThreadPool> lock_pool(const std::weak_ptr<TovraInstance>& instance) {
    std::shared_ptr<TovraInstance> owner = instance.lock();
    if (!owner) throw Util::Exceptions::TovraInvalidState("instance is gone");
    const std::shared_ptr<Util::ThreadPool>& pool = owner->getThreadPoolRef();
    if (!pool) throw Util::Exceptions::TovraInvalidState("thread pool is gone");
    return pool;
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
