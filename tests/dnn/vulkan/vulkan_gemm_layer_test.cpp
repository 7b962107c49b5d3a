// The module's matrix products on the software device, in both storage
// types, against a double-precision loop: the family choice by shapes and
// device, each family's kernel with its transposes, scalars, addend
// broadcasts and batch sharing, the split-K recording against the shared
// scratch memory, and the inner product's mapping onto the product.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModuleGemm.h"
#include "dnn/vulkan/vulkan_adreno_gemm.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Kind = GemmKind;

// The software device's values that the choice reads.
GemmDevice baseDevice() {
    GemmDevice d;
    // The choice cases overwrite the vendor, device ID and storage range per row; what stays as
    // set here holds for every row, so a change to another limit can move expectations in both
    // choice tests.
    d.vendorID = 0x10005;
    d.deviceType = VK_PHYSICAL_DEVICE_TYPE_CPU;
    d.apiVersion = VK_API_VERSION_1_3;
    // This is 134217728 bytes, or 33554432 floats. The kernel configuration test relies on the
    // exact figure, since a row of 1u << 25 floats just fills it.
    d.maxStorageBufferRange = 1u << 27;
    d.minStorageBufferOffsetAlignment = 16;
    for (int i = 0; i < 3; ++i) {
        d.maxComputeWorkGroupCount[i] = 65535;
        d.maxComputeWorkGroupSize[i] = 1024;
    }
    d.maxComputeWorkGroupInvocations = 1024;
    d.maxComputeSharedMemorySize = 32768;
    d.maxStorageBuffers = 32;
    d.subgroupSize = 8;
    d.subgroupOperations = 0x7f;
    return d;
}

// Builds the description the choice reads, for operands whose sizes follow from the shape. A
// caller that needs a size the shape does not give, such as an operand beyond the range,
// overwrites the counts afterwards.
GemmProblem problem(uint32_t M, uint32_t N, uint32_t K, uint32_t batch, bool transA, bool transB) {
    GemmProblem p;
    p.M = M, p.N = N, p.K = K, p.batch = batch, p.transA = transA, p.transB = transB;
    // The counts are for one matrix of the batch. The cast comes before the product, so that large
    // extents multiply in 64 bits instead of wrapping in 32.
    p.aCount = uint64_t(M) * K;
    p.bCount = uint64_t(K) * N;
    // The largest element count among destination, A and B over all batches. For 1 x 100 with K =
    // 10 these are 100, 10 and 1000, so L is 1000.
    p.L = std::max({uint64_t(M) * N * batch, p.aCount * batch, p.bCount * batch});
    return p;
}

TEST(VulkanGemmChoice, FamilyByShapeAndDevice) {
    // The same number serves as a byte range and, in the big() cases, as an element count. A count
    // of R in float storage therefore takes four times the range.
    const uint64_t R = 1u << 27;
    struct Row {
        const char* name;
        GemmProblem p;
        uint32_t vendor, deviceID;
        uint32_t range;
        unsigned e;
        Kind expected;
    };
    // Replaces the largest count by a chosen one while the shape stays as it is. The two operand
    // counts are clamped so that neither exceeds the new maximum: 0x4000000 rows with K = 64 would
    // otherwise keep an A far above L.
    auto big = [&](GemmProblem p, uint64_t L) {
        p.L = L;
        p.aCount = std::min(p.aCount, L);
        p.bCount = std::min(p.bCount, L);
        return p;
    };
    const uint32_t other = 0x10005, arm = 0x13B5, qcom = 0x5143, full = uint32_t(R);
    // 100000 columns of 1000 values are 100000000 elements, 400000000 bytes in float against a
    // range of 134217728. With transB the columns are contiguous and can be bound in pieces.
    GemmProblem wideB = big(problem(1, 100000, 1000, 1, false, true), uint64_t(R));
    wideB.bCount = 100000000;
    // The same sizes without transB: a column is then scattered over the rows of B, and the
    // expected answer changes from Gemv to TooLarge.
    GemmProblem wideBPlain = wideB;
    wideBPlain.transB = false;
    // One row, N = 16 and K = 600 with a plain B beyond the range: the expected refusal shows that
    // the small output and long K do not rescue it through the split-K family either.
    GemmProblem wideBSmallN = big(problem(1, 16, 600, 1, false, false), R);
    wideBSmallN.bCount = R;
    // The maximum is beyond the range while A and B keep 16 * 512 = 8192 elements each. The two
    // copies below then put one operand beyond the range in the layout that cannot be bound by row
    // or column.
    GemmProblem splitKBig = big(problem(16, 16, 512, 1, false, true), R);
    GemmProblem splitKTransA = splitKBig;
    splitKTransA.transA = true;
    splitKTransA.aCount = R;
    GemmProblem splitKPlainB = splitKBig;
    splitKPlainB.transB = false;
    splitKPlainB.bCount = R;
    // Neighbouring rows differ in one property, so that each pins one edge. The capped pair: 4 *
    // 0x3FFFFFC + 15 is 268435455, one below 256 MiB, and four more rows pass it. The half pair: 3
    // * (R / 8) is 50331648 elements, 201326592 bytes in float but 100663296 in half. Output count
    // alone does not decide on the blocked kernel: 33 x 1000 takes it, 31 x 10000 stays plain.
    const std::vector<Row> rows = {
        {"gemv_batch3", problem(1, 50, 20, 3, false, false), other, 0, full, 4, Kind::BatchedGemv},
        // 102 rows of 10 fit 4096 bytes, 96 once aligned: a B of 100 columns
        // is not cut along N, a transposed one is.
        {"gemv_B_two_chunks", problem(1, 100, 10, 1, false, false), other, 0, 4096, 4, Kind::Plain},
        {"gemv_transB_two_chunks", problem(1, 100, 10, 1, false, true), other, 0, 4096, 4, Kind::Gemv},
        {"gemv_transB_beyond_range", wideB, other, 0, full, 4, Kind::Gemv},
        {"no_gemv_without_transB", wideBPlain, other, 0, full, 4, Kind::TooLarge},
        {"no_gemv_without_transB_split_k", wideBSmallN, other, 0, full, 4, Kind::TooLarge},
        {"split_k_16x16x512", problem(16, 16, 512, 1, false, false), other, 0, full, 4, Kind::SplitK},
        {"split_k_beyond_range", splitKBig, other, 0, full, 4, Kind::SplitK},
        {"split_k_refused_transA_beyond", splitKTransA, other, 0, full, 4, Kind::TooLarge},
        {"split_k_refused_B_beyond", splitKPlainB, other, 0, full, 4, Kind::TooLarge},
        {"K511", problem(16, 16, 511, 1, false, false), other, 0, full, 4, Kind::Plain},
        {"N17", problem(16, 17, 512, 1, false, false), other, 0, full, 4, Kind::Plain},
        {"batch2", problem(16, 16, 512, 2, false, false), other, 0, full, 4, Kind::Plain},
        {"qualcomm_5FFFFFF", problem(1024, 1024, 64, 1, false, false), qcom, 0x5FFFFFF, full, 4, Kind::Plain},
        {"qualcomm_6000000", problem(1024, 1024, 64, 1, false, false), qcom, 0x6000000, full, 4, Kind::Adreno},
        // Adreno while R >= e max(M, N, K) + a - 1: 4 * 256 + 15.
        {"adreno_range_edge", problem(64, 64, 256, 1, false, false), qcom, 0x6000000, 1039, 4, Kind::Adreno},
        {"adreno_range_below", problem(64, 64, 256, 1, false, false), qcom, 0x6000000, 1038, 4, Kind::TooLarge},
        // The 256 MiB cap of a Qualcomm range above it.
        {"adreno_capped_range_edge", big(problem(0x3FFFFFC, 64, 64, 1, false, false), 0x3FFFFFC), qcom,
         0x6000000, 0x40000000, 4, Kind::Adreno},
        {"adreno_capped_range_below", big(problem(0x4000000, 64, 64, 1, false, false), 0x3FFFFFC), qcom,
         0x6000000, 0x40000000, 4, Kind::Plain},
        {"qualcomm_range_capped", big(problem(512, 512, 64, 1, false, false), 0x5000000), qcom, 0x5FFFFFF,
         0x40000000, 4, Kind::TooLarge},
        {"uncapped_elsewhere", big(problem(512, 512, 64, 1, false, false), 0x5000000), other, 0, 0x40000000, 4,
         Kind::Blocked},
        {"blocked_1024", problem(1024, 1024, 64, 1, false, false), other, 0, full, 4, Kind::Blocked},
        {"plain_160", problem(160, 160, 64, 1, false, false), other, 0, full, 4, Kind::Plain},
        {"blocked_33x1000", problem(33, 1000, 64, 1, false, false), other, 0, full, 4, Kind::Blocked},
        {"plain_31x10000", problem(31, 10000, 64, 1, false, false), other, 0, full, 4, Kind::Plain},
        {"arm_plain_1024", problem(1024, 1024, 64, 1, false, false), arm, 0, full, 4, Kind::Plain},
        {"half_only_float", big(problem(256, 256, 64, 1, false, false), 3 * (R / 8)), other, 0, full, 4,
         Kind::TooLarge},
        {"half_only_half", big(problem(256, 256, 64, 1, false, false), 3 * (R / 8)), other, 0, full, 2,
         Kind::Blocked},
    };
    for (const Row& r : rows) {
        // A fresh device per row keeps one row's vendor, device ID and range from reaching the
        // next.
        GemmDevice d = baseDevice();
        d.vendorID = r.vendor;
        d.deviceID = r.deviceID;
        d.maxStorageBufferRange = r.range;
        // The choice is made again inside the message, because EXPECT_EQ prints the enumerators
        // without their names; the streamed part is evaluated on a failure.
        EXPECT_EQ(chooseGemm(r.p, d, r.e), r.expected) << r.name << ": " << gemmKindName(chooseGemm(r.p, d, r.e));
    }
}

