// The inner-product shape rule and the run's checks, on the host.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cuda_module_fixture.h"

#include "dnn/cuda/CudaModuleInnerProduct.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraDnnError;

namespace {

// x is the row length and y the number of rows, for a source, a weight or a destination alike. The
// fifth field is the element count, derived here so that it agrees with the extents.
_DnnShape shape(unsigned x, unsigned y, unsigned z = 1, unsigned w = 1) { return {x, y, z, w, x * y * z * w, 4}; }

TEST(CudaInnerProduct, AcceptsTheFlattenedShapes) {
    struct Case {
        const char* name;
        _DnnShape dst, src, weight;
        DnnAxis axis;
        bool accepted;
    };
    // The axis names the outermost one, which gives the row count M; the axes inside it flatten
    // into K. In the 3-D case K is 4 * 3 = 12 and M is 2, in the 4-D case K is 4 * 3 * 6 = 72. The
    // weight is K wide and N high. Shapes in the two refused axis cases fit each other, so the
    // axis alone decides there; each of the last three breaks one extent.
    const Case cases[] = {
        // 3 rows of 4 values into 5 outputs.
        {"2-D", shape(5, 3), shape(4, 3), shape(4, 5), DNN_AXIS_Y, true},
        {"3-D", shape(5, 2), shape(4, 3, 2), shape(12, 5), DNN_AXIS_Z, true},
        {"4-D", shape(5, 2), shape(4, 3, 6, 2), shape(72, 5), DNN_AXIS_W, true},
        {"1-D", shape(5, 1), shape(4, 1), shape(4, 5), DNN_AXIS_X, false},
        {"rank above 4", shape(5, 3), shape(4, 3), shape(4, 5), DNN_AXIS_NONE, false},
        {"wrong K", shape(5, 3), shape(4, 3), shape(3, 5), DNN_AXIS_Y, false},
        {"wrong M", shape(5, 2), shape(4, 3), shape(4, 5), DNN_AXIS_Y, false},
        {"wrong N", shape(5, 3), shape(4, 3), shape(4, 6), DNN_AXIS_Y, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canExecuteInnerProductShapes(c.dst, c.src, c.weight, c.axis), c.accepted);
    }
}

TEST(CudaInnerProduct, RunChecksInOrder) {
    const uint4 dst = make_uint4(5, 3, 1, 1), src = make_uint4(4, 3, 1, 1), weight = make_uint4(4, 5, 1, 1);
    // A bias must hold one value per output, N = 5, so four are too few. A null pointer in the
    // cases means no bias.
    const uint4 bias = make_uint4(5, 1, 1, 1), shortBias = make_uint4(4, 1, 1, 1);
    struct Case {
        DnnAxis axis;
        uint4 dst, src, weight;
        const uint4* bias;
        const char* message;
    };
    // The K case also breaks M, with 2 rows against 3, and N, with 6 outputs against 5, yet the K
    // message must win. The remaining shape cases carry one mismatch each.
    const Case cases[] = {
        {DNN_AXIS_X, dst, src, weight, nullptr, "Cuda error. Invalid input dim was passed."},
        {DNN_AXIS_NONE, dst, src, weight, nullptr, "Cuda error. Invalid input dim was passed."},
        // A weight of the wrong row length fails before the other checks.
        {DNN_AXIS_Y, make_uint4(6, 2, 1, 1), src, make_uint4(3, 5, 1, 1), nullptr,
         "Cuda error. Weight has unexpected shape(K)."},
        {DNN_AXIS_Y, make_uint4(5, 2, 1, 1), src, weight, nullptr, "Cuda error. Dst has unexpected shape(M)."},
        {DNN_AXIS_Y, dst, src, make_uint4(4, 6, 1, 1), nullptr, "Cuda error. Weight has unexpected shape(N)."},
        {DNN_AXIS_Y, dst, src, weight, &shortBias, "Cuda error. Bias has unexpected shape(N)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        unsigned k = 0, m = 0;
        try {
            checkInnerProductShapes(c.axis, c.dst, c.src, c.weight, c.bias, k, m);
            // Without this line a call that accepts a bad shape would let the case pass.
            ADD_FAILURE() << "no throw";
        } catch (const TovraDnnError& e) {
            // The refusals share one error code, so only the text tells them apart. It is searched
            // for as a part of the detail, which leaves room for other text around it.
            EXPECT_EQ(e.errorCode(), -14);
            EXPECT_NE(std::string(e.errorDetail()).find(c.message), std::string::npos) << e.errorDetail();
        }
    }
    // An accepted call hands K and M back through its last two arguments.
    unsigned k = 0, m = 0;
    checkInnerProductShapes(DNN_AXIS_Y, dst, src, weight, &bias, k, m);
    EXPECT_EQ(k, 4u);
    EXPECT_EQ(m, 3u);
    // B x C x H x W flattens to B rows of C·H·W.
    checkInnerProductShapes(DNN_AXIS_W, make_uint4(5, 2, 1, 1), make_uint4(4, 3, 6, 2), make_uint4(72, 5, 1, 1),
                            nullptr, k, m);
    EXPECT_EQ(k, 72u);
    EXPECT_EQ(m, 2u);
}

}  // namespace

namespace tovra_test {

// The derived class adds no members. It gives these tests a suite name of their own, and since the
// base depends on T, its members have to be reached through this->.
template <typename T>
class CudaInnerProductOnDevice : public CudaModuleOnDevice<T> {};
TYPED_TEST_SUITE(CudaInnerProductOnDevice, StorageTypes, StorageNames);

// Values that half holds exactly, spread over [-1, 1].
std::vector<float> spread(unsigned count, unsigned seed) {
    // The remainder lies in 0 to 60, so the values are multiples of 1/32 from -30/32 to 30/32. For
    // seed 1 the first one is (1 - 30) / 32 = -0.90625. The cast to int comes before the
    // subtraction because an unsigned 1 - 30 would wrap around.
    std::vector<float> values(count);
    for (unsigned i = 0; i < count; ++i) values[i] = float(int((i * 37 + seed) % 61) - 30) / 32.0f;
    return values;
}

// M rows of K (source 2 x K/4 x 2 x 2) into 5 outputs, with and without
// bias, short and long sums. The bound grows with the accumulation length:
// (K + 1) roundings of at most a unit roundoff each, relative to the sum of
// the terms' magnitudes. Half rounds every product and every sum, in order
// of k, so it also equals that rounding replayed on the host.
TYPED_TEST(CudaInnerProductOnDevice, MatchesTheFormula) {
    const bool half = std::is_same<TypeParam, __half>::value;
    // Half has 11 significant bits and float 24, so rounding to nearest errs by at most 2^-11 or
    // 2^-24 of the value.
    const double unit = half ? 1.0 / 2048 : 1.0 / 16777216;
    auto& m = *this->module;
    // K has to be a multiple of 4, as the source spreads it over K / 4 channels of 2 x 2.
    for (const unsigned K : {12u, 4096u}) {
        const unsigned M = 2, N = 5;
        const auto dst = m.createMemory(nchw(1, 1, M, N));
        // The source is truly four-dimensional, so the handle has to flatten C, H and W itself to
        // reach K values a row.
        const auto src = m.createMemory(nchw(M, K / 4, 2, 2));
        const auto weight = m.createMemory(nchw(1, 1, N, K));
        const auto bias = m.createMemory(nchw(1, 1, 1, N));
        // Different seeds keep the three inputs from being copies of one sequence.
        const auto sv = spread(M * K, 1), wv = spread(N * K, 7), bv = spread(N, 3);
        m.loadMemory(src, sv.data(), unsigned(sv.size()));
        m.loadMemory(weight, wv.data(), unsigned(wv.size()));
        m.loadMemory(bias, bv.data(), unsigned(bv.size()));
        for (const bool withBias : {false, true}) {
            SCOPED_TRACE(testing::Message() << "K " << K << (withBias ? ", bias" : ", no bias"));
            const auto handle =
                m.createInnerProductHandle(dst, src, weight, withBias ? bias : MemoryRef{}, DNN_AXIS_W);
            m.innerProduct(handle);
            const auto got = this->dump(dst, M * N);
            for (unsigned r = 0; r < M; ++r)
                for (unsigned n = 0; n < N; ++n) {
                    // The magnitude adds absolute values, since terms of opposite sign can cancel
                    // in the sum while their rounding errors remain.
                    double sum = withBias ? bv[n] : 0.0, magnitude = std::abs(sum);
                    // The replay starts from the bias. Adding it after the products could round
                    // differently and break the exact comparison in half.
                    __half rounded = __float2half_rn(withBias ? bv[n] : 0.0f);
                    for (unsigned k = 0; k < K; ++k) {
                        const double term = double(sv[r * K + k]) * wv[n * K + k];
                        sum += term;
                        magnitude += std::abs(term);
                        // The product is rounded before it is added. A fused multiply-add would
                        // round once and could end on another half value.
                        rounded = __hadd_rn(rounded, __hmul_rn(__float2half_rn(sv[r * K + k]),
                                                               __float2half_rn(wv[n * K + k])));
                    }
                    const float value = got[r * N + n];
                    // For K = 12 in float the bound is 13 * 2^-24 of the magnitude. For K = 4096
                    // in half it is 4097 / 2048, about twice the magnitude, so there the exact
                    // comparison below is the one that decides.
                    EXPECT_NEAR(value, sum, (K + 1) * unit * magnitude) << r << "," << n;
                    if (half) {
                        EXPECT_EQ(value, __half2float(rounded)) << r << "," << n;
                    }
                }
        }
    }
}

}  // namespace tovra_test
