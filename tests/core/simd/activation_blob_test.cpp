// The blob-bound kernels: clip reads element 0 of its two bound blobs at every
// start(), PRelu binds its slope blob's tensor, and the blobs' errors reach
// the caller unchanged.
#include <gtest/gtest.h>

#include "core/graph/blob.h"
#include "core/simd/activation_test_support.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using Util::Exceptions::TovraDataHidden;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidState;

// Builds a blob on the default instance and fills its first elements from values. An empty sizes
// list means a scalar, which holds one element, not an empty blob. The caller must not pass more
// values than the shape holds, as nothing here checks it.
std::shared_ptr<Blob> blobOf(const std::string& name, const std::vector<unsigned>& sizes,
                             const std::vector<float>& values) {
    auto blob = std::make_shared<Blob>(name, TovraInstance::getDefault());
    blob->setShape(sizes.empty() ? TensorUtil::Shape::scalar() : TensorUtil::Shape(sizes));
    Tensor& t = blob->toTensor();
    for (size_t i = 0; i < values.size(); ++i) t[static_cast<unsigned>(i)] = values[i];
    return blob;
}

// Calls the factory of one instruction set directly, so a test decides which class it gets; the
// order is lower bound, then upper. Anything other than AVX2 and SSE2 falls to the plain version.
ActivationPtr clipOf(Isa isa, BlobRef lower, BlobRef upper) {
    switch (isa) {
        case Isa::AVX2:
            return create_clip_avx2(lower, upper);
        case Isa::SSE2:
            return create_clip_sse2(lower, upper);
        default:
            return create_clip_nosimd(lower, upper);
    }
}

ActivationPtr preluOf(Isa isa, BlobRef slope) {
    switch (isa) {
        case Isa::AVX2:
            return create_prelu_avx2(slope);
        case Isa::SSE2:
            return create_prelu_sse2(slope);
        default:
            return create_prelu_nosimd(slope);
    }
}

class BlobBound : public ::testing::TestWithParam<Isa> {};

TEST_P(BlobBound, ClipReadsTheFirstValueOfEachBoundAtEveryStart) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam());
    // The values behind element 0 are decoys: a kernel that read 100 or -100 as a bound would give
    // visibly different results.
    const auto a = blobOf("a", {3}, {-1.0f, 100.0f, 100.0f});
    const auto b = blobOf("b", {2}, {2.0f, -100.0f});
    // Nine values are one more than an AVX2 register holds, so the last one falls outside a full
    // vector.
    const std::vector<float> in = {-5.0f, -1.0f, 0.5f, 2.0f, 9.0f, -0.0f, 1.0f, 1.5f, -3.0f};

    const ActivationPtr k = clipOf(GetParam(), a, b);
    const std::vector<float> out = applied(k, in);
    // The order max, then min matters once the bounds cross: with lower 2 and upper -1, each input
    // is first raised to at least 2 and then cut to -1.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], std::min(std::max(in[i], -1.0f), 2.0f)) << in[i];

    // Swapped blobs swap the roles: lower 2 above upper -1, every element -1.
    for (float y : applied(clipOf(GetParam(), b, a), in)) EXPECT_EQ(y, -1.0f);

    // New bound values take effect at the next start().
    a->toTensor()[0] = 0.0f;
    // The kernel k is reused, not rebuilt, so the new range 0 to 1 can only come from reading the
    // blobs again: -5 now gives 0 and 9 gives 1.
    b->toTensor()[0] = 1.0f;
    const std::vector<float> again = applied(k, in);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(again[i], std::min(std::max(in[i], 0.0f), 1.0f)) << in[i];
}

