// Element-wise, exp/log, softmax and transpose kernels per instruction set
// (each made by its creator; a set this processor lacks is skipped), on 1, 4
// and 8 pool threads, next to multi-threaded memcpy of the same run.
//   element-wise: GB/s at 12 bytes per element; exp/log: ns per element and
//   GB/s at 8 bytes per element; softmax: ns per element against the portable
//   form; transpose: GB/s of bytes read plus written; einsum: ns per output
//   element, next to the batched matrix product of the same shapes; resize:
//   planes/s and GB/s of input plus output.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/simd/einsum.h"
#include "core/simd/eltwise.h"
#include "core/simd/function.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/resize.h"
#include "core/simd/simd_tensor_plan.h"
#include "core/simd/softmax.h"
#include "core/simd/transpose.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/simd_tensor_ops.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

namespace {

namespace simd = tovra::core::simd;
using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;

// Times kernels by themselves: a benchmark reads its case from integer arguments, prepares
// instance and inputs ahead of the loop and keeps only the measured call inside it. The arguments
// come from the registrations at the end, where numbers stand for Isa values or for rows of the
// case tables, so reordering an enum or a table changes what a registered number means. Benchmarks
// that take an Isa value check the processor first and skip if it lacks the set. bytes turns an
// element count into rates; einsum and resize set counters of their own.
enum Isa { kAvx2, kSse2, kPlain, kAvx512 };
const char* isaName(int isa) {
    return isa == kAvx512 ? "avx512" : isa == kAvx2 ? "avx2" : isa == kSse2 ? "sse2" : "nosimd";
}

// fma is passed as true by the function, softmax and resize benchmarks, whose avx2 run then needs
// both flags; eltwise and transpose ask for avx2 alone.
bool runs(int isa, bool fma) {
    const auto& cpu = tovra::Util::CPUInfo::getInstance();
    if (isa == kAvx512) return cpu.avx512;
    if (isa == kAvx2) return cpu.avx2 && (!fma || cpu.fma);
    if (isa == kSse2) return cpu.sse2;
    return true;
}

// Owns a 64-byte aligned block of n floats, freed by the destructor, so it is used in place and
// not copied.
struct Floats {
    // aligned_alloc wants a size that is a multiple of the alignment, so the bytes are rounded up
    // to 64, with 64 more to spare: n = 5 gives 64 + 64 = 128, and n = 0 still gives 64.
    explicit Floats(size_t n, float lo = -4.0f, float hi = 4.0f)
        : n(n), p(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64 + 64))) {
        // One fixed seed: buffers of equal length and range hold equal values. Output buffers are
        // filled too, so their pages are touched before timing starts.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(lo, hi);
        for (size_t i = 0; i < n; ++i) p[i] = d(rng);
    }
    ~Floats() { std::free(p); }
    size_t n;
    float* p;
};

