// The FFT convolution family's dispatcher and what its members share:
// parameters, weight and bias copies, the plan with its plan block, the job
// split and the run frame.
#include "core/simd/fft_conv1d.h"

#include <algorithm>
#include <cstring>

#include "core/simd/convolution_dispatch.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/fft_conv1d_logic.h"
#include "core/simd/real_fft.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

bool FftConv1D::available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* dilations,
                          unsigned group, unsigned in_per_group) {
    // nd is tested first, so the arrays are read only for one axis. The product is taken in 64
    // bits so that it cannot wrap: 33 taps by 62 channels is 2046 and fails, by 63 is 2079 and
    // passes.
    return nd == 1 && strides[0] == 1 && group == 1 && dilations[0] == 1 && kernel[0] > 32 &&
           uint64_t(kernel[0]) * in_per_group >= 2048;
}

std::shared_ptr<FftConv1D> FftConv1D::create(std::weak_ptr<TovraInstance> instance, unsigned kernel,
                                             unsigned pad_begin, unsigned out, unsigned in_per_group) {
    return pick_convolution(Util::CPUInfo::getInstance(), create_fft_conv1d_avx512, create_fft_conv1d_avx2,
                            create_fft_conv1d_sse2, create_fft_conv1d_neon, create_fft_conv1d_nosimd,
                            std::move(instance), kernel, pad_begin, out, in_per_group);
}

// Input channels are grouped in chunks of up to 128: 300 channels give chunk = 128 and chunk_count
// = (300 + 127) / 128 = 3. Zero channels give 0 for both without a division by zero. chunk_count
// is computed from chunk, so chunk must be declared before it in the class.
FftConv1DCommon::FftConv1DCommon(std::weak_ptr<TovraInstance> instance, unsigned kernel, unsigned pad,
                                 unsigned out_channels, unsigned in_channels)
    : instance(std::move(instance)),
      kernel(kernel),
      pad(pad),
      out_channels(out_channels),
      in_channels(in_channels),
      chunk(int32_t(std::min(in_channels, 128u))),
      chunk_count(chunk > 0 ? int32_t((in_channels + unsigned(chunk) - 1) / unsigned(chunk)) : 0) {}

void FftConv1DCommon::set_weight(const Tensor& weight) {
    const uint64_t count = uint64_t(out_channels) * in_channels * kernel;
    std::shared_ptr<float> copy;
    alloc_mem_block<float>(copy, count);
    if (count > 0) std::memcpy(copy.get(), weight.data.get(), count * sizeof(float));
    raw_weight = std::move(copy);
}

// A null weight only asks whether weights are set; otherwise the buffer must hold out_channels *
// in_channels * kernel floats.
bool FftConv1DCommon::get_weight(float* weight) const {
    if (!raw_weight) return false;
    const uint64_t count = uint64_t(out_channels) * in_channels * kernel;
    if (weight && count > 0) std::memcpy(weight, raw_weight.get(), count * sizeof(float));
    return true;
}

// Empty until a plan exists. The span covers the spectra, not the raw weights, and counts whole
// chunks: 300 input channels take the room of 384.
WeightSpan FftConv1DCommon::weight_span() const {
    if (!current.block) return {};
    return {weight_spectra(current), uint64_t(chunk_count) * out_channels * uint64_t(current.n) * uint64_t(chunk)};
}

void FftConv1DCommon::set_bias(const Tensor& b) {
    std::shared_ptr<float> copy;
    alloc_mem_block<float>(copy, out_channels);
    if (out_channels > 0) std::memcpy(copy.get(), b.data.get(), size_t(out_channels) * sizeof(float));
    bias = std::move(copy);
}

// The plan must come before the job split, which reads its n, block count and work length.
void FftConv1DCommon::compute(Tensor& out, const Tensor& in) {
    if (activation_pos) throw Util::Exceptions::TovraUnsupportLayer("fft_conv1d isn't support PRelu fusion");
    output = &out;
    input = &in;
    start_activations();
    if (out.shape.len() == 0 || in.shape.len() == 0) return;
    prepare_common();
    setup_job_params();
    run_ranges<FftConv1DCommon, &FftConv1DCommon::proc_work_unit>(instance, range_count(), this);
}

namespace {

int32_t power_of_two_from_16(int64_t x) {
    int64_t p = 16;
    while (p < x) p <<= 1;
    return int32_t(p);
}

}  // namespace

