// The CUDA module's launchers on a device, in both storage types, against
// the same numpy cases, cast table and rule tables as the host tests.
// Without a device every test skips with the runtime's answer.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/cuda/CudaKernels.h"
#include "dnn/cuda/CudaModuleTranspose.h"
#include "dnn/cuda/CudaNormalizationFunctions.h"
#include "dnn/cuda/cast_cases.h"
#include "dnn/cuda/cuda_device.h"
#include "dnn/cuda/data_movement_reference.h"
#include "dnn/cuda/device_buffer.h"
#include "dnn/cuda/kernel_cases.h"

namespace {

using namespace tovra::dnn::cuda;
using tovra_test::DataMovementCase;
using tovra_test::DeviceArray;

// Lanes keep their order x, y, z, w, and each unsigned extent narrows to int because the pad
// launchers take int arrays. An extent has to fit in a signed int for the conversion to keep its
// value.
std::vector<int> asInts(const uint4& v) {
    return {int(v.x), int(v.y), int(v.z), int(v.w)};
}

// Runs the case's launcher(s) and reads the destination back; the status of
// every launch must be success.
template <typename T>
std::vector<double> runOnDevice(const DataMovementCase& c) {
    using tovra_test::extentProduct;
    using tovra_test::iota;
    // The branches below test the kind one after another, and whatever matches none of them is
    // handled as a slice at the end. A new kind therefore needs its own branch before that point.
    if (c.kind == "pad") {
        const uint4 srcShape = c.record("src");
        const uint4 dstShape = c.record("dst");
        // The source holds its own indices, 0, 1, 2 and so on, so a value in the result is the
        // source offset that the kernel read. An expected list of offsets can then be compared
        // with the download directly.
        DeviceArray<T> src(iota(extentProduct(srcShape)));
        // Pad widths travel in the storage type as well, so they are T elements on the device and
        // not integers.
        DeviceArray<T> pads(c.at("pads"));
        // The fill value -1 cannot be confused with a source element, because those start at 0.
        DeviceArray<T> value(std::vector<double>{-1.0});
        const int n = int(extentProduct(dstShape));
        DeviceArray<T> dst(static_cast<size_t>(n));
        const std::vector<int> s = asInts(srcShape), d = asInts(dstShape);
        const int r = c.number("r"), layout = c.number("layout");
        cudaError_t status = cudaSuccess;
        // Modes 0 and 1 are matched by number and any other value runs the edge launcher. Only the
        // constant mode passes the extra pointer to the fill value.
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
        // A transpose keeps the number of elements, so the destination's count sizes both arrays.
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
        // Expand and where take the destination before the source, while pad, transpose and slice
        // take the source first. Both pointers come from the same array type, so a swap could
        // compile and only show up in the values.
        EXPECT_EQ(cudaExpandForwardCall(n, dst.get(), src.get(), c.record("dst"), c.record("src")), cudaSuccess);
        return dst.download();
    }
    if (c.kind == "where") {
        const int n = int(extentProduct(c.record("dst")));
        // The condition is uploaded in the storage type, like x and y, and is read through its own
        // strides.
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
        // Starting from -1 keeps a slot that no input writes visible, since one launch fills only
        // its own input's part of the shared destination.
        DeviceArray<T> dst(std::vector<double>(size_t(c.number("out_len")), -1.0));
        // Inputs are found by name, input0, input1 and so on, and the loop ends at the first
        // missing number. A gap in the numbering would drop the inputs after it.
        for (int k = 0; c.fields.count("input" + std::to_string(k)); ++k) {
            const std::vector<double>& v = c.at("input" + std::to_string(k));
            // The first five numbers of a record are launch arguments, with the element count in
            // front, and the input's data begins at index 5.
            DeviceArray<T> src(std::vector<double>(v.begin() + 5, v.end()));
            EXPECT_EQ(cudaConcatForwardCall(int(v[0]), src.get(), int(v[1]), int(v[2]), int(v[3]), int(v[4]), dst.get()),
                      cudaSuccess);
        }
        return dst.download();
    }
    if (c.kind == "split") {
        DeviceArray<T> src(c.at("src"));
        std::vector<double> out;
        // One launch and one new destination per output. The parts are appended in output order,
        // so the expected list has to be the outputs laid end to end.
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
    // The source length is not in the record and is derived from the result: offsets are the
    // values, so the largest expected value plus one is enough. A largest value of 11 gives 12
    // elements. The list must not be empty, as the iterator returned for an empty range cannot be
    // dereferenced.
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
    // Both storage types are held to the same exact numbers. A half represents integers without
    // gaps only up to 2048, so a case that reads larger offsets could fail in half storage while
    // the mapping is right.
    const std::vector<double> expected = tovra_test::expectedResult(GetParam());
    EXPECT_EQ(runOnDevice<float>(GetParam()), expected) << "float storage";
    EXPECT_EQ(runOnDevice<__half>(GetParam()), expected) << "half storage";
}

// googletest needs the generated names to be unique and made of letters, digits and underscores,
// so caseName has to keep to that for a new case.
INSTANTIATE_TEST_SUITE_P(Numpy, CudaDataMovementLaunch, ::testing::ValuesIn(tovra_test::dataMovementCases()),
                         [](const auto& info) { return tovra_test::caseName(info.param); });

class CudaCastLaunch : public ::testing::TestWithParam<tovra_test::CastCase> {};

TEST_P(CudaCastLaunch, MatchesTheTable) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const tovra_test::CastCase& c = GetParam();
    const std::vector<double> input{c.input};
    std::vector<double> result;
    // The half flag picks the storage of both source and destination. In that branch the input is
    // converted to half on upload and the result is a half too, so the table's expected value has
    // to be one that a half can hold.
    if (c.half) {
        DeviceArray<__half> src(input), dst(1);
        EXPECT_EQ(cudaCastForwardCall(1u, dst.get(), src.get(), c.code), cudaSuccess);
        result = dst.download();
    } else {
        DeviceArray<float> src(input), dst(1);
        EXPECT_EQ(cudaCastForwardCall(1u, dst.get(), src.get(), c.code), cudaSuccess);
        result = dst.download();
    }
    // Widening the expected float to double is exact, so this is an equality on the stored value
    // with no tolerance.
    EXPECT_EQ(result.at(0), double(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Table, CudaCastLaunch, ::testing::ValuesIn(tovra_test::castCases()),
                         [](const auto& info) { return info.param.name; });

TEST(CudaCastLaunch, CodesWithoutKernelLeaveTheDestination) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    // These codes report success although no kernel runs, so the status alone proves nothing. The
    // destination is preset to 9, a value that no cast of 2.5 or -7.25 would give by copying, and
    // both arrays are rebuilt per code so that one code cannot mask another.
    for (int code : {0, 1, 8, 10, 11, 14, -3}) {
        DeviceArray<float> src(std::vector<double>{2.5, -7.25}), dst(std::vector<double>{9.0, 9.0});
        EXPECT_EQ(cudaCastForwardCall(2u, dst.get(), src.get(), code), cudaSuccess) << "code " << code;
        EXPECT_EQ(dst.download(), (std::vector<double>{9.0, 9.0})) << "code " << code;
    }
}

TEST(CudaLaunch, EmptyCountIsRefusedAsAnInvalidConfiguration) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    DeviceArray<float> src(1), dst(1);
    // A count of 0 makes 0 blocks in launchBlocks, and the runtime refuses a grid with an empty
    // dimension.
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
    // The seven patterns repeat with their low two bits changed by the group number. Element 8 is
    // 0xfd5a with bit 0 flipped, 0xfd5b, and element 13 turns the infinity 0x7c00 into 0x7c01, a
    // NaN with payload 1. The sequence repeats after 28 elements, so a copy shifted by one group
    // of seven does not match.
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = patterns[i % 7] ^ static_cast<unsigned short>((i / 7) & 0x3);
    // Plain device allocations are used in place of DeviceArray, because that class passes values
    // through double, where the payload of a NaN need not survive.
    void* src = nullptr;
    void* dst = nullptr;
    ASSERT_EQ(cudaMalloc(&src, bits.size() * 2), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dst, bits.size() * 2), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(src, bits.data(), bits.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
    // This launcher takes the source first, the reverse of cudaMemcpy two statements earlier.
    EXPECT_EQ(cudaMemcpyCall(unsigned(bits.size()), static_cast<const __half*>(src), static_cast<__half*>(dst)),
              cudaSuccess);
    std::vector<unsigned short> back(bits.size());
    ASSERT_EQ(cudaMemcpy(back.data(), dst, back.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    // The comparison is on the raw 16-bit words. As numbers, a NaN would differ from itself and
    // the two zeros would count as equal.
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
    // The group number, 0 to 2, is mixed into the low bits, so the three rounds of eight patterns
    // differ: element 23 is 0x7fff with bit 1 flipped, 0x7ffd.
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = static_cast<unsigned short>(patterns[i % 8] ^ (i / 8));
    void* raw = nullptr;
    // One allocation of 96 bytes holds the source in its first 48 bytes and the destination in the
    // rest. Only the base pointer may be freed.
    ASSERT_EQ(cudaMalloc(&raw, 2 * 24 * 2), cudaSuccess);
    __half* src = static_cast<__half*>(raw);
    __half* dst = src + 24;
    ASSERT_EQ(cudaMemcpy(src, bits.data(), 48, cudaMemcpyHostToDevice), cudaSuccess);
    // Reading also clears the destination. Without that, a launcher that wrote nothing would pass
    // on the copy left by the launcher before it. The checks inside are EXPECT because
    // googletest's ASSERT macros need a function that returns void, and this one returns the
    // words.
    const auto readBack = [&] {
        std::vector<unsigned short> back(24);
        EXPECT_EQ(cudaMemcpy(back.data(), dst, 48, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(cudaMemset(dst, 0, 48), cudaSuccess);
        return back;
    };
    // Running products of the shape (4, 3, 2, 1): 4, then 4 * 3 = 12, then 12 * 2 = 24. Used for
    // both sides of the slice with starts 0 and steps 1, they map an index to itself.
    const unsigned dense[4] = {1, 4, 12, 24};
    const unsigned identity[4] = {0, 1, 2, 3};
    const TransposeStrides strides = transposeStrides(make_uint4(4, 3, 2, 1), make_uint4(4, 3, 2, 1), identity);
    const int zero4[4] = {0, 0, 0, 0}, one4[4] = {1, 1, 1, 1}, shape[4] = {4, 3, 2, 1};
    // Eight widths, two for each of the four axes. With zeros everywhere the padded shape equals
    // the source shape.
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
    // The pad array doubles as the fill value here. With zero widths no position lies outside the
    // source, so the fill is not used.
    EXPECT_EQ(cudaPadFixedCall(24, src, dst, pads.get(), pads.get(), shape, shape, 4, 0), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "constant pad";
    EXPECT_EQ(cudaExpandForwardCall(24u, dst, src, shape4, shape4), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "expand";
    // The single input covers the whole output of 24, which reduces the concatenation to a copy.
    // The split below does the same with one output that starts at 0.
    EXPECT_EQ(cudaConcatForwardCall(24, src, 12, 24, 24, 0, dst), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "concat";
    EXPECT_EQ(cudaOnnxSplitForwardCall(24u, src, dst, 0u, 24u, 24u), cudaSuccess);
    EXPECT_EQ(readBack(), bits) << "split";
    cudaFree(raw);
}

TEST(CudaLaunch, HalfToFloatWidensExactly) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const unsigned short bits[] = {0x7bff, 0x0001, 0xfbff, 0x7c00, 0x3c00, 0x8000};
    // The second entry is the smallest half subnormal, 2 to the power -24, which is a normal
    // number as a float. It must not be flushed to zero on the way.
    const float expected[] = {65504.0f, 5.9604645e-8f, -65504.0f, INFINITY, 1.0f, -0.0f};
    void* src = nullptr;
    ASSERT_EQ(cudaMalloc(&src, sizeof(bits)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(src, bits, sizeof(bits), cudaMemcpyHostToDevice), cudaSuccess);
    DeviceArray<float> dst(6);
    EXPECT_EQ(cudaHalf2FloatCall(6, static_cast<const __half*>(src), dst.get()), cudaSuccess);
    const std::vector<double> back = dst.download();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(float(back[size_t(i)]), expected[i]) << i;
        // Equality treats 0.0 and -0.0 as the same, so the sign of the last entry needs its own
        // check.
        EXPECT_EQ(std::signbit(float(back[size_t(i)])), std::signbit(expected[i])) << i;
    }
    cudaFree(src);
}

}  // namespace

// --- The kernel families ---------------------------------------------------------------

namespace {

using namespace tovra::dnn::cuda;
using tovra_test::DeviceArray;
using tovra_test::KernelCase;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

template <typename T>
T scalar(double v) {
    // Scalar launcher parameters go through the same conversion as array elements, so a slope of
    // 0.1 is rounded for half exactly as data would be.
    return tovra_test::toStorage<T>({v})[0];
}

// Values as the storage type holds them.
template <typename T>
std::vector<double> stored(const std::vector<double>& v) {
    return tovra_test::fromStorage(tovra_test::toStorage<T>(v));
}

template <typename T>
const char* typeName() {
    // The size tells the two storage types apart. That holds for float and __half, the types these
    // templates are used with.
    return sizeof(T) == 2 ? "half" : "float";
}

// --- Activations ------------------------------------------------------------------------

template <typename T>
std::vector<double> activation(const char* name, const std::vector<double>& x) {
    const int n = int(x.size());
    DeviceArray<T> in(x), out(x.size());
    // The status begins as an error, so a name that none of the comparisons below recognises fails
    // the check at the end and cannot pass with an unwritten result.
    cudaError_t s = cudaErrorInvalidValue;
    const std::string k = name;
    if (k == "gelu") s = cudaGeluCall(n, in.get(), out.get());
    if (k == "hardswish") s = cudaHardSwishCall(n, in.get(), out.get());
    if (k == "softplus") s = cudaSoftplusCall(n, in.get(), out.get());
    if (k == "mish") s = cudaMishCall(n, in.get(), out.get());
    if (k == "hardsigmoid") s = cudaHardSigmoidCall(n, in.get(), out.get(), scalar<T>(0.2), scalar<T>(0.5));
    if (k == "celu0") s = cudaCeluCall(n, in.get(), out.get(), scalar<T>(0.0));
    if (k == "celu1") s = cudaCeluCall(n, in.get(), out.get(), scalar<T>(1.0));
    if (k == "thresholded") s = cudaThresholdedReluCall(n, in.get(), out.get(), scalar<T>(1.0));
    if (k == "erf") s = cudaErfCall(n, in.get(), out.get());
    if (k == "softsign") s = cudaSoftsignCall(n, in.get(), out.get());
    if (k == "swish") s = cudaSwishCall(n, in.get(), out.get());
    if (k == "selu") s = cudaSeluCall(n, in.get(), out.get(), scalar<T>(1.7580993), scalar<T>(1.0507010));
    if (k == "leaky") s = cudaLeakyReluForwardCall(n, in.get(), scalar<T>(0.1), out.get());
    if (k == "clip") {
        // Only the first element of each bound is meant to be read. If the kernel indexed the
        // bounds with the data, element 1 would be clamped with 100 and -100, and the input 5 in
        // expectSpecialValues would not come out as 2.
        DeviceArray<T> lo(std::vector<double>{-1.0, 100.0}), hi(std::vector<double>{2.0, -100.0});
        s = cudaClipCall(n, static_cast<const T*>(in.get()), out.get(), static_cast<const T*>(lo.get()),
                         static_cast<const T*>(hi.get()));
    }
    EXPECT_EQ(s, cudaSuccess) << name;
    return out.download();
}

template <typename T>
void expectSpecialValues() {
    const bool half = sizeof(T) == 2;
    const std::vector<double> gelu = activation<T>("gelu", {1.0});
    // The half value is the float result rounded to the nearest half: 0.8413447 * 2048 is 1723.07,
    // and 1723 / 2048 is 0.84130859375.
    EXPECT_EQ(gelu[0], half ? 0.84130859375 : double(0.8413447f));
    const std::vector<double> swish = activation<T>("hardswish", {3.0, -3.0, 1.0, 2.0});
    EXPECT_EQ(swish[0], 3.0);
    EXPECT_EQ(swish[1], 0.0);
    EXPECT_EQ(swish[2], half ? 0.66650390625 : double(0.6666667f));
    if (half) {
        // The exact result 5 / 3 is 1706.67 / 1024 and would round to 1707 / 1024. The expected
        // value is 1706 / 1024, one step lower, so this pins the rounding of the intermediate
        // steps in half arithmetic and not just that of the final value. Computing in float and
        // rounding once would change it.
        EXPECT_EQ(swish[3], 1.666015625);
    }
    for (const char* k : {"softplus", "mish"}) {
        // exp(20) is far above 65504, the largest half, so a direct evaluation would give infinity
        // there. The true results differ from 20 and 30 by less than a float can show, hence the
        // exact comparison. NaN has to pass through.
        const std::vector<double> v = activation<T>(k, {20.0, 30.0, kNaN});
        EXPECT_EQ(v[0], 20.0) << k;
        EXPECT_EQ(v[1], 30.0) << k;
        EXPECT_TRUE(std::isnan(v[2])) << k;
    }
    // These three turn NaN into 0, in contrast to softplus and mish above.
    for (const char* k : {"hardsigmoid", "celu1", "thresholded"})
        EXPECT_EQ(activation<T>(k, {kNaN})[0], 0.0) << k;
    // NaN ends up at the lower bound, -1, and not at the upper one.
    const std::vector<double> clip = activation<T>("clip", {kNaN, 5.0, -5.0, 0.5});
    EXPECT_EQ(clip, (std::vector<double>{-1.0, 2.0, -1.0, 0.5}));
    // With alpha 0 the negative side becomes 0 and not a NaN from dividing by alpha. The
    // comparison accepts either sign of zero.
    EXPECT_EQ(activation<T>("celu0", {2.5, -2.5}), (std::vector<double>{2.5, 0.0}));
    EXPECT_EQ(activation<T>("thresholded", {1.0, 1.0001}), stored<T>({0.0, 1.0001}));
    // The product of -0.0 and the slope is still negative zero, which an equality check could not
    // tell from 0.
    EXPECT_TRUE(std::signbit(activation<T>("leaky", {-0.0})[0]));
    // Infinity over infinity has no value, so the plain formulas give NaN at these inputs:
    // softsign divides infinity by 1 plus infinity, and swish divides -infinity by 1 plus
    // exp(infinity).
    EXPECT_TRUE(std::isnan(activation<T>("softsign", {kInf})[0]));
    EXPECT_TRUE(std::isnan(activation<T>("swish", {-kInf})[0]));
}

TEST(CudaActivationLaunch, SpecialValuesInBothStorageTypes) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectSpecialValues<float>();
    expectSpecialValues<__half>();
}

TEST(CudaActivationLaunch, FloatNearDoubleReferences) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    // These inputs are exact in float, so the difference from the double reference comes from the
    // kernel alone and not from storing the input.
    const std::vector<double> x = {-1.25, -0.5, 0.25, 1.0, 2.5, 7.0};
    const struct {
        const char* name;
        // A lambda without captures converts to a plain function pointer, so the formulas below
        // must not capture anything.
        double (*reference)(double);
    } formulas[] = {
        {"erf", [](double v) { return std::erf(v); }},
        {"gelu", [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"softplus", [](double v) { return std::log1p(std::exp(v)); }},
        {"mish", [](double v) { return v * std::tanh(std::log1p(std::exp(v))); }},
        {"swish", [](double v) { return v / (1 + std::exp(-v)); }},
        {"softsign", [](double v) { return v / (1 + std::fabs(v)); }},
    };
    for (const auto& formula : formulas) {
        // The tolerance is 1e-6 up to a magnitude of 1 and relative beyond it, about 7e-6 for a
        // result near 7, which follows the growing spacing of floats.
        const std::vector<double> got = activation<float>(formula.name, x);
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(got[i], formula.reference(x[i]), 1e-6 * std::max(1.0, std::fabs(got[i])))
                << formula.name << "(" << x[i] << ")";
    }
}

TEST(CudaActivationLaunch, PReluPerChannelAndInPlace) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    // (N 1, C 2, H 1, W 3): slope per channel.
    DeviceArray<float> data(std::vector<double>{-1, 2, -3, -4, 5, -0.0}), slope(std::vector<double>{0.5, 0.25});
    // The slope strides are zero except on the channel axis, so index 2 (-3, channel 0) uses 0.5
    // and gives -1.5, and index 3 (-4, channel 1) uses 0.25 and gives -1. Data serves as input and
    // output, so a kernel may read only the element it is about to write.
    EXPECT_EQ(cudaParameterizedReluForwardCall(6, data.get(), slope.get(), make_uint3(3, 1, 2), make_uint4(0, 0, 1, 0),
                                               data.get()),
              cudaSuccess);
    const std::vector<double> got = data.download();
    EXPECT_EQ(got, (std::vector<double>{-0.5, 2, -1.5, -1, 5, 0}));
    EXPECT_TRUE(std::signbit(got[5]));
}

// --- Element-wise -----------------------------------------------------------------------

template <typename T>
std::vector<double> sumOnDevice(const KernelCase& c) {
    const uint4 out = c.record("out"), a = c.record("a"), b = c.record("b");
    const size_t n = tovra_test::extentProduct(out);
    // The second operand counts up from 1000 while the first counts from 0, so a sum that read one
    // operand twice stands out.
    std::vector<double> bValues(tovra_test::extentProduct(b));
    for (size_t i = 0; i < bValues.size(); ++i)
        bValues[i] = 1000.0 + double(i);
    DeviceArray<T> da(tovra_test::iota(tovra_test::extentProduct(a))), db(bValues), dout(n);
    // The operands pass strides derived from their own shapes. The output passes only three
    // extents, as the fourth follows from the count.
    EXPECT_EQ(cudaEltwiseSumForwardCall(int(n), dout.get(), da.get(), db.get(), make_uint3(out.x, out.y, out.z),
                                        broadcastStrides(a), broadcastStrides(b)),
              cudaSuccess);
    return dout.download();
}

class CudaEltwiseLaunch : public ::testing::TestWithParam<KernelCase> {};

// Operands smaller than the output, equal ones among them, read through
// their own strides whatever variant the launcher picks.
TEST_P(CudaEltwiseLaunch, SumReadsNumpysOffsets) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const KernelCase& c = GetParam();
    const std::vector<int> a = c.ints("a_offsets"), b = c.ints("b_offsets");
    std::vector<double> want(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        want[i] = a[i] + 1000.0 + b[i];
    EXPECT_EQ(sumOnDevice<float>(c), want);
    // Up to 2048 a half holds these sums exactly. Above that only even integers exist up to 4096,
    // so the expected sums are rounded the same way before comparing.
    EXPECT_EQ(sumOnDevice<__half>(c), stored<__half>(want));
}

INSTANTIATE_TEST_SUITE_P(Numpy, CudaEltwiseLaunch, ::testing::ValuesIn(tovra_test::kernelCasesOf("operands")),
                         [](const auto& info) { return info.param.name; });

template <typename T>
void expectOperandOrder() {
    DeviceArray<T> ten(std::vector<double>{10}), pair(std::vector<double>{1, 2}), out(2);
    const uint3 dims = make_uint3(2, 1, 1);
    const uint4 full = make_uint4(1, 0, 0, 0), zero = make_uint4(0, 0, 0, 0);
    // The stride of zero repeats the single 10, so the results are 10 - 1 and 10 - 2. When the
    // operands are swapped further down, their strides have to be swapped with them.
    EXPECT_EQ(cudaEltwiseSubForwardCall(2, out.get(), ten.get(), pair.get(), dims, zero, full), cudaSuccess);
    EXPECT_EQ(out.download(), (std::vector<double>{9, 8})) << typeName<T>();
    EXPECT_EQ(cudaEltwiseDivForwardCall(2, out.get(), ten.get(), pair.get(), dims, zero, full), cudaSuccess);
    EXPECT_EQ(out.download(), (std::vector<double>{10, 5})) << typeName<T>();
    EXPECT_EQ(cudaEltwiseSubForwardCall(2, out.get(), pair.get(), ten.get(), dims, full, zero), cudaSuccess);
    EXPECT_EQ(out.download(), (std::vector<double>{-9, -8})) << typeName<T>();
    // Max and Min give the second operand on NaN and on ties.
    DeviceArray<T> u(std::vector<double>{kNaN, 1, 0.0}), v(std::vector<double>{1, kNaN, -0.0}), m(3);
    const uint4 three = make_uint4(1, 0, 0, 0);
    // The results below are those of u > v ? u : v. For these three pairs the comparison is false,
    // so v is returned: 1, NaN and -0.0. An fmax would give 1 for the second pair, which is why
    // the argument order matters.
    EXPECT_EQ(cudaEltwiseMaxForwardCall(3, m.get(), u.get(), v.get(), make_uint3(3, 1, 1), three, three), cudaSuccess);
    const std::vector<double> got = m.download();
    EXPECT_EQ(got[0], 1.0);
    EXPECT_TRUE(std::isnan(got[1]));
    EXPECT_TRUE(std::signbit(got[2]));
}

TEST(CudaEltwiseLaunch, OperandOrderAndComparisons) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectOperandOrder<float>();
    expectOperandOrder<__half>();
}

TEST(CudaEltwiseLaunch, HalfOverflowExpAndDivision) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const uint3 dims = make_uint3(1, 1, 1);
    const uint4 zero = make_uint4(0, 0, 0, 0);
    DeviceArray<__half> big(std::vector<double>{65504}), out(1);
    // 65504 is the largest finite half, so adding it to itself overflows to infinity. The
    // exponential below does the same, as exp(12) is about 162755.
    EXPECT_EQ(cudaEltwiseSumForwardCall(1, out.get(), big.get(), big.get(), dims, zero, zero), cudaSuccess);
    EXPECT_EQ(out.download()[0], kInf);
    DeviceArray<__half> twelve(std::vector<double>{12});
    EXPECT_EQ(cudaEltwiseExpForwardCall(1, out.get(), twelve.get()), cudaSuccess);
    EXPECT_EQ(out.download()[0], kInf);
    // The half division: 1 / 3 is the nearest half; quotients below 0x008F
    // are refined, so a subnormal quotient comes out exact.
    const struct {
        // Here 5.96e-08 is 2 to the power -24, the smallest half subnormal. Divided by 0.5 it
        // gives twice that step, and three steps divided by 3 give one step. Division by zero
        // keeps the sign of the dividend. The expected value for 1 / 3 is rounded on the host with
        // the same conversion functions.
        double u, v, q;
    } divisions[] = {{1, 3, double(__half2float(__float2half_rn(1.0f / 3.0f)))},
                     {5.9604644775390625e-08, 0.5, 1.1920928955078125e-07},
                     {3 * 5.9604644775390625e-08, 3, 5.9604644775390625e-08},
                     {1, 0, kInf},
                     {-1, 0, -kInf}};
    for (const auto& d : divisions) {
        DeviceArray<__half> u(std::vector<double>{d.u}), v(std::vector<double>{d.v});
        EXPECT_EQ(cudaEltwiseDivForwardCall(1, out.get(), u.get(), v.get(), dims, zero, zero), cudaSuccess);
        EXPECT_EQ(out.download()[0], d.q) << d.u << " / " << d.v;
    }
}

class CudaBroadcastLaunch : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CudaBroadcastLaunch, MatchesBroadcastTo) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const KernelCase& c = GetParam();
    const uint4 shape = c.record("shape");
    const std::vector<int> f = c.ints("flags"), want = c.ints("out");
    const bool flags[4] = {f[0] != 0, f[1] != 0, f[2] != 0, f[3] != 0};
    const unsigned extents[4] = {shape.x, shape.y, shape.z, shape.w};
    // A set flag marks an axis that the source has with extent 1. For a shape of (4, 3, 2, 1) with
    // only the first flag set, the source is (1, 3, 2, 1) with 6 elements. The launcher receives
    // the full output extents together with the flags, not the source shape.
    const uint4 source = make_uint4(flags[0] ? 1 : shape.x, flags[1] ? 1 : shape.y, flags[2] ? 1 : shape.z,
                                    flags[3] ? 1 : shape.w);
    const std::vector<double> expected(want.begin(), want.end());
    DeviceArray<float> fs(tovra_test::iota(tovra_test::extentProduct(source))), fd(want.size());
    EXPECT_EQ(cudaBroadcastCall(int(want.size()), static_cast<const float*>(fs.get()), fd.get(), extents, flags),
              cudaSuccess);
    EXPECT_EQ(fd.download(), expected);
    DeviceArray<__half> hs(tovra_test::iota(tovra_test::extentProduct(source))), hd(want.size());
    EXPECT_EQ(cudaBroadcastCall(int(want.size()), static_cast<const __half*>(hs.get()), hd.get(), extents, flags),
              cudaSuccess);
    EXPECT_EQ(hd.download(), expected);
}

INSTANTIATE_TEST_SUITE_P(Numpy, CudaBroadcastLaunch, ::testing::ValuesIn(tovra_test::kernelCasesOf("broadcast")),
                         [](const auto& info) { return info.param.name; });

// --- Resize ---------------------------------------------------------------------------------

template <typename T>
std::vector<double> resizeOnDevice(const KernelCase& c, int mode, int transform, int layout, cudaError_t& status) {
    const uint4 a = c.record("a"), b = c.record("b");
    const size_t n = tovra_test::extentProduct(b);
    DeviceArray<T> input(c.at("input")), scales(c.at("scales"));
    // The output is preset to -99 so that a call which launches nothing can be recognised by the
    // caller. The status is handed back and not checked here, because the callers use it together
    // with that preset.
    DeviceArray<T> output(std::vector<double>(n, -99.0));
    const std::vector<int> ae = tovra_test::asInts(a), be = tovra_test::asInts(b);
    status = cudaResizeCall(int(n), static_cast<const T*>(input.get()), static_cast<const T*>(scales.get()),
                            output.get(), ae.data(), c.number("k"), be.data(), mode, transform, layout);
    return output.download();
}

class CudaResizeLaunch : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CudaResizeLaunch, MatchesOnnxReference) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const KernelCase& c = GetParam();
    const int mode = c.number("mode"), transform = c.number("transform");
    // Any non-zero layout flag selects the NHWC kernels.
    const int layout = c.number("layout") == 0 ? 0 : 2;
    const std::vector<double>& want = c.at("out");
    cudaError_t status;
    // The two runs share one status variable, so the first has to be checked before the second
    // overwrites it.
    const std::vector<double> f = resizeOnDevice<float>(c, mode, transform, layout, status);
    EXPECT_EQ(status, cudaSuccess);
    const std::vector<double> h = resizeOnDevice<__half>(c, mode, transform, layout, status);
    EXPECT_EQ(status, cudaSuccess);
    for (size_t i = 0; i < want.size(); ++i) {
        // Mode 0 is compared without tolerance in both storage types, which requires the wanted
        // values to be exact in half. For the other mode the half tolerance of 2e-3 is about two
        // steps of a half near 1.
        EXPECT_NEAR(f[i], want[i], mode == 0 ? 0.0 : 1e-6 * std::max(1.0, std::fabs(want[i]))) << "float at " << i;
        EXPECT_NEAR(h[i], want[i], mode == 0 ? 0.0 : 2e-3 * std::max(1.0, std::fabs(want[i]))) << "half at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Onnx, CudaResizeLaunch, ::testing::ValuesIn(tovra_test::kernelCasesOf("resize")),
                         [](const auto& info) { return info.param.name; });

TEST(CudaResizeLaunch, ArgumentsOutsideTheFamilyLaunchNothing) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    // A case that is otherwise valid supplies the shapes and buffers, so the mode or the transform
    // is the only thing left to refuse. at() throws if no resize case was loaded.
    const KernelCase c = tovra_test::kernelCasesOf("resize").at(0);
    const struct {
        int mode, transform;
    } refused[] = {{2, 0}, {-1, 0}, {0, 5}, {1, -1}};
    // Each pair has one argument out of range and the other in range. The launcher still answers
    // success, so only the untouched -99 values prove that no kernel ran.
    for (const auto& r : refused) {
        cudaError_t status;
        const std::vector<double> out = resizeOnDevice<float>(c, r.mode, r.transform, 0, status);
        EXPECT_EQ(status, cudaSuccess);
        EXPECT_EQ(out, std::vector<double>(out.size(), -99.0));
    }
}

