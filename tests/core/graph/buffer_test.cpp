/*
 * Tests the memory underneath the blob views: plain CPU buffers, weight buffers that convert
 * stored values to float on first use, device buffers and device memory. CpuBuffer blocks come
 * from the caller, from a recycler whose scope is open, from the huge page arena or from the heap,
 * and the tests tell these apart by address and by the bytes each allocator reports as mapped.
 * Weight buffers are driven through fetch, convert, cache, detach and release, over sources that
 * may be permanent or temporary. Counters on a fake device module show which calls reach the
 * accelerator. Several counts belong to the whole process, so they are compared with a value taken
 * at the start of the test.
 */
#include "core/graph/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob/view.h"
#include "graph_test_util.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/half_float.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra::core::blob;
using tovra::Util::BlobDataSource;
namespace pm = tovra::Util::Protobufmodel;

namespace {

TEST(CpuBuffer, AllocatesAlignedRoomForTheLengthAndSharesCallerMemory) {
    for (unsigned long length : {0ul, 5ul, 7ul, 8ul, 1000ul}) {
        // A length of 0 still has to give a real, aligned block, so callers need no special case
        // for empty tensors.
        const CpuBuffer buffer(length);
        EXPECT_EQ(buffer.getLength(), length);
        ASSERT_TRUE(buffer.get());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get().get()) % 64, 0u);
        std::memset(buffer.get().get(), 0xAB, length + 1);  // at least length + 1 bytes
    }
    // The deleter travels with the shared pointer, so memory from new[] is released with delete[]
    // whoever lets go of it last.
    auto memory = std::shared_ptr<void>(new char[16], [](void* p) { delete[] static_cast<char*>(p); });
    const CpuBuffer shared(memory, 16);
    // The buffer holds the caller's own block; a copy would show a different address.
    EXPECT_EQ(shared.get(), memory);
}

// Blocks of dropped buffers serve later ones while a recycler is in scope:
// the smallest kept block that fits, any size at first, else the largest
// kept one grown; at most twice the request once only close fits are taken.
// Where pages cannot be remapped, the largest stays kept and a new block is made.
#if defined(__linux__)
constexpr bool kBlocksGrow = true;
#else
constexpr bool kBlocksGrow = false;
#endif

TEST(CpuBlockRecycler, DroppedBlocksServeLaterBuffersByTheSmallestFit) {
    constexpr uint64_t KiB = 1024;
    // These become negative numbers in the table, so that they cannot be confused with positions:
    // NEW is -1, GROWN is -2 and HEAP is -3.
    enum Outcome { NEW, GROWN, HEAP };  // or the position of the kept block
    struct Case {
        const char* what;
        std::vector<uint64_t> kept;  // lengths of buffers made and dropped first
        bool closeOnly;
        uint64_t request;
        int outcome;  // a position in kept, or -1 - Outcome
    };
    // For 250 KiB out of 1024, 300 and 200, the 200 is too small and 300 is the smaller of the
    // other two, giving position 1. With close fits only, a request of 200 KiB accepts up to 400,
    // so 300 serves; a request of 100 accepts up to 200, so 1024 does not.
    const Case cases[] = {
        {"exact", {256 * KiB}, false, 256 * KiB, 0},
        {"smallest that fits", {1024 * KiB, 300 * KiB, 200 * KiB}, false, 250 * KiB, 1},
        {"any larger one at first", {1024 * KiB}, false, 100 * KiB, 0},
        {"none large enough: the largest grows", {100 * KiB, 200 * KiB}, false, 300 * KiB, -1 - GROWN},
        {"none kept", {}, false, 300 * KiB, -1 - NEW},
        {"close fit", {1024 * KiB, 300 * KiB}, true, 200 * KiB, 1},
        {"too large once close", {1024 * KiB}, true, 100 * KiB, -1 - NEW},
        {"nothing grows once close", {100 * KiB}, true, 300 * KiB, -1 - NEW},
        {"small buffers stay with the heap", {64 * KiB}, false, 32 * KiB, -1 - HEAP},
    };
    for (const Case& c : cases) {
        // A recycler of its own for each case, or blocks kept by an earlier one could serve the
        // request.
        auto recycler = std::make_shared<CpuBlockRecycler>();
        CpuBlockRecycler::Scope scope(recycler);
        ASSERT_EQ(CpuBlockRecycler::current(), recycler.get());
        std::vector<void*> blocks;
        {
            // All buffers stay alive until this block ends. If each were dropped at once, the next
            // could be given the same memory and fewer blocks would be kept than the case lists.
            std::vector<std::unique_ptr<CpuBuffer>> made;
            for (uint64_t length : c.kept) {
                made.push_back(std::make_unique<CpuBuffer>(length));
                blocks.push_back(made.back()->get().get());
                std::memset(made.back()->get().get(), 0x33, length + 1);
            }
        }
        // Switched on only after the listed blocks have been made and dropped, so it affects
        // nothing but the request under test.
        if (c.closeOnly)
            recycler->takeOnlyCloseFits();
        // Both figures are read before the request; the checks below look at how it changed them.
        const uint64_t keptBefore = recycler->keptBytes(), mappedBefore = recycler->mappedBytes();
        const CpuBuffer later(c.request);
        EXPECT_EQ(later.getLength(), c.request) << c.what;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(later.get().get()) % 64, 0u) << c.what;
        std::memset(later.get().get(), 0x5A, c.request + 1);
        // The address tells which kept block was handed out; the end iterator means that it was
        // none of them.
        const auto served = std::find(blocks.begin(), blocks.end(), later.get().get());
        const uint64_t kept = recycler->keptBytes(), mapped = recycler->mappedBytes() - mappedBefore;
        if (c.outcome >= 0) {
            EXPECT_EQ(served - blocks.begin(), c.outcome) << c.what;
            EXPECT_LT(kept, keptBefore) << c.what;
            // A reused block must not cost any new mapping.
            EXPECT_EQ(mapped, 0u) << c.what;
        } else if (c.outcome == -1 - GROWN && kBlocksGrow) {
            // A grown block leaves the kept ones and maps only the missing part: 200 KiB grown for
            // a 300 KiB request adds something, but less than 300. Remapping may move the block,
            // so its address is not checked.
            EXPECT_LT(kept, keptBefore) << c.what;
            EXPECT_GT(mapped, 0u) << c.what;
            EXPECT_LT(mapped, c.request) << c.what;
        } else {
            // Also reached by the growing case where blocks cannot grow: a new block is made and
            // everything kept stays kept.
            EXPECT_EQ(served, blocks.end()) << c.what;
            EXPECT_EQ(kept, keptBefore) << c.what;
            if (c.outcome != -1 - HEAP)
                EXPECT_GE(mapped, c.request) << c.what;
            else
                EXPECT_EQ(mapped, 0u) << c.what;
        }
    }
    // Each scope ended with its case, so no recycler may remain installed.
    EXPECT_EQ(CpuBlockRecycler::current(), nullptr);
}

