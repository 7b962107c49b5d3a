// The planar N-D convolution: the 2-D factory's kernel over views of the
// tensors without their leading axes of extent 1.
#include "core/simd/planar_nd.h"

#include <algorithm>

#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// [N, C x leading extents, H, W] of an [N, C, d_0, ..., H, W] shape.
TensorUtil::Shape planeShape(const TensorUtil::Shape& s) {
    // Turns [2, 16, 3, 28, 28] into [2, 48, 28, 28]. The folded axes directly follow the channels
    // in memory, so no element moves, and each group's channels stay contiguous.
    const unsigned d = s.getDim();
    uint64_t channels = s.get(1);
    for (unsigned a = 2; a + 2 < d; ++a) channels *= s.get(int(a));
    return TensorUtil::Shape({s.get(0), unsigned(channels), s.get(int(d) - 2), s.get(int(d) - 1)});
}

// Whether the leading axes of an input and output take the whole window.
bool leadingFolded(const TensorUtil::Shape& in, const TensorUtil::Shape& out, const std::vector<unsigned>& kernel) {
    const unsigned nd = unsigned(kernel.size());
    // Both shapes need batch, channels and nd spatial axes; checking this first keeps the axis
    // reads below in range.
    if (in.getDim() != nd + 2 || out.getDim() != nd + 2) return false;
    for (unsigned a = 0; a + 2 < nd; ++a)
        if (in.get(int(a) + 2) != kernel[a] || out.get(int(a) + 2) != 1) return false;
    return true;
}

}  // namespace

// Tells from the extents known at creation whether the leading axes fold. compute checks again for
// each call, because a later input may be longer there.
bool PlanarND::available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* pads_begin,
                         const unsigned* pads_end, const unsigned* dilations, const unsigned* in_extents) {
    // Below three spatial axes there is no leading axis to fold, and without extents the single
    // position cannot be shown.
    if (nd < 3 || !in_extents) return false;
    // One output position whose window is the whole input on the axis.
    for (unsigned a = 0; a + 2 < nd; ++a)
        if (kernel[a] != in_extents[a] || pads_begin[a] != 0 || pads_end[a] >= strides[a] ||
            (kernel[a] > 1 && dilations[a] != 1))
            return false;
    return true;
}

std::shared_ptr<PlanarND> PlanarND::create(std::weak_ptr<TovraInstance> instance, unsigned nd,
                                           const unsigned* kernel, const unsigned* strides,
                                           const unsigned* pads_begin, const unsigned* pads_end,
                                           const unsigned* dilations, unsigned group, unsigned out,
                                           unsigned in_per_group) {
    return std::make_shared<PlanarND>(std::move(instance), nd, kernel, strides, pads_begin, pads_end, dilations,
                                      group, out, in_per_group);
}

PlanarND::PlanarND(std::weak_ptr<TovraInstance> instance, unsigned nd, const unsigned* kernel,
                   const unsigned* strides, const unsigned* pads_begin, const unsigned* pads_end,
                   const unsigned* dilations, unsigned group, unsigned out, unsigned in_per_group)
    : instance(std::move(instance)),
      kernel(kernel, kernel + nd),
      strides(strides, strides + nd),
      pads_begin(pads_begin, pads_begin + nd),
      pads_end(pads_end, pads_end + nd),
      dilations(dilations, dilations + nd),
      group(group),
      out_channels(out),
      in_per_group(in_per_group) {
    // The last two axes are the plane; nd must be at least 2 or these indices wrap around.
    const unsigned h = nd - 2, w = nd - 1;
    const unsigned pads_h[2] = {pads_begin[h], pads_end[h]}, pads_w[2] = {pads_begin[w], pads_end[w]};
    // The leading taps of an input channel are channels of the plane.
    unsigned folded = in_per_group;
    // For 16 channels per group and a leading kernel of 3 this gives 48, matching the channels
    // planeShape makes of the input, per group.
    for (unsigned a = 0; a + 2 < nd; ++a) folded *= kernel[a];
    planar = Convolution2D::create(this->instance, kernel[h], kernel[w], strides[h], strides[w], pads_h, pads_w,
                                   dilations[h], dilations[w], group, out, folded);
    if (!planar) throw Util::Exceptions::TovraInternalLogicError("No 2-D kernel for a planar convolution.");
}