TEST(VulkanGemmChoice, KernelConfigurations) {
    const GemmDevice d = baseDevice();
    GemmDevice arm = d;
    arm.vendorID = 0x13B5;
    // The row count picks the smallest of 16, 32 and 64 that covers it in these cases: 20 gives 32
    // and 33 gives 64. The ARM device gets 16 even for 100 rows.
    EXPECT_EQ(plainBlockHeight(16, d), 16u);
    EXPECT_EQ(plainBlockHeight(20, d), 32u);
    EXPECT_EQ(plainBlockHeight(33, d), 64u);
    EXPECT_EQ(plainBlockHeight(100, arm), 16u);
    // 31 tiles of 64 x 64 keep the small configuration; 32 take the deep one.
    EXPECT_EQ(blockedConfig(64 * 31, 64, 1, d).tb, 4u);
    EXPECT_EQ(blockedConfig(64 * 32, 64, 1, d).tb, 8u);
    GemmDevice integrated = d;
    // From here one device changes by a single field at a time: with API 1.2 the configuration is
    // the wide one, and raising the version to 1.3 alone brings back the deep one.
    integrated.deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    integrated.vendorID = 0x10DE;
    integrated.apiVersion = VK_API_VERSION_1_2;
    EXPECT_EQ(blockedConfig(2048, 64, 1, integrated).tx, 16u);
    integrated.apiVersion = VK_API_VERSION_1_3;
    EXPECT_EQ(blockedConfig(2048, 64, 1, integrated).tx, 8u);
    EXPECT_EQ(blockedConfig(2048, 64, 1, integrated).tb, 8u);
    EXPECT_EQ(blockedConfig(2048, 64, 1, integrated).sharedSize(), 1088u);

    // Work-group rule of the matrix-vector product.
    GemvPlan g = planGemv(40, 10, false, d, 4);
    EXPECT_TRUE(g.useSubgroup);
    EXPECT_EQ(g.workGroupSize, 8u);
    // This device still reports the subgroup size and operations of the base device, so the vendor
    // ID alone turns the subgroup sums off.
    GemmDevice intel = d;
    intel.vendorID = 0x8086;
    g = planGemv(40, 1000, false, intel, 4);
    EXPECT_FALSE(g.useSubgroup);
    EXPECT_EQ(g.workGroupSize, 63u);
    GemmDevice qcom = d;
    // Two devices of one vendor, told apart by the device ID: the same product gets groups of 64
    // below 0x6000000 and of 1024 from there on.
    qcom.vendorID = 0x5143;
    EXPECT_EQ(planGemv(1, 100000, false, qcom, 4).workGroupSize, 64u);
    qcom.deviceID = 0x6000000;
    EXPECT_EQ(planGemv(1, 100000, false, qcom, 4).workGroupSize, 1024u);
    // Chunks whose row count is a multiple of the alignment.
    GemmDevice narrow = d;
    // Room for exactly 100 rows of 64 floats. Rounded down to a multiple of 16 that leaves 96, and
    // 250 rows then take chunks of 96, 96 and 58.
    narrow.maxStorageBufferRange = 100 * 64 * 4;
    g = planGemv(250, 64, false, narrow, 4);
    EXPECT_EQ(g.rows, 96u);
    EXPECT_EQ(g.chunks, 3u);
    // 15 rows round down to none, so no chunk can be formed and the plan has to refuse instead of
    // looping on empty chunks.
    narrow.maxStorageBufferRange = 15 * 64 * 4;
    EXPECT_THROW(planGemv(250, 64, false, narrow, 4), Util::Exceptions::TovraUnsupportDnnLayer);
    // A product without an inner dimension is refused here too, before a row size of zero bytes
    // can serve as a divisor.
    EXPECT_THROW(planGemv(250, 0, false, d, 4), Util::Exceptions::TovraUnsupportDnnLayer);

    // Split-K: 8 parts of 125 for M = 4, N = 8, K = 1000.
    const SplitKPlan s = planSplitK(problem(4, 8, 1000, 1, false, false), d, 4, true);
    EXPECT_EQ(s.bn, 8u);
    EXPECT_EQ(s.bm, 4u);
    EXPECT_EQ(s.ssbk, 4u);
    ASSERT_EQ(s.passes.size(), 1u);
    EXPECT_EQ(s.passes[0].parts, 8u);
    EXPECT_EQ(s.passes[0].sbk, 125u);
    EXPECT_EQ(s.scratchRange, 32768u);
    // Half of the K above gives half of the parts: 4 parts of 128 instead of 8 of 125.
    EXPECT_EQ(planSplitK(problem(16, 16, 512, 1, false, false), d, 4, false).passes[0].parts, 4u);
    GemmDevice tiny = d;
    // 1024 bytes is what 16 x 16 floats take on their own.
    tiny.maxComputeSharedMemorySize = 1024;
    try {
        planSplitK(problem(16, 16, 512, 1, false, false), tiny, 4, false);
        ADD_FAILURE() << "no refusal";
    } catch (const Util::Exceptions::TovraDnnError& e) {
        // The text is compared as well as the type, since the binding and range refusals could
        // otherwise pass for this one.
        EXPECT_STREQ(e.what(), "maxComputeSharedMemorySize is insufficient.");
    }
    // 16 + 16 bindings per row and column, the destination and C: above 32.
    GemmProblem longK = problem(16, 16, 1u << 25, 1, false, true);
    EXPECT_THROW(planSplitK(longK, d, 4, true), Util::Exceptions::TovraUnsupportDnnLayer);
    // Eight rows bring the count to 8 + 16 + 2 = 26 bindings, which is within the 32 of the
    // device.
    longK.M = 8;
    const SplitKPlan rows = planSplitK(longK, d, 4, true);
    EXPECT_TRUE(rows.aPerRow && rows.bPerColumn);
    // A pass leaves room for the three elements before an aligned binding.
    ASSERT_EQ(rows.passes.size(), 2u);
    // The first pass takes 33554432 - 3 = 33554429 elements, because an aligned offset may start
    // up to three floats early and the binding must still stay in the range. The remaining three
    // make the second pass.
    EXPECT_EQ(rows.passes[1].kc, 3u);
}

// How C spreads over an M x N output. For 5 x 7 the addend holds 1 value, 7 values (one per
// column), 5 values (one per row) or all 35.
enum class Addend { None, Scalar, Row, Column, Full };