// A buffer, and a tensor reading it, may outlive the recycler that gave its
// block; a held block is never handed out again.
TEST(CpuBlockRecycler, HeldBlocksStayTheirHoldersAfterTheRecyclerGoes) {
    constexpr uint64_t length = 512 * 1024;
    auto recycler = std::make_shared<CpuBlockRecycler>();
    std::shared_ptr<void> held;
    std::unique_ptr<CpuBuffer> survivor;
    {
        CpuBlockRecycler::Scope scope(recycler);
        {
            CpuBuffer dropped(length);
            // Copies the shared pointer, so the block still has a holder after the buffer itself
            // is destroyed and may not go back to the recycler.
            held = dropped.get();
            std::memset(held.get(), 0x11, length);
        }
        const CpuBuffer other(length);
        EXPECT_NE(other.get().get(), held.get());
        // Declared outside the scope on purpose: this buffer lives on after both the scope and the
        // recycler are gone.
        survivor = std::make_unique<CpuBuffer>(length);
        {
            // Scopes nest: the inner recycler takes over, and the outer one must be current again
            // once the inner scope closes.
            auto inner = std::make_shared<CpuBlockRecycler>();
            CpuBlockRecycler::Scope nested(inner);
            EXPECT_EQ(CpuBlockRecycler::current(), inner.get());
        }
        EXPECT_EQ(CpuBlockRecycler::current(), recycler.get());
    }
    {
        // A length no memory can hold is refused, not wrapped to a small block.
        CpuBlockRecycler::Scope scope(recycler);
        // Near UINT64_MAX, adding room or rounding up would overflow to a small number; 2^62 does
        // not overflow but is more than can be mapped. Both must end in bad_alloc.
        for (uint64_t huge : {UINT64_MAX, uint64_t(1) << 62})
            EXPECT_THROW(CpuBuffer{huge}, std::bad_alloc) << huge;
        EXPECT_THROW(recycler->take(UINT64_MAX - 100), std::bad_alloc);
    }
    // Still the first pattern, so no later buffer was given this block while it was held.
    EXPECT_EQ(static_cast<unsigned char*>(held.get())[length - 1], 0x11);
    // `other` had no second holder, so its block went back when its scope closed, while the
    // recycler was still alive.
    EXPECT_GE(recycler->keptBytes(), length);
    // The recycler goes first; only then is the surviving block written and released, which must
    // work without it.
    recycler.reset();
    std::memset(survivor->get().get(), 0x22, length);
    survivor.reset();
    held.reset();
}