// --- Normalisation -------------------------------------------------------------------------

template <typename T>
void expectNormalize() {
    // L2 over the channels of [1, 2, 1, 2]: (3, 0) and (4, 0) per position.
    const NormalizeDescriptor l2 = normalizeDescriptor(1, {1, 2, 1, 2}, 0x2);
    unsigned* words = nullptr;
    // The kernel reads the descriptor from device memory, so its words are copied there before the
    // launch.
    ASSERT_EQ(cudaMalloc(&words, sizeof(l2.word)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(words, l2.word, sizeof(l2.word), cudaMemcpyHostToDevice), cudaSuccess);
    DeviceArray<T> source(std::vector<double>{3, 0, 4, 0}), destination(4), scratch(4);
    EXPECT_EQ(cudaNormalizeCall(2, 2, 32, words, static_cast<const T*>(source.get()), destination.get(), scratch.get()),
              cudaSuccess);
    // Position 0 holds 3 and 4 with norm 5, giving 0.6 and 0.8. Position 1 holds two zeros and has
    // to give 0, not 0 / 0. The expected values are rounded to the storage type, since 0.6 is not
    // exact in either.
    EXPECT_EQ(destination.download(), stored<T>({0.6, 0.0, 0.8, 0.0})) << typeName<T>();
    // Mean-variance of four values 2.0 gives 0.
    const NormalizeDescriptor mvn = normalizeDescriptor(2, {1, 1, 1, 4}, 0x8);
    // The same device buffer is reused for the second descriptor. Both descriptors have one type
    // and therefore one size.
    ASSERT_EQ(cudaMemcpy(words, mvn.word, sizeof(mvn.word), cudaMemcpyHostToDevice), cudaSuccess);
    // Equal values have zero deviation from the mean and zero variance, so this also covers a
    // division that would otherwise be 0 / 0.
    DeviceArray<T> twos(std::vector<double>{2, 2, 2, 2});
    EXPECT_EQ(cudaNormalizeCall(1, 4, 32, words, static_cast<const T*>(twos.get()), destination.get(), scratch.get()),
              cudaSuccess);
    EXPECT_EQ(destination.download(), std::vector<double>(4, 0.0)) << typeName<T>();
    // Zero results to compute give an empty grid, which the runtime refuses.
    EXPECT_EQ(cudaNormalizeCall(0, 4, 32, words, static_cast<const T*>(twos.get()), destination.get(), scratch.get()),
              cudaErrorInvalidConfiguration);
    cudaFree(words);
}

TEST(CudaNormalizationLaunch, L2AndMeanVariance) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectNormalize<float>();
    expectNormalize<__half>();
}

