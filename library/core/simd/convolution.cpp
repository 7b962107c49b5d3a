// The kernel base, the two factories that choose a family from the geometry,
// and the pool access of the run frame.
#include "core/simd/convolution.h"

#include <algorithm>
#include <cstdint>

#include "core/simd/convolution_frame.h"
#include "core/simd/depthwise.h"
#include "core/simd/fft_conv1d.h"
#include "core/simd/im2col.h"
#include "core/simd/indirect_convolution.h"
#include "core/simd/large_kernel.h"
#include "core/simd/planar_nd.h"
#include "core/simd/pointwise.h"
#include "core/simd/winograd.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {
namespace simd {

using namespace ConvolutionCore;

// The default for kernels that cannot give their weight back; the pointer is left untouched.
bool Convolution::get_weight(float*) const { return false; }

bool Convolution::takes_input_scale(const TensorUtil::Shape&) const { return false; }

void Convolution::plan(const TensorUtil::Shape&) {}

Convolution::~Convolution() = default;

// Both members are assigned on every call, so switching from one kind of activation to the other
// leaves no stale one behind.
void Convolution::set_activation(std::shared_ptr<Activation> activation) {
    activation_normal = std::dynamic_pointer_cast<ActivationNormal>(activation);
    activation_pos = std::dynamic_pointer_cast<ActivationWithPos>(activation);
}

void Convolution::reset_activation() {
    activation_normal.reset();
    activation_pos.reset();
}

void Convolution::refuse_pos_activation() const {
    if (activation_pos) throw Util::Exceptions::TovraUnsupportLayer("ConvolutionND isn't support PRelu fusion");
}

// Must precede the run calls of a compute, since an activation may refresh its state here, as the
// clip kernels do when they read their bounds.
void Convolution::start_activations() const {
    if (activation_pos) activation_pos->start();
    if (activation_normal) activation_normal->start();
}

namespace {

// Converts a family's kernel to the base pointer and turns a null one into an exception, so the
// factories never return null.
template <class Family>
std::shared_ptr<Convolution> made(std::shared_ptr<Family> kernel) {
    if (!kernel) throw Util::Exceptions::TovraInternalLogicError("No convolution kernel for this geometry.");
    return kernel;
}

}  // namespace

// The first family that accepts the geometry wins, so the order of the tests is the order of
// preference. Im2col comes last, as the general fallback.
std::shared_ptr<Convolution> Convolution2D::create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                                   unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                                   const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h,
                                                   unsigned dilation_w, unsigned group, unsigned out,
                                                   unsigned in_per_group) {
    const unsigned pad_top = pads_h[0], pad_left = pads_w[0];
    // On its vector rows the depthwise kernel beats Winograd on every
    // depthwise layer the bench measures (3-5 times at 14 to 112); the
    // portable and SSE2 members do not.
    const bool depthwise_first = Depthwise::available(group, out, in_per_group) && Depthwise::has_vector_rows();
    // The three families inside are created without a dilation argument, so a dilated layer must
    // not reach them.
    if (dilation_h == 1 && dilation_w == 1 && !depthwise_first) {
        if (Winograd::available(kernel_h, kernel_w, stride_h, stride_w, group, out, in_per_group))
            return made(Winograd::create(instance, pad_top, pad_left, group, out, in_per_group));
        const unsigned kernel[2] = {kernel_h, kernel_w}, strides[2] = {stride_h, stride_w};
        const unsigned pads[2] = {pad_top, pad_left}, dilations[2] = {1, 1};
        // The pointwise kernel reads each output's own input position, so it
        // serves no end pads either.
        if (PointwiseND::available(2, kernel, strides, pads, dilations, group, out, in_per_group) && pads_h[1] == 0 &&
            pads_w[1] == 0)
            return made(PointwiseND::create(instance, 2, out, in_per_group));
        if (LargeKernel::available(kernel_h, kernel_w, stride_h, stride_w, group))
            return made(LargeKernel::create(instance, kernel_h, kernel_w, pad_top, pad_left, out, in_per_group));
    }
    // Asks for availability alone, not depthwise_first: this also catches dilated layers and those
    // without vector rows that the families above turned down.
    if (Depthwise::available(group, out, in_per_group))
        return made(Depthwise::create(instance, kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h,
                                      dilation_w, group, out, in_per_group));
    if (Im2Col2D::available(group))
        return made(Im2Col2D::create(instance, kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h,
                                     dilation_w, group, out, in_per_group));
    // A null kernel makes this call throw.
    return made(std::shared_ptr<Convolution>());
}