#if defined(__linux__)
// Blocks are 64-byte aligned and apart from each other across chunks; a large
// block has a chunk of its own from a huge page on, its tail on small pages,
// and a chunk goes back to the system with the last of its blocks.
TEST(HugePageArena, BlocksAreApartAndChunksGoWithTheirLastBlock) {
    constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
    // The arena serves the whole process and may already hold a chunk, so everything below is
    // measured against this value.
    const uint64_t start = hugePageArena::mappedBytes();
    struct Own {
        uint64_t bytes, mapped;
    };
    // One byte past the threshold adds a single 4 KiB page and not another 2 MiB, which shows that
    // the tail sits on small pages. The 64 bytes past kChunkBytes cost one page in the same way.
    for (const Own& c : std::vector<Own>{{hugePageArena::kOwnChunkBytes, 2 * MiB},
                                         {hugePageArena::kOwnChunkBytes + 1, 2 * MiB + 4 * KiB},
                                         {hugePageArena::kChunkBytes + 64, hugePageArena::kChunkBytes + 4 * KiB}}) {
        // The block is released at the end of each pass and its chunk with it, so every case
        // starts again from `start`.
        std::shared_ptr<void> block = hugePageArena::take(c.bytes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % (2 * MiB), 0u) << c.bytes;
        EXPECT_EQ(hugePageArena::mappedBytes() - start, c.mapped) << c.bytes;
        std::memset(block.get(), 0x5A, c.bytes);
    }
    EXPECT_EQ(hugePageArena::mappedBytes(), start);

    // Small blocks of awkward sizes, more than two chunks of them.
    const std::vector<uint64_t> sizes{64 * KiB, 64 * KiB + 4, 100000, MiB - 1, 2 * MiB - 64};
    std::vector<std::pair<std::shared_ptr<void>, uint64_t>> blocks;
    uint64_t total = 0;
    // Goes on until three chunks' worth of bytes has been handed out, cycling through the sizes so
    // that neighbouring blocks differ in length.
    for (size_t i = 0; total < 3 * hugePageArena::kChunkBytes; ++i) {
        const uint64_t bytes = sizes[i % sizes.size()];
        blocks.emplace_back(hugePageArena::take(bytes), bytes);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks.back().first.get()) % 64, 0u) << i;
        // Each block is filled with its own number, cut to one byte. The contents are checked only
        // after all blocks are written, so an overlap shows as a wrong byte in the earlier block.
        std::memset(blocks.back().first.get(), int(i + 1), bytes);
        total += bytes;
    }
    // The chunk bumped before the test may hold the first of them.
    const auto mapped = [start] { return int64_t(hugePageArena::mappedBytes()) - int64_t(start); };
    // Signed, like mapped(), so that a total below the starting value compares as a negative
    // number and does not wrap.
    const int64_t chunk = int64_t(hugePageArena::kChunkBytes);
    // Three chunks' worth was taken, but one chunk may have been counted in `start` already, so
    // only two are certain to be new.
    EXPECT_GE(mapped(), 2 * chunk);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto* p = static_cast<const unsigned char*>(blocks[i].first.get());
        const uint64_t n = blocks[i].second;
        ASSERT_TRUE(std::all_of(p, p + n, [&](unsigned char b) { return b == ((i + 1) & 0xff); })) << i;
    }
    // The first chunk's blocks go but one, which keeps it; the chunk being
    // bumped stays too.
    std::shared_ptr<void> first = blocks.front().first;
    blocks.clear();
    // At most two chunks remain: the one that `first` keeps alive and the one that new blocks are
    // still cut from.
    const int64_t withFirst = mapped();
    EXPECT_LE(withFirst, 2 * chunk);
    first.reset();
    // Releasing the last block must return its whole chunk at once, no more and no less.
    EXPECT_EQ(withFirst - mapped(), chunk);
    EXPECT_LE(mapped(), chunk);
}

// Buffers outside a recycler's scope take their blocks from the arena from
// the recycler's least block size on; inside a scope, from the recycler.
TEST(HugePageArena, ServesBuffersThatNoRecyclerServes) {
    constexpr uint64_t length = uint64_t(4) << 20;
    const uint64_t start = hugePageArena::mappedBytes();
    {
        const CpuBuffer buffer(length);
        // A buffer keeps room for at least one byte more than its length. 4 MiB and one byte spill
        // onto one further 4 KiB page, hence the 4096. Where the arena does not serve buffers, the
        // difference is 0.
        EXPECT_EQ(hugePageArena::mappedBytes() - start, hugePageArena::kServesBuffers ? length + 4096 : 0);
        std::memset(buffer.get().get(), 0x33, length + 1);
    }
    EXPECT_EQ(hugePageArena::mappedBytes(), start);
    {
        auto recycler = std::make_shared<CpuBlockRecycler>();
        CpuBlockRecycler::Scope scope(recycler);
        const CpuBuffer buffer(length);
        // With a recycler in scope, the same length must leave the arena untouched and be mapped
        // by the recycler.
        EXPECT_EQ(hugePageArena::mappedBytes(), start);
        EXPECT_GE(recycler->mappedBytes(), length);
    }
    // Less than a small block's size below the 64-bit limit, so rounding the request up must not
    // wrap around.
    EXPECT_THROW(hugePageArena::take(UINT64_MAX - 100), std::bad_alloc);
}
#endif

// Lengths past 4 GiB are kept whole (long is 32 bits on Win64); nothing of
// that size is allocated.
TEST(Buffer, LengthsPastFourGibibytes) {
    constexpr uint64_t kFiveGiB = uint64_t(5) << 30;
    // The memory is a null pointer: only the length is looked at, so nothing has to be allocated.
    const CpuBuffer caller(std::shared_ptr<void>(), kFiveGiB);
    EXPECT_EQ(caller.getLength(), kFiveGiB);
    const CpuWeightBuffer weight(nullptr, pm::PlainValues, pm::FLOAT, (uint64_t(1) << 30) + 1);
    EXPECT_EQ(weight.getElementCount(), (uint64_t(1) << 30) + 1);
    // (2^30 + 1) elements of 4 bytes are 2^32 + 4 bytes; in 32 bits the result would have been
    // just 4.
    EXPECT_EQ(weight.calcWorkSize(), (uint64_t(4) << 30) + 4);
}

TEST(CpuWeightBuffer, ConvertsStoredValuesOnFirstUseAndCachesThem) {
    const int32_t stored[] = {-3, 0, 7, 100000};
    auto source = BlobDataSource::create(stored, sizeof stored, false);
    CpuWeightBuffer weights(source->getView(0, sizeof stored), pm::PlainValues, pm::INT32, 4);
    // getLength() is the size of the stored bytes and calcWorkSize() that of the converted floats.
    // Both are 16 here only because int32_t and float are equally wide.
    EXPECT_EQ(weights.getLength(), sizeof stored);
    EXPECT_EQ(weights.calcWorkSize(), 16u);
    // This first call converts; the pointer it returns must stay the same for later calls, as
    // checked below.
    float* values = weights.get();
    EXPECT_EQ(std::vector<float>(values, values + 4), (std::vector<float>{-3, 0, 7, 100000}));
    EXPECT_EQ(weights.get(), values);  // cached
}

