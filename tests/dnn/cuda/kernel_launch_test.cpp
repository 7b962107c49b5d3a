// The CUDA module's launchers on a device, in both storage types, against
// the same numpy answers and cast table as the host rules. Without a device
// every test skips with the runtime's answer.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/cuda/CudaKernels.h"
#include "dnn/cuda/CudaModuleTranspose.h"
#include "dnn/cuda/cast_cases.h"
#include "dnn/cuda/cuda_device.h"
#include "dnn/cuda/data_movement_reference.h"
#include "dnn/cuda/device_buffer.h"

namespace {

using namespace tovra::dnn::cuda;
using tovra_test::DataMovementCase;
using tovra_test::DeviceArray;

std::vector<int> asInts(const uint4& v) {
    return {int(v.x), int(v.y), int(v.z), int(v.w)};
}

// Runs the case's launcher(s) and reads the destination back; the status of
// every launch must be success.
template <typename T>
std::vector<double> runOnDevice(const DataMovementCase& c) {
    using tovra_test::extentProduct;
    using tovra_test::iota;
    if (c.kind == "pad") {
        const uint4 srcShape = c.record("src");
        const uint4 dstShape = c.record("dst");
        DeviceArray<T> src(iota(extentProduct(srcShape)));
        DeviceArray<T> pads(c.at("pads"));
        DeviceArray<T> value(std::vector<double>{-1.0});
        const int n = int(extentProduct(dstShape));
        DeviceArray<T> dst(static_cast<size_t>(n));
        const std::vector<int> s = asInts(srcShape), d = asInts(dstShape);
        const int r = c.number("r"), layout = c.number("layout");
        cudaError_t status = cudaSuccess;
        switch (c.number("mode")) {
        case 0: status = cudaPadFixedCall(n, src.get(), dst.get(), pads.get(), value.get(), s.data(), d.data(), r, layout); break;
        case 1: status = cudaPadReflectCall(n, src.get(), dst.get(), pads.get(), s.data(), d.data(), r, layout); break;
        default: status = cudaPadEdgeCall(n, src.get(), dst.get(), pads.get(), s.data(), d.data(), r, layout); break;
        }
        EXPECT_EQ(status, cudaSuccess);
        return dst.download();
    }
    if (c.kind == "transpose") {
        const std::vector<int> perm = c.ints("perm");
        const unsigned p[4] = {unsigned(perm[0]), unsigned(perm[1]), unsigned(perm[2]), unsigned(perm[3])};
        const TransposeStrides strides = transposeStrides(c.record("src"), c.record("dst"), p);
        const int n = int(extentProduct(c.record("dst")));
        DeviceArray<T> src(iota(size_t(n)));
        DeviceArray<T> dst(static_cast<size_t>(n));
        EXPECT_EQ(cudaTransposeCall(n, src.get(), dst.get(), strides.permutedSource, strides.destination), cudaSuccess);
        return dst.download();
    }
    if (c.kind == "expand") {
        const unsigned n = unsigned(extentProduct(c.record("dst")));
        DeviceArray<T> src(iota(extentProduct(c.record("src"))));
        DeviceArray<T> dst(n);
        EXPECT_EQ(cudaExpandForwardCall(n, dst.get(), src.get(), c.record("dst"), c.record("src")), cudaSuccess);
        return dst.download();
    }
    if (c.kind == "where") {
        const int n = int(extentProduct(c.record("dst")));
        DeviceArray<T> condition(c.at("cond"));
        DeviceArray<T> x(tovra_test::whereOperand(c, "x_strides", true));
        DeviceArray<T> y(tovra_test::whereOperand(c, "y_strides", false));
        DeviceArray<T> dst(static_cast<size_t>(n));
        EXPECT_EQ(cudaWhereForwardCall(n, dst.get(), condition.get(), x.get(), y.get(), c.record("dst"),
                                       c.record("cond_strides"), c.record("x_strides"), c.record("y_strides")),
                  cudaSuccess);
        return dst.download();
    }
    if (c.kind == "concat") {
        DeviceArray<T> dst(std::vector<double>(size_t(c.number("out_len")), -1.0));
        for (int k = 0; c.fields.count("input" + std::to_string(k)); ++k) {
            const std::vector<double>& v = c.at("input" + std::to_string(k));
            DeviceArray<T> src(std::vector<double>(v.begin() + 5, v.end()));
            EXPECT_EQ(cudaConcatForwardCall(int(v[0]), src.get(), int(v[1]), int(v[2]), int(v[3]), int(v[4]), dst.get()),
                      cudaSuccess);
        }
        return dst.download();
    }
    if (c.kind == "split") {
        DeviceArray<T> src(c.at("src"));
        std::vector<double> out;
        for (int k = 0; c.fields.count("output" + std::to_string(k)); ++k) {
            const std::vector<double>& v = c.at("output" + std::to_string(k));
            DeviceArray<T> dst(static_cast<size_t>(v[0]));
            EXPECT_EQ(cudaOnnxSplitForwardCall(unsigned(v[0]), src.get(), dst.get(), unsigned(v[1]), unsigned(v[2]),
                                               unsigned(v[3])),
                      cudaSuccess);
            const std::vector<double> part = dst.download();
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    // slice
    const uint4 srcStrides = c.record("src_strides");
    const int n = int(c.at("out").size());
    DeviceArray<T> src(iota(size_t(*std::max_element(c.at("out").begin(), c.at("out").end())) + 1));
    DeviceArray<T> dst(static_cast<size_t>(n));
    const unsigned ss[4] = {srcStrides.x, srcStrides.y, srcStrides.z, srcStrides.w};
    const uint4 dstStrides = c.record("dst_strides");
    const unsigned ds[4] = {dstStrides.x, dstStrides.y, dstStrides.z, dstStrides.w};
    const std::vector<int> starts = c.ints("starts"), steps = c.ints("steps");
    EXPECT_EQ(cudaSliceCall(n, src.get(), dst.get(), ss, ds, starts.data(), steps.data()), cudaSuccess);
    return dst.download();
}

class CudaDataMovementLaunch : public ::testing::TestWithParam<DataMovementCase> {};

TEST_P(CudaDataMovementLaunch, MatchesNumpyInBothStorageTypes) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const std::vector<double> expected = tovra_test::expectedResult(GetParam());
    EXPECT_EQ(runOnDevice<float>(GetParam()), expected) << "float storage";
    EXPECT_EQ(runOnDevice<__half>(GetParam()), expected) << "half storage";
}

INSTANTIATE_TEST_SUITE_P(Numpy, CudaDataMovementLaunch, ::testing::ValuesIn(tovra_test::dataMovementCases()),
                         [](const auto& info) { return tovra_test::caseName(info.param); });

class CudaCastLaunch : public ::testing::TestWithParam<tovra_test::CastCase> {};

TEST_P(CudaCastLaunch, MatchesTheTable) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const tovra_test::CastCase& c = GetParam();
    const std::vector<double> input{c.input};
    std::vector<double> result;
    if (c.half) {
        DeviceArray<__half> src(input), dst(1);
        EXPECT_EQ(cudaCastForwardCall(1u, dst.get(), src.get(), c.code), cudaSuccess);
        result = dst.download();
    } else {
        DeviceArray<float> src(input), dst(1);
        EXPECT_EQ(cudaCastForwardCall(1u, dst.get(), src.get(), c.code), cudaSuccess);
        result = dst.download();
    }
    EXPECT_EQ(result.at(0), double(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Table, CudaCastLaunch, ::testing::ValuesIn(tovra_test::castCases()),
                         [](const auto& info) { return info.param.name; });

TEST(CudaCastLaunch, CodesWithoutKernelLeaveTheDestination) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    for (int code : {0, 1, 8, 10, 11, 14, -3}) {
        DeviceArray<float> src(std::vector<double>{2.5, -7.25}), dst(std::vector<double>{9.0, 9.0});
        EXPECT_EQ(cudaCastForwardCall(2u, dst.get(), src.get(), code), cudaSuccess) << "code " << code;
        EXPECT_EQ(dst.download(), (std::vector<double>{9.0, 9.0})) << "code " << code;
    }
}

TEST(CudaLaunch, EmptyCountIsRefusedAsAnInvalidConfiguration) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    DeviceArray<float> src(1), dst(1);
    EXPECT_EQ(cudaMemcpyCall(0u, src.get(), dst.get()), cudaErrorInvalidConfiguration);
    // The error is not left pending for the next launch.
    EXPECT_EQ(cudaMemcpyCall(1u, src.get(), dst.get()), cudaSuccess);
}

TEST(CudaLaunch, CopyKeepsHalfBitPatterns) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    // NaN payloads, both zeros, the largest half, a subnormal; 513 elements
    // so that two blocks run.
    std::vector<unsigned short> bits(513);
    const unsigned short patterns[] = {0x7e01, 0xfd5a, 0x8000, 0x0000, 0x7bff, 0x0001, 0x7c00};
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = patterns[i % 7] ^ static_cast<unsigned short>((i / 7) & 0x3);
    void* src = nullptr;
    void* dst = nullptr;
    ASSERT_EQ(cudaMalloc(&src, bits.size() * 2), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dst, bits.size() * 2), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(src, bits.data(), bits.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpyCall(unsigned(bits.size()), static_cast<const __half*>(src), static_cast<__half*>(dst)),
              cudaSuccess);
    std::vector<unsigned short> back(bits.size());
    ASSERT_EQ(cudaMemcpy(back.data(), dst, back.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, bits);
    cudaFree(src);
    cudaFree(dst);
}

TEST(CudaLaunch, DataMovementKeepsHalfBitPatterns) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    // 24 elements of NaN payloads, both zeros, infinities and a subnormal as
    // a (1, 2, 3, 4) tensor; every kernel here moves them as a copy would.
    std::vector<unsigned short> bits(24);
    const unsigned short patterns[] = {0x7e01, 0xfd5a, 0x8000, 0x0000, 0x7c00, 0xfc00, 0x0001, 0x7fff};
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = static_cast<unsigned short>(patterns[i % 8] ^ (i / 8));
    void* raw = nullptr;
    ASSERT_EQ(cudaMalloc(&raw, 2 * 24 * 2), cudaSuccess);
    __half* src = static_cast<__half*>(raw);
    __half* dst = src + 24;
    ASSERT_EQ(cudaMemcpy(src, bits.data(), 48, cudaMemcpyHostToDevice), cudaSuccess);
    const auto readBack = [&] {
        std::vector<unsigned short> back(24);
        EXPECT_EQ(cudaMemcpy(back.data(), dst, 48, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(cudaMemset(dst, 0, 48), cudaSuccess);
        return back;
    };
    const unsigned dense[4] = {1, 4, 12, 24};
    const unsigned identity[4] = {0, 1, 2, 3};
    const TransposeStrides strides = transposeStrides(make_uint4(4, 3, 2, 1), make_uint4(4, 3, 2, 1), identity);
    const int zero4[4] = {0, 0, 0, 0}, one4[4] = {1, 1, 1, 1}, shape[4] = {4, 3, 2, 1};
    std::vector<double> noPads(8, 0.0);
    DeviceArray<__half> pads(noPads);
    const uint4 shape4 = make_uint4(4, 3, 2, 1);

    EXPECT_EQ(cudaTransposeCall(24, src, dst, strides.permutedSource, strides.destination), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "transpose";
    EXPECT_EQ(cudaSliceCall(24, src, dst, dense, dense, zero4, one4), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "slice";
    EXPECT_EQ(cudaPadEdgeCall(24, src, dst, pads.get(), shape, shape, 4, 0), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "edge pad";
    EXPECT_EQ(cudaPadReflectCall(24, src, dst, pads.get(), shape, shape, 4, 0), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "reflect pad";
    EXPECT_EQ(cudaPadFixedCall(24, src, dst, pads.get(), pads.get(), shape, shape, 4, 0), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "constant pad";
    EXPECT_EQ(cudaExpandForwardCall(24u, dst, src, shape4, shape4), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "expand";
    EXPECT_EQ(cudaConcatForwardCall(24, src, 12, 24, 24, 0, dst), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "concat";
    EXPECT_EQ(cudaOnnxSplitForwardCall(24u, src, dst, 0u, 24u, 24u), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "split";
    cudaFree(raw);
}

TEST(CudaLaunch, HalfToFloatWidensExactly) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const unsigned short bits[] = {0x7bff, 0x0001, 0xfbff, 0x7c00, 0x3c00, 0x8000};
    const float expected[] = {65504.0f, 5.9604645e-8f, -65504.0f, INFINITY, 1.0f, -0.0f};
    void* src = nullptr;
    ASSERT_EQ(cudaMalloc(&src, sizeof(bits)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(src, bits, sizeof(bits), cudaMemcpyHostToDevice), cudaSuccess);
    DeviceArray<float> dst(6);
    EXPECT_EQ(cudaHalf2FloatCall(6, static_cast<const __half*>(src), dst.get()), cudaSuccess);
    const std::vector<double> back = dst.download();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(float(back[size_t(i)]), expected[i]) << i;
        EXPECT_EQ(std::signbit(float(back[size_t(i)])), std::signbit(expected[i])) << i;
    }
    cudaFree(src);
}

}  // namespace
