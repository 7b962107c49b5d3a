// Deconvolution, gather-elements and gather-ND on a CUDA device against
// double-precision loops, and the profile-mode wait of the checked runs.
// Skipped without a device, with the runtime's reason.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "layer_fixture.h"
#include "util/exceptions.h"

using namespace tovra_test;

namespace {

// Compares whole outputs with results computed on the host from the stored values, for layers that
// spread or pick elements by position. Index tensors are loaded as floats, and the expectation
// uses the host's own copy of the indices. The last two tests look at state rather than numbers:
// one asks whether stream 0 is idle after a run in profile mode, the other hands its runs to a
// shared helper and expects the destinations to stay unwritten.
template <typename T>
class CudaIndexLayerOnDevice : public CudaLayerOnDevice<T> {};
TYPED_TEST_SUITE(CudaIndexLayerOnDevice, StorageTypes, StorageNames);

// Stride 2, pad 1 and an output pad of 1: the output extent comes from the
// destination, (H - 1) * 2 - 2 + 3 + 1.
TYPED_TEST(CudaIndexLayerOnDevice, DeconvolutionWithBias) {
    DnnAcceleratorModule& m = *this->module;
    const unsigned N = 2, C = 3, H = 4, W = 3, K = 2, R = 3, S = 2, P = 1;
    // The last + 1 is the output pad. OH = 3 * 2 - 2 + 3 + 1 = 8 and OW = 2 * 2 - 2 + 3 + 1 = 6.
    const unsigned OH = (H - 1) * S - 2 * P + R + 1, OW = (W - 1) * S - 2 * P + R + 1;
    const MemoryRef source = m.createMemory(nchw(N, C, H, W));
    // The source channels come first in this weight and the output channels second, the reverse of
    // a convolution's weight.
    const MemoryRef weight = m.createMemory(nchw(C, K, R, R));
    const MemoryRef bias = m.createMemory(nchw(1, K, 1, 1));
    const MemoryRef destination = m.createMemory(nchw(N, K, OH, OW));
    // The vector from ramp() dies at the end of the statement, so loadMemory() must be done with
    // the pointer when it returns.
    m.loadMemory(source, ramp(N * C * H * W, 0.05f).data(), N * C * H * W);
    m.loadMemory(weight, ramp(C * K * R * R, 0.03f).data(), C * K * R * R);
    m.loadMemory(bias, ramp(K, 0.5f).data(), K);
    const std::vector<double> x = this->stored(source, N * C * H * W), w = this->stored(weight, C * K * R * R),
                              b = this->stored(bias, K);
    std::vector<double> want(N * K * OH * OW);
    // The bias goes in once per output element, ahead of the loops below, which add to an element
    // as often as kernels overlap there.
    for (unsigned n = 0; n < N; ++n)
        for (unsigned k = 0; k < K; ++k)
            for (unsigned i = 0; i < OH * OW; ++i) want[(n * K + k) * OH * OW + i] = b[k];
    for (unsigned n = 0; n < N; ++n)
        for (unsigned c = 0; c < C; ++c)
            for (unsigned y = 0; y < H; ++y)
                for (unsigned z = 0; z < W; ++z)
                    for (unsigned k = 0; k < K; ++k)
                        for (unsigned u = 0; u < R; ++u)
                            for (unsigned v = 0; v < R; ++v) {
                                // The sums are unsigned, so they become int before the pad is
                                // taken off: y = 0, u = 0 gives -1 and not a huge number. At the
                                // far end y = 3, u = 2 gives 6 + 2 - 1 = 7, the last of the 8
                                // rows, which is there only because of the output pad.
                                const int oy = int(y * S + u) - int(P), oz = int(z * S + v) - int(P);
                                // With these extents just the low side is cut off: the largest
                                // positions are row 7 of 8 and column 5 of 6, counted from 0.
                                if (oy < 0 || oz < 0 || oy >= int(OH) || oz >= int(OW)) continue;
                                want[((n * K + k) * OH + oy) * OW + oz] +=
                                    x[((n * C + c) * H + y) * W + z] * w[((c * K + k) * R + u) * R + v];
                            }
    const HandleRef handle = m.createDeconvolutionHandle(destination, source, weight, bias, P, P, 1, 1, S, S, 1);
    // The workspace has to be there as soon as the handle exists, before the first run.
    EXPECT_NE(this->cuda->workspace, nullptr);
    m.onBeginInfer();
    m.deconvolution(handle);
    EXPECT_TRUE(CudaModule<TypeParam>::mem_cast(destination)->isUpdated());
    this->expectNear(this->dump(destination, N * K * OH * OW), want);
}

// Along H of (N 2, C 3, H 4, W 5) into (2, 3, 2, 5).
TYPED_TEST(CudaIndexLayerOnDevice, GatherElementsAlongH) {
    DnnAcceleratorModule& m = *this->module;
    const MemoryRef data = m.createMemory(nchw(2, 3, 4, 5));
    const MemoryRef indices = m.createMemory(nchw(2, 3, 2, 5));
    const MemoryRef destination = m.createMemory(nchw(2, 3, 2, 5));
    std::vector<float> index(60);
    // The remainder keeps the indices within 0 to 3, the rows along H. At i = 6 it is (42 + 1) % 4
    // = 3.
    for (unsigned i = 0; i < 60; ++i) index[i] = float((i * 7 + i / 5) % 4);
    m.loadMemory(data, ramp(120).data(), 120);
    m.loadMemory(indices, index.data(), 60);
    const std::vector<double> x = this->stored(data, 120);
    m.gatherElements(m.createGatherElementsHandle(destination, data, indices, DNN_AXIS_Y));
    std::vector<double> want(60);
    for (unsigned o = 0; o < 6; ++o)
        for (unsigned i = 0; i < 2; ++i)
            for (unsigned w = 0; w < 5; ++w) {
                // o counts (n, c) pairs, whose blocks hold 2 rows in the indices but 4 in the
                // data, hence the two strides. Position 6 is o = 0, i = 1, w = 1 with index 3, so
                // it reads x[3 * 5 + 1] = x[16].
                const unsigned at = (o * 2 + i) * 5 + w;
                want[at] = x[(o * 4 + unsigned(index[at])) * 5 + w];
            }
    this->expectNear(this->dump(destination, 60), want);
}

// Data (N 2, C 3, H 4, W 5), one batch dimension and tuples (c, h): the
// destination is (2, 6, 5).
TYPED_TEST(CudaIndexLayerOnDevice, GatherNDWithOneBatchDimension) {
    DnnAcceleratorModule& m = *this->module;
    const MemoryRef data = m.createMemory(nchw(2, 3, 4, 5));
    // Innermost extent first: 2 numbers per tuple, 6 tuples per batch item and 2 items. In the
    // destination the tuple gives way to the 5 elements along W that it selects.
    const MemoryRef indices = m.createMemory(_DnnShape{2, 6, 2, 1, 24, 3});
    const MemoryRef destination = m.createMemory(_DnnShape{5, 6, 2, 1, 60, 3});
    std::vector<float> tuples(24);
    // t counts tuples through both batch items. t = 7 gives (14 % 3, 22 % 4) = (2, 2); as the
    // second tuple of item 1 it selects x[((3 + 2) * 4 + 2) * 5 + w], elements 110 to 114.
    for (unsigned t = 0; t < 12; ++t) {
        tuples[2 * t] = float((t * 2) % 3);
        tuples[2 * t + 1] = float((t * 3 + 1) % 4);
    }
    m.loadMemory(data, ramp(120).data(), 120);
    m.loadMemory(indices, tuples.data(), 24);
    const std::vector<double> x = this->stored(data, 120);
    // DNN_AXIS_Z is where the tuples begin to index; N lies outside it and is matched item by
    // item.
    m.gatherND(m.createGatherNDHandle(destination, data, indices, DNN_AXIS_Z));
    std::vector<double> want;
    for (unsigned b = 0; b < 2; ++b)
        for (unsigned t = 0; t < 6; ++t) {
            const unsigned c = unsigned(tuples[2 * (b * 6 + t)]), h = unsigned(tuples[2 * (b * 6 + t) + 1]);
            for (unsigned w = 0; w < 5; ++w) want.push_back(x[((b * 3 + c) * 4 + h) * 5 + w]);
        }
    this->expectNear(this->dump(destination, 60), want);
}

// In profile mode each run waits for its work: stream 0 is idle on return
// and the destination is marked written.
TYPED_TEST(CudaIndexLayerOnDevice, ProfileModeRunsWaitForTheirWork) {
    DnnAcceleratorModule& m = *this->module;
    // Equals 16 * 256 * 256. The size matters: a tiny run could be over before the query below
    // even if nothing had waited for it.
    const unsigned count = 1u << 20;
    const _DnnShape shape = nchw(1, 16, 256, 256);
    const MemoryRef a = m.createMemory(shape), b = m.createMemory(shape), destination = m.createMemory(shape);
    const MemoryRef wide = m.createMemory(nchw(1, 32, 256, 256));
    m.loadMemory(a, ramp(count).data(), count);
    m.loadMemory(b, ramp(count, 0.5f).data(), count);
    const MemoryRef pair[2] = {a, b};
    // An entry creates its handle and runs it when called, so creation too happens in profile
    // mode. The lambdas capture by reference and have to be called while these locals live.
    const std::vector<std::pair<const char*, std::function<void()>>> runs = {
        {"eltwise", [&] { m.eltwise(m.createEltwiseHandle(destination, 2, pair, DNN_ELTWISE_SUM)); }},
        {"cast", [&] { m.cast(m.createCastHandle(destination, a, DnnCastMode(2))); }},
        {"expand", [&] { m.expand(m.createExpandHandle(destination, a)); }},
        {"concat", [&] { m.concat(m.createConcatHandle(wide, 2, pair, DNN_AXIS_Z)); }},
    };
    this->cuda->setProfileMode(true);
    for (const auto& run : runs) {
        SCOPED_TRACE(run.first);
        m.onBeginInfer();
        run.second();
        // The query does not wait; it returns cudaErrorNotReady while work is pending. It has to
        // come before any read-back of the output, which would itself wait and hide a missing
        // wait.
        EXPECT_EQ(cudaStreamQuery(0), cudaSuccess);
        // The name becomes a std::string because == on two const char* compares addresses.
        EXPECT_TRUE(CudaModule<TypeParam>::mem_cast(std::string(run.first) == "concat" ? wide : destination)
                        ->isUpdated());
    }
    this->cuda->setProfileMode(false);
}

// A launch whose status reports a failure throws and leaves the destination
// unwritten. The failure is a pending runtime error, which the launch's
// status check picks up: an allocation no device can satisfy.
TYPED_TEST(CudaIndexLayerOnDevice, FailedLaunchLeavesTheDestinationUnwritten) {
    DnnAcceleratorModule& m = *this->module;
    const MemoryRef a = m.createMemory(nchw(2, 3, 2, 2)), b = m.createMemory(nchw(2, 3, 2, 2));
    const MemoryRef destination = m.createMemory(nchw(2, 3, 2, 2)), wide = m.createMemory(nchw(2, 6, 2, 2));
    const MemoryRef channel = m.createMemory(nchw(1, 3, 1, 1));
    m.loadMemory(a, ramp(24).data(), 24);
    m.loadMemory(b, ramp(24, 0.5f).data(), 24);
    m.loadMemory(channel, std::vector<float>{1, 2, 3}.data(), 3);
    const MemoryRef pair[2] = {a, b};
    // Concat needs a destination of its own, since its output has 3 + 3 = 6 channels. The others
    // can share one because no run is expected to write it, and for the same reason one channel
    // tensor can serve as all three per-channel inputs.
    const std::vector<LaunchCase> cases = {
        {"batchnormalization",
         m.createBatchnormalizationHandle(destination, a, channel, channel, channel, DNN_AXIS_Z),
         [&](HandleRef h) { m.batchnormalization(h); }, destination},
        {"cast", m.createCastHandle(destination, a, DnnCastMode(2)), [&](HandleRef h) { m.cast(h); }, destination},
        {"concat", m.createConcatHandle(wide, 2, pair, DNN_AXIS_Z), [&](HandleRef h) { m.concat(h); }, wide},
        {"eltwise", m.createEltwiseHandle(destination, 2, pair, DNN_ELTWISE_SUM), [&](HandleRef h) { m.eltwise(h); },
         destination},
        {"expand", m.createExpandHandle(destination, a), [&](HandleRef h) { m.expand(h); }, destination},
    };
    expectFailedLaunchesLeaveOutputsUnwritten<TypeParam>(m, cases);
}

}  // namespace
