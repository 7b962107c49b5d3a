// The resize capability and kernel-variant rules on the host; a nearest
// upsampling on a device.
#include <gtest/gtest.h>

#include <vector>

#include "cuda_module_fixture.h"
#include "dnn/cuda/CudaModuleResize.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;

namespace {

// Checks which resize requests are accepted before a run, and that an accepted one runs correctly.
// canExecuteResizeShapes judges modes against the direction of the size change, hasResizeKernel
// judges whether a kernel variant exists, and canExecuteResizeSpecs also takes the description of
// the scales. The last host test compares the latter two, so that they cannot drift apart. The
// device test then doubles a small tensor and compares it with its source.
TEST(CudaResizeCapability, ModesAndDirections) {
    // The fields are x, y, z, w, element count and rank. Against small, mixed grows in x from 4 to
    // 8 and shrinks in y from 4 to 2, yet both hold 48 elements, so a rule that compared totals
    // would miss it.
    const _DnnShape small{4, 4, 3, 1, 48, 4}, large{8, 8, 3, 1, 192, 4}, mixed{8, 2, 3, 1, 48, 4};
    const auto nearest = DNN_RESIZE_NEAREST;
    const auto asym = DNN_RESIZE_TRANSFORM_ASYMMETRIC;
    struct Case {
        const char* name;
        _DnnShape dst, src;
        DnnResizeMode mode;
        // Plain numbers, cast at the call, let the table include values that have no named
        // constant here.
        unsigned nearestMode, transform;
        bool accepted;
    };
    // Linear passes in both directions. Nearest needs the asymmetric transformation, and its
    // rounding then limits the direction: mode 3 refuses if an axis shrinks but allows equal
    // sizes, mode 4 refuses if an axis grows. Modes 1, 2 and 5 are refused even with the
    // asymmetric transformation.
    const Case cases[] = {
        {"linear, half pixel", large, small, DNN_RESIZE_LINEAR, 0, 0, true},
        {"linear, align corners, shrinking", small, large, DNN_RESIZE_LINEAR, 1, 2, true},
        {"nearest 0, asymmetric", large, small, nearest, 0, asym, true},
        {"nearest 0, half pixel", large, small, nearest, 0, 0, false},
        {"nearest 0, tf half pixel", large, small, nearest, 0, 4, false},
        {"round prefer floor", large, small, nearest, 1, asym, false},
        {"round prefer ceil", large, small, nearest, 2, asym, false},
        {"floor, growing", large, small, nearest, 3, asym, true},
        {"floor, same size", small, small, nearest, 3, asym, true},
        {"floor, one axis shrinks", mixed, small, nearest, 3, asym, false},
        {"ceil, shrinking", small, large, nearest, 4, asym, true},
        {"ceil, one axis grows", mixed, small, nearest, 4, asym, false},
        {"floor, not asymmetric", large, small, nearest, 3, 0, false},
        {"nearest mode 5", large, small, nearest, 5, asym, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canExecuteResizeShapes(c.dst, c.src, c.mode, DnnResizeNearesetMode(c.nearestMode),
                                         DnnResizeTransformMode(c.transform)),
                  c.accepted);
    }
}

TEST(CudaResizeCapability, KernelVariants) {
    EXPECT_TRUE(hasResizeKernel(DNN_RESIZE_NEAREST, DNN_RESIZE_TRANSFORM_ASYMMETRIC, 4));
    // The last argument is the number of scales. This row holds the highest accepted
    // transformation, 4, with the lowest accepted count, 1; the refusals below go one step beyond
    // a limit, to transformation 5 and to counts 0 and 5.
    EXPECT_TRUE(hasResizeKernel(DNN_RESIZE_LINEAR, DnnResizeTransformMode(4), 1));
    EXPECT_FALSE(hasResizeKernel(DnnResizeMode(2), DNN_RESIZE_TRANSFORM_ASYMMETRIC, 4));
    EXPECT_FALSE(hasResizeKernel(DNN_RESIZE_LINEAR, DnnResizeTransformMode(5), 4));
    EXPECT_FALSE(hasResizeKernel(DNN_RESIZE_LINEAR, DNN_RESIZE_TRANSFORM_HALF_PIXEL, 0));
    EXPECT_FALSE(hasResizeKernel(DNN_RESIZE_LINEAR, DNN_RESIZE_TRANSFORM_HALF_PIXEL, 5));
}

// The capability answer holds for the run: what has no kernel variant is
// refused up front, not with an error at the run.
TEST(CudaResizeCapability, MatchesWhatTheRunAccepts) {
    const _DnnShape small{4, 4, 3, 1, 48, 4}, large{8, 8, 3, 1, 192, 4};
    const auto scalesOf = [](unsigned count) { return _DnnMemorySpec{false, _DnnShape{count, 1, 1, 1, count, 1}}; };
    // The leading true marks the specification as empty, which differs from a described tensor
    // with no elements: the table accepts linear with this one and refuses it with scalesOf(0).
    const _DnnMemorySpec undescribed{true, _DnnShape{}};
    struct Case {
        const char* name;
        DnnResizeMode mode;
        unsigned transform;
        _DnnMemorySpec scales;
        bool accepted;
    };
    // Undescribed scales postpone only the question of their count. Cubic is refused even then,
    // because the mode alone rules it out.
    const Case cases[] = {
        {"linear, four scales", DNN_RESIZE_LINEAR, 0, scalesOf(4), true},
        {"linear, one scale", DNN_RESIZE_LINEAR, 4, scalesOf(1), true},
        {"nearest, asymmetric, four scales", DNN_RESIZE_NEAREST, 3, scalesOf(4), true},
        {"linear, scales undescribed", DNN_RESIZE_LINEAR, 1, undescribed, true},
        {"cubic", DnnResizeMode(2), 0, scalesOf(4), false},
        {"linear, transformation 5", DNN_RESIZE_LINEAR, 5, scalesOf(4), false},
        {"linear, no scale", DNN_RESIZE_LINEAR, 0, scalesOf(0), false},
        {"linear, five scales", DNN_RESIZE_LINEAR, 0, scalesOf(5), false},
        {"cubic, scales undescribed", DnnResizeMode(2), 0, undescribed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request always grows from small to large with nearest mode 0, so direction does not
        // cause a refusal here; only mode, transformation and scale count vary.
        const bool accepted =
            canExecuteResizeSpecs(_DnnMemorySpec{false, large}, _DnnMemorySpec{false, small}, c.scales, c.mode,
                                  DnnResizeNearesetMode(0), DnnResizeTransformMode(c.transform));
        EXPECT_EQ(accepted, c.accepted);
        // What is accepted has the kernel that the run looks for.
        if (accepted && !c.scales.empty) {
            EXPECT_TRUE(hasResizeKernel(c.mode, DnnResizeTransformMode(c.transform), int(c.scales.shape.x)));
        }
    }
}

}  // namespace

namespace tovra_test {

template <typename T>
class CudaResizeOnDevice : public CudaModuleOnDevice<T> {};
TYPED_TEST_SUITE(CudaResizeOnDevice, StorageTypes, StorageNames);

// 1 x 2 x 2 x 3 doubled in H and W: each source element fills a 2 x 2 block.
TYPED_TEST(CudaResizeOnDevice, NearestDoubling) {
    auto& m = *this->module;
    const auto src = m.createMemory(nchw(1, 2, 2, 3));
    const auto dst = m.createMemory(nchw(1, 2, 4, 6));
    // A tensor of rank 1 with four elements, one scale per axis of the resized tensor.
    const auto scales = m.createMemory(_DnnShape{4, 1, 1, 1, 4, 1});
    const auto sv = ramp(12, 0.5f);
    // One factor each for N, C, H and W, matching the change from 1 x 2 x 2 x 3 to 1 x 2 x 4 x 6.
    const std::vector<float> factors{1.0f, 1.0f, 2.0f, 2.0f};
    m.loadMemory(src, sv.data(), 12);
    m.loadMemory(scales, factors.data(), 4);
    // Both loads come first, so the source and the factors are in place when the run reads them.
    m.resize(m.createResizeHandle(dst, src, scales, DNN_RESIZE_NEAREST, DnnResizeNearesetMode(0),
                                  DNN_RESIZE_TRANSFORM_ASYMMETRIC));
    const auto got = this->dump(dst, 48);
    // Integer division finds the source cell: for c = 1, y = 3, x = 5, got[47] must equal sv[(2 +
    // 1) x 3 + 2] = sv[11]. Nearest copies values without arithmetic, so the comparison needs no
    // tolerance.
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 6; ++x)
                EXPECT_EQ(got[(c * 4 + y) * 6 + x], sv[(c * 2 + y / 2) * 3 + x / 2]) << c << "," << y << "," << x;
}

}  // namespace tovra_test