template <typename T>
void expectLayerNorm() {
    // Rows of 768: the statistics over 512 threads; a row of equal values
    // gives the bias; null mean, deviation and bias are not written.
    const int length = 768;
    // The first row keeps the constant 2.0, and only the second is overwritten with values that
    // vary. A length of 768 is not a multiple of 512, so the work cannot be split evenly over the
    // threads.
    std::vector<double> rows(2 * length, 2.0), bias(length), scale(length, 1.0);
    for (int t = 0; t < length; ++t) {
        rows[length + t] = double(t % 7) - 3.0;
        bias[t] = 0.125 * (t % 4);
    }
    DeviceArray<T> source(rows), g(scale), b(bias), out(rows.size()), mean(2), inv(2);
    EXPECT_EQ(cudaLayerNormalizationForwardCall(2, length, 1e-5f, out.get(), mean.get(), inv.get(),
                                                static_cast<const T*>(source.get()), static_cast<const T*>(g.get()),
                                                static_cast<const T*>(b.get())),
              cudaSuccess);
    const std::vector<double> y = out.download(), m = mean.download();
    for (int t = 0; t < length; ++t)
        EXPECT_EQ(y[t], stored<T>({bias[t]})[0]) << t;
    double d1 = 0, d2 = 0;
    for (int t = 0; t < length; ++t) {
        d1 += rows[length + t];
        d2 += rows[length + t] * rows[length + t];
    }
    // Epsilon is added to the variance inside the square root, not to the deviation afterwards.
    // The reference subtracts the squared mean from the mean square, which is accurate enough in
    // double for values between -3 and 3.
    const double mu = d1 / length, sd = std::sqrt(d2 / length - mu * mu + 1e-5);
    EXPECT_NEAR(m[1], mu, sizeof(T) == 2 ? 1e-3 : 1e-6);
    for (int t = 0; t < length; ++t)
        EXPECT_NEAR(y[length + t], (rows[length + t] - mu) / sd + bias[t], sizeof(T) == 2 ? 4e-3 : 1e-5) << t;
    // The null pointers are cast because a template argument cannot be deduced from a bare
    // nullptr. A missing bias counts as 0, so the constant row now gives 0.
    EXPECT_EQ(cudaLayerNormalizationForwardCall(2, length, 1e-5f, out.get(), static_cast<T*>(nullptr),
                                                static_cast<T*>(nullptr), static_cast<const T*>(source.get()),
                                                static_cast<const T*>(g.get()), static_cast<const T*>(nullptr)),
              cudaSuccess);
    EXPECT_EQ(out.download()[0], 0.0);
}