// One case of the reference tables: the shape, the scalars, the device it runs on and the family
// it must land in. The defaults describe a single untransposed product without addend.
struct Product {
    const char* name;
    uint32_t M, N, K;
    // Matrices per batch of destination, A and B. An operand left at 1 under a larger dstZ is
    // shared by all batches.
    uint32_t dstZ = 1, aZ = 1, bZ = 1;
    bool transA = false, transB = false;
    float alpha = 1.0f, beta = 1.0f;
    Addend c = Addend::None;
    // Comma-separated name=value pairs handed to start(), which sets up the device for the case.
    // The empty text leaves its values as they are.
    const char* overrides = "";
    Kind expected = Kind::Plain;
};

// The expected outputs, with the sum of the absolute terms beside each. The error of a sum grows
// with its terms and not with its result, so a sum that cancels to nearly zero still gets a fair
// tolerance.
struct Reference {
    std::vector<double> value, scale;
};

// The callers pass divisors of 4, 8 and 16: dividing by a power of two leaves the significand
// alone and adds no rounding of its own to the inputs. The seed sets A, B and C apart.
std::vector<float> scaled(size_t n, int seed, float divisor) {
    std::vector<float> v = ramp(n, seed);
    for (float& x : v)
        x /= divisor;
    return v;
}

// The fixture keeps the order each comparison needs: start the device, make the operands and the
// handle, run, then compare the destination with a loop over the host copies. Members of the base
// are reached through this->, as it depends on T.
template <class T>
class VulkanGemm : public VulkanLayerTest<T> {
protected:
    // A product with what is needed to judge it. The vectors are the host copies that reference()
    // reads; the module sees the same values in the storage type T. Without an addend, c, cv and
    // cShape stay empty.
    struct Made {
        MemoryRef dst, a, b, c;
        HandleRef handle;
        std::vector<float> av, bv, cv;
        _DnnShape cShape{};
    };

    static _DnnShape cShapeOf(const Product& p) {
        // Shapes list the fastest axis first, so an M x N matrix is (N, M). The default case is
        // the full addend; make() does not ask for a shape when there is none.
        switch (p.c) {
        case Addend::Scalar: return shapeOf(1, 1, 1, 1, 2);
        case Addend::Row: return shapeOf(p.N, 1, 1, 1, 2);
        case Addend::Column: return shapeOf(1, p.M, 1, 1, 2);
        default: return shapeOf(p.N, p.M, 1, 1, 2);
        }
    }

    Made make(const Product& p) {
        Made m;
        // One batched operand makes all three memories rank 3, a shared one then having a z extent
        // of 1.
        const unsigned dim = p.dstZ > 1 || p.aZ > 1 || p.bZ > 1 ? 3 : 2;
        m.av = scaled(size_t(p.M) * p.K * p.aZ, 1, 8.0f);
        m.bv = scaled(size_t(p.K) * p.N * p.bZ, 2, 16.0f);
        m.dst = this->destination(shapeOf(p.N, p.M, p.dstZ, 1, dim));
        // A transposed operand keeps its element count and swaps its extents. With M = 20 and K =
        // 8, A is 8 rows of 20 under transA and 20 rows of 8 without.
        m.a = this->memoryWith(p.transA ? shapeOf(p.M, p.K, p.aZ, 1, dim) : shapeOf(p.K, p.M, p.aZ, 1, dim), m.av);
        m.b = this->memoryWith(p.transB ? shapeOf(p.K, p.N, p.bZ, 1, dim) : shapeOf(p.N, p.K, p.bZ, 1, dim), m.bv);
        if (p.c != Addend::None) {
            m.cShape = cShapeOf(p);
            m.cv = scaled(m.cShape.len, 3, 4.0f);
            m.c = this->memoryWith(m.cShape, m.cv);
        }
        m.handle = this->module->createGemmHandle(m.dst, m.a, m.b, m.c, p.alpha, p.beta, p.transA, p.transB);
        return m;
    }

    static Reference reference(const Product& p, const Made& m) {
        Reference r;
        // Scalars this close to one count as one. The tables use 1.000001 to reach the case; its
        // relative effect of about 1e-6 is below the tolerance, so the comparison holds either
        // way.
        const bool alphaOne = std::fabs(p.alpha - 1.0f) < 1e-5f, betaOne = std::fabs(p.beta - 1.0f) < 1e-5f;
        for (uint32_t z = 0; z < p.dstZ; ++z)
            for (uint32_t i = 0; i < p.M; ++i)
                for (uint32_t j = 0; j < p.N; ++j) {
                    double sum = 0, scale = 0;
                    // A shared operand starts at its first matrix for every z, while a batched one
                    // moves on by a whole matrix.
                    const size_t aBase = size_t(p.aZ == 1 ? 0 : z) * p.M * p.K;
                    const size_t bBase = size_t(p.bZ == 1 ? 0 : z) * p.K * p.N;
                    for (uint32_t k = 0; k < p.K; ++k) {
                        // The transposition is in the index alone. With M = 20, K = 8, i = 3 and k
                        // = 2 the plain layout reads element 3 * 8 + 2 = 26 and the transposed one
                        // 2 * 20 + 3 = 43.
                        const double a = m.av[aBase + (p.transA ? size_t(k) * p.M + i : size_t(i) * p.K + k)];
                        const double b = m.bv[bBase + (p.transB ? size_t(j) * p.K + k : size_t(k) * p.N + j)];
                        sum += a * b;
                        scale += std::fabs(a * b);
                    }
                    if (!alphaOne) {
                        sum *= p.alpha;
                        scale *= std::fabs(p.alpha);
                    }
                    if (p.c != Addend::None) {
                        // The index has no z: one addend is applied to each batch alike.
                        const size_t ci = p.c == Addend::Scalar ? 0 : p.c == Addend::Row ? j
                                          : p.c == Addend::Column                        ? i
                                                                                         : size_t(i) * p.N + j;
                        // beta scales the addend alone, and alpha was applied before it, so the
                        // result is alpha * A * B + beta * C.
                        const double c = (betaOne ? 1.0 : p.beta) * m.cv[ci];
                        sum += c;
                        scale += std::fabs(c);
                    }
                    // Pushed in the order z, row, column, which is the layout of the destination,
                    // so that index i means the same element in both lists.
                    r.value.push_back(sum);
                    r.scale.push_back(scale);
                }
        return r;
    }

    // Half: the inputs' rounding, and the blocked kernel's and GEMV's half sums.
    static double tolerance(double scale) {
        // The constant part keeps the bound above zero when all terms are zero. With terms adding
        // up to 100 the bound is about 0.002 in float and about 1.5 in half.
        return std::is_same<T, float>::value ? 1e-6 + 2e-5 * scale : 4e-3 + 1.5e-2 * scale;
    }

    void expectMatches(const Product& p, const Made& m, const std::string& what) {
        const std::vector<float> got = this->dump(m.dst);
        const Reference r = reference(p, m);
        // The sizes must agree before the loop, which indexes the reference with positions of the
        // result.
        ASSERT_EQ(got.size(), r.value.size()) << what;
        size_t failures = 0;
        // The comparison is written as a negated <=, so that a NaN, for which every ordering is
        // false, counts as a failure. Five reports are enough to show a pattern without flooding
        // the log.
        for (size_t i = 0; i < got.size() && failures < 5; ++i)
            if (!(std::fabs(got[i] - r.value[i]) <= tolerance(r.scale[i]))) {
                ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << r.value[i];
                ++failures;
            }
    }

    // Runs one table row from device start to handle destruction. A failed ASSERT leaves this
    // function alone, so the calling loop goes on with the next row.
    void check(const Product& p) {
        this->start(p.overrides);
        Made m = make(p);
        // The family comes first: correct numbers from another kernel would leave the intended one
        // untested.
        ASSERT_EQ(gemmHandleKind<T>(m.handle), p.expected) << p.name << ": " << gemmKindName(p.expected);
        this->module->gemm(m.handle);
        expectMatches(p, m, p.name);
        // The second run meets a destination that already holds the result. A kernel that added to
        // the old contents, or a recording that could be submitted just once, would show here.
        this->module->gemm(m.handle);
        expectMatches(p, m, std::string(p.name) + " (second run)");
        this->module->destroyHandle(m.handle);
    }
};

