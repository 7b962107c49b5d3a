// Layer handles on a CUDA device against double-precision loops, in both
// precisions. Skipped without a device, with the runtime's reason.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "layer_fixture.h"
#include "dnn/cuda/CudaModuleActivation.h"
#include "util/exceptions.h"

using namespace tovra_test;

namespace {

TYPED_TEST_SUITE(CudaLayerOnDevice, StorageTypes, StorageNames);

TYPED_TEST(CudaLayerOnDevice, ActivationKindsMatchTheirFormulas) {
    DnnAcceleratorModule& m = *this->module;
    // The arguments come from a function, so each case creates its own inside the loop and can
    // destroy them when it is done.
    struct Case {
        const char* name;
        std::function<ArgsRef()> args;
        std::function<double(double)> formula;
    };
    // The negative Selu branch multiplies both parameters, 2 * 3 = 6. The formulas use expm1
    // because exp(x) - 1 loses digits for x near zero.
    const std::vector<Case> cases = {
        {"Relu", [&] { return m.createReluArgs(); }, [](double x) { return x > 0 ? x : 0; }},
        {"Elu", [&] { return m.createEluArgs(0.5f); }, [](double x) { return x > 0 ? x : 0.5 * std::expm1(x); }},
        {"TanH", [&] { return m.createTanhArgs(); }, [](double x) { return std::tanh(x); }},
        {"LeakyRelu", [&] { return m.createLeakyReluArgs(0.01f); }, [](double x) { return x > 0 ? x : 0.01 * x; }},
        {"Selu", [&] { return m.createSeluArgs(2.0f, 3.0f); },
         [](double x) { return x > 0 ? 3 * x : 6 * std::expm1(x); }},
        {"HardSigmoid", [&] { return m.createHardSigmoidArgs(0.2f, 0.5f); },
         [](double x) { return std::min(1.0, std::max(0.0, 0.2 * x + 0.5)); }},
        {"Softsign", [&] { return m.createSoftsignArgs(); }, [](double x) { return x / (1 + std::fabs(x)); }},
        {"Gelu", [&] { return m.createGeluArgs(); }, [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
    };
    const MemoryRef source = m.createMemory(nchw(2, 3, 4, 5));
    const MemoryRef destination = m.createMemory(nchw(2, 3, 4, 5));
    // The temporary vector lives until the end of the full expression, so its data pointer stays
    // valid for the whole load.
    m.loadMemory(source, ramp(120, 0.05f).data(), 120);
    // The reference works on the values read back from the source, so rounding the ramp to the
    // storage type does not count as an error of the activation.
    const std::vector<double> x = this->stored(source, 120);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ArgsRef args = c.args();
        // An empty source reference means in place, and it is given both when the handle is
        // created and when it runs.
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(inPlace);
            // The pass before this one left its results in the destination, so the input has to be
            // loaded again.
            if (inPlace) m.loadMemory(destination, ramp(120, 0.05f).data(), 120);
            const HandleRef handle = m.createActivationHandle(destination, inPlace ? MemoryRef{} : source, args);
            // This starts a new inference before the run, so the updated mark checked below should
            // come from the activation itself.
            m.onBeginInfer();
            m.activation(handle, destination, inPlace ? MemoryRef{} : source);
            EXPECT_TRUE(CudaModule<TypeParam>::mem_cast(destination)->isUpdated());
            std::vector<double> want(120);
            for (unsigned i = 0; i < 120; ++i) want[i] = c.formula(x[i]);
            this->expectNear(this->dump(destination, 120), want);
            m.destroyHandle(handle);
        }
        // Both handles were created from these arguments, so they go only after the second handle
        // is destroyed.
        m.destroyActivationArgs(args);
    }
}

// A per-channel slope against an NHWC source: the output is NCHW.
TYPED_TEST(CudaLayerOnDevice, PReluSlopePerChannel) {
    DnnAcceleratorModule& m = *this->module;
    const MemoryRef source = m.createMemory(nchw(2, 3, 4, 5));
    const MemoryRef destination = m.createMemory(nchw(2, 3, 4, 5));
    const MemoryRef slope = m.createMemory(nchw(1, 3, 1, 1));
    m.loadMemory(source, ramp(120, 0.05f).data(), 120);
    // The negative slope turns negative inputs positive and the slope of 2 enlarges them, so a run
    // that mixes up channels or ignores the slope cannot match.
    const std::vector<float> slopes = {0.5f, -1.0f, 2.0f};
    m.loadMemory(slope, slopes.data(), 3);
    const std::vector<double> x = this->stored(source, 120);
    // The conversion comes after x was read, so x keeps the NCHW order that the index arithmetic
    // below relies on.
    CudaModule<TypeParam>::mem_cast(source)->convertFormat();
    const ArgsRef args = m.createParameterizedReluArgs(slope);
    const HandleRef handle = m.createActivationHandle(destination, source, args);
    m.activation(handle, destination, source);
    EXPECT_EQ(CudaModule<TypeParam>::mem_cast(destination)->getFormat(), CUDNN_TENSOR_NCHW);
    std::vector<double> want(120);
    // A channel holds 4 * 5 = 20 values. Index 47 gives 47 / 20 = 2, the slope 2.0; index 65 gives
    // 3 % 3 = 0, the first channel of the second batch with slope 0.5.
    for (unsigned i = 0; i < 120; ++i) want[i] = x[i] > 0 ? x[i] : slopes[(i / 20) % 3] * x[i];
    this->expectNear(this->dump(destination, 120), want);
}

TYPED_TEST(CudaLayerOnDevice, HandlesLiveInTheSetUntilDestroyedOrReleased) {
    DnnAcceleratorModule& m = *this->module;
    const MemoryRef destination = m.createMemory(nchw(1, 1, 2, 2));
    // The destination serves as slope and as both clip bounds, which is enough because these
    // arguments are only queried and never run.
    const std::vector<ArgsRef> kinds = {
        m.createReluArgs(),        m.createLeakyReluArgs(0.1f),   m.createParameterizedReluArgs(destination),
        m.createSeluArgs(1, 1),    m.createEluArgs(1),            m.createCeluArgs(1),
        m.createThresholdedReluArgs(1), m.createGeluArgs(),       m.createTanhArgs(),
        m.createSigmoidArgs(),     m.createErfArgs(),             m.createSoftplusArgs(),
        m.createClipArgs(destination, destination), m.createHardSigmoidArgs(0.2f, 0.5f), m.createSoftsignArgs(),
        m.createHardSwishArgs(),   m.createSwishArgs(),           m.createMishArgs()};
    // Both specs are empty, so the answer rests on the kind of the arguments and not on a shape.
    for (const ArgsRef& kind : kinds) EXPECT_TRUE(m.canExecuteActivation(_DnnMemorySpec{}, _DnnMemorySpec{}, kind));
    const ArgsRef args = m.createSigmoidArgs();
    // Two handles with the same destination and arguments are still two entries in the set.
    const HandleRef first = m.createActivationHandle(destination, MemoryRef{}, args);
    const HandleRef second = m.createActivationHandle(destination, MemoryRef{}, args);
    EXPECT_EQ(this->cuda->handles.size(), 2u);
    m.destroyHandle(first);
    EXPECT_TRUE(first.expired());
    // Destroying through an expired reference must do nothing: the count stays at 1 and the second
    // handle remains usable.
    m.destroyHandle(first);
    EXPECT_EQ(this->cuda->handles.size(), 1u);
    // The run has to get through with profiling on as well. Its output is not compared, since the
    // destination was never loaded.
    this->cuda->setProfileMode(true);
    m.activation(second, destination, MemoryRef{});
    this->cuda->setProfileMode(false);
    m.release();
    // Releasing the module drops the handles still in its set, so the weak reference expires
    // without a destroyHandle call.
    EXPECT_TRUE(second.expired());
}

// A run whose required memory is gone refuses with the module's logic
// error instead of reading through a dead reference.
TYPED_TEST(CudaLayerOnDevice, RunsRefuseExpiredMemories) {
    DnnAcceleratorModule& m = *this->module;
    const auto shape = nchw(1, 2, 2, 2), channels = nchw(1, 2, 1, 1);
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // The returned closure outlives this call, so the memory reference and the run are captured by
    // value. The module is captured by reference and lives to the end of the test.
    const auto expireAndRun = [&](MemoryRef gone, std::function<void()> run) {
        return [&m, gone, run] {
            m.destroyMemory(gone);
            run();
        };
    };
    const MemoryRef dst = m.createMemory(shape), src = m.createMemory(shape), mean = m.createMemory(channels),
                    scale = m.createMemory(channels), bias = m.createMemory(channels),
                    slope = m.createMemory(channels);
    // The handles are created while all memories are alive, so a refusal can only come from the
    // run.
    const HandleRef cast = m.createCastHandle(dst, src, DnnCastMode(6));
    const HandleRef norm = m.createBatchnormalizationHandle(dst, src, mean, scale, bias, DNN_AXIS_Z);
    const HandleRef prelu = m.createActivationHandle(dst, src, m.createParameterizedReluArgs(slope));
    // The order matters because the memories are shared. The cast case destroys src, which the
    // other two handles also use, so it goes last; run earlier, it would make the others fail for
    // want of src and not of the mean or the slope.
    const Case cases[] = {
        {"batch normalisation without its mean", expireAndRun(mean, [&] { m.batchnormalization(norm); })},
        {"parameterised ReLU without its slope", expireAndRun(slope, [&] { m.activation(prelu, dst, src); })},
        {"cast without its source", expireAndRun(src, [&] { m.cast(cast); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            // Reached only when the run does not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << "the run went on";
        } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), "Cuda error. Memory expired.");
        }
    }
}