TEST(CudaNormalizationLaunch, LayerNormalization) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectLayerNorm<float>();
    expectLayerNorm<__half>();
}

// A constant row of 12.3 gives the bias, not NaN; a row of spread 1 about
// 3000 gives an inverse deviation of 1, not 316.
TEST(CudaNormalizationLaunch, LayerNormalizationOfConstantAndOffsetRows) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const int length = 4096;
    std::vector<double> rows(2 * size_t(length), 12.3), scale(length, 1.0), bias(length, 0.5);
    double d1 = 0, d2 = 0;
    for (int t = 0; t < length; ++t) {
        // The row alternates between 2999 and 3001, with mean 3000 and variance 1. The squares are
        // near 9,000,000, where floats are about 1 apart, so a variance taken as mean square minus
        // squared mean would be lost in rounding.
        rows[length + t] = 3000.0 + (t % 2 ? 1.0 : -1.0);
        d1 += rows[length + t];
    }
    // The reference sums squared distances from the mean in a second pass, which needs d1 to be
    // complete first.
    for (int t = 0; t < length; ++t) d2 += (rows[length + t] - d1 / length) * (rows[length + t] - d1 / length);
    DeviceArray<float> source(rows), g(scale), b(bias), out(rows.size()), mean(2), inv(2);
    EXPECT_EQ(cudaLayerNormalizationForwardCall(2, length, 1e-5f, out.get(), mean.get(), inv.get(),
                                                static_cast<const float*>(source.get()),
                                                static_cast<const float*>(g.get()), static_cast<const float*>(b.get())),
              cudaSuccess);
    const std::vector<double> y = out.download(), deviation = inv.download();
    EXPECT_EQ(y[0], 0.5);
    EXPECT_NEAR(deviation[1], 1.0 / std::sqrt(d2 / length + 1e-5), 1e-4);
    // Element 1 is one deviation above the mean, so it gives 1 plus the bias of 0.5.
    EXPECT_NEAR(y[length + 1], 1.5, 1e-3);
}