TYPED_TEST_SUITE(VulkanGemm, StorageTypes, StorageName);

// Sets what every row needs and leaves the rest at the defaults, for with() to change.
Product product(const char* name, uint32_t M, uint32_t N, uint32_t K, Kind kind) {
    Product p;
    p.name = name, p.M = M, p.N = N, p.K = K, p.expected = kind;
    return p;
}

// Takes the product by value, lets the callable edit the copy and returns it, so a row can be
// written as one expression inside the table.
template <class F>
Product with(Product p, F change) {
    change(p);
    return p;
}

const std::vector<Product>& products() {
    // Built on the first call and shared by both storage types, hence const.
    static const std::vector<Product> table = {
        // Plain kernel: K below 4, a multiple of 4, block heights 16, 32, 64.
        with(product("plain_K3_full_c", 5, 7, 3, Kind::Plain), [](Product& p) {
            p.c = Addend::Full, p.alpha = 2.0f, p.beta = 0.5f;
        }),
        with(product("plain_K8_transA_row_c", 20, 9, 8, Kind::Plain), [](Product& p) {
            p.transA = true, p.c = Addend::Row;
        }),
        with(product("plain_K13_transB_column_c", 20, 19, 13, Kind::Plain), [](Product& p) {
            p.transB = true, p.c = Addend::Column, p.beta = 1.000001f;
        }),
        with(product("plain_M70_both_trans_scalar_c", 70, 33, 29, Kind::Plain), [](Product& p) {
            p.transA = p.transB = true, p.c = Addend::Scalar, p.alpha = 1.000001f, p.beta = -1.5f;
        }),
        with(product("plain_batch3_shared_A", 6, 10, 7, Kind::Plain), [](Product& p) {
            p.dstZ = p.bZ = 3, p.c = Addend::Full;
        }),
        with(product("plain_group_loop", 40, 40, 9, Kind::Plain), [](Product& p) {
            p.overrides = "maxComputeWorkGroupCount=2";
        }),
        // 2-D blocked kernel: the small configuration with a tail block, the
        // deep one without, the wide one on an integrated Intel device.
        with(product("blocked_small_tail", 192, 200, 20, Kind::Blocked), [](Product& p) {
            p.transB = true, p.c = Addend::Row, p.alpha = 2.0f;
        }),
        with(product("blocked_33x1000_K16", 33, 1000, 16, Kind::Blocked), [](Product& p) { p.c = Addend::Column; }),
        with(product("blocked_deep", 384, 390, 40, Kind::Blocked), [](Product& p) {
            p.transA = true, p.c = Addend::Full, p.beta = 0.25f;
        }),
        with(product("blocked_wide_intel", 400, 384, 24, Kind::Blocked), [](Product& p) {
            p.overrides = "vendorID=0x8086,deviceType=1", p.c = Addend::Scalar;
        }),
        // The same shader text as blocked_deep: the deep configuration.
        with(product("blocked_deep_nvidia_integrated_api13", 384, 390, 40, Kind::Blocked), [](Product& p) {
            p.overrides = "vendorID=0x10DE,deviceType=1,apiVersion=1.3", p.transA = true, p.c = Addend::Full;
            p.beta = 0.25f;
        }),
        with(product("blocked_batch_shared_B", 64, 64, 10, Kind::Blocked), [](Product& p) {
            // Eight batches of 64 x 64 make 32768 outputs. B has one matrix for all of them, so
            // its offset must stay put while A moves on.
            p.dstZ = p.aZ = 8, p.transB = true;
        }),
        // GEMV: subgroup sums, the Intel tree, the group-count loop, chunks.
        with(product("gemv_K10", 1, 37, 10, Kind::Gemv), [](Product& p) { p.c = Addend::Row, p.beta = 2.0f; }),
        with(product("gemv_K1000_intel_tree", 1, 20, 1000, Kind::Gemv), [](Product& p) {
            p.overrides = "vendorID=0x8086", p.transB = true, p.alpha = 0.5f;
        }),
        with(product("gemv_K1000_subgroups", 1, 20, 1000, Kind::Gemv), [](Product& p) { p.transB = true; }),
        with(product("gemv_group_loop", 1, 37, 40, Kind::Gemv), [](Product& p) {
            p.overrides = "maxComputeWorkGroupCount=16", p.c = Addend::Scalar;
        }),
        with(product("gemv_chunks", 1, 40, 64, Kind::Gemv), [](Product& p) {
            // A column of B is 64 floats or 256 bytes, so 16 of them fit in 4096 bytes and the 40
            // columns take three chunks. In half storage 32 fit and two chunks do.
            p.overrides = "maxStorageBufferRange=4096", p.transB = true, p.c = Addend::Row;
        }),
        with(product("gemv_batch_shared_A", 1, 30, 50, Kind::BatchedGemv), [](Product& p) {
            p.dstZ = p.bZ = 2, p.transB = true, p.c = Addend::Scalar;
        }),
        // Vendor rules: one dispatch per command buffer and the shared-memory
        // tree on Qualcomm, no blocked kernel on Qualcomm or ARM.
        with(product("gemv_chunks_qualcomm", 1, 40, 64, Kind::Gemv), [](Product& p) {
            // The device ID is one below the first that gets the Adreno product, which keeps the
            // ordinary families in play on this vendor.
            p.overrides = "vendorID=0x5143,deviceID=0x5FFFFFF,maxStorageBufferRange=4096", p.transB = true;
            p.c = Addend::Scalar;
        }),
        with(product("split_k_passes_qualcomm", 4, 5, 2051, Kind::SplitK), [](Product& p) {
            p.overrides = "vendorID=0x5143,deviceID=0x5FFFFFF,maxStorageBufferRange=4096", p.transB = true;
        }),
        with(product("qualcomm_plain", 64, 64, 10, Kind::Plain), [](Product& p) {
            p.overrides = "vendorID=0x5143,deviceID=0x5FFFFFF", p.dstZ = p.aZ = p.bZ = 8;
        }),
        with(product("arm_plain", 64, 64, 10, Kind::Plain), [](Product& p) {
            p.overrides = "vendorID=0x13B5", p.dstZ = p.aZ = p.bZ = 8, p.c = Addend::Row;
        }),
        // Split-K: one pass of 8 parts, K = 512, several passes with per-row
        // bindings, several output blocks.
        with(product("split_k_4x8x1000", 4, 8, 1000, Kind::SplitK), [](Product& p) {
            p.alpha = 2.0f, p.c = Addend::Row;
        }),
        with(product("split_k_K512", 16, 16, 512, Kind::SplitK), [](Product& p) { p.c = Addend::Full; }),
        with(product("split_k_transA", 5, 3, 700, Kind::SplitK), [](Product& p) {
            p.transA = true, p.c = Addend::Scalar, p.beta = 3.0f;
        }),
        with(product("split_k_passes", 4, 5, 2051, Kind::SplitK), [](Product& p) {
            // A row of A is 2051 floats or 8204 bytes, which no two bindings of 4096 bytes can
            // hold, so at least three passes have to add up; in half storage it is 4102 bytes and
            // at least two. K is odd, which leaves a remainder in any vector width.
            p.overrides = "maxStorageBufferRange=4096", p.transB = true, p.c = Addend::Column;
        }),
        with(product("split_k_blocks", 14, 16, 600, Kind::SplitK), [](Product& p) {
            // An output of 14 x 16 is 224 elements, more than the 64 invocations allowed in a
            // group, so it has to be cut into blocks.
            p.overrides = "maxComputeWorkGroupInvocations=64", p.c = Addend::Full;
        }),
    };
    return table;
}

// The first device ID for which the choice test expects the Adreno product; with one less the same
// shape stays plain.
const char* const QUALCOMM = "vendorID=0x5143,deviceID=0x6000000";