// 2-D and 1-D convolutions with a bias and a fused ReLU; the first handle
// allocates the workspace, also when its choice comes from the cache.
TYPED_TEST(CudaLayerOnDevice, ConvolutionWithBiasAndRelu) {
    DnnAcceleratorModule& m = *this->module;
    // With a kernel of 3, padding 1 and stride 1 the output keeps H and W: 6 + 2 - 3 + 1 = 6 and 5
    // + 2 - 3 + 1 = 5.
    const unsigned N = 2, C = 3, H = 6, W = 5, K = 4, R = 3;
    const MemoryRef source = m.createMemory(nchw(N, C, H, W));
    const MemoryRef weight = m.createMemory(nchw(K, C, R, R));
    const MemoryRef bias = m.createMemory(nchw(1, K, 1, 1));
    const MemoryRef destination = m.createMemory(nchw(N, K, H, W));
    m.loadMemory(source, ramp(N * C * H * W, 0.05f).data(), N * C * H * W);
    m.loadMemory(weight, ramp(K * C * R * R, 0.03f).data(), K * C * R * R);
    m.loadMemory(bias, ramp(K, 0.5f).data(), K);
    // All three inputs are read back as stored, so the reference loop starts from the same rounded
    // values as the device.
    const std::vector<double> x = this->stored(source, N * C * H * W), w = this->stored(weight, K * C * R * R),
                              b = this->stored(bias, K);
    std::vector<double> want(N * K * H * W);
    for (unsigned n = 0; n < N; ++n)
        for (unsigned k = 0; k < K; ++k)
            for (unsigned i = 0; i < H; ++i)
                for (unsigned j = 0; j < W; ++j) {
                    // The bias holds one value per output channel and enters the sum before the
                    // ReLU.
                    double sum = b[k];
                    for (unsigned c = 0; c < C; ++c)
                        for (unsigned u = 0; u < R; ++u)
                            for (unsigned v = 0; v < R; ++v) {
                                // Subtracting the padding can give -1, so the unsigned sums are
                                // cast to int first. The kernel is not flipped: u and v grow along
                                // with the source position.
                                const int y = int(i + u) - 1, z = int(j + v) - 1;
                                // Positions in the padding count as zero, so they are left out of
                                // the sum.
                                if (y < 0 || z < 0 || y >= int(H) || z >= int(W)) continue;
                                sum += x[((n * C + c) * H + y) * W + z] * w[((k * C + c) * R + u) * R + v];
                            }
                    // The fused ReLU clamps the finished sum, bias included.
                    want[((n * K + k) * H + i) * W + j] = std::max(sum, 0.0);
                }
    unsigned pads[2] = {1, 1}, strides[2] = {1, 1}, dilations[2] = {1, 1};
    const ArgsRef relu = m.createReluArgs();
    // The workspace does not exist until a convolution handle asks for one.
    EXPECT_EQ(this->cuda->workspace, nullptr);
    const HandleRef handle =
        m.createConvolution2DHandle(destination, source, weight, bias, pads, pads, strides, dilations, 1, relu);
    EXPECT_NE(this->cuda->workspace, nullptr);
    // The pointer is kept to show further down that an equal convolution reuses this buffer.
    void* const workspace = this->cuda->workspace;
    m.convolution(handle);
    this->expectNear(this->dump(destination, N * K * H * W), want);
    // The same configuration again: the module must not replace a workspace that the first handle
    // may still depend on.
    m.createConvolution2DHandle(destination, source, weight, bias, pads, pads, strides, dilations, 1, relu);
    EXPECT_EQ(this->cuda->workspace, workspace);

    // A second module takes the first one's record and allocates its own workspace.
    ModulePtr other = makeModule(std::is_same<TypeParam, __half>::value);
    // The workspace belongs to the concrete class and not to the interface, hence the cast. The
    // assertion after it ends the test before a null pointer could be used.
    auto* second = dynamic_cast<CudaModule<TypeParam>*>(other.get());
    ASSERT_TRUE(second);
    const MemoryRef s2 = other->createMemory(nchw(N, C, H, W)), w2 = other->createMemory(nchw(K, C, R, R)),
                    d2 = other->createMemory(nchw(N, K, H, W));
    // Empty references stand for no bias and no activation. The module is new, so a workspace can
    // only come from this call, even when the choice of algorithm is already recorded.
    other->createConvolution2DHandle(d2, s2, w2, MemoryRef{}, pads, pads, strides, dilations, 1, ArgsRef{});
    EXPECT_NE(second->workspace, nullptr);
}