template <typename T>
void expectPerChannel() {
    // [N 2, C 3] with inner 1, in place.
    DeviceArray<T> data(std::vector<double>{1, 2, 3, 4, 5, 6}), mean(std::vector<double>{1, 1, 1}),
        scale(std::vector<double>{2, 3, 4}), bias(std::vector<double>{0.5, 0.5, 0.5});
    // The inner size comes before the channel count here, so element i belongs to channel i % 3.
    // Element 1 is (2 - 1) * 3 + 0.5 = 3.5 and element 5 is (6 - 1) * 4 + 0.5 = 20.5. Input and
    // output are the same array.
    EXPECT_EQ(cudaBatchNormalizationBiasCall(6, data.get(), static_cast<const T*>(mean.get()),
                                             static_cast<const T*>(scale.get()), static_cast<const T*>(bias.get()), 1, 3,
                                             data.get()),
              cudaSuccess);
    EXPECT_EQ(data.download(), (std::vector<double>{0.5, 3.5, 8.5, 6.5, 12.5, 20.5}));
    // Scale takes (channels, inner): 3 channels of 2.
    DeviceArray<T> x(std::vector<double>{1, 1, 1, 1, 1, 1}), y(6);
    // Element i uses scale i / 2. With the two counts exchanged the result would be 2, 2, 2, 3, 3,
    // 3, so the input of ones exposes a swap.
    EXPECT_EQ(cudaScaleForwardCall(6, x.get(), static_cast<const T*>(scale.get()), 3, 2, y.get()), cudaSuccess);
    EXPECT_EQ(y.download(), (std::vector<double>{2, 2, 3, 3, 4, 4}));
}