// Makes a new instance on each call. The caller has to hold the pointer while it uses the pool.
std::shared_ptr<TovraInstance> instanceWith(int threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

void bytes(benchmark::State& state, int64_t elements, int64_t bytesPerElement) {
    state.SetItemsProcessed(state.iterations() * elements);
    state.SetBytesProcessed(state.iterations() * elements * bytesPerElement);
    // An inverted rate: time divided by iterations * elements, in seconds, so 2.5e-10 reads as
    // 0.25 ns.
    state.counters["ns_per_element"] = benchmark::Counter(
        double(state.iterations()) * double(elements), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- memcpy reference: n floats copied in 65536-float blocks over the pool
void BM_memcpy(benchmark::State& state) {
    const int64_t n = state.range(0);
    const int threads = int(state.range(1));
    Floats src(n), dst(n);
    auto instance = instanceWith(threads);
    auto pool = instance->getThreadPool().lock();
    for (auto _ : state) {
        // b and e bound a half-open range, e - b floats of 4 bytes. int(n) is exact, as the
        // largest registered n is 1 << 24.
        pool->exec(0, int(n), 65536, [&](int b, int e) { std::memcpy(dst.p + b, src.p + b, size_t(e - b) * 4); });
        benchmark::ClobberMemory();
    }
    bytes(state, n, 8);
}

// ---- element-wise kernels through their creators, split as the tensor operations split
void BM_eltwise(benchmark::State& state) {
    const int isa = int(state.range(0));
    const bool mul = state.range(1) != 0;
    const int64_t n = state.range(2);
    const int threads = int(state.range(3));
    if (!runs(isa, false)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    // The last branch takes any other Isa value, so kAvx512 would time the plain kernel under the
    // avx512 label; the registration leaves it out. The same holds for BM_function, BM_transpose
    // and BM_resize.
    const simd::EltwisePtr k = mul ? (isa == kAvx2   ? simd::create_mul_avx2()
                                      : isa == kSse2 ? simd::create_mul_sse2()
                                                     : simd::create_mul_nosimd())
                                   : (isa == kAvx2   ? simd::create_add_avx2()
                                      : isa == kSse2 ? simd::create_add_sse2()
                                                     : simd::create_add_nosimd());
    Floats a(n), b(n), out(n);
    auto instance = instanceWith(threads);
    auto pool = instance->getThreadPool().lock();
    for (auto _ : state) {
        pool->exec(0, int(n), 65536, [&](int s, int e) { k->run_block(out.p + s, a.p + s, b.p + s, e - s); });
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(isaName(isa)) + (mul ? " mul" : " add"));
    bytes(state, n, 12);
}

// ---- the instance's tensor operations on broadcasts (the factory's variant)
void BM_tensor_ops(benchmark::State& state) {
    const int which = int(state.range(0));
    const int threads = int(state.range(1));
    const Shape out({1, 64, 56, 56});
    const Shape b = which == 0 ? out : which == 1 ? Shape({1, 64, 1, 1}) : Shape({1, 1, 56, 56});
    auto instance = instanceWith(threads);
    auto ops = instance->getTensorOps().lock();
    const auto def = TovraInstance::getDefault();
    // The tensors belong to the default instance, while the addition runs through the operations
    // of the instance with the chosen thread count.
    Tensor x(out, def), y(b, def), o(out, def);
    for (unsigned i = 0; i < x.count; ++i) x.data.get()[i] = 1.0f + i % 7;
    for (unsigned i = 0; i < y.count; ++i) y.data.get()[i] = 2.0f;
    for (auto _ : state) {
        ops->add(o, x, y);
        benchmark::ClobberMemory();
    }
    // sizes.back() is taken as the length one kernel call covers. The output has 200704 elements,
    // so a last size of 56 would mean 3584 calls, and one of 3136 just 64.
    const simd::BroadcastPlan plan = simd::make_broadcast_plan(out, out, b);
    // kernel calls of the whole tensor, against its 64 x 56 rows of 56
    state.counters["kernel_calls"] = double(out.len() / plan.sizes.back());
    state.SetLabel(which == 0 ? "equal shapes" : which == 1 ? "+ [1,64,1,1]" : "+ [1,1,56,56]");
    bytes(state, out.len(), 12);
}

// ---- exp and log through their creators, in 1024-element blocks
void BM_function(benchmark::State& state) {
    const int isa = int(state.range(0));
    const bool isLog = state.range(1) != 0;
    const int64_t n = state.range(2);
    const int threads = int(state.range(3));
    if (!runs(isa, true)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const simd::FunctionPtr k = isLog ? (isa == kAvx2   ? simd::create_log_avx2()
                                         : isa == kSse2 ? simd::create_log_sse2()
                                                        : simd::create_log_nosimd())
                                      : (isa == kAvx2   ? simd::create_exp_avx2()
                                         : isa == kSse2 ? simd::create_exp_sse2()
                                                        : simd::create_exp_nosimd());
    // log gets positive inputs from 0.01 to 100; exp gets -10 to 10, where the result stays below
    // about 22027.
    Floats in(n, isLog ? 0.01f : -10.0f, isLog ? 100.0f : 10.0f), out(n);
    auto instance = instanceWith(threads);
    auto pool = instance->getThreadPool().lock();
    for (auto _ : state) {
        pool->exec(0, int(n), 1024, [&](int s, int e) { k->run(out.p + s, in.p + s, e - s); });
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(isaName(isa)) + (isLog ? " log" : " exp"));
    bytes(state, n, 8);
}

// ---- the least share of a task: add and exp over n floats split by
// run_shared with a given least share (0: one range per thread, as a fixed
// split would), to find the size from which sharing pays
void BM_share(benchmark::State& state) {
    const bool exp = state.range(0) != 0;
    const int64_t n = state.range(1);
    const int threads = int(state.range(2));
    const int64_t least = state.range(3);
    // These creators get no Isa value and are handed the default instance instead, so the label
    // names only the operation and the least share.
    const simd::EltwisePtr add = simd::create_add(TovraInstance::getDefault());
    const simd::FunctionPtr e = simd::create_exp(TovraInstance::getDefault());
    Floats a(n, -10.0f, 10.0f), b(n), out(n);
    auto instance = instanceWith(threads);
    auto pool = instance->getThreadPool().lock();
    for (auto _ : state) {
        // A least share of 0 is raised to 1. e already names the exp kernel, so the range ends at
        // t.
        simd::run_shared(pool.get(), n, least > 0 ? least : 1, 16, [&](int s, int t) {
            if (exp)
                e->run(out.p + s, a.p + s, t - s);
            else
                add->run_block(out.p + s, a.p + s, b.p + s, t - s);
        });
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(exp ? "exp" : "add") + " least " + std::to_string(least));
    bytes(state, n, exp ? 8 : 12);
}

// ---- softmax
struct SoftmaxShape {
    std::vector<unsigned> sizes;
    int axis;
    const char* name;
};
// BM_softmax picks a row by its second argument; a new row also needs its index in the
// registration.
const SoftmaxShape kSoftmaxShapes[] = {
    {{64, 1000}, -1, "[64,1000] axis -1"},
    {{1, 21, 128, 128}, 1, "[1,21,128,128] axis 1"},
    {{8, 12, 197, 197}, -1, "[8,12,197,197] axis -1"},
};

simd::SoftmaxPtr makeSoftmax(int isa, const std::weak_ptr<TovraInstance>& instance, const Shape& shape, int axis,
                             bool logFlag) {
    using namespace simd::SoftmaxInternal;
    return isa == kAvx512 ? create_softmax_avx512(instance, shape, axis, logFlag)
           : isa == kAvx2 ? create_softmax_avx2(instance, shape, axis, logFlag)
           : isa == kSse2 ? create_softmax_sse2(instance, shape, axis, logFlag)
                          : create_softmax_nosimd(instance, shape, axis, logFlag);
}

void BM_softmax(benchmark::State& state) {
    const int isa = int(state.range(0));
    const SoftmaxShape& s = kSoftmaxShapes[state.range(1)];
    const bool logFlag = state.range(2) != 0;
    const int threads = int(state.range(3));
    if (!runs(isa, true)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    // makeSoftmax takes a weak pointer, so this one keeps the instance alive through the loop.
    auto instance = instanceWith(threads);
    const auto def = TovraInstance::getDefault();
    Tensor in(Shape(s.sizes), def), out(Shape(s.sizes), def);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-5.0f, 5.0f);
    for (unsigned i = 0; i < in.count; ++i) in.data.get()[i] = d(rng);
    const simd::SoftmaxPtr k = makeSoftmax(isa, instance, Shape(s.sizes), s.axis, logFlag);
    for (auto _ : state) {
        k->compute(out, in);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(isaName(isa)) + " " + s.name + (logFlag ? " log" : ""));
    bytes(state, in.count, 8);
}

void BM_softmax_create(benchmark::State& state) {
    auto instance = instanceWith(1);
    const Shape shape({1, 10});
    // Each iteration makes a kernel for a [1,10] shape and releases it again, so the time covers
    // both.
    for (auto _ : state) benchmark::DoNotOptimize(simd::Softmax::create(instance, shape, -1, false));
}

// ---- transpose
struct TransposeCase {
    std::vector<unsigned> sizes, perm;
    const char* name;
};
// Rows are chosen by index from the registration, which lists 0 to 6 for these seven.
const TransposeCase kTransposeCases[] = {
    {{64, 3136}, {1, 0}, "[64,3136] -> [3136,64]"},
    {{3136, 64}, {1, 0}, "[3136,64] -> [64,3136]"},
    {{8, 64, 56, 56}, {0, 2, 3, 1}, "[8,64,56,56] perm 0,2,3,1"},
    {{64, 56, 56}, {1, 0, 2}, "[64,56,56] perm 1,0,2 (rows)"},
    // Attention heads of small transformers: 64 tokens x 4 heads x 64, and
    // ViT-B/32's 50 tokens x 12 heads x 64, keys turned for the scores.
    {{64, 4, 64}, {1, 2, 0}, "[64,4,64] perm 1,2,0"},
    {{50, 12, 64}, {1, 2, 0}, "[50,12,64] perm 1,2,0"},
    {{50, 12, 64}, {1, 0, 2}, "[50,12,64] perm 1,0,2 (rows)"},
};

void BM_transpose(benchmark::State& state) {
    const int isa = int(state.range(0));
    const TransposeCase& c = kTransposeCases[state.range(1)];
    const int threads = int(state.range(2));
    if (!runs(isa, false)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    auto instance = instanceWith(threads);
    std::vector<unsigned> rOut, rIn, rOrder;
    // Fills rOut, rIn and rOrder from the case; the creators and the out tensor use these results,
    // while in keeps the sizes of the case.
    simd::Transpose::calc_opt_shape(rOut, rIn, rOrder, c.sizes, c.perm, unsigned(c.sizes.size()));
    using namespace simd::TransposeInternal;
    const simd::TransposePtr k =
        isa == kAvx2   ? create_transpose_avx2(instance, Shape(rOut), Shape(rIn), rOrder)
        : isa == kSse2 ? create_transpose_sse2(instance, Shape(rOut), Shape(rIn), rOrder)
                       : create_transpose_nosimd(instance, Shape(rOut), Shape(rIn), rOrder);
    const auto def = TovraInstance::getDefault();
    Tensor in(Shape(c.sizes), def), out(Shape(rOut), def);
    // Each element holds its own index; the largest case has 1,605,632 elements, below 2^24, so
    // the floats are exact and distinct.
    for (unsigned i = 0; i < in.count; ++i) in.data.get()[i] = float(i);
    for (auto _ : state) {
        k->compute(out, in);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(isaName(isa)) + " " + c.name);
    bytes(state, in.count, 8);
}

// ---- einsum
struct EinsumCase {
    // sizes holds the extent of each subscript, numbered by position; subs gives the subscripts of
    // each input's axes, shapes the extents the inputs really have, and output the subscripts that
    // stay. In the first case input 0 has extent 1 on subscript 0, whose size is 8, and subscript
    // 2 is missing from the output, so it is summed.
    std::vector<uint32_t> sizes;
    std::vector<std::vector<uint32_t>> subs;
    std::vector<std::vector<unsigned>> shapes;
    std::vector<uint32_t> output;
    const char* name;
};
const EinsumCase kEinsumCases[] = {
    {{8, 64, 64, 64}, {{0, 1, 2}, {0, 2, 3}}, {{1, 64, 64}, {8, 64, 64}}, {0, 1, 3}, "bij,bjk->bik (b=8, a broadcast)"},
    {{1024, 1024}, {{0, 1}}, {{1024, 1024}}, {0}, "ij->i on 1Mi"},
    {{1024, 32}, {{0, 1, 1}}, {{1024, 32, 32}}, {0, 1}, "...ii->...i on 1Mi"},
};

void BM_einsum(benchmark::State& state) {
    const int isa = int(state.range(0));
    const EinsumCase& c = kEinsumCases[state.range(1)];
    const int threads = int(state.range(2));
    const auto& cpu = tovra::Util::CPUInfo::getInstance();
    // Checked here and not by runs: the creators used below are avx512, avx2 and nosimd, so kSse2
    // would pass this test and time the plain kernel.
    if ((isa == kAvx512 && !cpu.avx512) || (isa == kAvx2 && !cpu.avx2)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    using namespace simd::EinsumInternal;
    const simd::EinsumPtr k = isa == kAvx512 ? create_einsum_avx512() : isa == kAvx2 ? create_einsum_avx2() : create_einsum_nosimd();
    auto instance = instanceWith(threads);
    simd::Einsum::Subscripts subs;
    for (uint32_t s : c.sizes) subs.push_back({s, 1, 'a'});
    simd::Einsum::InputAxes axes;
    std::vector<std::shared_ptr<const tovra::core::Blob>> inputs;
    for (size_t i = 0; i < c.shapes.size(); ++i) {
        std::vector<tovra::core::EinsumLayer::EinsumInputAxis> a;
        // The flag marks a broadcast axis: extent 1 where the subscript is larger. In the first
        // case that is true just for axis 0 of input 0 (1 against 8).
        for (size_t j = 0; j < c.subs[i].size(); ++j)
            a.push_back({c.subs[i][j], c.shapes[i][j] == 1 && c.sizes[c.subs[i][j]] != 1});
        axes.push_back(a);
        auto blob = std::make_shared<tovra::core::Blob>("in", instance);
        Tensor t(Shape(c.shapes[i]), instance);
        for (unsigned e = 0; e < t.count; ++e) t.data.get()[e] = 0.001f * float(e % 997);
        blob->setShape(t.shape);
        blob->setTensor(t);
        inputs.push_back(blob);
    }
    std::vector<unsigned> outShape;
    for (uint32_t s : c.output) outShape.push_back(c.sizes[s]);
    auto out = std::make_shared<tovra::core::Blob>("out", instance);
    out->setShape(Shape(outShape));
    for (auto _ : state) {
        k->compute(instance, {out}, inputs, subs, axes, c.output);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(isaName(isa)) + " " + c.name);
    const int64_t outputs = int64_t(Shape(outShape).len());
    // The work behind one output differs by case: a sum of 64 products, a sum of 1024 elements, or
    // one diagonal element.
    state.counters["ns_per_output"] = benchmark::Counter(double(state.iterations()) * double(outputs),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same product through the batched matrix multiplication.
void BM_einsum_batch_matmul(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto instance = instanceWith(threads);
    // The shapes of the first einsum case, giving the same 8 * 64 * 64 = 32768 outputs, so
    // ns_per_output can be compared directly.
    Tensor a(Shape({1, 64, 64}), instance), b(Shape({8, 64, 64}), instance), out(Shape({8, 64, 64}), instance);
    for (unsigned e = 0; e < a.count; ++e) a.data.get()[e] = 0.001f * float(e % 997);
    for (unsigned e = 0; e < b.count; ++e) b.data.get()[e] = 0.001f * float(e % 991);
    for (auto _ : state) {
        tovra::TensorMath::calc_batch_matmul(out, a, b, false, false, instance);
        benchmark::ClobberMemory();
    }
    state.SetLabel("calc_batch_matmul [1,64,64] x [8,64,64]");
    state.counters["ns_per_output"] = benchmark::Counter(double(state.iterations()) * double(out.count),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- 2-D resize
void BM_resize(benchmark::State& state) {
    const int isa = int(state.range(0));
    const int which = int(state.range(1));
    const int threads = int(state.range(2));
    if (!runs(isa, true)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    using simd::Resize;
    using namespace simd::ResizeInternal;
    // Case 3 is one large plane, the others 256 small ones. Both shapes have 1,048,576 input and
    // 4,194,304 output elements, so an iteration counts 20,971,520 bytes in every case.
    const bool single = which == 3;
    const std::vector<unsigned> inShape = single ? std::vector<unsigned>{1, 1, 1024, 1024} : std::vector<unsigned>{1, 256, 64, 64};
    const std::vector<unsigned> outShape = single ? std::vector<unsigned>{1, 1, 2048, 2048} : std::vector<unsigned>{1, 256, 128, 128};
    const Resize::CoordinateTransformationMode mode =
        which == 1 ? Resize::ALIGN_CORNERS : which == 2 ? Resize::TF_CROP_AND_RESIZE : Resize::HALF_PIXEL;
    const std::vector<float> scales = {2.0f, 2.0f}, rs = {0.1f, 0.1f}, re = {0.9f, 0.9f};
    auto instance = instanceWith(threads);
    auto make = isa == kAvx2 ? create2d_avx2 : isa == kSse2 ? create2d_sse2 : create2d_nosimd;
    auto k = make(instance, Resize::LINEAR, Resize::DEFAULT, mode, -0.75f, false, 0.0f, scales, rs, re);
    const auto def = TovraInstance::getDefault();
    Tensor in(Shape(inShape), def), out(Shape(outShape), def);
    for (unsigned i = 0; i < in.count; ++i) in.data.get()[i] = float(i % 101);
    k->compute(out, in);  // the plan
    for (auto _ : state) {
        k->compute(out, in);
        benchmark::ClobberMemory();
    }
    const char* names[] = {"2x half_pixel [1,256,64,64]", "2x align_corners [1,256,64,64]",
                           "2x crop [1,256,64,64]", "2x half_pixel [1,1,1024,1024]"};
    state.SetLabel(std::string(isaName(isa)) + " " + names[which]);
    state.SetBytesProcessed(state.iterations() * int64_t(in.count + out.count) * 4);
    // 256 planes per iteration in cases 0 to 2 and one in case 3, so this rate compares only
    // within a shape, unlike the bytes.
    state.counters["planes_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(inShape[1]), benchmark::Counter::kIsRate);
}

// Adds the thread counts as the last list, so the benchmark has to read threads from its last
// argument. lists is a copy, and the caller's lists stay as they were.
void threadsArgs(benchmark::internal::Benchmark* b, std::vector<std::vector<int64_t>> lists) {
    lists.push_back({1, 4, 8});
    b->ArgsProduct(lists)->UseRealTime();
}

// Real time is used because the work is handed to pool threads, which the calling thread's CPU
// time leaves out.
BENCHMARK(BM_memcpy)->ArgsProduct({{1 << 16, 1 << 20, 1 << 24}, {1, 4, 8}})->UseRealTime();
BENCHMARK(BM_eltwise)->Apply([](benchmark::internal::Benchmark* b) {
    threadsArgs(b, {{kAvx2, kSse2, kPlain}, {0, 1}, {1 << 16, 1 << 20, 1 << 24}});
});
BENCHMARK(BM_tensor_ops)->ArgsProduct({{0, 1, 2}, {1, 4, 8}})->UseRealTime();
// The two products add up rather than combine: 4096 and 1 << 20 elements run on one thread, 1 <<
// 24 on eight, 12 + 6 = 18 runs.
BENCHMARK(BM_function)
    ->ArgsProduct({{kAvx2, kSse2, kPlain}, {0, 1}, {4096, 1 << 20}, {1}})
    ->ArgsProduct({{kAvx2, kSse2, kPlain}, {0, 1}, {1 << 24}, {8}})
    ->UseRealTime();
// Add and exp get size ranges of their own, each run with least share 0 and with one real share,
// 32768 for add and 8192 for exp, so the two splits can be compared at every size.
BENCHMARK(BM_share)
    ->ArgsProduct({{0}, {8192, 16384, 32768, 65536, 131072, 262144, 1 << 20}, {1, 8}, {0, 32768}})
    ->ArgsProduct({{1}, {2048, 4096, 8192, 16384, 32768, 65536, 1 << 20}, {1, 8}, {0, 8192}})
    ->UseRealTime();
// Arguments are Isa value, row, log flag and threads: 3, 0, 0, 1 is avx512 on [64,1000], without
// log, on one thread.
BENCHMARK(BM_softmax)->ArgsProduct({{kAvx512, kAvx2, kSse2, kPlain}, {0, 1, 2}, {0, 1}, {1, 8}})->UseRealTime();
BENCHMARK(BM_softmax_create);
BENCHMARK(BM_einsum)->ArgsProduct({{kAvx512, kAvx2, kPlain}, {0, 1, 2}, {1, 8}})->UseRealTime();
BENCHMARK(BM_einsum_batch_matmul)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_resize)->ArgsProduct({{kAvx2, kSse2, kPlain}, {0, 1, 2, 3}, {1, 8}})->UseRealTime();
BENCHMARK(BM_transpose)->ArgsProduct({{kAvx2, kSse2, kPlain}, {0, 1, 2, 3, 4, 5, 6}, {1, 4, 8}})->UseRealTime();

}  // namespace

// The BENCHMARK statements register during static initialisation, so the stock main finds them
// all.
BENCHMARK_MAIN();
