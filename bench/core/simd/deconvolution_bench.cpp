// GFLOPS of the scatter form (2 x C_in x C_out / group x kernel volume x
// input positions per second) of the transposed-convolution kernels at 1 and
// 8 threads: through the factory and through each member directly, next to
// the per-output gather loop the layer first ran (the plain-loop reference)
// and one built-in SGEMM followed by the tensor library's col2im (for the
// 3-D shape a plain col2im loop). Every figure is labelled with the member
// that ran; a member the processor lacks is reported as skipped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/blas/simd_blas_module.h"
#include "core/simd/tdc_im2col.h"
#include "deconvolution_standin.h"
#include "kernel_bench_support.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

namespace tovra {
namespace {

using namespace core::simd;
using namespace core::simd::Deconvolution;
using bench::instanceOf;
using bench::setFlops;

// One benchmark case. Kernel, stride, pad and out_pad are single numbers used for each axis, while
// size holds the input extent per axis, so its length decides between the 2-D and 3-D routes.
struct Shape {
    const char* name;
    unsigned in_channels, out_channels;
    std::vector<unsigned> size;
    unsigned kernel, stride, pad, out_pad;
    unsigned nd() const { return unsigned(size.size()); }
    // Output extent along axis j. k3s2p1op1 gives (56 - 1) * 2 + 3 - 2 + 1 = 112. The arithmetic
    // is unsigned, so size[j] must be at least 1 or the subtraction wraps round.
    unsigned out(unsigned j) const { return (size[j] - 1) * stride + kernel - 2 * pad + out_pad; }
    // Starts as a double so the product can't overflow an integer. The first shape gives 2 * 256 *
    // 128 * (4 * 16) * (4 * 16) = 268,435,456 per run; adding the bias isn't counted.
    double flops() const {
        double v = 2.0 * in_channels * out_channels;
        for (unsigned j = 0; j < nd(); ++j) v *= double(kernel) * size[j];
        return v;
    }
};

// All four shapes double each axis, for example 16 to 32 and 8x28x28 to 16x56x56. The last one is
// 3-D and takes a different SGEMM benchmark.
const Shape kShapes[] = {
    {"k4s2p1_256_128_16", 256, 128, {16, 16}, 4, 2, 1, 0},
    {"unet_k2s2_512_256_28", 512, 256, {28, 28}, 2, 2, 0, 0},
    {"k3s2p1op1_128_64_56", 128, 64, {56, 56}, 3, 2, 1, 1},
    {"k2s2_3d_64_32_8x28", 64, 32, {8, 28, 28}, 2, 2, 0, 0},
};

// The tensors one benchmark works on. The weight is laid out {C_in, C_out, kernel...}, input
// channels first, which lets the SGEMM routes use it directly as a matrix with C_in rows.
struct Data {
    Tensor weight, bias, in, out;
    // Puts two leading dimensions before the spatial ones; rest is taken by value, so the caller's
    // vector stays unchanged.
    static std::vector<unsigned> with(unsigned a, unsigned b, std::vector<unsigned> rest) {
        rest.insert(rest.begin(), {a, b});
        return rest;
    }
    static std::vector<unsigned> outSizes(const Shape& s) {
        std::vector<unsigned> o;
        for (unsigned j = 0; j < s.nd(); ++j) o.push_back(s.out(j));
        return o;
    }
    Data(const Shape& s, const std::shared_ptr<TovraInstance>& instance)
        : weight(TensorUtil::Shape(with(s.in_channels, s.out_channels, std::vector<unsigned>(s.nd(), s.kernel))),
                 instance),
          bias(TensorUtil::Shape(with(1, s.out_channels, std::vector<unsigned>(s.nd(), 1))), instance),
          in(TensorUtil::Shape(with(1, s.in_channels, s.size)), instance),
          out(TensorUtil::Shape(with(1, s.out_channels, outSizes(s))), instance) {
        // The output isn't filled here, so a route that adds into it has to set it first.
        bench::fillUniform({&weight, &bias, &in});
    }
};

// The values index kMemberNames, and kAvx2 to kNosimd also index the creators table in BM_Kernel,
// so the order of all three must change together.
enum Member { kFactory, kAvx2, kSse2, kNosimd, kStandIn };
const char* kMemberNames[] = {"factory", "avx2", "sse2", "nosimd", "plain_loop"};

bool usable(Member m) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // The AVX2 member is gated on the processor's FMA flag. The factory, nosimd and plain loop
    // entries have no condition.
    return m == kAvx2 ? cpu.fma : m == kSse2 ? cpu.sse2 : true;
}

// Works out the name by walking the members from widest to narrowest instead of asking the
// factory, so the label holds only while the factory prefers them in the same order.
const char* factoryMember() {
    for (Member m : {kAvx2, kSse2})
        if (usable(m)) return kMemberNames[m];
    return kMemberNames[kNosimd];
}

void BM_Kernel(benchmark::State& state, Member member, const Shape& s, int threads) {
    // Has to come before the kernel is created, so that a member the processor lacks is never
    // built or run.
    if (!bench::runsHere(state, usable(member), kMemberNames[member])) return;
    auto instance = instanceOf(threads);
    Data d(s, instance);
    const std::vector<unsigned> k(s.nd(), s.kernel), st(s.nd(), s.stride), p(s.nd(), s.pad);
    std::shared_ptr<DeconvolutionND> kernel;
    switch (member) {
        case kFactory:
            kernel = DeconvolutionND::create(instance, s.nd(), k.data(), st.data(), p.data(), 1, s.out_channels,
                                             s.in_channels);
            break;
        case kStandIn:
            kernel = std::make_shared<bench::DeconvolutionPlain>(instance, s.nd(), k.data(), st.data(), p.data(), 1);
            break;
        default: {
            // Slot 0 is a placeholder because kFactory is handled by its own case; kStandIn would
            // index past the end, so it needs its own case too. Taking the type from one creator
            // requires all three to share a signature.
            decltype(&create_tdc_im2col_nosimd) creators[] = {nullptr, create_tdc_im2col_avx2, create_tdc_im2col_sse2,
                                                              create_tdc_im2col_nosimd};
            kernel = creators[member](instance, s.nd(), k.data(), st.data(), p.data(), 1, s.out_channels,
                                      s.in_channels);
        }
    }
    bench::timeKernel(state, *kernel, d);
    setFlops(state, s);
    state.SetLabel(member == kFactory ? std::string("tdc_im2col_") + factoryMember()
                   : member == kStandIn ? std::string("plain_loop")
                                        : std::string("tdc_im2col_") + kMemberNames[member]);
}

// Columns = input^T x weight by one built-in SGEMM ([positions, C_out k k]),
// summed into the output by col2im, then the bias.
void BM_SgemmCol2im(benchmark::State& state, const Shape& s, int threads) {
    auto instance = instanceOf(threads);
    Data d(s, instance);
    // N is the length of one column: every output channel's full kernel window for one input
    // position. The first shape gives 256 positions and N = 128 * 4 * 4 = 2048.
    const unsigned positions = s.size[0] * s.size[1], N = s.out_channels * s.kernel * s.kernel;
    Tensor matrix(TensorUtil::Shape({positions, N}), instance);
    // Solves the output size formula for the output padding: k3s2p1op1 gives 112 + 2 - 3 - 110 =
    // 1. Axis 0 is enough for both axes, since a shape has one out_pad.
    const unsigned extra = s.out(0) + 2 * s.pad - s.kernel - (s.size[0] - 1) * s.stride;
    const unsigned out_positions = s.out(0) * s.out(1);
    blas::SimdBlasModule module(instance->getThreadPool());
    module.setSingleThread(threads == 1);
    for (auto _ : state) {
        // The input is stored as C_in rows of positions values, hence the transpose and the
        // leading dimension of positions. A beta of 0 overwrites matrix, so it needs no clearing
        // between iterations.
        module.sgemm(true, false, positions, N, s.in_channels, 1.0f, d.in.data.get(), positions, d.weight.data.get(),
                     N, 0.0f, matrix.data.get(), N);
        // col2im adds into the output, so without this the sums of earlier iterations would pile
        // up. The clearing is part of the measured time.
        d.out.fill(0.0f);
        TensorMath::col2im(d.out, matrix, s.kernel, s.kernel, s.stride, s.stride, s.pad, s.pad, extra, extra, 0,
                           int(s.out_channels));
        bench::addBias(d.out.data.get(), d.bias.data.get(), s.out_channels, out_positions);
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
    state.SetLabel("sgemm+col2im");
}

// The 3-D route: the same SGEMM, then the columns summed into the output by
// a plain loop (the tensor library's col2im is 2-D), then the bias.
void BM_SgemmCol2im3D(benchmark::State& state, const Shape& s, int threads) {
    auto instance = instanceOf(threads);
    Data d(s, instance);
    const unsigned positions = s.size[0] * s.size[1] * s.size[2], kv = s.kernel * s.kernel * s.kernel;
    const unsigned N = s.out_channels * kv;
    const unsigned o0 = s.out(0), o1 = s.out(1), o2 = s.out(2);
    // Widened before multiplying, as this is also the stride between output channels: 16 * 56 * 56
    // = 50,176 here.
    const size_t out_positions = size_t(o0) * o1 * o2;
    Tensor matrix(TensorUtil::Shape({positions, N}), instance);
    blas::SimdBlasModule module(instance->getThreadPool());
    module.setSingleThread(threads == 1);
    for (auto _ : state) {
        module.sgemm(true, false, positions, N, s.in_channels, 1.0f, d.in.data.get(), positions, d.weight.data.get(),
                     N, 0.0f, matrix.data.get(), N);
        float* out = d.out.data.get();
        // Each channel starts at its bias, which takes the place of both the zero fill and a bias
        // pass at the end. Because it assigns, it also discards the previous iteration's sums.
        for (unsigned c = 0; c < s.out_channels; ++c) {
            const float b = d.bias[c];
            for (size_t q = 0; q < out_positions; ++q) out[c * out_positions + q] = b;
        }
        const float* m = matrix.data.get();
        // Visits input positions with x fastest, the order of the matrix rows, so m moves on by N
        // each step. This loop stays on the calling thread whatever the thread count; only the
        // SGEMM is given the pool.
        for (unsigned z = 0; z < s.size[0]; ++z)
            for (unsigned y = 0; y < s.size[1]; ++y)
                for (unsigned x = 0; x < s.size[2]; ++x, m += N)
                    for (unsigned c = 0; c < s.out_channels; ++c)
                        for (unsigned kz = 0; kz < s.kernel; ++kz) {
                            // Converted to int before the padding is taken off, so a position
                            // cropped by the padding turns negative and is skipped: with pad 1, z
                            // = 0 and kz = 0 would give -1.
                            const int oz = int(z * s.stride + kz) - int(s.pad);
                            if (oz < 0 || oz >= int(o0)) continue;
                            for (unsigned ky = 0; ky < s.kernel; ++ky) {
                                const int oy = int(y * s.stride + ky) - int(s.pad);
                                if (oy < 0 || oy >= int(o1)) continue;
                                float* row = out + c * out_positions + (size_t(oz) * o1 + oy) * o2;
                                // Within a column the channel is outermost, then kz, ky and kx.
                                // With kernel 2, c = 1, kz = 1 and ky = 0 start at 8 + (2 + 0) * 2
                                // = 12.
                                const float* col = m + c * kv + (kz * s.kernel + ky) * s.kernel;
                                for (unsigned kx = 0; kx < s.kernel; ++kx) {
                                    const int ox = int(x * s.stride + kx) - int(s.pad);
                                    if (ox >= 0 && ox < int(o2)) row[ox] += col[kx];
                                }
                            }
                        }
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
    state.SetLabel("sgemm+col2im_loop");
}

void registerAll() {
    // Registers 48 benchmarks: four shapes, two thread counts, five members plus one SGEMM route
    // each.
    for (const Shape& s : kShapes)
        for (int threads : {1, 8}) {
            // The count in the name is the size passed to instanceOf, not the benchmark library's
            // own thread setting. Real time is used below because CPU time of the main thread
            // would miss work done on pool threads.
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            for (Member m : {kFactory, kAvx2, kSse2, kNosimd, kStandIn})
                benchmark::RegisterBenchmark((std::string("Deconv/") + kMemberNames[m] + "/" + suffix).c_str(),
                                             BM_Kernel, m, s, threads)
                    ->UseRealTime()
                    ->MinTime(0.1);
            // The 2-D and 3-D routes share a name prefix; exactly one is registered per shape, and
            // their labels tell them apart.
            if (s.nd() == 2)
                benchmark::RegisterBenchmark(("Deconv/sgemm_col2im/" + suffix).c_str(), BM_SgemmCol2im, s, threads)
                    ->UseRealTime()
                    ->MinTime(0.1);
            if (s.nd() == 3)
                benchmark::RegisterBenchmark(("Deconv/sgemm_col2im/" + suffix).c_str(), BM_SgemmCol2im3D, s, threads)
                    ->UseRealTime()
                    ->MinTime(0.1);
        }
}

}  // namespace
}  // namespace tovra

// registerAll is passed as a function, not called here, so runBenches decides when the benchmarks
// are registered.
int main(int argc, char** argv) { return tovra::bench::runBenches(argc, argv, tovra::registerAll, false); }