TEST(CudaNormalizationLaunch, PerChannelArgumentOrder) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectPerChannel<float>();
    expectPerChannel<__half>();
}

// --- Softmax and inner product ---------------------------------------------------------------

template <typename T>
std::vector<double> softmax(const std::vector<double>& x, int inner, int axis, cudaError_t& status) {
    // Scratch has room for two values per input element. The status goes back to the caller, since
    // one caller expects a failure.
    DeviceArray<T> source(x), destination(x.size()), scratch(2 * x.size());
    status = cudaSoftMaxCall(int(x.size()), source.get(), inner, axis, 32, scratch.get(), destination.get());
    return destination.download();
}

template <typename T>
void expectSoftmax() {
    cudaError_t status;
    // A group of one element gives 1 whatever the element is.
    EXPECT_EQ(softmax<T>({3, -1, 7}, 1, 1, status), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(status, cudaSuccess);
    // exp(1000) overflows in both storage types, so the result is finite only if the kernel works
    // with differences from the largest value. The difference of 1 gives 1 / (1 + e), about 0.269,
    // and 0.731.
    const std::vector<double> large = softmax<T>({1000, 1001}, 1, 2, status);
    EXPECT_NEAR(large[0], 1 / (1 + std::exp(1.0)), sizeof(T) == 2 ? 1e-3 : 1e-6);
    EXPECT_NEAR(large[1], std::exp(1.0) / (1 + std::exp(1.0)), sizeof(T) == 2 ? 1e-3 : 1e-6);
    EXPECT_EQ(softmax<T>(std::vector<double>(8, 0.5), 1, 8, status), std::vector<double>(8, 0.125));
    // Axes of 32, 100 and 600 take the block-per-row path; over C with inner 2.
    for (int axis : {32, 100, 600}) {
        std::vector<double> x(size_t(2 * axis));
        // Two columns are interleaved, so element a of column k is at a * 2 + k. Each column has
        // to sum to 1 separately, which a kernel mixing the two would miss. The half tolerance is
        // wide because up to 600 rounded terms are added.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = double(i % 5) * 0.25;
        const std::vector<double> y = softmax<T>(x, 2, axis, status);
        EXPECT_EQ(status, cudaSuccess);
        for (int k = 0; k < 2; ++k) {
            double sum = 0;
            for (int a = 0; a < axis; ++a)
                sum += y[size_t(a * 2 + k)];
            EXPECT_NEAR(sum, 1.0, sizeof(T) == 2 ? 3e-2 : 1e-5) << "axis " << axis;
        }
    }
    // A group size of 0 is reported as an invalid value, not as the invalid configuration that an
    // empty count gives elsewhere.
    softmax<T>({1, 2}, 1, 0, status);
    EXPECT_EQ(status, cudaErrorInvalidValue);
}

TEST(CudaSoftmaxLaunch, RowsSumToOne) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectSoftmax<float>();
    expectSoftmax<__half>();
}

// Groups below -1e38 share equally, on both statistics paths.
TEST(CudaSoftmaxLaunch, FloatGroupsBelowAnyFiniteStart) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    cudaError_t status;
    for (int axis : {3, 40}) {
        // If the search for the maximum began at -1e38, it would never be replaced by -2e38. The
        // shifted exponentials would then all be 0 and the quotient 0 / 0. The value lies outside
        // the range of half, so this runs in float only. Length 3 stays below the block-per-row
        // path and length 40 takes it.
        const std::vector<double> y = softmax<float>(std::vector<double>(size_t(axis), -2e38), 1, axis, status);
        EXPECT_EQ(status, cudaSuccess);
        for (double v : y) EXPECT_NEAR(v, 1.0 / axis, 1e-6) << "axis " << axis;
    }
}

template <typename T>
void expectInnerProduct() {
    // M 2, N 3, K 2; with K 0 the bias alone.
    DeviceArray<T> x(std::vector<double>{1, 2, 3, 4}), w(std::vector<double>{1, 0, 0, 1, 1, 1}),
        bias(std::vector<double>{0.5, -0.5, 1}), y(6);
    // The order is N, M, K. The weights are stored as N rows of K, here (1, 0), (0, 1) and (1, 1),
    // so the input row (1, 2) gives 1, 2, 3 before the bias and 1.5, 1.5, 4 after it.
    EXPECT_EQ(cudaInnerProductBiasForwardCall(3, 2, 2, static_cast<const T*>(x.get()), static_cast<const T*>(w.get()),
                                              static_cast<const T*>(bias.get()), y.get()),
              cudaSuccess);
    EXPECT_EQ(y.download(), (std::vector<double>{1.5, 1.5, 4, 3.5, 3.5, 8}));
    // With K 0 the sum is empty, but the launch still has to overwrite the six results of the
    // previous call with the bias.
    EXPECT_EQ(cudaInnerProductBiasForwardCall(3, 2, 0, static_cast<const T*>(x.get()), static_cast<const T*>(w.get()),
                                              static_cast<const T*>(bias.get()), y.get()),
              cudaSuccess);
    EXPECT_EQ(y.download(), (std::vector<double>{0.5, -0.5, 1, 0.5, -0.5, 1}));
}

TEST(CudaInnerProductLaunch, WithBiasAndEmptyK) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectInnerProduct<float>();
    expectInnerProduct<__half>();
}

// --- Arg-min and arg-max ------------------------------------------------------------------

template <typename T>
double argReduce(bool isMax, bool last, const std::vector<double>& line) {
    DeviceArray<T> input(line), output(1);
    const unsigned k = unsigned(line.size());
    // One result is reduced from k elements that lie next to each other. The index comes back in
    // the storage type, which is why it is read as a floating-point value.
    const uint3 sizes = make_uint3(1, 1, 1), strides = make_uint3(1, 1, k);
    const cudaError_t s = isMax ? cudaArgMaxCall(output.get(), static_cast<const T*>(input.get()), sizes, strides, int(k), last)
                                : cudaArgMinCall(output.get(), static_cast<const T*>(input.get()), sizes, strides, int(k), last);
    EXPECT_EQ(s, cudaSuccess);
    return output.download()[0];
}