TEST(CpuWeightBuffer, ConvertedFloatsInAPermanentMappingAreUsedInPlace) {
    const float stored[] = {1.5f, -2.5f};
    const std::string path = ::testing::TempDir() + "converted_weights.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is mapped.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stored), sizeof stored);
    auto source = BlobDataSource::create(tovra::Util::MemoryMappedFile(tovra::filesystem::path(path)), true,
                                         std::nullopt);
    CpuWeightBuffer weights(source->getView(0, sizeof stored), pm::ConvertedFloats, pm::FLOAT, 2);
    EXPECT_FALSE(weights.isRequireConvert());
    EXPECT_FALSE(weights.isRequireFetch());
    // The same address as the mapping: the floats are neither copied nor cached, so the buffer
    // depends on the mapping staying in place.
    EXPECT_EQ(static_cast<const void*>(weights.get()), source->getBuffer());
    EXPECT_FALSE(weights.hasCache());
    EXPECT_EQ(weights.get()[1], -2.5f);
    float untouched[2] = {9, 9};
    // With nothing to convert the call returns false and leaves the output alone, so a caller has
    // to check the result before using `untouched`.
    EXPECT_FALSE(weights.fetchAndConvert(untouched, sizeof untouched));
    EXPECT_EQ(untouched[0], 9.0f);
}

// Weights read from a temporary mapping give its pages back once converted;
// the caches, and weights over windows sharing those pages, keep the values.
TEST(CpuWeightBuffer, WeightsFromATemporaryMappingKeepTheirValues) {
    std::vector<float> stored(5000);
    // Steps of 0.25 are exact in float and no two values are equal, so a window read from the
    // wrong offset would show. The 20000 bytes span several 4 KiB pages.
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<float>(i) * 0.25f - 300.0f;
    const std::string path = ::testing::TempDir() + "temporary_weights.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stored.data()), std::streamsize(stored.size() * 4));
    auto source = BlobDataSource::create(tovra::Util::MemoryMappedFile(tovra::filesystem::path(path)), false,
                                         std::nullopt);
    // Split at a float that is no page boundary: the windows share a page.
    const unsigned long split = 1537;
    // The split lies at byte 6148, inside the second 4 KiB page, so pages given back for one
    // window also hold data of the other.
    CpuWeightBuffer first(source->getView(0, split * 4), pm::PlainValues, pm::FLOAT, split);
    CpuWeightBuffer second(source->getView(split * 4, (stored.size() - split) * 4), pm::PlainValues, pm::FLOAT,
                           stored.size() - split);
    const float* a = first.get();
    const float* b = second.get();
    // Only the first window is detached. Its pointer must stay valid, and neither the second
    // window's cache nor the mapping behind both may lose its values.
    first.detachTemporaryDataSource();
    EXPECT_EQ(first.get(), a);
    EXPECT_EQ(std::vector<float>(a, a + split), std::vector<float>(stored.begin(), stored.begin() + long(split)));
    EXPECT_EQ(std::vector<float>(b, b + stored.size() - split),
              std::vector<float>(stored.begin() + long(split), stored.end()));
    // The source itself must still read back correctly, even for pages that were given back after
    // conversion.
    EXPECT_EQ(std::memcmp(source->getBuffer(), stored.data(), stored.size() * 4), 0);
}

