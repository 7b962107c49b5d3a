// Max and average pooling on the software device against a double-precision
// loop over each window (cells of the padding counted only when asked, none
// beyond the end padding; a window without a counted cell averages to 0,
// one without a source cell has the maximum -inf).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanModulePooling.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

struct Pool {
    const char* name;
    DnnPoolOperation op;
    unsigned srcX, srcY, planes;
    unsigned kh, kw, sh, sw;
    unsigned padY[2], padX[2];
    bool includePad;
    // Destination extents; 0 takes the floor of the window count.
    unsigned dstX = 0, dstY = 0;

    unsigned outX() const { return dstX ? dstX : (srcX + padX[0] + padX[1] - kw) / sw + 1; }
    unsigned outY() const { return dstY ? dstY : (srcY + padY[0] + padY[1] - kh) / sh + 1; }
};

std::vector<double> reference(const Pool& p, const std::vector<double>& in) {
    const unsigned ox = p.outX(), oy = p.outY();
    std::vector<double> out;
    for (unsigned plane = 0; plane < p.planes; ++plane)
        for (unsigned y = 0; y < oy; ++y)
            for (unsigned x = 0; x < ox; ++x) {
                double value = p.op == DNN_POOL_MAX ? -std::numeric_limits<double>::infinity() : 0.0;
                int divisor = 0;
                for (unsigned ky = 0; ky < p.kh; ++ky)
                    for (unsigned kx = 0; kx < p.kw; ++kx) {
                        const long sy = long(y * p.sh + ky) - long(p.padY[0]);
                        const long sx = long(x * p.sw + kx) - long(p.padX[0]);
                        if (sy >= long(p.srcY + p.padY[1]) || sx >= long(p.srcX + p.padX[1]))
                            continue;
                        if (sy < 0 || sx < 0 || sy >= long(p.srcY) || sx >= long(p.srcX)) {
                            divisor += p.includePad;
                            continue;
                        }
                        const double v = in[(size_t(plane) * p.srcY + sy) * p.srcX + sx];
                        value = p.op == DNN_POOL_MAX ? std::max(value, v) : value + v;
                        ++divisor;
                    }
                out.push_back(p.op == DNN_POOL_MAX ? value : divisor == 0 ? 0.0 : value / divisor);
            }
    return out;
}

template <class T>
class VulkanPooling : public VulkanLayerTest<T> {
protected:
    std::vector<float> run(const Pool& p, const std::vector<float>& in) {
        const _DnnShape s = shapeOf(p.srcX, p.srcY, p.planes, 1, 3), d = shapeOf(p.outX(), p.outY(), p.planes, 1, 3);
        EXPECT_TRUE(this->module->canExecutePooling({false, d}, {false, s}, p.op, p.kh, p.kw, p.padY, p.padX, p.sh,
                                                    p.sw, p.includePad));
        MemoryRef src = this->memoryWith(s, in), dst = this->destination(d);
        HandleRef handle =
            this->module->createPoolingHandle(dst, src, p.op, p.kh, p.kw, p.padY, p.padX, p.sh, p.sw, p.includePad);
        this->module->pooling(handle);
        // A second run over the same handle gives the same cells.
        const std::vector<float> first = this->dump(dst);
        this->module->pooling(handle);
        EXPECT_EQ(this->dump(dst), first);
        return first;
    }

    void check(const Pool& p, const std::vector<float>& in) {
        SCOPED_TRACE(p.name);
        std::vector<double> held;
        for (float v : in)
            held.push_back(stored<T>(v));
        const std::vector<double> expected = reference(p, held);
        const std::vector<float> got = run(p, in);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            if (std::isinf(expected[i]))
                EXPECT_EQ(got[i], expected[i]) << p.name << " cell " << i;
        std::vector<double> finite = expected;
        std::vector<float> gotFinite = got;
        for (size_t i = 0; i < finite.size(); ++i)
            if (std::isinf(finite[i]))
                finite[i] = gotFinite[i] = 0;
        this->expectNear(gotFinite, finite, p.name);
    }
};

TYPED_TEST_SUITE(VulkanPooling, StorageTypes, StorageName);

const DnnPoolOperation MAXP = DNN_POOL_MAX, AVGP = DNN_POOL_AVERAGE;