// The Adreno product under the Qualcomm override: packing of A without
// transA and of B with transB, tiles and guards, chunks under a range
// override, and the work-group shapes.
const std::vector<Product>& adrenoProducts() {
    // Most extents are chosen against tiles of 8 rows by 4 columns: 20 x 13, 33 x 30 and 17 x 3
    // end in partial tiles, where a missing guard would write outside the destination or skip
    // elements.
    static const std::vector<Product> table = {
        with(product("single_chunk_full_c", 20, 13, 11, Kind::Adreno), [](Product& p) {
            p.overrides = QUALCOMM, p.c = Addend::Full, p.alpha = 2.0f, p.beta = 0.5f;
        }),
        with(product("packs_nothing_row_c", 19, 9, 7, Kind::Adreno), [](Product& p) {
            p.overrides = QUALCOMM, p.transA = true, p.c = Addend::Row;
        }),
        with(product("packs_both_column_c", 33, 30, 9, Kind::Adreno), [](Product& p) {
            p.overrides = QUALCOMM, p.transB = true, p.c = Addend::Column, p.beta = 1.000001f;
        }),
        with(product("three_columns_scalar_c", 17, 3, 5, Kind::Adreno), [](Product& p) {
            // Three columns are less than one tile, so the whole product consists of edge tiles.
            p.overrides = QUALCOMM, p.transA = p.transB = true, p.c = Addend::Scalar, p.alpha = 1.000001f;
            p.beta = -1.5f;
        }),
        // Whole tiles with no edge test: 8 x 8 work groups of 64 rows by 32
        // columns under a subgroup size of 64.
        with(product("subgroup64_whole_tiles", 128, 64, 16, Kind::Adreno), [](Product& p) {
            p.overrides = "vendorID=0x5143,deviceID=0x6000000,subgroupSize=64,subgroupOperations=0";
            p.c = Addend::Full;
        }),
        with(product("subgroup64_edges", 100, 50, 12, Kind::Adreno), [](Product& p) {
            // 100 rows are 64 + 36 and 50 columns are 32 + 18, so the last work group is partly
            // idle in both directions; inside it the last tile has 4 of 8 rows and 2 of 4 columns.
            p.overrides = "vendorID=0x5143,deviceID=0x6000000,subgroupSize=64,subgroupOperations=0";
            p.transB = true;
        }),
        with(product("batch3_shared_A", 10, 6, 7, Kind::Adreno), [](Product& p) {
            p.overrides = QUALCOMM, p.dstZ = p.bZ = 3, p.c = Addend::Full;
        }),
        with(product("batch3_shared_B_transposed", 10, 6, 7, Kind::Adreno), [](Product& p) {
            p.overrides = QUALCOMM, p.dstZ = p.aZ = 3, p.transB = true;
        }),
        // Grid loops along x, y and z.
        with(product("group_count_loops", 70, 90, 40, Kind::Adreno), [](Product& p) {
            p.overrides = "vendorID=0x5143,deviceID=0x6000000,maxComputeWorkGroupCount=2,"
                          "maxComputeWorkGroupCountY=2,maxComputeWorkGroupCountZ=2";
            p.dstZ = p.aZ = p.bZ = 5, p.transB = true, p.c = Addend::Row;
        }),
        // Chunks: K split accumulating in place, rows split with a full C,
        // batches split with a partial last chunk, B split along its columns.
        with(product("k_chunks_in_place", 16, 12, 600, Kind::Adreno), [](Product& p) {
            // The later K chunks add to what the first one left in the destination. The addend and
            // its factor may enter once in total; applying them per chunk would multiply the row C
            // by the number of chunks.
            p.overrides = "vendorID=0x5143,deviceID=0x6000000,maxStorageBufferRange=4096";
            p.transA = true, p.c = Addend::Row, p.alpha = 0.5f, p.beta = 2.0f;
        }),
        with(product("row_chunks_full_c", 96, 40, 8, Kind::Adreno), [](Product& p) {
            // 96 x 40 floats are 15360 bytes for the destination and as many for C, so both are
            // bound in pieces that must stay on the same rows.
            p.overrides = "vendorID=0x5143,deviceID=0x6000000,maxStorageBufferRange=4096";
            p.c = Addend::Full, p.beta = 0.5f;
        }),
        with(product("z_chunks_partial_last", 8, 40, 8, Kind::Adreno), [](Product& p) {
            // A destination matrix is 320 floats or 1280 bytes, so three batches fit in 4096 bytes
            // and seven split into 3, 3 and 1. The last chunk must not run over the batches it
            // lacks.
            p.overrides = "vendorID=0x5143,deviceID=0x6000000,maxStorageBufferRange=4096";
            p.dstZ = p.aZ = p.bZ = 7, p.c = Addend::Full;
        }),
        with(product("column_chunks_packed_B", 8, 100, 40, Kind::Adreno), [](Product& p) {
            // B is 100 columns of 40 values, 16000 bytes in float and 8000 in half, beyond the
            // range in both. The row addend has to move along with the columns of each chunk.
            p.overrides = "vendorID=0x5143,deviceID=0x6000000,maxStorageBufferRange=4096";
            p.transB = true, p.c = Addend::Row;
        }),
    };
    return table;
}

TYPED_TEST(VulkanGemm, AdrenoMatchesReference) {
    for (const Product& p : adrenoProducts()) {
        SCOPED_TRACE(p.name);
        // An exception from one product is reported under its name and the remaining rows still
        // run.
        try {
            this->check(p);
        } catch (const std::exception& e) {
            ADD_FAILURE() << p.name << ": " << e.what();
        }
    }
}

// The Gemm layer's chunk plan as a pure function of the logical shapes.
TEST(AdrenoGemmPlan, StepsMarginAndRefusals) {
    // The binding range in bytes and the offset alignment, which the expected margin of 15 below
    // comes from.
    const AdrenoGemmLimits range4096{4096, 16};
    // Fits: one chunk of everything, no margin.
    AdrenoGemmPlan p = planAdrenoGemm(shapeOf(13, 20, 3, 1, 3), shapeOf(11, 20, 1, 1, 3), shapeOf(11, 13, 3, 1, 3),
                                      nullptr, false, true, 20, 13, 11, range4096, 4);
    // The largest binding is the destination with 13 * 20 * 3 floats, 3120 bytes, so everything
    // fits at offset zero and no room for an adjustment is needed.
    EXPECT_EQ(p.margin, 0u);
    EXPECT_EQ(p.SZ, 3u);
    EXPECT_EQ(p.SM, 3u);
    EXPECT_EQ(p.SN, 4u);
    EXPECT_EQ(p.SK, 11u);
    EXPECT_EQ(p.dstChunks.size(), 1u);
    // Packing pads to whole tiles: 20 rows become 24 and 13 columns become 16. A has one matrix
    // and takes 1056 bytes; B has three and takes 2112.
    EXPECT_EQ(p.packedABytes, 4u * 24 * 11);
    EXPECT_EQ(p.packedBBytes, 4u * 3 * 16 * 11);
    // Half storage rounds the packed B up to 16 bytes.
    p = planAdrenoGemm(shapeOf(13, 20, 1, 1, 2), shapeOf(11, 20, 1, 1, 2), shapeOf(11, 13, 1, 1, 2), nullptr, false,
                       true, 20, 13, 11, range4096, 2);
    // 2 * 16 * 11 is 352, already a multiple of 16, so the rounding leaves it unchanged here.
    EXPECT_EQ(p.packedBBytes, (2u * 16 * 11 + 15) / 16 * 16);
    // Rows split with a full C: the margin covers every adjustment and each
    // destination chunk starts on the alignment.
    const _DnnShape c = shapeOf(40, 96, 1, 1, 2);
    p = planAdrenoGemm(shapeOf(40, 96, 1, 1, 2), shapeOf(8, 96, 1, 1, 2), shapeOf(40, 8, 1, 1, 2), &c, false, false,
                       96, 40, 8, range4096, 4);
    // An offset rounded down to 16 bytes moves back by 15 at most, so that much is kept free in
    // each binding.
    EXPECT_EQ(p.margin, 15u);
    EXPECT_LT(p.SM, p.MB);
    for (const AdrenoDstChunk& d : p.dstChunks) {
        // The destination chunk starts exactly where its binding does, while its length still
        // respects the margin.
        EXPECT_EQ(d.offset % 16, 0u);
        EXPECT_LE(d.range + 15, 4096u);
    }
    const auto refused = [&](const char* what, _DnnShape d, _DnnShape a, _DnnShape b, bool transA, uint32_t M,
                             uint32_t N, uint32_t K) {
        // The plan must throw: returning one is itself a failure. All the refusals share one
        // message, so the label tells the cases apart.
        try {
            planAdrenoGemm(d, a, b, nullptr, transA, false, M, N, K, range4096, 4);
            ADD_FAILURE() << what << ": planned";
        } catch (const Util::Exceptions::TovraDnnError& e) {
            EXPECT_STREQ(e.what(), "Failed to calculate memory size for Gemm.") << what;
        }
    };
    // A shared A and B split along K under two destination batches: a chunk
    // of several matrices would not hold the whole K range.
    refused("k_split_with_batches", shapeOf(8, 8, 2, 1, 3), shapeOf(8, 200, 1, 1, 3), shapeOf(8, 200, 1, 1, 3), true,
            8, 8, 200);
    // 8 rows of 200 columns exceed the range.
    refused("rows_beyond_range", shapeOf(200, 8, 1, 1, 2), shapeOf(8, 8, 1, 1, 2), shapeOf(200, 8, 1, 1, 2), false,
            8, 200, 8);
    // K = 0 leaves A and B without elements. The planner reports it as a sizing failure instead of
    // returning a plan with no steps.
    refused("empty", shapeOf(8, 8, 1, 1, 2), shapeOf(0, 8, 1, 1, 2), shapeOf(8, 0, 1, 1, 2), false, 8, 8, 0);
}