// Picks the transform length and cuts the input into overlapping blocks. For length 1000, kernel
// 41 and pad 20: kp = 41, m0 = 20 and n = min(256, 2048) = 256. A short input trims the kernel: at
// length 5, taps 16 to 24 stay, so kp = 9 and m0 = 4.
void FftConv1DCommon::prepare_common() {
    const int64_t l_in = input->shape.get(2), l_out = output->shape.get(2);
    const int64_t j0 = std::max<int64_t>(0, int64_t(pad) - (l_in - 1));
    const int64_t j1 = std::min<int64_t>(kernel, l_in + pad);
    const int32_t kp = int32_t(j1 - j0);
    const int32_t m0 = int32_t(std::min<int64_t>(pad, l_in - 1));
    const int32_t n = std::min(power_of_two_from_16(std::max<int64_t>(64, 4 * int64_t(kp))),
                               power_of_two_from_16(l_in - 1 + kp));
    const bool same_spectra = current.block && n == current.n && kp == current.kernel && m0 == current.m0;
    if (same_spectra && l_in == current.in_length && l_out == current.out_length) return;

    // A new plan is built apart and committed whole, so a failed allocation
    // leaves the previous one as it was. The block table follows the lengths
    // even when the spectra can stay.
    FftConv1DPlan p = same_spectra ? current : FftConv1DPlan();
    p.kernel = kp;
    p.m0 = m0;
    p.n = n;
    p.work_length = real_fft_work_length(n);
    p.in_length = l_in;
    p.out_length = l_out;
    // The step between block starts. Several blocks occur only when n is at least 4 * kp, so s is
    // positive wherever it divides. In the example s = 256 - 80 = 176 and blocks = (1000 - 41 +
    // 176) / 176 = 6.
    const int32_t s = n - 2 * (kp - 1);
    p.blocks = n >= l_in - 1 + kp ? 1 : int32_t((l_in - kp + s) / s);
    alloc_mem_block<int>(p.table, 5 * uint64_t(p.blocks));
    // Each row holds input start, input count, output start, output count and the index in the
    // block's result where its output begins. In the example, with an output of 1000, block 0 is
    // {0, 216, 0, 196, 20}, block 1 is {176, 216, 196, 176, 40} and block 5 is {880, 120, 900,
    // 100, 40}.
    for (int32_t i = 0; i < p.blocks; ++i) {
        int* e = p.table.get() + 5 * i;
        const bool last = i == p.blocks - 1;
        e[0] = i * s;
        e[1] = int(std::min<int64_t>(l_in - int64_t(i) * s, n - kp + 1));
        e[2] = i == 0 ? 0 : i * s + m0;
        e[3] = last ? int(l_out - e[2]) : s + (i == 0 ? m0 : 0);
        e[4] = kp - 1 - (i == 0 ? m0 : 0);
    }
    if (!same_spectra) {
        const uint64_t floats =
            uint64_t(chunk_count) * out_channels * uint64_t(n) * uint64_t(chunk) + 2 * uint64_t(n);
        alloc_mem_block<unsigned char>(p.block, 4 * (floats + uint64_t(p.work_length)));
        int* work = work_array(p);
        work[0] = 0;
        work[1] = 0;
        // The table is built here on the calling thread, whatever
        // convert_weight transforms; the jobs only read it.
        float* stage = staging(p);
        std::fill(stage, stage + n, 0.0f);
        real_fft(n, 1, stage, work, trig_table(p));
        convert_weight(p, int(j0), int(j1));
    }

    // n or the block count may have changed under an equal output shape; clearing this makes
    // setup_job_params split the work again.
    output_shape = TensorUtil::Shape::empty();
    current = std::move(p);
}

void FftConv1DCommon::setup_job_params() {
    const TensorUtil::Shape& out_shape = output->shape;
    if (out_shape == output_shape) return;
    output_shape = TensorUtil::Shape::empty();
    const int32_t n = current.n;
    work_floats = (current.work_length + 15) & ~15;
    spectra_floats = n * chunk;
    // Room for two spectra, since a kernel can accumulate a pair of outputs at once, the second at
    // acc + n.
    acc_floats = 2 * n;
    staging_floats = current.blocks > 1 ? int32_t(out_channels) * n : 0;
    // One unit is one output channel of one block of one batch item: 2 items, 6 blocks and 64
    // outputs make 768.
    const int64_t units = int64_t(out_shape.get(0)) * current.blocks * out_channels;
    job.init(int32_t(units), pool_thread_count(instance), work_floats + spectra_floats + acc_floats + staging_floats);
    // Cached only once the split has its scratch.
    output_shape = out_shape;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