TEST(CpuWeightBuffer, RefusesFormatsItCannotConvert) {
    const float stored[] = {1.5f};
    auto source = BlobDataSource::create(stored, sizeof stored, false);
    float out[1];
    const struct {
        pm::WeightFileFormat format;
        pm::OnnxTensorDataType type;
        const char* message;
    } cases[] = {{pm::PlainValues, pm::STRING, "Cannot convert Raw file format."},
                 {pm::PackedVarints, pm::FLOAT, "Cannot convert VarInt file format."},
                 {pm::ConvertedFloats, pm::INT32, "Cannot convert with unknown file format."}};
    // Each pair is refused for its own reason, and the three messages tell them apart: plain
    // values of a type that is no number, varints for a type they cannot carry, and converted
    // floats declared as something other than FLOAT.
    for (const auto& c : cases) {
        CpuWeightBuffer weights(source->getView(0, sizeof stored), c.format, c.type, 1);
        try {
            // Called directly with an output array, so the refusal is seen without the cache
            // coming into play.
            weights.fetchAndConvert(out, sizeof out);
            ADD_FAILURE() << c.message;
        } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace

namespace tovra {
namespace test {
namespace {

using core::blob::Buffer;
using core::blob::CpuBuffer;
using core::blob::CpuView;
using core::blob::CpuWeightBuffer;
using core::blob::DnnBuffer;
namespace pm = Util::Protobufmodel;


TEST(CpuBuffer, CopyFromCopiesTheShorterLength) {
    CpuBuffer big(16), small(8);
    std::memset(big.get().get(), 0x11, 16);
    std::memset(small.get().get(), 0x22, 8);
    // The shorter length wins: 8 of the 16 bytes are replaced, so byte 7 changes and byte 8 does
    // not.
    big.copyFrom(small);
    const unsigned char* p = static_cast<const unsigned char*>(big.get().get());
    EXPECT_EQ(p[7], 0x22);
    EXPECT_EQ(p[8], 0x11);  // tail left as it was
    const unsigned char src[32] = {0x33};
    // The source offers 32 bytes but the buffer has 8; the copy has to stop at the buffer's own
    // length.
    small.copyFrom(src, 32);
    EXPECT_EQ(static_cast<const unsigned char*>(small.get().get())[0], 0x33);
}

TEST(Buffer, RegistryAndText) {
    auto instance = TovraInstance::create();
    CpuView a(instance, "a_cpu"), b(instance, "b_cpu");
    CpuBuffer buffer(64);
    EXPECT_EQ(buffer.toString(), "CpuBuffer<bytes:64 id:" + buffer.getId() + ">");
    buffer.registerViewAsOwner(a);
    // Registering a view twice counts once, so the three calls give two owners.
    buffer.registerViewAsOwner(a);
    buffer.registerViewAsOwner(b);
    EXPECT_EQ(buffer.getOwnerViewCount(), 2u);
    // The text lists the owners in string order of their ids, not in the order of registration, so
    // the expected order is worked out here.
    std::string first = std::min(a.getViewId(), b.getViewId()), second = std::max(a.getViewId(), b.getViewId());
    EXPECT_EQ(buffer.toString(),
              "CpuBuffer<bytes:64 id:" + buffer.getId() + " owners:<" + first + "," + second + ">>");
    // Being primary owner is kept apart from the owner set: after the view is unregistered only b
    // counts as an owner, yet the primary id still names a.
    buffer.registerViewAsPrimaryOwner(a);
    buffer.unregisterView(a);
    buffer.unregisterView(a);  // never registered any more: nothing
    EXPECT_EQ(buffer.getOwnerViewCount(), 1u);
    EXPECT_EQ(buffer.getPrimaryOwnerViewId(), a.getViewId());
    buffer.registerViewAsReferrer(a);
    // Referrers are counted separately, so a view that is no longer an owner can come back as a
    // referrer.
    EXPECT_EQ(buffer.getReferrerViewCount(), 1u);
}

// Views let go of a buffer and take it again in any order (an alias does so
// on every inference): the owners and referrers stay exactly the views
// registered, whatever the lengths of their ids.
TEST(Buffer, RegistryFollowsViewsThatLeaveAndComeBack) {
    auto instance = TovraInstance::create();
    CpuView a(instance, "a"), b(instance, std::string(80, 'b')), c(instance, "c_cpu");
    const CpuView* views[] = {&a, &b, &c};
    enum Op { OWNER, REFERRER, DROP };
    struct Step {
        Op op;
        int view;
    };
    // The order covers the awkward returns. View 1 comes as a referrer in step 3, leaves in step 7
    // and is back as an owner in step 8; steps 11 and 12 register view 2 as a referrer twice
    // running.
    const Step steps[] = {{REFERRER, 0}, {DROP, 0}, {REFERRER, 0}, {REFERRER, 1}, {DROP, 0}, {OWNER, 2},
                          {REFERRER, 0}, {DROP, 1}, {OWNER, 1},    {DROP, 2},     {DROP, 0}, {REFERRER, 2},
                          {REFERRER, 2}, {OWNER, 0}, {DROP, 1},    {REFERRER, 1}, {DROP, 2}, {DROP, 0},
                          {DROP, 1},     {OWNER, 2}};
    CpuBuffer buffer(64);
    // A plain model of the registry: every step is applied both here and to the buffer, and the
    // two are compared after each one.
    std::set<std::string> owners, referrers;
    for (size_t k = 0; k < std::size(steps); ++k) {
        const CpuView& view = *views[steps[k].view];
        switch (steps[k].op) {
        case OWNER:
            buffer.registerViewAsOwner(view);
            owners.insert(view.getViewId());
            break;
        case REFERRER:
            buffer.registerViewAsReferrer(view);
            referrers.insert(view.getViewId());
            break;
        case DROP:
            // One call must remove the view from both roles, so the model erases it from both
            // sets.
            buffer.unregisterView(view);
            owners.erase(view.getViewId());
            referrers.erase(view.getViewId());
            break;
        }
        ASSERT_EQ(buffer.getOwnerViewIds(), owners) << "step " << k;
        ASSERT_EQ(buffer.getReferrerViewIds(), referrers) << "step " << k;
    }
}

TEST(Buffer, IdsAreNeverReused) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        // The buffer is destroyed before the next one is made and the heap may well hand out the
        // same address again, so an id taken from the address could repeat.
        auto b = std::make_unique<CpuBuffer>(4);
        EXPECT_TRUE(ids.insert(b->getId()).second);
    }
}

// Bytes held by the source itself, reported permanent or not.
class OwnedSource : public Util::BlobDataSource {
public:
    // Inside the initializers `bytes` means the parameter. It was taken by value, so moving from
    // it leaves the caller's vector as it was.
    OwnedSource(std::vector<unsigned char> bytes, bool permanent)
        : BlobDataSource(std::nullopt), bytes(std::move(bytes)), permanent(permanent) {}
    bool isPermanent() const override { return permanent; }
    bool has() const override { return true; }
    bool hasStream() const override { return false; }
    bool hasBuffer() const override { return true; }
    // The pointer is good only while this source lives, so whoever reads through it must keep the
    // source alive.
    const void* getBuffer() const override { return bytes.data(); }
    uint64_t getSize() const override { return bytes.size(); }

private:
    std::vector<unsigned char> bytes;
    bool permanent;
};

std::shared_ptr<Util::BlobDataSourceView> sourceOver(const std::vector<unsigned char>& bytes, bool permanent) {
    // The caller receives only the view, so the view has to keep this source alive after the local
    // pointer is gone.
    auto source = std::make_shared<OwnedSource>(bytes, permanent);
    return source->getView(0, bytes.size());
}

// Lays the values out byte for byte as they are in memory, which is the form that PlainValues data
// is read in.
template <class T>
std::vector<unsigned char> bytesOf(const std::vector<T>& v) {
    std::vector<unsigned char> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(CpuWeightBuffer, ConvertsStoredTypesToFloat) {
    struct Case {
        pm::OnnxTensorDataType type;
        std::vector<unsigned char> bytes;
        std::vector<float> expected;
    };
    // FLOAT16 0xc000 has the sign set and exponent 16 - 15 = 1, giving -2. A BFLOAT16 is the upper
    // half of a float, so 0xc120 stands for 0xc1200000, which is -10. 2^40 is a power of two and
    // thus exact in float.
    const Case cases[] = {
        {pm::FLOAT, bytesOf<float>({1.5f, -2.0f}), {1.5f, -2.0f}},
        {pm::INT8, bytesOf<signed char>({-3, 4}), {-3.0f, 4.0f}},
        {pm::UINT16, bytesOf<unsigned short>({65535, 2}), {65535.0f, 2.0f}},
        {pm::INT64, bytesOf<int64_t>({-7, int64_t(1) << 40}), {-7.0f, 1099511627776.0f}},
        {pm::DOUBLE, bytesOf<double>({0.25, -1e10}), {0.25f, -1e10f}},
        {pm::FLOAT16, bytesOf<unsigned short>({0x3c00, 0xc000}), {1.0f, -2.0f}},
        {pm::BFLOAT16, bytesOf<unsigned short>({0x3fc0, 0xc120}), {1.5f, -10.0f}},
        {pm::BOOL, bytesOf<unsigned char>({1, 0}), {1.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        auto view = sourceOver(c.bytes, false);
        CpuWeightBuffer w(view, pm::PlainValues, c.type, 2);
        EXPECT_TRUE(w.isRequireConvert());
        EXPECT_TRUE(w.isRequireFetch());
        // The stored length depends on the type, 2 bytes for the two INT8 values and 16 for the
        // two DOUBLEs, while the converted size is two floats, or 8 bytes, throughout.
        EXPECT_EQ(w.getLength(), c.bytes.size());
        EXPECT_EQ(w.calcWorkSize(), 8u);
        const float* f = w.get();
        EXPECT_EQ(std::vector<float>(f, f + 2), c.expected) << "type " << c.type;
    }
    // Varints: 150 is 0x96 0x01.
    auto varints = sourceOver({0x96, 0x01, 0x05}, false);
    // Each byte gives seven bits, lowest first: 0x16 + (1 << 7) = 22 + 128 = 150. The last byte,
    // 0x05, is a value by itself.
    CpuWeightBuffer v(varints, pm::PackedVarints, pm::INT32, 2);
    EXPECT_EQ(std::vector<float>(v.get(), v.get() + 2), (std::vector<float>{150.0f, 5.0f}));
    // bfloat16 patterns in varints (ONNX int32_data): 0x3f80 and 0xc080.
    auto patterns = sourceOver({0x80, 0x7f, 0x80, 0x81, 0x03}, false);
    // 0x80 0x7f gives 0x7f << 7 = 0x3f80, or 1.0; 0x80 0x81 0x03 gives (1 << 7) + (3 << 14) =
    // 0xc080, or -4.0. The decoded integers are bit patterns here, not numbers to convert.
    CpuWeightBuffer b(patterns, pm::PackedVarints, pm::BFLOAT16, 2);
    EXPECT_EQ(std::vector<float>(b.get(), b.get() + 2), (std::vector<float>{1.0f, -4.0f}));
}


// Data shorter than the weight's shape, or no data at all, must not leave
// unwritten memory to be used as weights.
TEST(CpuWeightBuffer, RefusesDataShorterThanItsShape) {
    struct Case {
        std::shared_ptr<Util::BlobDataSourceView> source;
        pm::WeightFileFormat format;
        pm::OnnxTensorDataType type;
    };
    // Every case is asked for three elements: the first source holds two floats, the second two
    // one-byte varints and the last is missing altogether.
    const Case cases[] = {
        {sourceOver(bytesOf<float>({1.0f, 2.0f}), false), pm::PlainValues, pm::FLOAT},
        {sourceOver({0x01, 0x02}, false), pm::PackedVarints, pm::INT32},
        {nullptr, pm::PlainValues, pm::FLOAT},
    };
    for (const Case& c : cases) {
        CpuWeightBuffer w(c.source, c.format, c.type, 3, "conv1_w1");
        try {
            w.get();
            ADD_FAILURE() << "short weight accepted";
        } catch (const Util::Exceptions::TovraLayerInitializeFailed& e) {
            EXPECT_EQ(e.errorCode(), -10);
            // The name passed to the constructor appears in the message, so a user can tell which
            // weight is short.
            EXPECT_NE(std::string(e.what()).find("Blob(conv1_w1): "), std::string::npos);
        }
    }
    // No source is fine when no elements are wanted. The call returns false and must not touch the
    // null output.
    CpuWeightBuffer none(nullptr, pm::PlainValues, pm::FLOAT, 0);
    EXPECT_FALSE(none.fetchAndConvert(nullptr, 0));
}


// A compressed weight must hold exactly the element count of its shape: the
// stream's header alone never sizes what is decoded.
TEST(CpuWeightBuffer, CompressedStreamMustHoldItsElementCount) {
    const std::vector<float> values = {0.5f, -1.0f, 2.0f, 0.0f};
    std::ostringstream out;
    pm::encode(out, values.data(), values.size(), 16, 0.0f);
    const std::string stream = out.str();
    const std::vector<unsigned char> bytes(stream.begin(), stream.end());
    CpuWeightBuffer exact(sourceOver(bytes, false), pm::CompressedStream, pm::FLOAT, 4, "w");
    // Compared exactly, so the list uses values that come through the encoding unchanged.
    EXPECT_EQ(std::vector<float>(exact.get(), exact.get() + 4), values);
    // Counts below and above the four encoded values are both refused: a stream that is too long
    // is as wrong as one that is too short.
    for (unsigned long count : {3ul, 5ul, 1ul}) {
        CpuWeightBuffer w(sourceOver(bytes, false), pm::CompressedStream, pm::FLOAT, count, "w");
        try {
            w.get();
            ADD_FAILURE() << count << ": accepted";
        } catch (const Util::Exceptions::TovraBroken& e) {
            EXPECT_EQ(e.errorCode(), -4) << count;
        }
    }
}

TEST(CpuWeightBuffer, CacheLifecycle) {
    std::vector<unsigned char> bytes = bytesOf<int>({5, 6});
    auto permanent = sourceOver(bytes, true);
    CpuWeightBuffer p(permanent, pm::PlainValues, pm::INT32, 2);
    p.fetch();  // nothing to fetch from a permanent mapping
    EXPECT_FALSE(p.hasCache());
    // A permanent source saves the fetch but not the conversion: the integers still have to become
    // floats, and this read is what creates the cache.
    EXPECT_EQ(p.get()[0], 5.0f);
    EXPECT_TRUE(p.hasCache());
    p.resetCache();
    EXPECT_FALSE(p.hasCache());
    // After the reset the values are converted again from the source, which is possible because it
    // is still there.
    EXPECT_EQ(p.get()[1], 6.0f);

    auto temporary = sourceOver(bytes, false);
    CpuWeightBuffer t(temporary, pm::PlainValues, pm::INT32, 2);
    // Converts first and then lets go of the source, so from here on the floats cannot be made
    // again.
    t.detachTemporaryDataSource();
    t.resetCache();  // the only copy: it stays
    // hasCache() answers false here although the values are still held, as the read below shows.
    // It must not be taken to mean that get() would have to convert.
    EXPECT_FALSE(t.hasCache());
    EXPECT_EQ(t.get()[0], 5.0f);
}

// Gives back fixed values and counts how often it was asked.
struct CountingCopy : WeightCopy {
    explicit CountingCopy(std::vector<float> v) : values(std::move(v)) {}
    void restore(float* out, uint64_t count) const override {
        ++restores;
        // Requires that `count` be no larger than the stored values; the test asks for all three.
        std::copy(values.begin(), values.begin() + count, out);
    }
    std::vector<float> values;
    // Mutable because restore() is const yet has to count its calls.
    mutable int restores = 0;
};

// Handing the converted copy over: the next read takes the values back from
// the holder once; a tensor made before the release keeps its own values;
// nothing is handed over without a converted copy, nor to an empty holder.
TEST(CpuWeightBuffer, ReleasedCacheComesBackFromItsHolder) {
    std::vector<unsigned char> bytes = bytesOf<int>({5, 6, 7});
    auto temporary = sourceOver(bytes, false);
    auto w = std::make_shared<CpuWeightBuffer>(temporary, pm::PlainValues, pm::INT32, 3);
    auto holder = std::make_shared<CountingCopy>(std::vector<float>{5, 6, 7});
    EXPECT_FALSE(w->releaseCacheTo(holder));  // nothing converted yet
    // Makes the converted copy that can be handed over; the call before it was refused for lack of
    // one.
    w->detachTemporaryDataSource();
    // Made before the release, so it shares the floats that are about to be handed over.
    const tovra::Tensor before(tovra::TensorUtil::Shape({3}), w, std::weak_ptr<tovra::TovraInstance>());
    EXPECT_FALSE(w->releaseCacheTo(nullptr));
    ASSERT_TRUE(w->releaseCacheTo(holder));
    EXPECT_FALSE(w->holdsCache());
    // The older tensor still reads its own floats, and that read must not ask the holder for
    // anything: restores stays at 0.
    EXPECT_EQ(before.data.get()[2], 7.0f);
    EXPECT_EQ(holder->restores, 0);
    // The first read after the release restores the values; the second finds them in place, so the
    // holder is asked just once.
    EXPECT_EQ(w->get()[1], 6.0f);
    EXPECT_EQ(w->get()[2], 7.0f);
    EXPECT_EQ(holder->restores, 1);
    EXPECT_TRUE(w->holdsCache());
}

TEST(DnnBuffer, FactoriesAndAllocTypes) {
    auto module = std::make_shared<FakeDnnModule>();
    // The same module under its base type, which the factories take; `module` stays at hand for
    // the counters.
    std::shared_ptr<dnn::DnnAcceleratorModule> m = module;
    {
        auto byLength = DnnBuffer::createWithLength(40, m);
        auto byShape = DnnBuffer::createWithShape(TensorUtil::Shape({2, 3}), m);
        auto delayed = DnnBuffer::createDelayedAllocBuffer(12, m);
        EXPECT_EQ(byShape->getLength(), 6u);
        EXPECT_EQ(byShape->toString(), "DnnBuffer<bytes:6 id:" + byShape->getId() + ">");
        EXPECT_EQ(byLength->getInitialAllocType(), dnn::DNN_BUFFER_ALLOC_BY_LENGTH);
        EXPECT_EQ(byShape->getInitialAllocType(), dnn::DNN_BUFFER_ALLOC_BY_SHAPE);
        EXPECT_EQ(delayed->getInitialAllocType(), dnn::DNN_BUFFER_ALLOC_DELAYED);
        EXPECT_EQ(delayed->getCuurentAllocType(), dnn::DNN_BUFFER_ALLOC_DELAYED);
        // The buffers made by length and by shape account for the two; the delayed one has a
        // counter of its own.
        EXPECT_EQ(module->counters.createBuffer, 2);
        EXPECT_EQ(module->counters.createDelayedBuffer, 1);
        // A buffer whose handle the module already dropped calls nothing.
        module->destroyBuffer(byLength->get());
    }
    // One destroy was made by hand and two came from the other buffers' destructors. Had
    // byLength's destructor called the module again, the count would be 4.
    EXPECT_EQ(module->counters.destroyBuffer, 3);
    EXPECT_EQ(module->liveBuffers(), 0u);
}

// A module failure while a buffer or memory is destroyed is recorded, not
// thrown out of the destructor.
class ThrowingDestroyModule : public FakeDnnModule {
public:
    // Destructors are noexcept by default, so if this error escaped from one it would end the
    // program.
    void destroyBuffer(dnn::BufferRef) override { throw Util::Exceptions::TovraDnnError("device lost"); }
    void destroyMemory(dnn::MemoryRef) override { throw Util::Exceptions::TovraDnnError("device lost"); }
};

TEST(DnnBuffer, ModuleErrorInDestructorIsRecorded) {
    auto module = std::make_shared<ThrowingDestroyModule>();
    std::shared_ptr<dnn::DnnAcceleratorModule> m = module;
    // The failure count is kept for the whole process, so only the increase is compared.
    unsigned long before = core::releaseFailureCount();
    {
        auto b = DnnBuffer::createWithLength(8, m);
        core::DnnMemory memory(m, TensorUtil::Shape({2}));
    }
    // Two failures, one from the buffer and one from the memory, both destroyed when the block
    // above ends.
    EXPECT_EQ(core::releaseFailureCount(), before + 2);
    EXPECT_EQ(core::lastReleaseFailure(), "device lost");
}

TEST(DnnMemory, SetLoadAndRelease) {
    DnnSetup dnn;
    core::DnnMemory empty;
    empty.release();
    EXPECT_EQ(dnn.module->counters.destroyMemory, 0);

    // Created without a module: the first set() finds the accelerator through the tensor's
    // instance.
    core::DnnMemory memory;
    memory.set(makeTensor(TensorUtil::Shape({2, 3}), {1, 2, 3, 4, 5, 6}, dnn.instance));
    // The shape is unchanged, so the memory is written again in place and createMemory stays at 1.
    memory.set(makeTensor(TensorUtil::Shape({2, 3}), {6, 5, 4, 3, 2, 1}, dnn.instance));
    EXPECT_EQ(dnn.module->counters.createMemory, 1);
    EXPECT_TRUE(memory.updated);
    // A different shape cannot reuse the memory: the old one is destroyed and a new one created.
    memory.set(makeTensor(TensorUtil::Shape({2, 4}), {0, 1, 2, 3, 4, 5, 6, 7}, dnn.instance));
    EXPECT_EQ(dnn.module->counters.createMemory, 2);
    EXPECT_EQ(dnn.module->counters.destroyMemory, 1);

    // Another element count: a fresh tensor; the same count: reshaped in place.
    Tensor six = makeTensor(TensorUtil::Shape({6}), {0, 0, 0, 0, 0, 0}, dnn.instance);
    memory.load(six);
    EXPECT_EQ(six.shape, TensorUtil::Shape({2, 4}));
    EXPECT_EQ(values(six), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
    Tensor eight = makeTensor(TensorUtil::Shape({8}), std::vector<float>(8, 0.0f), dnn.instance);
    // Remembered to show that load() writes into the tensor's own storage when the element count
    // already fits, here 8 against {2, 4}.
    float* before = eight.data.get();
    memory.load(eight);
    EXPECT_EQ(eight.data.get(), before);
    EXPECT_EQ(eight.shape, TensorUtil::Shape({2, 4}));

    // The memory is already marked updated by set(), and the call does not reach the module.
    memory.setDumpable();
    EXPECT_EQ(dnn.module->counters.setDumpable, 0);

    // The handle moves to the new object, so releasing the old one destroys nothing and the count
    // stays at 1.
    core::DnnMemory moved(std::move(memory));
    memory.release();
    EXPECT_EQ(dnn.module->counters.destroyMemory, 1);
    // empty() hands out one shared object, not a new one for each call.
    EXPECT_EQ(&core::DnnMemory::empty(), &core::DnnMemory::empty());

    // An instance with no accelerator attached, so building device memory from its tensor has to
    // fail with the device error and its code.
    auto cpu = TovraInstance::create();
    try {
        core::DnnMemory none(makeTensor(TensorUtil::Shape({1}), {1}, cpu));
        ADD_FAILURE();
    } catch (const Util::Exceptions::TovraDnnError& e) {
        EXPECT_STREQ(e.what(), "Dnn Accelerator Unavailable.");
        EXPECT_EQ(e.errorCode(), -14);
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