// From one position the input spans extent - 1 steps, and each further lane adds a stride; a tap
// falls every dilation steps. Kernel 64, stride 1, dilation 1, extent 4 and 8 lanes give (3 + 7) /
// 1 + 1 = 11. The test for extent 0 keeps extent - 1 from wrapping. Dilation must not be 0 and
// lanes must be at least 1.
uint64_t ConvolutionND::reaching_taps(uint64_t kernel, uint64_t stride, uint64_t dilation, uint64_t extent,
                                      uint64_t lanes) {
    return extent == 0 ? 0 : std::min<uint64_t>(kernel, (extent - 1 + (lanes - 1) * stride) / dilation + 1);
}

bool ConvolutionND::taps_mostly_in_padding(unsigned nd, const unsigned* kernel, const unsigned* strides,
                                           const unsigned* dilations, const unsigned* in_extents) {
    uint64_t volume = 1, reaching = 1;
    for (unsigned a = 0; a < nd; ++a) {
        // The taps of axis a that reach the input from one position, or from
        // any of 8 consecutive ones on the last axis.
        volume *= kernel[a];
        reaching *= reaching_taps(kernel[a], strides[a], dilations[a], in_extents[a], a + 1 == nd ? 8 : 1);
    }
    // True when at most a quarter of the taps reach the input. On one axis with 11 reaching taps,
    // a kernel of 64 qualifies (44 <= 64) and one of 40 does not (44 > 40). The products are
    // 64-bit, as is the multiplication by 4.
    return nd > 0 && volume >= kTrimMinTaps && reaching * 4 <= volume;
}

// Tries the specialised families first, then the indirect kernel, and ends at im2col, which is
// taken without an availability test. As in 2-D, the first match wins, so moving a test changes
// which kernel a layer gets.
std::shared_ptr<Convolution> ConvolutionND::create(std::weak_ptr<TovraInstance> instance, unsigned nd,
                                                   const unsigned* kernel, const unsigned* strides,
                                                   const unsigned* pads_begin, const unsigned* pads_end,
                                                   const unsigned* dilations, unsigned group, unsigned out,
                                                   unsigned in_per_group, const unsigned* in_extents) {
    // PointwiseND is offered the begin pads only, so the end pads have to be ruled out here.
    bool no_end_pads = true;
    for (unsigned a = 0; a < nd; ++a) no_end_pads = no_end_pads && pads_end[a] == 0;
    if (PointwiseND::available(nd, kernel, strides, pads_begin, dilations, group, out, in_per_group) && no_end_pads)
        return made(PointwiseND::create(instance, nd, out, in_per_group));
    // The FFT plan serves outputs no longer than the input.
    if (FftConv1D::available(nd, kernel, strides, dilations, group, in_per_group) &&
        uint64_t(pads_begin[0]) + pads_end[0] <= uint64_t(kernel[0]) - 1)
        return made(FftConv1D::create(instance, kernel[0], pads_begin[0], out, in_per_group));
    // Leading axes of one output position each: the 2-D kernels over the
    // last two.
    if (PlanarND::available(nd, kernel, strides, pads_begin, pads_end, dilations, in_extents))
        return made(PlanarND::create(instance, nd, kernel, strides, pads_begin, pads_end, dilations, group, out,
                                     in_per_group));
    // Without in_extents the share of taps in the padding is unknown; padded is then false and the
    // indirect kernel stays eligible.
    const bool padded = in_extents && taps_mostly_in_padding(nd, kernel, strides, dilations, in_extents);
    if (!padded && IndirectConvolutionND::available(nd, kernel, strides, dilations, in_per_group, out, group))
        return made(IndirectConvolutionND::create(instance, nd, kernel, strides, pads_begin, dilations, group, out,
                                                  in_per_group));
    if (nd == 0) {
        // No spatial axis left: the tensors still carry one of extent 1.
        const unsigned one[1] = {1}, zero[1] = {0};
        // One axis with kernel, stride and dilation 1 and no pad visits that single position once.
        return made(Im2ColND::create(instance, 1, one, one, zero, one, group, out, in_per_group));
    }
    return made(Im2ColND::create(instance, nd, kernel, strides, pads_begin, dilations, group, out, in_per_group));
}

std::shared_ptr<Util::ThreadPool> convolution_pool(const std::weak_ptr<TovraInstance>& instance) {
    if (instance.expired()) throw Util::Exceptions::TovraInvalidState("Instance is not available.");
    return lock_pool(instance);
}

// Read on every layer's planning path: takes the instance, not the pool.
int pool_thread_count(const std::weak_ptr<TovraInstance>& instance) {
    // pool below is a reference obtained from the instance, so owner has to hold the instance
    // until the count has been read. Locking once also avoids a gap between testing for expiry and
    // using the instance.
    std::shared_ptr<TovraInstance> owner = instance.lock();
    if (!owner) throw Util::Exceptions::TovraInvalidState("Instance is not available.");
    const std::shared_ptr<Util::ThreadPool>& pool = owner->getThreadPoolRef();
    if (!pool) throw Util::Exceptions::TovraInvalidState("thread pool is gone");
    return pool->getThreadNum();
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