// Gives access to the recorded kernels and submitted buffers behind a handle. The result is null
// if the handle is gone or belongs to another type, and it keeps the handle alive while held.
template <class T>
std::shared_ptr<GemmHandle<T>> gemmOf(const HandleRef& handle) {
    return std::dynamic_pointer_cast<GemmHandle<T>>(handle.lock());
}

// The chunks and packing passes each product records: one command buffer per
// chunk, a packing pass only where the packed operand changes.
TYPED_TEST(VulkanGemm, AdrenoChunksAndPackingPasses) {
    const char* const range4096 = "vendorID=0x5143,deviceID=0x6000000,maxStorageBufferRange=4096";
    const struct {
        Product p;
        // In float and in half storage; 0: more than one.
        unsigned commandBuffers[2], packingPasses;
    } rows[] = {
        {with(product("single_chunk_packs_A", 20, 13, 11, Kind::Adreno), [](Product& p) { p.overrides = QUALCOMM; }),
         {1, 1}, 1},
        {with(product("single_chunk_packs_both", 20, 13, 11, Kind::Adreno), [](Product& p) {
             p.overrides = QUALCOMM, p.transB = true;
         }),
         {1, 1}, 2},
        {with(product("transA_packs_nothing", 20, 13, 11, Kind::Adreno), [](Product& p) {
             p.overrides = QUALCOMM, p.transA = true;
         }),
         {1, 1}, 0},
        // 600 x 16 of A in 4 KiB: K chunks of 60 (120 in half), the later
        // ones in place.
        {with(product("k_chunks_in_place", 16, 12, 600, Kind::Adreno), [=](Product& p) {
             p.overrides = range4096, p.transA = true, p.c = Addend::Full;
         }),
         {10, 5}, 0},
        // Batches in chunks of 3 (4 in half) and the shared A packed once.
        {with(product("shared_A_packed_once", 8, 40, 8, Kind::Adreno), [=](Product& p) {
             p.overrides = range4096, p.dstZ = p.bZ = 7, p.c = Addend::Row;
         }),
         {3, 2}, 1},
        // An A offset of 18 k0 elements on a 64-byte alignment: adjustments
        // that are not multiples of 4.
        {with(product("a_offset_not_multiple_of_4", 18, 12, 300, Kind::Adreno), [=](Product& p) {
             p.overrides = "vendorID=0x5143,deviceID=0x6000000,maxStorageBufferRange=4096,"
                           "minStorageBufferOffsetAlignment=64";
             p.transA = true, p.c = Addend::Column;
         }),
         {0, 0}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.p.name);
        this->start(r.p.overrides);
        // Taken after the start and before the handle exists, so that a later difference can come
        // from this product alone.
        const uint64_t scratchBefore = this->context().internalMemorySize;
        auto m = this->make(r.p);
        ASSERT_EQ(gemmHandleKind<TypeParam>(m.handle), Kind::Adreno);
        this->module->gemm(m.handle);
        // The second run must submit what the first one recorded; the count of one recording below
        // depends on it.
        this->module->gemm(m.handle);
        this->expectMatches(r.p, m, r.p.name);
        EXPECT_EQ(gemmRecordings<TypeParam>(m.handle), 1u);
        auto h = gemmOf<TypeParam>(m.handle);
        const size_t buffers = h->submitted().size();
        // The first entry is for float, the second for half, where elements of half the size allow
        // larger chunks.
        const unsigned expected = r.commandBuffers[std::is_same<TypeParam, float>::value ? 0 : 1];
        if (expected != 0) {
            EXPECT_EQ(buffers, expected);
            // Each chunk has one kernel for the product, and what is left over are the packing
            // passes. With A and B both packed in one chunk there are 3 kernels and 1 buffer, so
            // 2; a shared A in three chunks gives 4 - 3 = 1.
            EXPECT_EQ(h->kernels.size() - buffers, r.packingPasses);
        } else {
            EXPECT_GT(buffers, 1u);
        }
        // Packing is what needs the scratch memory. With A transposed and B plain both are read in
        // place, so the allocation must not have grown.
        if (r.p.transA && !r.p.transB)
            EXPECT_EQ(this->context().internalMemorySize, scratchBefore);
    }
}

// Half storage sums in float on Qualcomm: 4096 terms of 2^-11 make 2, where
// a half accumulator stays at 1 once the terms fall below its spacing.
TYPED_TEST(VulkanGemm, AdrenoHalfStorageAccumulatesInFloat) {
    this->start(QUALCOMM);
    const uint32_t M = 8, N = 20, K = 4096;
    MemoryRef dst = this->destination(shapeOf(N, M, 1, 1, 2));
    // Ones in A and 2^-11 in B are exact in half as well as in float, so any deviation comes from
    // the summing and not from storing the inputs.
    MemoryRef a = this->memoryWith(shapeOf(K, M, 1, 1, 2), std::vector<float>(size_t(M) * K, 1.0f));
    MemoryRef b = this->memoryWith(shapeOf(N, K, 1, 1, 2), std::vector<float>(size_t(K) * N, 1.0f / 2048));
    HandleRef h = this->module->createGemmHandle(dst, a, b, {}, 1.0f, 0.0f, false, false);
    ASSERT_EQ(gemmHandleKind<TypeParam>(h), Kind::Adreno);
    this->module->gemm(h);
    // The comparison is exact: every partial sum is a multiple of 2^-11 no larger than 2, which a
    // float holds without rounding.
    for (float v : this->dump(dst))
        ASSERT_EQ(v, 2.0f);
}

// Two products of different scratch needs in both orders, sequential mode in
// one of them, and a failed scratch allocation followed by a good run.
TYPED_TEST(VulkanGemm, AdrenoRecordsOncePerScratchMemory) {
    const Product small = with(product("small", 12, 10, 9, Kind::Adreno), [](Product& p) { p.c = Addend::Row; });
    const Product large = with(product("large", 40, 30, 50, Kind::Adreno), [](Product& p) { p.transB = true; });
    // The order decides which handle meets a scratch memory that later grows, so both orders run.
    for (const bool smallFirst : {true, false}) {
        SCOPED_TRACE(smallFirst ? "small first" : "large first");
        this->start(QUALCOMM);
        this->module->setSequentialMode(smallFirst);
        auto a = this->make(small);
        auto b = this->make(large);
        this->module->gemm((smallFirst ? a : b).handle);
        this->module->gemm((smallFirst ? b : a).handle);
        // Two more rounds over both handles, after the scratch memory has reached its final size:
        // from then on the recordings must be reused.
        for (int round = 0; round < 2; ++round) {
            this->module->gemm(a.handle);
            this->module->gemm(b.handle);
        }
        // With the small product first, the large one replaces the scratch memory that the small
        // recording is bound to, so the small one is recorded a second time. In the other order
        // the memory is large enough from the start and one recording lasts.
        EXPECT_EQ(gemmRecordings<TypeParam>(a.handle), smallFirst ? 2u : 1u);
        EXPECT_EQ(gemmRecordings<TypeParam>(b.handle), 1u);
        this->expectMatches(small, a, "small");
        this->expectMatches(large, b, "large");
    }
    // The override makes one scratch allocation fail, so the first run throws and the second
    // succeeds.
    this->start("vendorID=0x5143,deviceID=0x6000000,failScratchAllocation=1");
    auto m = this->make(large);
    EXPECT_THROW(this->module->gemm(m.handle), Util::Exceptions::TovraMemoryInsufficient);
    // The failed run must leave the handle unrecorded with nothing to submit. Otherwise the next
    // run would take it for ready and submit buffers bound to memory that was never obtained.
    EXPECT_EQ(gemmRecordings<TypeParam>(m.handle), 0u);
    EXPECT_TRUE(gemmOf<TypeParam>(m.handle)->submitted().empty());
    this->module->gemm(m.handle);
    EXPECT_EQ(gemmRecordings<TypeParam>(m.handle), 1u);
    this->expectMatches(large, m, "after the failure");
}