// Cast, concat, expand, gather, batch normalisation and a three-input
// broadcast sum against loops over the stored inputs.
TYPED_TEST(CudaLayerOnDevice, DataMovementKinds) {
    DnnAcceleratorModule& m = *this->module;
    {
        // The values cover a positive fraction, a negative fraction and an exact zero, where
        // truncating, rounding and testing for zero give different results.
        const std::vector<float> in = {3.7f, -0.5f, 0.0f, 2.2f};
        const MemoryRef source = m.createMemory(nchw(1, 1, 1, 4));
        const MemoryRef destination = m.createMemory(nchw(1, 1, 1, 4));
        m.loadMemory(source, in.data(), 4);
        const HandleRef uint8 = m.createCastHandle(destination, source, DnnCastMode(2));
        m.cast(uint8);
        // The fraction is cut off and not rounded: 3.7 becomes 3, and -0.5 becomes 0.
        EXPECT_EQ(this->dump(destination, 4), (std::vector<float>{3, 0, 0, 2}));
        m.cast(m.createCastHandle(destination, source, DnnCastMode(9)));
        // This mode yields 1 for any non-zero input, so -0.5 gives 1 although the cast before it
        // gave 0.
        EXPECT_EQ(this->dump(destination, 4), (std::vector<float>{1, 1, 0, 1}));
        EXPECT_FALSE(m.canExecuteCast(_DnnMemorySpec{}, _DnnMemorySpec{}, DnnCastMode(1)));
    }
    {
        // Channels 3 and 5 into 8.
        const MemoryRef a = m.createMemory(nchw(2, 3, 2, 2)), b = m.createMemory(nchw(2, 5, 2, 2));
        const MemoryRef destination = m.createMemory(nchw(2, 8, 2, 2));
        m.loadMemory(a, ramp(24).data(), 24);
        m.loadMemory(b, ramp(40, 0.5f).data(), 40);
        const std::vector<double> x = this->stored(a, 24), y = this->stored(b, 40);
        const MemoryRef inputs[2] = {a, b};
        m.concat(m.createConcatHandle(destination, 2, inputs, DNN_AXIS_Z));
        std::vector<double> want;
        // Each batch holds 3 * 4 = 12 values of a and then 5 * 4 = 20 of b. The inputs therefore
        // alternate by batch, and appending one whole input to the other would be wrong.
        for (unsigned n = 0; n < 2; ++n) {
            want.insert(want.end(), x.begin() + n * 12, x.begin() + n * 12 + 12);
            want.insert(want.end(), y.begin() + n * 20, y.begin() + n * 20 + 20);
        }
        this->expectNear(this->dump(destination, 64), want);
        // 3 + 6 > 8: the run fails and the destination stays unwritten.
        const MemoryRef c = m.createMemory(nchw(2, 6, 2, 2));
        const MemoryRef tooMany[2] = {a, c};
        // Creating the handle accepts the mismatch; the channel sum is only refused when the
        // handle runs.
        const HandleRef handle = m.createConcatHandle(destination, 2, tooMany, DNN_AXIS_Z);
        // The destination was written by the successful concat above, so a new inference has to
        // begin before its updated mark can tell anything about the failed run.
        m.onBeginInfer();
        EXPECT_THROW(m.concat(handle), tovra::Util::Exceptions::TovraDnnError);
        EXPECT_FALSE(CudaModule<TypeParam>::mem_cast(destination)->isUpdated());
    }
    {
        // (W 1, H 4, C 1, N 1) expanded to (W 3, H 4, C 2, N 1).
        const MemoryRef source = m.createMemory(nchw(1, 1, 4, 1));
        const MemoryRef destination = m.createMemory(nchw(1, 2, 4, 3));
        m.loadMemory(source, std::vector<float>{1, 2, 3, 4}.data(), 4);
        m.expand(m.createExpandHandle(destination, source));
        // Each H value repeats three times along W, and the block of 4 x 3 repeats for both
        // channels: 1, 1, 1, 2, 2, 2 and so on, 24 values in all. Small integers are exact in
        // half, so the comparison needs no tolerance.
        std::vector<float> want;
        for (unsigned c = 0; c < 2; ++c)
            for (float h : {1, 2, 3, 4}) want.insert(want.end(), 3, h);
        EXPECT_EQ(this->dump(destination, 24), want);
    }
    {
        // Along H of (N 2, C 3, H 4, W 5) with indices 3, 0, -1.
        const MemoryRef data = m.createMemory(nchw(2, 3, 4, 5));
        const MemoryRef indices = m.createMemory(nchw(1, 1, 1, 3));
        const MemoryRef destination = m.createMemory(nchw(2, 3, 3, 5));
        m.loadMemory(data, ramp(120).data(), 120);
        // The indices are loaded as floats. A negative one counts from the end, so -1 means 4 - 1
        // = 3 and the last row appears twice in the result.
        m.loadMemory(indices, std::vector<float>{3, 0, -1}.data(), 3);
        const std::vector<double> x = this->stored(data, 120);
        m.gather(m.createGatherHandle(destination, data, indices, DNN_AXIS_Y));
        std::vector<double> want;
        // The outer loop covers the 2 * 3 = 6 pairs of batch and channel, each with 4 rows of 5.
        // For o = 1, h = 3 and w = 0 the source index is (1 * 4 + 3) * 5 = 35.
        for (unsigned o = 0; o < 6; ++o)
            for (unsigned h : {3u, 0u, 3u})
                for (unsigned w = 0; w < 5; ++w) want.push_back(x[(o * 4 + h) * 5 + w]);
        this->expectNear(this->dump(destination, 90), want);
    }
    {
        // Batch normalisation over C of an NHWC source: the destination ends NHWC.
        const MemoryRef source = m.createMemory(nchw(2, 3, 4, 5));
        const MemoryRef destination = m.createMemory(nchw(2, 3, 4, 5));
        const MemoryRef mean = m.createMemory(nchw(1, 3, 1, 1)), scale = m.createMemory(nchw(1, 3, 1, 1)),
                        bias = m.createMemory(nchw(1, 3, 1, 1));
        m.loadMemory(source, ramp(120, 0.1f).data(), 120);
        m.loadMemory(mean, std::vector<float>{1, -1, 0.5f}.data(), 3);
        m.loadMemory(scale, std::vector<float>{2, 0.5f, -1}.data(), 3);
        m.loadMemory(bias, std::vector<float>{0, 1, 2}.data(), 3);
        const std::vector<double> x = this->stored(source, 120);
        // As x was read before the conversion, it stays in NCHW order while the run sees an NHWC
        // source.
        CudaModule<TypeParam>::mem_cast(source)->convertFormat();
        m.batchnormalization(m.createBatchnormalizationHandle(destination, source, mean, scale, bias, DNN_AXIS_Z));
        EXPECT_EQ(CudaModule<TypeParam>::mem_cast(destination)->getFormat(), CUDNN_TENSOR_NHWC);
        const double mu[3] = {1, -1, 0.5}, sigma[3] = {2, 0.5, -1}, beta[3] = {0, 1, 2};
        std::vector<double> want(120);
        for (unsigned i = 0; i < 120; ++i) {
            const unsigned c = (i / 20) % 3;
            // The scale multiplies; it is not a variance to divide by. In channel 0 an input of
            // 1.5 gives (1.5 - 1) * 2 + 0 = 1. The expected values are in NCHW order, so the dump
            // has to return that order from an NHWC destination too.
            want[i] = (x[i] - mu[c]) * sigma[c] + beta[c];
        }
        this->expectNear(this->dump(destination, 120), want);
    }
    {
        // Two per-channel inputs, then a full one.
        const MemoryRef p = m.createMemory(nchw(1, 3, 1, 1)), q = m.createMemory(nchw(1, 3, 1, 1)),
                        r = m.createMemory(nchw(2, 3, 2, 2));
        const MemoryRef destination = m.createMemory(nchw(2, 3, 2, 2));
        m.loadMemory(p, std::vector<float>{1, 2, 3}.data(), 3);
        m.loadMemory(q, std::vector<float>{10, 20, 30}.data(), 3);
        m.loadMemory(r, ramp(24).data(), 24);
        const std::vector<double> z = this->stored(r, 24);
        // The full-size input comes last, so the sum of the first two is still per channel and has
        // to be broadcast when the third is added.
        const MemoryRef inputs[3] = {p, q, r};
        m.eltwise(m.createEltwiseHandle(destination, 3, inputs, DNN_ELTWISE_SUM));
        std::vector<double> want(24);
        // The per-channel inputs add up to 11, 22 and 33. Index 9 gives 9 / 4 = 2, so 33 is added;
        // index 13 gives 3 % 3 = 0, so the second batch starts again at 11.
        for (unsigned i = 0; i < 24; ++i) want[i] = 11.0 * ((i / 4) % 3 + 1) + z[i];
        this->expectNear(this->dump(destination, 24), want);
    }
}

}  // namespace