void PlanarND::set_weight(const Tensor& weight) {
    // The weight goes on in its N-D shape: its floats already lie in the order of [out, folded,
    // height, width].
    planar->set_weight(weight);
    // A kernel that cannot give its weight back leaves a copy here for the
    // N-D kernel an input with longer leading axes needs.
    if (planar->get_weight(nullptr))
        std::vector<float>().swap(own_weight);
    else
        own_weight.assign(weight.data.get(), weight.data.get() + weight.shape.len());
    // The N-D kernel was filled from the previous weight, so compute_nd has to build it again.
    general.reset();
}

bool PlanarND::get_weight(float* weight) const { return planar->get_weight(weight); }

void PlanarND::set_bias(const Tensor& b) {
    planar->set_bias(b);
    // Copied because compute_nd may need the bias for a kernel built after this call.
    bias.assign(b.data.get(), b.data.get() + out_channels);
    general.reset();
}

void PlanarND::set_activation(std::shared_ptr<Activation> a) {
    Convolution::set_activation(a);
    // Kept here as well so that a general kernel built later gets the same activation; one that
    // already exists is updated in place.
    activation = a;
    planar->set_activation(a);
    if (general) general->set_activation(a);
}

void PlanarND::reset_activation() {
    Convolution::reset_activation();
    activation.reset();
    planar->reset_activation();
    if (general) general->reset_activation();
}

void PlanarND::plan(const TensorUtil::Shape& out_shape) {
    // A shape with another number of axes is ignored, since it could not be folded for the planar
    // kernel.
    if (out_shape.getDim() == kernel.size() + 2) planar->plan(planeShape(out_shape));
}

void PlanarND::compute(Tensor& out, const Tensor& in) {
    refuse_pos_activation();
    // Cleared first, so the path through compute_nd, which hands on no callback, reports no tiles.
    tiles_reported = false;
    if (!leadingFolded(in.shape, out.shape, kernel)) return compute_nd(out, in);
    // The callback can go to the planar kernel unchanged: tiles are given as element offsets, and
    // reshaping leaves those as they are. The answer is copied back afterwards because callers ask
    // this object.
    planar->set_output_tiles(output_tiles);
    Tensor plane_out = out.toReshaped(planeShape(out.shape));
    planar->compute(plane_out, in.toReshaped(planeShape(in.shape)));
    tiles_reported = planar->reported_output_tiles();
}

// Handles inputs whose leading axes are not folded. The N-D kernel is built on first use from that
// input's extents and serves later calls until the weight or bias changes.
void PlanarND::compute_nd(Tensor& out, const Tensor& in) {
    if (!general) {
        const unsigned nd = unsigned(kernel.size());
        std::vector<unsigned> extents;
        for (unsigned a = 0; a < nd && a + 2 < in.shape.getDim(); ++a) extents.push_back(in.shape.get(int(a) + 2));
        // Extents are passed only if one was found for each kernel axis; otherwise the factory
        // gets null.
        std::shared_ptr<Convolution> made = ConvolutionND::create(
            instance, nd, kernel.data(), strides.data(), pads_begin.data(), pads_end.data(), dilations.data(), group,
            out_channels, in_per_group, extents.size() == nd ? extents.data() : nullptr);
        std::vector<unsigned> shape = {out_channels, in_per_group};
        shape.insert(shape.end(), kernel.begin(), kernel.end());
        Tensor weight{TensorUtil::Shape(shape), instance};
        // The local copy goes first: it is non-empty just when the planar kernel cannot return its
        // weight.
        if (!own_weight.empty())
            std::copy(own_weight.begin(), own_weight.end(), weight.data.get());
        else if (!planar->get_weight(weight.data.get()))
            throw Util::Exceptions::TovraInternalLogicError("The planar kernel no longer holds its weight.");
        made->set_weight(weight);
        if (!bias.empty()) {
            // For three spatial axes the bias takes the shape [1, out, 1, 1, 1].
            std::vector<unsigned> bias_shape(nd + 2, 1u);
            bias_shape[1] = out_channels;
            made->set_bias(Tensor(TensorUtil::Shape(bias_shape), bias.data(), unsigned(bias.size()), instance));
        }
        if (activation) made->set_activation(activation);
        // Assigned last, so a failure above leaves general null instead of half set up.
        general = std::move(made);
    }
    general->compute(out, in);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