TYPED_TEST(VulkanGemm, FamiliesMatchReference) {
    for (const Product& p : products()) {
        SCOPED_TRACE(p.name);
        // No catch here, unlike in the Adreno loop: an exception ends the test, and the trace
        // names the product it came from.
        this->check(p);
    }
}

// The compiled shaders of each family are kept on disk by their text: the
// same product again reads them, one with another N compiles its own.
TYPED_TEST(VulkanGemm, CompiledShadersAreCachedByTheirText) {
    // Each pair differs in N alone. Family, transposes and scalars match, so a cache keyed by
    // anything coarser than the shader text would hand the second product the shader of the first.
    const struct {
        Product p, other;
    } rows[] = {
        {with(product("plain", 5, 7, 3, Kind::Plain), [](Product& p) { p.c = Addend::Full, p.alpha = 2.0f, p.beta = 0.5f; }),
         with(product("plain", 5, 8, 3, Kind::Plain), [](Product& p) { p.c = Addend::Full, p.alpha = 2.0f, p.beta = 0.5f; })},
        {with(product("blocked", 192, 200, 20, Kind::Blocked), [](Product& p) { p.transB = true, p.c = Addend::Row; }),
         with(product("blocked", 192, 208, 20, Kind::Blocked), [](Product& p) { p.transB = true, p.c = Addend::Row; })},
        {with(product("gemv", 1, 37, 10, Kind::Gemv), [](Product& p) { p.c = Addend::Row, p.beta = 2.0f; }),
         with(product("gemv", 1, 38, 10, Kind::Gemv), [](Product& p) { p.c = Addend::Row, p.beta = 2.0f; })},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.p.name);
        // Creates a new handle on each call, so that shaders come from the cache or the compiler
        // and not from a handle still at hand.
        const auto run = [&](const Product& p) {
            auto m = this->make(p);
            ASSERT_EQ(gemmHandleKind<TypeParam>(m.handle), p.expected);
            this->module->gemm(m.handle);
        };
        this->expectDiskCacheFollowsTheText([&] { run(r.p); }, [&] { run(r.other); });
    }
}

TYPED_TEST(VulkanGemm, CanExecuteAgreesWithCreation) {
    // 64 KiB: 16384 floats or 32768 halves per binding.
    this->start("maxStorageBufferRange=65536");
    struct Shape {
        uint32_t M, N, K;
        bool transA, transB;
    };
    // The shapes cover both answers. 128 x 128 is 16384 floats, exactly the 65536 bytes allowed;
    // 200 x 200 is 40000 elements, beyond the range even in half; 17 rows are one too many for the
    // split-K family, so an A of 85000 elements cannot be split.
    const std::vector<Shape> shapes = {
        {1, 20000, 4, false, true}, {1, 20000, 4, false, false}, {4, 6, 5000, false, true},
        {16, 16, 5000, true, true}, {16, 16, 5000, false, false}, {100, 100, 100, false, false},
        {128, 128, 100, false, false}, {200, 200, 10, false, false}, {17, 16, 5000, false, true},
        // Twice the range in float, within it in half.
        {150, 150, 10, false, false},
    };
    for (const Shape& s : shapes) {
        const _DnnShape d = shapeOf(s.N, s.M, 1, 1, 2);
        const _DnnShape a = s.transA ? shapeOf(s.M, s.K, 1, 1, 2) : shapeOf(s.K, s.M, 1, 1, 2);
        const _DnnShape b = s.transB ? shapeOf(s.K, s.N, 1, 1, 2) : shapeOf(s.N, s.K, 1, 1, 2);
        // The flag in front of a shape marks a missing operand. The addend is passed as missing,
        // to match the empty reference given to the creation below.
        const bool can = this->module->canExecuteGemm({false, d}, {false, a}, {false, b}, {true, {}}, 1.0f, 0.0f,
                                                      s.transA, s.transB);
        MemoryRef dst = this->module->createMemory(d), ma = this->module->createMemory(a),
                  mb = this->module->createMemory(b);
        bool tooLarge = false;
        try {
            HandleRef h = this->module->createGemmHandle(dst, ma, mb, {}, 1.0f, 0.0f, s.transA, s.transB);
            this->module->destroyHandle(h);
        } catch (const Util::Exceptions::TovraUnsupportDnnLayer& e) {
            ADD_FAILURE() << e.what();
        } catch (const Util::Exceptions::TovraDnnError& e) {
            // Just this one message counts as the answer "too large". Another text is a failure of
            // its own and not a reason to call the two in agreement.
            tooLarge = std::string(e.what()) == "currently can't execute large gemm.";
            EXPECT_TRUE(tooLarge) << e.what();
        }
        EXPECT_EQ(can, !tooLarge) << s.M << "x" << s.N << "x" << s.K << " transA " << s.transA << " transB "
                                  << s.transB;
        // The device is started once for all shapes, so each round returns its memories; the
        // handle that uses them was destroyed before.
        for (MemoryRef m : {dst, ma, mb})
            this->module->destroyMemory(m);
    }
}

TYPED_TEST(VulkanGemm, SplitKRecordsAgainAfterScratchGrowth) {
    const Product small = with(product("small", 4, 8, 1000, Kind::SplitK), [](Product& p) { p.c = Addend::Row; });
    // The larger output and the longer K need more scratch memory than the first product has
    // caused to be allocated.
    const Product large = product("large", 16, 16, 4096, Kind::SplitK);
    auto first = this->make(small);
    this->module->gemm(first.handle);
    this->module->gemm(first.handle);
    // Two runs with unchanged scratch memory share one recording.
    EXPECT_EQ(gemmRecordings<TypeParam>(first.handle), 1u);
    auto second = this->make(large);
    this->module->gemm(second.handle);
    this->module->gemm(first.handle);
    // The recording of the first handle refers to the memory replaced by the second, so running it
    // again without recording would use a buffer that is gone. The comparisons that follow check
    // that both results survive the change.
    EXPECT_EQ(gemmRecordings<TypeParam>(first.handle), 2u);
    this->expectMatches(small, first, "after the growth");
    this->expectMatches(large, second, "growing handle");
}