TEST_P(BlobBound, ClipStartPassesTheBlobErrorsOn) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam());
    const auto good = blobOf("good", {}, {1.0f});
    auto sequence = std::make_shared<Blob>("seq", TovraInstance::getDefault());
    sequence->setSequence(std::vector<TensorUtil::Shape>{TensorUtil::Shape(2u)});
    auto empty = std::make_shared<Blob>("none", TovraInstance::getDefault());
    // One dimension of length 0 gives a blob without elements, so there is no element 0 to read as
    // a bound.
    empty->setShape(TensorUtil::Shape(std::vector<unsigned>{0}));

    // Caught by hand because the error code and text are compared as well as the type. The bad
    // blob is the upper bound here and the lower one in the next case, so both positions are
    // covered.
    try {
        clipOf(GetParam(), good, sequence)->start();
        FAIL() << "a sequence bound was accepted";
    } catch (const TovraDataHidden& e) {
        EXPECT_EQ(e.errorCode(), -19);
        EXPECT_STREQ(e.what(), "Blob(seq): blob is sequence");
    }
    try {
        clipOf(GetParam(), empty, good)->start();
        FAIL() << "an empty bound was accepted";
    } catch (const TovraInternalLogicError& e) {
        EXPECT_EQ(e.errorCode(), -128);
        EXPECT_STREQ(e.what(), "Blob(none): cannot get data from empty blob");
    }
    // A released bound is refused instead of being dereferenced.
    std::weak_ptr<const Blob> released;
    {
        // The only owning pointer lives in this block, so the weak pointer has expired by the time
        // start() runs.
        auto gone = blobOf("gone", {}, {0.0f});
        released = gone;
    }
    EXPECT_THROW(clipOf(GetParam(), good, released)->start(), TovraInvalidState);
    EXPECT_THROW(preluOf(GetParam(), released)->start(), TovraInvalidState);
}

TEST_P(BlobBound, PReluBindsTheSlopeBlobAtStart) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam());
    // One slope for each of three channels.
    const auto slope = blobOf("slope", {3, 1, 1}, {0.5f, 2.0f, -1.0f});
    const ActivationPtr k = preluOf(GetParam(), slope);
    k->start();
    // Three channels of 2x4 floats, 8 per channel. With -2 everywhere, the slopes 0.5, 2 and -1
    // give -1, -4 and 2.
    AlignedFloats buf(24);
    for (int i = 0; i < 24; ++i) buf[i] = -2.0f;
    dynamic_cast<const ActivationWithPos&>(*k).run_h2w4(buf.data(), 3, 0, 0, 0, 0);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(buf[i], i < 8 ? -1.0f : (i < 16 ? -4.0f : 2.0f)) << i;

    // A full-plane slope of another blob: each element its own slope.
    std::vector<float> plane(2 * 4 * 6);
    // Each slope is different, so a wrong channel, row or column offset shows up in the result.
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = 0.01f * static_cast<float>(i + 1);
    const auto full = blobOf("plane", {2, 4, 6}, plane);
    const ActivationPtr f = preluOf(GetParam(), full);
    f->start();
    AlignedFloats row(8);
    for (int i = 0; i < 8; ++i) row[i] = -1.0f;
    // Addresses channel 1, row 2, column 0 of the plane. That row starts at index 24 + 12 = 36, so
    // the first slope is 0.37 and the first result -0.37. The plane is only 6 wide, so the last
    // two of the 8 floats lie past the row and must stay -1.
    dynamic_cast<const ActivationWithPos&>(*f).run_h1w8(row.data(), 1, 0, 1, 2, 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(row[i], i < 6 ? -plane[1 * 24 + 2 * 6 + i] : -1.0f) << i;
}

INSTANTIATE_TEST_SUITE_P(AllClasses, BlobBound, ::testing::Values(Isa::AVX2, Isa::SSE2, Isa::NOSIMD),
                         [](const ::testing::TestParamInfo<Isa>& info) { return isaName(info.param); });

TEST(BlobBoundFactories, ClipTakesTheLowerBoundFirst) {
    const auto a = blobOf("a", {}, {-1.0f});
    const auto b = blobOf("b", {}, {3.0f});
    const std::vector<float> in = {-7.0f, 0.25f, 7.0f};
    EXPECT_EQ(applied(create_clip({}, a, b), in), (std::vector<float>{-1.0f, 0.25f, 3.0f}));
    // With the blobs swapped, the lower bound 3 lies above the upper bound -1, and the upper one
    // wins for every input.
    EXPECT_EQ(applied(create_clip({}, b, a), in), (std::vector<float>{-1.0f, -1.0f, -1.0f}));
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