TYPED_TEST(VulkanPooling, WindowsPaddingAndDivisors) {
    const Pool cases[] = {
        {"max_1x1_copy", MAXP, 5, 4, 3, 1, 1, 1, 1, {0, 0}, {0, 0}, false},
        {"avg_1x1_copy", AVGP, 5, 4, 3, 1, 1, 1, 1, {0, 0}, {0, 0}, true},
        {"max_ignores_padding", MAXP, 6, 5, 2, 3, 3, 1, 1, {1, 1}, {1, 1}, false},
        {"avg_corner_divides_by_4", AVGP, 6, 5, 2, 3, 3, 1, 1, {1, 1}, {1, 1}, false},
        {"avg_corner_divides_by_9", AVGP, 6, 5, 2, 3, 3, 1, 1, {1, 1}, {1, 1}, true},
        {"avg_strided_asymmetric_pads", AVGP, 7, 6, 2, 2, 3, 2, 2, {0, 1}, {1, 2}, true},
        {"max_strided_rectangular", MAXP, 9, 8, 2, 3, 2, 3, 2, {1, 0}, {0, 1}, false},
        // A last window running past the end padding (ceil mode): its divisor
        // is clipped there.
        {"avg_clipped_divisor", AVGP, 4, 4, 2, 3, 3, 2, 2, {1, 1}, {1, 1}, true, 3, 3},
        // Extent 4, kernel 2, stride 2, end pad 1 in ceil mode: the third
        // window lies wholly in the padding.
        {"avg_window_in_padding", AVGP, 4, 4, 2, 2, 2, 2, 2, {0, 1}, {0, 1}, false, 3, 3},
        {"avg_window_in_padding_counted", AVGP, 4, 4, 2, 2, 2, 2, 2, {0, 1}, {0, 1}, true, 3, 3},
        {"max_window_in_padding", MAXP, 4, 4, 2, 2, 2, 2, 2, {0, 1}, {0, 1}, false, 3, 3},
        // 1-D pooling: every row on its own.
        {"avg_1d", AVGP, 7, 3, 2, 1, 3, 1, 2, {0, 0}, {1, 1}, false},
        {"max_1d", MAXP, 7, 3, 2, 1, 3, 1, 2, {0, 0}, {1, 1}, false},
    };
    for (const Pool& p : cases) {
        // All below zero: a padding cell taken as 0 would win a maximum.
        std::vector<float> in = ramp(p.srcX * p.srcY * p.planes, 3);
        for (float& v : in)
            v -= 9.0f;
        this->check(p, in);
    }
}

TYPED_TEST(VulkanPooling, DeviceLimitsShapeTheLaunch) {
    const Pool p{"avg_3x3", AVGP, 20, 12, 3, 3, 3, 1, 1, {1, 1}, {1, 1}, false};
    for (const char* device : {"", "maxComputeWorkGroupSize=16,maxComputeWorkGroupCount=3", "vendorID=0x13B5"}) {
        SCOPED_TRACE(device);
        this->start(device);
        this->check(p, ramp(p.srcX * p.srcY * p.planes, 1));
    }
}

TYPED_TEST(VulkanPooling, HalfSumsStayFinite) {
    // 56 x 56 cells of 21: the sum passes 65504, the average does not.
    const Pool p{"global_average", AVGP, 56, 56, 2, 56, 56, 1, 1, {0, 0}, {0, 0}, false};
    const std::vector<float> got = this->run(p, std::vector<float>(56 * 56 * 2, 21.0f));
    EXPECT_EQ(got, std::vector<float>(2, 21.0f));
}

TYPED_TEST(VulkanPooling, RefusesTensorsWithoutCellsOrMatchingPlanes) {
    const unsigned pads[2] = {0, 0};
    const struct {
        const char* name;
        _DnnShape dst, src;
    } cases[] = {
        {"empty_destination", shapeOf(0, 2, 2, 1, 3), shapeOf(4, 4, 2, 1, 3)},
        {"empty_source", shapeOf(2, 2, 2, 1, 3), shapeOf(4, 0, 2, 1, 3)},
        {"more_destination_planes", shapeOf(2, 2, 3, 1, 3), shapeOf(4, 4, 2, 1, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(this->module->canExecutePooling({false, c.dst}, {false, c.src}, AVGP, 2, 2, pads, pads, 2, 2,
                                                     false));
        MemoryRef dst = this->module->createMemory(c.dst), src = this->module->createMemory(c.src);
        EXPECT_THROW(this->module->createPoolingHandle(dst, src, AVGP, 2, 2, pads, pads, 2, 2, false),
                     Util::Exceptions::TovraUnsupportDnnLayer);
        this->module->destroyMemory(dst);
        this->module->destroyMemory(src);
    }
    EXPECT_TRUE(this->module->liveHandles().empty());
    // A destroyed handle is refused at its run.
    const _DnnShape s = shapeOf(4, 4, 1, 1, 2), d = shapeOf(2, 2, 1, 1, 2);
    MemoryRef src = this->memoryWith(s, ramp(16)), dst = this->destination(d);
    HandleRef h = this->module->createPoolingHandle(dst, src, MAXP, 2, 2, pads, pads, 2, 2, false);
    this->module->destroyHandle(h);
    EXPECT_THROW(this->module->pooling(h), Util::Exceptions::TovraInternalLogicError);
}

// An operation other than maximum and average leaves its text unfilled: the
// build fails as a shader that does not compile, and nothing is registered.
TYPED_TEST(VulkanPooling, OperationsOutsideMaxAndAverageFailToBuild) {
    const unsigned pads[2] = {0, 0};
    const _DnnShape s = shapeOf(4, 4, 1, 1, 2), d = shapeOf(2, 2, 1, 1, 2);
    MemoryRef src = this->memoryWith(s, ramp(16)), dst = this->destination(d);
    for (unsigned operation : {2u, 7u}) {
        SCOPED_TRACE(operation);
        const auto op = static_cast<DnnPoolOperation>(operation);
        EXPECT_TRUE(this->module->canExecutePooling({false, d}, {false, s}, op, 2, 2, pads, pads, 2, 2, false));
        try {
            this->module->createPoolingHandle(dst, src, op, 2, 2, pads, pads, 2, 2, false);
            ADD_FAILURE() << "built";
        } catch (const Util::Exceptions::TovraDnnError& e) {
            EXPECT_STREQ(e.what(), "glslang::TShader::parse fails.\n");
        }
        EXPECT_TRUE(this->module->liveHandles().empty());
    }
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