template <typename T>
void expectArgReduce() {
    EXPECT_EQ(argReduce<T>(false, false, {3, 1, 1}), 1);
    EXPECT_EQ(argReduce<T>(false, true, {3, 1, 1}), 2);
    EXPECT_EQ(argReduce<T>(true, false, {1, 5, 5, 0}), 1);
    EXPECT_EQ(argReduce<T>(true, true, {1, 5, 5, 0}), 2);
    // A NaN in the middle is passed over and the smaller 0 behind it wins. A NaN in front is
    // different: no comparison with it is true, so it is never replaced and index 0 stays, as the
    // next line expects.
    EXPECT_EQ(argReduce<T>(false, false, {1, kNaN, 0}), 2);
    EXPECT_EQ(argReduce<T>(true, false, {kNaN, 1, 5}), 0);
    // The lengths lie just below, at and above a block of 512 threads. With equal elements the
    // last index must win across the threads. Then a single larger element at k / 3, index 170 or
    // 233, has to be found from wherever it was read.
    for (size_t k : {511u, 512u, 700u}) {
        std::vector<double> line(k, 1.0);
        EXPECT_EQ(argReduce<T>(true, true, line), double(k - 1)) << k;
        line[k / 3] = 2.0;
        EXPECT_EQ(argReduce<T>(true, false, line), double(k / 3)) << k;
    }
    // Inner size above 1: one thread per result.
    DeviceArray<T> input(std::vector<double>{1, 9, 7, 2, 3, 3}), output(2);
    // The stride between compared elements is 2, so the two columns are (1, 7, 3) and (9, 2, 3),
    // with their maxima at 1 and 0.
    EXPECT_EQ(cudaArgMaxCall(output.get(), static_cast<const T*>(input.get()), make_uint3(2, 1, 1), make_uint3(1, 2, 6),
                             3, false),
              cudaSuccess);
    EXPECT_EQ(output.download(), (std::vector<double>{1, 0}));
}

TEST(CudaArgReduceLaunch, TiesNaNAndBlockSizes) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectArgReduce<float>();
    expectArgReduce<__half>();
    std::vector<double> line(2050, 0.0);
    line[2049] = 1.0;
    // The index is stored as T, and halves between 2048 and 4096 are 2 apart. Position 2049
    // therefore rounds to the even neighbour 2048, while float returns it exactly.
    EXPECT_EQ(argReduce<__half>(true, false, line), 2048.0);
    EXPECT_EQ(argReduce<float>(true, false, line), 2049.0);
}

// --- Gather and scatter --------------------------------------------------------------------

template <typename T>
void expectIndexRule() {
    // One index, outer size 1, inner 1, axis 7: the scalar path.
    const struct {
        // Ties round to the even integer, so 2.5 gives 2 and 3.5 gives 4. An index of -1 counts
        // from the end, -1 + 7 = 6, and 15 wraps to 15 % 7 = 1. For -8 the expected 3 is what
        // unsigned arithmetic gives: -8 + 7 is -1, which is 4294967295 as a 32-bit word, and its
        // remainder by 7 is 3.
        double index, position;
    } cases[] = {{2.5, 2}, {3.5, 4}, {kNaN, 0}, {-1, 6}, {7, 0}, {15, 1}, {-8, 3}};
    // The data holds its own indices, so the value gathered is the position that the rule chose.
    DeviceArray<T> data(tovra_test::iota(7)), out(1);
    for (const auto& c : cases) {
        DeviceArray<T> index(std::vector<double>{c.index});
        EXPECT_EQ(cudaGatherForwardScalarCall(1u, static_cast<const T*>(data.get()), out.get(),
                                              static_cast<const T*>(index.get()), 7u, make_uint3(1, 1, 7),
                                              make_uint3(1, 1, 1), make_uint3(1, 1, 1)),
                  cudaSuccess);
        EXPECT_EQ(out.download()[0], c.position) << c.index;
    }
}

unsigned* deviceWords(const std::vector<unsigned>& words) {
    unsigned* p = nullptr;
    // The checks are EXPECT because the function returns a value. The caller owns the returned
    // memory and has to release it with cudaFree.
    EXPECT_EQ(cudaMalloc(&p, words.size() * sizeof(unsigned)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, words.data(), words.size() * sizeof(unsigned), cudaMemcpyHostToDevice), cudaSuccess);
    return p;
}

template <typename T>
void expectScatter() {
    // ScatterElements on [3] with one line of two updates at index 1.
    unsigned* zero = deviceWords({0, 0, 0, 0});
    unsigned* one = deviceWords({1, 1, 1, 1});
    // Each pair is a reduction code and the value expected at index 1. Code 0 overwrites, so the
    // second update, 2, remains. Code 1 adds both to the old value, 20 + 1 + 2 = 23. Code 5
    // behaves like an overwrite. The two updates belong to one line, so their order is fixed.
    for (const auto& r : {std::make_pair(0, 2.0), std::make_pair(1, 23.0), std::make_pair(5, 2.0)}) {
        DeviceArray<T> out(std::vector<double>{10, 20, 30}), updates(std::vector<double>{1, 2}),
            indices(std::vector<double>{1, 1});
        EXPECT_EQ(cudaScatterElementsForwardCall(1u, out.get(), static_cast<const T*>(updates.get()),
                                                 static_cast<const T*>(indices.get()), zero, 3u, 1u, one, zero, 2u, 1u,
                                                 r.first),
                  cudaSuccess);
        EXPECT_EQ(out.download(), (std::vector<double>{10, r.second, 30})) << "reduction " << r.first;
    }
    // ScatterND on [3, 4] with k 2, slices of 1: the tuple (3, 0) is skipped,
    // the duplicates (1, 1) add.
    unsigned* dims = deviceWords({3, 4, 0, 0});
    // Strides of a 3 by 4 array stored by rows. Only the first two words matter with k 2.
    unsigned* strides = deviceWords({4, 1, 0, 0});
    DeviceArray<T> out(std::vector<double>(12, 1.0)), updates(std::vector<double>{5, 6, 7, 8}),
        indices(std::vector<double>{3, 0, 1, 1, 1, 1, -1, -1});
    EXPECT_EQ(cudaScatterNDForwardCall(4u, out.get(), static_cast<const T*>(updates.get()),
                                       static_cast<const T*>(indices.get()), dims, strides, 2u, 1u, 1),
              cudaSuccess);
    // The tuple (1, 1) addresses 1 * 4 + 1 = 5 and receives two updates, neither of which may be
    // lost. The tuple (-1, -1) counts from the end as (2, 3), which is offset 11. The first
    // update, 5, belongs to the skipped tuple and appears nowhere.
    std::vector<double> want(12, 1.0);
    want[5] = 1 + 6 + 7;
    want[11] = 1 + 8;
    EXPECT_EQ(out.download(), want);
    for (unsigned* p : {zero, one, dims, strides})
        cudaFree(p);
}

TEST(CudaGatherScatterLaunch, IndexRuleAndScatters) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    expectIndexRule<float>();
    expectIndexRule<__half>();
    expectScatter<float>();
    expectScatter<__half>();
}

// --- Depth-space ---------------------------------------------------------------------------

template <typename T>
std::vector<double> depthSpace(const KernelCase& c) {
    const uint4 src = c.record("src"), dst = c.record("dst");
    const int n = int(tovra_test::extentProduct(dst));
    DeviceArray<T> in(tovra_test::iota(tovra_test::extentProduct(src)));
    DeviceArray<T> out(static_cast<size_t>(n));
    const std::vector<int> s = tovra_test::asInts(src), d = tovra_test::asInts(dst);
    const T* source = in.get();
    cudaError_t status;
    // The kind is tested first, so the dcr field is read only for depth-to-space cases and the
    // other records can do without it.
    if (c.kind == "space_to_depth")
        status = cudaSpaceToDepthCall(n, source, out.get(), s.data(), d.data(), c.number("s"));
    else if (c.number("dcr"))
        status = cudaSubPixelConvolutionDCRCall(n, source, out.get(), s.data(), d.data(), c.number("s"));
    else
        status = cudaSubPixelConvolutionCRDCall(n, source, out.get(), s.data(), d.data(), c.number("s"));
    EXPECT_EQ(status, cudaSuccess);
    return out.download();
}