TYPED_TEST(VulkanGemm, RefusedProducts) {
    // A destination larger than the product it is made of, and an addend
    // shorter than its broadcast, would be read or written outside.
    MemoryRef dst = this->destination(shapeOf(8, 4, 1, 1, 2));
    MemoryRef a = this->memoryWith(shapeOf(3, 4, 1, 1, 2), ramp(12));
    // A has K = 3, but this B has 2 rows: 16 values where 3 x 8 = 24 are read.
    MemoryRef shortB = this->memoryWith(shapeOf(8, 2, 1, 1, 2), ramp(16));
    EXPECT_THROW(this->module->createGemmHandle(dst, a, shortB, {}, 1.0f, 0.0f, false, false),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    MemoryRef b = this->memoryWith(shapeOf(8, 3, 1, 1, 2), ramp(24));
    // Two columns by four rows is neither a scalar, a row of 8, a column of 4 nor the full 4 x 8,
    // so no broadcast fits.
    MemoryRef shortC = this->memoryWith(shapeOf(2, 4, 1, 1, 2), ramp(8));
    EXPECT_THROW(this->module->createGemmHandle(dst, a, b, shortC, 1.0f, 1.0f, false, false),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    // The batched matrix-vector product reads one addend per output.
    MemoryRef gemvDst = this->destination(shapeOf(5, 1, 2, 1, 3));
    MemoryRef gemvA = this->memoryWith(shapeOf(3, 1, 1, 1, 3), ramp(3));
    MemoryRef gemvB = this->memoryWith(shapeOf(5, 3, 2, 1, 3), ramp(30));
    // Five values would fit one batch as a row addend, but the two batches have ten outputs.
    MemoryRef row = this->memoryWith(shapeOf(5, 1, 1, 1, 1), ramp(5));
    EXPECT_THROW(this->module->createGemmHandle(gemvDst, gemvA, gemvB, row, 1.0f, 1.0f, false, false),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    // A refused creation must not leave a half-built handle registered.
    EXPECT_TRUE(this->module->liveHandles().empty());
}

// Created unrecorded; a product whose smallest chunk exceeds the range, and
// one without an inner dimension, fail at each run with the sizing failure.
TYPED_TEST(VulkanGemm, AdrenoSizingFailures) {
    // 8 rows of 200 columns need 6400 bytes in float, 3200 in half.
    this->start("vendorID=0x5143,deviceID=0x6000000,maxStorageBufferRange=1000");
    const struct {
        const char* name;
        uint32_t M, N, K;
    } rows[] = {{"rows_beyond_range", 64, 200, 8}, {"no_inner_dimension", 64, 64, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MemoryRef dst = this->destination(shapeOf(r.N, r.M, 1, 1, 2));
        MemoryRef a = this->memoryWith(shapeOf(r.K, r.M, 1, 1, 2), ramp(size_t(r.K) * r.M));
        MemoryRef b = this->memoryWith(shapeOf(r.N, r.K, 1, 1, 2), ramp(size_t(r.K) * r.N));
        HandleRef h = this->module->createGemmHandle(dst, a, b, {}, 1.0f, 0.0f, false, false);
        // The family is chosen from the extents: 4 * 200 + 15 = 815 bytes still fit in 1000, so
        // the product counts as Adreno and its chunks are sized later, when it runs.
        ASSERT_EQ(gemmHandleKind<TypeParam>(h), Kind::Adreno);
        // The second run must fail as the first did. A handle that remembered the failed attempt
        // as a recording would submit nothing and appear to succeed.
        for (int run = 0; run < 2; ++run) {
            try {
                this->module->gemm(h);
                ADD_FAILURE() << "ran";
            } catch (const Util::Exceptions::TovraDnnError& e) {
                EXPECT_STREQ(e.what(), "Failed to calculate memory size for Gemm.");
                EXPECT_EQ(e.errorCode(), -14);
            }
        }
        EXPECT_EQ(gemmRecordings<TypeParam>(h), 0u);
        this->module->destroyHandle(h);
    }
}

// Inner product: K from the source's outer axis, M rows, N outputs.
struct Inner {
    const char* name;
    _DnnShape src;
    // In the rows below, the extents inside this axis multiply to K and the axis itself gives M.
    // For (5, 4, 3, 2) and axis W that is K = 5 * 4 * 3 = 60 and M = 2; for a rank 1 source of 6
    // and axis X it is K = 1 and M = 6.
    DnnAxis axis;
    uint32_t M, N, K;
    bool bias;
    const char* overrides;
    Kind expected;
};

TYPED_TEST(VulkanGemm, InnerProductMapping) {
    // The one-row case has 200 x 64 weights, 51200 bytes in float against a range of 8192. It can
    // still run because the weights are laid out like a transposed B, one contiguous line per
    // output.
    const std::vector<Inner> rows = {
        {"rank4_axis_w", shapeOf(5, 4, 3, 2, 4), DNN_AXIS_W, 2, 10, 60, true, "", Kind::Plain},
        {"rows8_outputs1000", shapeOf(256, 8, 1, 1, 2), DNN_AXIS_Y, 8, 1000, 256, true, "", Kind::Plain},
        {"rank1", shapeOf(6, 1, 1, 1, 1), DNN_AXIS_X, 6, 4, 1, false, "", Kind::Plain},
        {"one_row_weights_beyond_range", shapeOf(64, 1, 1, 1, 2), DNN_AXIS_Y, 1, 200, 64, false,
         "maxStorageBufferRange=8192", Kind::Gemv},
        {"rows3_no_bias", shapeOf(30, 3, 1, 1, 2), DNN_AXIS_Y, 3, 7, 30, false, "", Kind::Plain},
        // The source read as 2 rows of 60 by the Adreno product.
        {"adreno_rank4_axis_w", shapeOf(5, 4, 3, 2, 4), DNN_AXIS_W, 2, 10, 60, true, QUALCOMM, Kind::Adreno},
        {"adreno_rows20_no_bias", shapeOf(33, 20, 1, 1, 2), DNN_AXIS_Y, 20, 17, 33, false, QUALCOMM, Kind::Adreno},
    };
    for (const Inner& r : rows) {
        SCOPED_TRACE(r.name);
        this->start(r.overrides);
        const std::vector<float> x = scaled(r.src.len, 1, 8.0f), w = scaled(size_t(r.N) * r.K, 2, 16.0f),
                                 bias = scaled(r.N, 3, 4.0f);
        MemoryRef src = this->memoryWith(r.src, x);
        // One line of K weights per output, which matches the index n * K + k in the check below.
        MemoryRef weight = this->memoryWith(shapeOf(r.K, r.N, 1, 1, 2), w);
        // One bias value per output, applied to every row of the source; an empty reference stands
        // for none.
        MemoryRef b = r.bias ? this->memoryWith(shapeOf(r.N, 1, 1, 1, 1), bias) : MemoryRef{};
        MemoryRef dst = this->destination(shapeOf(r.N, r.M, 1, 1, 2));
        EXPECT_TRUE(this->module->canExecuteInnerProduct({false, {}}, {false, r.src}, {false, {}}, {true, {}}, r.axis));
        HandleRef h = this->module->createInnerProductHandle(dst, src, weight, b, r.axis);
        EXPECT_EQ(gemmHandleKind<TypeParam>(h), r.expected);
        this->module->innerProduct(h);
        const std::vector<float> got = this->dump(dst);
        size_t failures = 0;
        for (uint32_t m = 0; m < r.M && failures < 5; ++m)
            for (uint32_t n = 0; n < r.N && failures < 5; ++n) {
                // The bias is part of the sum and therefore counts towards the scale of the
                // tolerance as well.
                double sum = r.bias ? bias[n] : 0.0, scale = std::fabs(sum);
                for (uint32_t k = 0; k < r.K; ++k) {
                    // One factor is widened first, so that the product itself is formed in double
                    // and not in float.
                    sum += double(x[size_t(m) * r.K + k]) * w[size_t(n) * r.K + k];
                    scale += std::fabs(double(x[size_t(m) * r.K + k]) * w[size_t(n) * r.K + k]);
                }
                if (!(std::fabs(got[size_t(m) * r.N + n] - sum) <= this->tolerance(scale))) {
                    ADD_FAILURE() << m << "," << n << ": " << got[size_t(m) * r.N + n] << " expected " << sum;
                    ++failures;
                }
            }
    }
    // The shapes fit each other: 2 rows of 4, weights for 3 outputs and a destination of 3 by 2.
    // What remains to be refused is the missing axis, without which there is no split into rows
    // and K.
    MemoryRef src = this->memoryWith(shapeOf(4, 2, 1, 1, 2), ramp(8));
    MemoryRef weight = this->memoryWith(shapeOf(4, 3, 1, 1, 2), ramp(12));
    MemoryRef dst = this->destination(shapeOf(3, 2, 1, 1, 2));
    EXPECT_THROW(this->module->createInnerProductHandle(dst, src, weight, {}, DNN_AXIS_NONE),
                 Util::Exceptions::TovraUnsupportDnnLayer);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