class CudaDepthSpaceLaunch : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CudaDepthSpaceLaunch, MatchesOnnxDefinition) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const std::vector<int> want = GetParam().ints("out");
    const std::vector<double> expected(want.begin(), want.end());
    EXPECT_EQ(depthSpace<float>(GetParam()), expected);
    EXPECT_EQ(depthSpace<__half>(GetParam()), expected);
}

std::vector<KernelCase> depthSpaceCases() {
    // Both directions go into one list, so a single suite runs them through the same helper.
    std::vector<KernelCase> cases = tovra_test::kernelCasesOf("depth_to_space");
    for (const KernelCase& c : tovra_test::kernelCasesOf("space_to_depth"))
        cases.push_back(c);
    return cases;
}

// The kind is part of the name because the two families may use the same case names, and
// googletest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Numpy, CudaDepthSpaceLaunch, ::testing::ValuesIn(depthSpaceCases()),
                         [](const auto& info) { return info.param.kind + "_" + info.param.name; });

// --- NHWC instance normalisation -----------------------------------------------------------

// Rank 4 (C, W, H, N) against a double loop; the workspace holds the
// partial sums, so the destination only ever receives the output.
TEST(CudaInstanceNormLaunch, MatchesDoubleLoop) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    for (const uint4 shape : {make_uint4(3, 64, 64, 1), make_uint4(4, 1, 1, 2), make_uint4(2, 3, 1, 1)}) {
        // The channels are the innermost axis, followed by the positions S and then the batches.
        // An element is therefore at (batch * S + position) * C + channel, which the loops below
        // rely on.
        const unsigned C = shape.x, S = shape.y * shape.z, N = shape.w;
        const size_t n = size_t(C) * S * N;
        std::vector<double> x(n), scale(C), bias(C);
        for (size_t i = 0; i < n; ++i)
            x[i] = double((i * 7) % 11) * 0.125 - 0.5;
        for (unsigned c = 0; c < C; ++c) {
            scale[c] = 1.0 + 0.5 * c;
            bias[c] = 0.25 * c;
        }
        // The 4 and 32 given here are repeated in the launch. They have to agree, because the
        // scratch and workspace sizes are computed from this shape.
        const InstanceNormShape s = instanceNormShape(shape, 4, 32);
        DeviceArray<__half> source(x), destination(n), g(scale), b(bias);
        // The workspace size is in bytes and the array counts floats, hence the division by 4.
        DeviceArray<float> scratch(2 * size_t(s.I)), workspace(instanceNormWorkspaceBytes(s) / 4);
        EXPECT_EQ(cudaInstanceNormalizationNHWCCall(int(n), destination.get(), source.get(), b.get(), g.get(), shape, 4,
                                                    32, 1e-5f, scratch.get(), workspace.get()),
                  cudaSuccess);
        const std::vector<double> y = destination.download(), hx = stored<__half>(x);
        for (unsigned nn = 0; nn < N; ++nn)
            for (unsigned c = 0; c < C; ++c) {
                double s1 = 0, s2 = 0;
                for (unsigned p = 0; p < S; ++p) {
                    const double v = hx[(size_t(nn) * S + p) * C + c];
                    s1 += v;
                    s2 += v * v;
                }
                // With a single position the value equals the mean, so the expected output is just
                // the bias. Epsilon keeps the divisor above zero in that case.
                const double mean = s1 / S, sd = std::sqrt(s2 / S - mean * mean + 1e-5);
                for (unsigned p = 0; p < S; ++p) {
                    const size_t i = (size_t(nn) * S + p) * C + c;
                    EXPECT_NEAR(y[i], (hx[i] - mean) / sd * scale[c] + bias[c], 2e-2) << "element " << i;
                }
            }
    }
}

// Constant 56 x 56 channels give their bias, not a NaN multiplier.
TEST(CudaInstanceNormLaunch, ConstantChannels) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const uint4 shape = make_uint4(3, 56, 56, 1);
    const size_t n = 3 * 56 * 56;
    std::vector<double> x(n);
    // None of these three values is exact in half or in float. The rounding of sums and squares
    // could therefore leave a variance slightly below zero, which the very small epsilon passed
    // below may not make up for.
    for (size_t i = 0; i < n; ++i) x[i] = (i % 3 == 0) ? 3.3 : (i % 3 == 1) ? 12.3 : 40.1;
    const InstanceNormShape s = instanceNormShape(shape, 4, 32);
    DeviceArray<__half> source(x), destination(n), g(std::vector<double>{1, 2, 3}),
        b(std::vector<double>{0.25, 0.5, 0.75});
    DeviceArray<float> scratch(2 * size_t(s.I)), workspace(instanceNormWorkspaceBytes(s) / 4);
    EXPECT_EQ(cudaInstanceNormalizationNHWCCall(int(n), destination.get(), source.get(), b.get(), g.get(), shape, 4, 32,
                                                1.1920928955078125e-07f, scratch.get(), workspace.get()),
              cudaSuccess);
    const std::vector<double> y = destination.download();
    // ASSERT stops at the first wrong element, where EXPECT could print up to 9408 messages.
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], 0.25 * (1 + i % 3), 3e-2) << "element " << i;
}

TEST(CudaInstanceNormLaunch, TooFewPositionsIsAnInvalidConfiguration) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    const uint4 shape = make_uint4(1, 1, 3, 1);  // S * X = 3
    // The destination starts at 7 so that a refused call can be seen to have written nothing. One
    // channel with three positions is below the 4 passed to the launch, while the (4, 1, 1, 2)
    // shape in MatchesDoubleLoop just reaches it.
    DeviceArray<__half> source(std::vector<double>{1, 2, 3}), destination(std::vector<double>{7, 7, 7}),
        g(std::vector<double>{1}), b(std::vector<double>{0});
    DeviceArray<float> scratch(2), workspace(64);
    EXPECT_EQ(cudaInstanceNormalizationNHWCCall(3, destination.get(), source.get(), b.get(), g.get(), shape, 4, 32,
                                                1e-5f, scratch.get(), workspace.get()),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(destination.download(), (std::vector<double>{7, 7, 7}));
}

// --- Launch shapes ----------------------------------------------------------------------------

TEST(CudaFamilyLaunch, EmptyCountsAreRefusedAsInvalidConfigurations) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    DeviceArray<float> a(4), b(4);
    const uint4 zero = make_uint4(0, 0, 0, 0);
    EXPECT_EQ(cudaGeluCall(0, static_cast<const float*>(a.get()), b.get()), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaEltwiseSumForwardCall(0, b.get(), a.get(), a.get(), make_uint3(1, 1, 1), zero, zero),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaLayerNormalizationForwardCall(0, 4, 1e-5f, b.get(), static_cast<float*>(nullptr),
                                                static_cast<float*>(nullptr), static_cast<const float*>(a.get()),
                                                static_cast<const float*>(a.get()), static_cast<const float*>(nullptr)),
              cudaErrorInvalidConfiguration);
    // The zero extent makes the number of results 0, although the reduced axis itself still has 4
    // elements.
    EXPECT_EQ(cudaArgMaxCall(b.get(), static_cast<const float*>(a.get()), make_uint3(1, 1, 0), make_uint3(1, 1, 4), 4,
                             false),
              cudaErrorInvalidConfiguration);
    const int shape[4] = {2, 2, 4, 1};
    // The count of 4 is valid here and the block size of 0 is not, so the answer is an invalid
    // value and not an invalid configuration.
    EXPECT_EQ(cudaSpaceToDepthCall(4, static_cast<const float*>(a.get()), b.get(), shape, shape, 0),
              cudaErrorInvalidValue);
    // Nothing is left pending.
    EXPECT_EQ(cudaGeluCall(4, static_cast<const float*>(a.get()), b.get()), cudaSuccess);
}

}  // namespace
