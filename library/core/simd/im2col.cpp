// The im2col families' dispatchers and what their members share: parameters,
// packed weights and bias, the cached job split and the run frame.
#include "core/simd/im2col.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/simd/convolution_dispatch.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_logic.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// The group count is ignored: this family takes every grouping, including depthwise.
bool Im2Col2D::available(unsigned) { return true; }

std::shared_ptr<Im2Col2D> Im2Col2D::create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w,
                                           unsigned stride_h, unsigned stride_w, unsigned pad_top, unsigned pad_left,
                                           unsigned dilation_h, unsigned dilation_w, unsigned group,
                                           unsigned output_channels, unsigned in_channels_per_group) {
    return pick_convolution(Util::CPUInfo::getInstance(), create_im2col_2d_avx512, create_im2col_2d_avx2,
                            create_im2col_2d_sse2, create_im2col_2d_neon, create_im2col_2d_nosimd, std::move(instance),
                            kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w, group,
                            output_channels, in_channels_per_group);
}

std::shared_ptr<Im2ColND> Im2ColND::create(std::weak_ptr<TovraInstance> instance, unsigned ndim, const unsigned* kernel,
                                           const unsigned* stride, const unsigned* pads, const unsigned* dilation,
                                           unsigned group, unsigned out_channels, unsigned in_channels_per_group) {
    return pick_convolution(Util::CPUInfo::getInstance(), create_im2col_nd_avx512, create_im2col_nd_avx2,
                            create_im2col_nd_sse2, create_im2col_nd_neon, create_im2col_nd_nosimd, std::move(instance),
                            ndim, kernel, stride, pads, dilation, group, out_channels, in_channels_per_group);
}

// Transposes each run of 4 output channels so that the 4 weights of one reduction index lie side
// by side, as the members' multiply loops broadcast them. The source is row-major, group by output
// channel by reduction index; packed must hold group * blocks * 4 * reduction floats, more than
// the source when out_per_group is no multiple of 4.
void pack_weight_blocks(float* packed, const float* weight, int group, int out_per_group, int reduction) {
    const int blocks = (out_per_group + 3) / 4;
    for (int g = 0; g < group; ++g) {
        for (int b = 0; b < blocks; ++b) {
            // With 6 channels a group there are 2 blocks: the first has 4 lanes, the second 6 - 4
            // = 2.
            const int lanes = out_per_group - 4 * b < 4 ? out_per_group - 4 * b : 4;
            const float* rows = weight + size_t(4 * b) * reduction;
            for (int k = 0; k < reduction; ++k) {
                // Lanes past the last channel are filled with zeros, so a partial block has the
                // same size as a full one and the block step stays constant.
                for (int j = 0; j < 4; ++j) packed[4 * k + j] = j < lanes ? rows[size_t(j) * reduction + k] : 0.0f;
            }
            packed += size_t(4) * reduction;
        }
        // The source moves on by the real channel count while packed has moved by whole blocks, so
        // every group starts on a block boundary.
        weight += size_t(out_per_group) * reduction;
    }
}

// Inverse of pack_weight_blocks for blocks still in its order. A member that rearranged them must
// restore that order first, or the weights come out swapped between channels.
void unpack_weight_blocks(float* weight, const float* packed, int group, int out_per_group, int reduction) {
    const int blocks = (out_per_group + 3) / 4;
    for (int g = 0; g < group; ++g) {
        for (int b = 0; b < blocks; ++b) {
            const int lanes = out_per_group - 4 * b < 4 ? out_per_group - 4 * b : 4;
            float* rows = weight + size_t(4 * b) * reduction;
            // Only the real lanes are copied back; the zero fill has no place in the caller's
            // tensor, which holds exactly group * out_per_group * reduction floats.
            for (int k = 0; k < reduction; ++k)
                for (int j = 0; j < lanes; ++j) rows[size_t(j) * reduction + k] = packed[4 * k + j];
            packed += size_t(4) * reduction;
        }
        weight += size_t(out_per_group) * reduction;
    }
}

void pack_bias(float* packed, const float* bias, int group, int out_per_group) {
    // Each group's bias starts at a multiple of 4, in step with the weight blocks: with 6 channels
    // a group the stride is 8, so channel 0 of group 1 moves from index 6 to index 8.
    const int stride = (out_per_group + 3) & ~3;
    for (int g = 0; g < group; ++g) {
        for (int m = 0; m < out_per_group; ++m) packed[g * stride + m] = bias[g * out_per_group + m];
    }
}

// ---- 2-D ----

Im2Col2DCommon::Im2Col2DCommon(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w,
                               unsigned stride_h, unsigned stride_w, unsigned pad_top, unsigned pad_left,
                               unsigned dilation_h, unsigned dilation_w, unsigned group, unsigned output_channels,
                               unsigned in_channels_per_group)
    : instance(std::move(instance)),
      kernel_h(int(kernel_h)),
      kernel_w(int(kernel_w)),
      stride_h(int(stride_h)),
      stride_w(int(stride_w)),
      pad_top(int(pad_top)),
      pad_left(int(pad_left)),
      dilation_h(int(dilation_h)),
      dilation_w(int(dilation_w)),
      group(int(group)),
      out_channels_per_group(int(output_channels / group)),
      in_channels_per_group(int(in_channels_per_group)),
      stride_one(stride_h == 1 && stride_w == 1) {}

// The creators call this on the new kernel to choose a panel product, so it must depend on
// constructor parameters only, not on weights or shapes.
PanelKernel::Geometry Im2Col2DCommon::panel_geometry() const {
    PanelKernel::Geometry g;
    g.kernel_h = kernel_h;
    g.kernel_w = kernel_w;
    g.stride_h = stride_h;
    g.stride_w = stride_w;
    g.pad_top = pad_top;
    g.pad_left = pad_left;
    g.dilation_h = dilation_h;
    g.dilation_w = dilation_w;
    g.group = group;
    g.out_per_group = out_channels_per_group;
    g.in_per_group = in_channels_per_group;
    return g;
}

// With a panel attached the panel alone holds the weights and this object's own blocks stay unset.
// The panel therefore has to be attached before the weights arrive.
void Im2Col2DCommon::set_weight(const Tensor& weight) {
    if (panel) return panel->set_weight(weight.data.get());
    const int K = reduction();
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, size_t(group) * 4 * K * ((out_channels_per_group + 3) / 4));
    pack_weight_blocks(packed.get(), weight.data.get(), group, out_channels_per_group, K);
    // The member's reordering works in place on the fresh blocks, which become visible through
    // weights only once finished.
    arrange_weights(packed.get());
    weights = std::move(packed);
}

// The span covers the weights as the active path reads them, so their order depends on the member
// or the panel. It is empty until set_weight has run.
WeightSpan Im2Col2DCommon::weight_span() const {
    if (panel) return panel->weight_span();
    if (!weights) return {};
    return {weights.get(), uint64_t(group) * reduction() * out_per_group4()};
}

// A null pointer turns the call into a query: it returns whether the weights are held and writes
// nothing.
bool Im2Col2DCommon::get_weight(float* weight) const {
    if (panel) return panel->get_weight(weight);
    if (!weights) return false;
    if (!weight) return true;
    // AVX2 leaves the blocks as packed, so they can be read directly; AVX-512 interleaves the
    // weights of neighbouring reduction indices and takes the longer way below.
    if (blocks_as_packed()) {
        unpack_weight_blocks(weight, weights.get(), group, out_channels_per_group, reduction());
        return true;
    }
    // The member's order undone on a copy of the blocks.
    std::vector<float> blocks(weights.get(), weights.get() + size_t(group) * reduction() * out_per_group4());
    // Restoring happens in place, hence the copy: undoing the order in weights itself would break
    // the next compute.
    restore_weights(blocks.data());
    unpack_weight_blocks(weight, blocks.data(), group, out_channels_per_group, reduction());
    return true;
}

void Im2Col2DCommon::set_bias(const Tensor& bias_tensor) {
    if (panel) return panel->set_bias(bias_tensor.data.get());
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, size_t(group) * out_per_group4());
    pack_bias(packed.get(), bias_tensor.data.get(), group, out_channels_per_group);
    bias = std::move(packed);
}

// Shapes of fewer than three axes are skipped, since the channel axis is addressed as -3 from the
// end.
void Im2Col2DCommon::plan(const TensorUtil::Shape& out_shape) {
    if (panel && out_shape.getDim() >= 3)
        panel->plan(int(out_shape.getOuterSize(-3)), int(out_shape.get(-2)), int(out_shape.get(-1)),
                    pool_thread_count(instance));
}

// The panel product's tiles, on a pool only.
bool Im2Col2DCommon::output_tiles_pay() const {
    return panel && panel->output_tiles_pay() && pool_thread_count(instance) > 1;
}

// Has to agree with compute(), which hands the panel no residual once either activation is set; a
// caller told otherwise would count on an addition that does not happen.
bool Im2Col2DCommon::takes_output_residual(const TensorUtil::Shape& out_shape) const {
    return panel && !activation_normal && !activation_pos && panel->takes_output_residual(out_shape);
}

bool Im2Col2DCommon::takes_skip_first() const { return panel && panel->takes_skip_first(); }

// Runs the panel product when one is attached, and otherwise splits the output into units of up to
// 8 positions and runs them as ranges through proc_work_unit.
void Im2Col2DCommon::compute(Tensor& out, const Tensor& in) {
    // The workers reach the tensors through these raw pointers, which are meaningful only while
    // this call runs.
    out_tensor = &out;
    in_tensor = &in;
    start_activations();
    if (panel) {
        // Clears the panel's per-call pointers on every way out, exceptions included, so that a
        // later compute cannot write to tiles or add a residual belonging to this one.
        struct Reset {
            PanelKernel& product;
            ~Reset() {
                product.set_output_tiles(nullptr);
                product.set_output_residual(nullptr);
            }
        } reset{*panel};
        panel->set_output_tiles(output_tiles);
        panel->set_output_residual(activation_normal || activation_pos ? nullptr : output_residual);
        panel->set_output_kept(output_read_next && (output_read_pooled || pool_thread_count(instance) == 1));
        panel->compute(out.data.get(), in.data.get(), planes_of(out.shape, in.shape), instance, activation_normal.get(), activation_pos.get());
        // Both results are read before the guard's destructor resets the panel's tiles and
        // residual.
        tiles_reported = panel->reported_output_tiles();
        residual_applied = output_residual && panel->applied_output_residual();
        return;
    }
    // Must come before the scratch request, which is sized from the range_floats and the ranges
    // set here.
    setup_job_params();
    // The ranges' column blocks and tiles, from the instance's layer scratch
    // for this compute.
    const std::shared_ptr<float> held =
        layer_scratch(instance, uint64_t(range_floats) * uint64_t(range_count()), own_scratch, own_scratch_floats);
    // The member is a plain pointer; held owns the memory and stays in scope until run_ranges has
    // returned.
    ranges_scratch = held.get();
    run_ranges<Im2Col2DCommon, &Im2Col2DCommon::proc_work_unit>(instance, range_count(), this);
}

void Im2Col2DCommon::setup_job_params() {
    const TensorUtil::Shape& out_shape = out_tensor->shape;
    const TensorUtil::Shape& in_shape = in_tensor->shape;
    // The split depends on the two shapes and on parameters fixed at construction, so repeated
    // computes on equal shapes skip the rest.
    if (split_valid && out_shape == cached_out_shape && in_shape == cached_in_shape) return;

    Geometry g;
    g.in_h = int(in_shape.get(-2));
    g.in_w = int(in_shape.get(-1));
    g.in_row = g.in_h == 1 ? g.in_w : int(in_shape.getStride(-2));
    g.in_channel = int(in_shape.getStride(-3));
    g.in_image = int(in_shape.getStride(-4));
    g.out_h = int(out_shape.get(-2));
    g.out_w = int(out_shape.get(-1));
    g.out_row = g.out_h == 1 ? g.out_w : int(out_shape.getStride(-2));
    g.out_channel = int(out_shape.getStride(-3));
    g.out_image = int(out_shape.getStride(-4));
    const int images = int(out_shape.getOuterSize(-3));
    // An output width of 20 gives 3 blocks of 8, the last with 4 valid positions; full_block_width
    // below is then 16.
    const int blocks = (g.out_w + 7) / 8;
    // A unit is one block of one output row, for one group of one image; groups are thus spread
    // over the ranges too.
    const int units = blocks * g.out_h * images * group;

    // A split that fails part-way must not be taken for the cached one.
    split_valid = false;
    // An empty output gets a job without ranges, and that result is cached like any other.
    if (units <= 0) {
        job.params.clear();
    } else {
        const int threads = pool_thread_count(instance);
        // One thread takes everything as a single range; a pool gets four ranges a thread, so a
        // slow range holds up less of the work.
        job.init(units, threads == 1 ? 1 : 4 * threads, 0);
        // One range needs 8 floats for each reduction index of its column block and for each
        // output channel of its tile. The sum is rounded up to 16 floats, 64 bytes, so all ranges
        // keep the alignment of the first: 6 channels and a reduction of 27 need 264 floats and
        // get 272.
        range_floats = (int64_t(out_channels_per_group + reduction()) * 8 + 15) & ~int64_t(15);
    }
    cached_out_shape = out_shape;
    cached_in_shape = in_shape;
    blocks_per_row = blocks;
    full_block_width = g.out_w & ~7;
    geometry = g;
    split_valid = true;
}

// ---- N-D ----

Im2ColNDCommon::Im2ColNDCommon(std::weak_ptr<TovraInstance> instance, unsigned ndim, const unsigned* kernel,
                               const unsigned* stride, const unsigned* pads, const unsigned* dilation, unsigned group,
                               unsigned out_channels, unsigned in_channels_per_group)
    : instance(std::move(instance)),
      group(int(group)),
      out_channels_per_group(int(out_channels / group)),
      in_channels_per_group(int(in_channels_per_group)) {
    dim_params.resize(ndim);
    for (unsigned a = 0; a < ndim; ++a) {
        dim_params[a] = {int(kernel[a]), int(stride[a]), int(pads[a]), int(dilation[a])};
        kernel_volume *= int(kernel[a]);
    }
}

// Maps the single axis of a 1-D kernel onto the panel's width. A kernel_w of 0 marks a geometry
// that does not apply.
PanelKernel::Geometry Im2ColNDCommon::line_geometry() const {
    PanelKernel::Geometry g;
    g.kernel_w = 0;
    if (ndim() != 1) return g;
    const DIM_PARAM& p = dim_params[0];
    g.kernel_w = p.kernel;
    g.stride_w = p.stride;
    g.pad_left = p.pad;
    g.dilation_w = p.dilation;
    g.group = group;
    g.out_per_group = out_channels_per_group;
    g.in_per_group = in_channels_per_group;
    return g;
}

// Covers 1x1x1 kernels without padding by treating each frame as a plane. The stride of the first
// axis has no field here; compute() applies it through the step between input images.
PanelKernel::Geometry Im2ColNDCommon::strided_point_geometry() const {
    PanelKernel::Geometry g;
    g.kernel_w = 0;
    if (ndim() != 3) return g;
    for (const DIM_PARAM& p : dim_params)
        if (p.kernel != 1 || p.pad != 0) return g;
    g.kernel_w = 1;
    g.stride_h = dim_params[1].stride;
    g.stride_w = dim_params[2].stride;
    g.group = group;
    g.out_per_group = out_channels_per_group;
    g.in_per_group = in_channels_per_group;
    return g;
}

// Without a panel, only kernels of at least kTrimMinTaps taps can give their weights back. A null
// pointer again only asks.
bool Im2ColNDCommon::get_weight(float* weight) const {
    if (panel) return panel->get_weight(weight);
    // Long kernels keep their blocks unarranged beside the walk's order.
    if (!plain_weights) return false;
    if (weight) unpack_weight_blocks(weight, plain_weights.get(), group, out_channels_per_group, reduction());
    return true;
}

// The answer can change after a compute on new shapes, because setup_job_param decides trim_taps
// anew.
WeightSpan Im2ColNDCommon::weight_span() const {
    if (panel) return panel->weight_span();
    // Units that sum the reaching taps alone read the unarranged blocks.
    const float* read = trim_taps && plain_weights ? plain_weights.get() : weights.get();
    if (!read) return {};
    return {read, uint64_t(group) * reduction() * out_per_group4()};
}

// The numbers must describe the planes compute() will pass: for three axes the output frames act
// as images, for one axis the height is 1.
void Im2ColNDCommon::plan(const TensorUtil::Shape& out_shape) {
    if (panel && ndim() == 3 && out_shape.getDim() == 5)
        panel->plan(int(out_shape.get(2)), int(out_shape.get(3)), int(out_shape.get(4)), pool_thread_count(instance));
    else if (panel && out_shape.getDim() >= 3)
        panel->plan(int(out_shape.get(0)), 1, int(out_shape.get(2)), pool_thread_count(instance));
}

// Switches for good from the panel product to the gathering path, rebuilding this object's own
// weights and bias from what the panel and panel_bias hold.
void Im2ColNDCommon::leave_panel() {
    const TensorUtil::Shape shape({unsigned(group * out_channels_per_group), unsigned(in_channels_per_group),
                                   unsigned(kernel_volume)});
    Tensor weight(shape, instance);
    // The panel is moved out first: set_weight and set_bias forward to it while the member is set,
    // and would never fill the own blocks.
    std::unique_ptr<PanelKernel> product = std::move(panel);
    if (!product->get_weight(weight.data.get()))
        throw Util::Exceptions::TovraInternalLogicError("The panel product no longer holds its weight.");
    set_weight(weight);
    if (!panel_bias.empty()) {
        Tensor b(TensorUtil::Shape({1u, unsigned(panel_bias.size()), 1u}), panel_bias.data(),
                 unsigned(panel_bias.size()), instance);
        set_bias(b);
        // Swapping with an empty vector releases the memory, which clear() would keep; it comes
        // after set_bias has read the values.
        std::vector<float>().swap(panel_bias);
    }
}

void Im2ColNDCommon::set_weight(const Tensor& weight) {
    if (panel) return panel->set_weight(weight.data.get());
    const int K = reduction();
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, size_t(group) * 4 * K * ((out_channels_per_group + 3) / 4));
    pack_weight_blocks(packed.get(), weight.data.get(), group, out_channels_per_group, K);
    if (uint64_t(kernel_volume) >= kTrimMinTaps) {
        std::shared_ptr<float> plain;
        const size_t floats = size_t(group) * 4 * K * ((out_channels_per_group + 3) / 4);
        alloc_mem_block<float>(plain, floats);
        // The copy has to be taken before arrange_weights reorders packed in place, as the trimmed
        // path and get_weight both expect the unarranged order.
        std::copy(packed.get(), packed.get() + floats, plain.get());
        plain_weights = std::move(plain);
    }
    arrange_weights(packed.get());
    weights = std::move(packed);
}

// Finds the run of taps along axis a that can touch the input from a unit whose first tap lies at
// start. The last axis counts all 8 lanes of the unit, the others a single position.
void Im2ColNDCommon::reaching_taps(int a, int start, int extent, int& first, int& count) const {
    const DIM_PARAM& p = dim_params[size_t(a)];
    const int64_t lanes = a + 1 == ndim() ? 8 : 1;
    const int64_t s = p.stride, dl = p.dilation, x = start;
    // Tap j reaches position i when 0 <= x + j * dl + i * s < extent, i in [0, lanes).
    const int64_t low = -x - (lanes - 1) * s, high = int64_t(extent) - 1 - x;
    // Rounds up to the first tap the furthest lane can reach. With start -20, stride 1, dilation 2
    // and 8 lanes, low is 13 and lo is 7: tap 7 lies at -6, and lane 7 brings it to 1.
    const int64_t lo = low <= 0 ? 0 : (low + dl - 1) / dl;
    // A negative high is handled apart because integer division truncates toward zero and would
    // let tap 0 in. Continuing the example with extent 10 and 31 taps, high is 29, hi is 14 and
    // count becomes 8.
    const int64_t hi = high < 0 ? -1 : std::min<int64_t>(p.kernel - 1, high / dl);
    first = int(lo);
    count = hi < lo ? 0 : int(hi - lo + 1);
}

void Im2ColNDCommon::set_bias(const Tensor& bias_tensor) {
    if (panel) {
        // An unpacked copy stays here so that leave_panel can set the bias again on the other
        // path.
        panel_bias.assign(bias_tensor.data.get(), bias_tensor.data.get() + size_t(group) * out_channels_per_group);
        return panel->set_bias(bias_tensor.data.get());
    }
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, size_t(group) * out_per_group4());
    pack_bias(packed.get(), bias_tensor.data.get(), group, out_channels_per_group);
    bias = std::move(packed);
}

void Im2ColNDCommon::compute(Tensor& out, const Tensor& in) {
    refuse_pos_activation();
    out_tensor = &out;
    in_tensor = &in;
    start_activations();
    if (panel && ndim() == 3) {
        // The planes of the last two axes at the first axis' stride: every
        // output frame must take an input frame (no end pad past it).
        const int64_t frames = (int64_t(in.shape.get(2)) - 1) / dim_params[0].stride + 1;
        // With 9 input frames at stride 2 the panel can serve 5 output frames; a sixth would read
        // frame 10, past the end, so such shapes go to the path that handles padding.
        if (int64_t(out.shape.get(2)) != frames) leave_panel();
    } else if (panel) {
        const DIM_PARAM& p = dim_params[0];
        const unsigned kernel = unsigned(p.kernel), stride = unsigned(p.stride), dilation = unsigned(p.dilation);
        const unsigned extent = in.shape.get(2);
        // When most taps of a long kernel fall into padding, the gathering path can sum just the
        // reaching ones, which the panel product would not do here.
        if (kernel_volume >= int(kTrimMinTaps) && taps_mostly_in_padding(1, &kernel, &stride, &dilation, &extent))
            leave_panel();
    }
    // Tested again because leave_panel may just have removed the panel.
    if (panel && ndim() == 3) {
        // Each image's output frames are the panel product's images.
        PanelKernel::Planes planes;
        planes.images = int(out.shape.get(2));
        planes.in_h = int(in.shape.get(3));
        planes.in_w = int(in.shape.get(4));
        planes.out_h = int(out.shape.get(3));
        planes.out_w = int(out.shape.get(4));
        planes.in_channel = int64_t(in.shape.getStride(1));
        // Output frame f reads input frame f * stride, so the step between input images carries
        // the first axis' stride.
        planes.in_image = int64_t(in.shape.getStride(2)) * dim_params[0].stride;
        planes.out_channel = int64_t(out.shape.getStride(1));
        planes.out_image = int64_t(out.shape.getStride(2));
        // The image count is taken up by the frames, so the batch is walked out here, one panel
        // run for each entry.
        for (unsigned n = 0; n < out.shape.get(0); ++n)
            panel->compute(out.data.get() + size_t(n) * out.shape.getStride(0),
                           in.data.get() + size_t(n) * in.shape.getStride(0), planes, instance,
                           activation_normal.get(), nullptr);
        return;
    }
    if (panel) {
        // Trailing axes of extent 1 stay in the tensors.
        PanelKernel::Planes planes;
        planes.images = int(out.shape.get(0));
        planes.in_h = planes.out_h = 1;
        planes.in_w = int(in.shape.get(2));
        planes.out_w = int(out.shape.get(2));
        planes.in_channel = int64_t(in.shape.getStride(1));
        planes.in_image = int64_t(in.shape.getStride(0));
        planes.out_channel = int64_t(out.shape.getStride(1));
        planes.out_image = int64_t(out.shape.getStride(0));
        panel->compute(out.data.get(), in.data.get(), planes, instance, activation_normal.get(), nullptr);
        return;
    }
    setup_job_param();
    // The ranges' index, column and tile blocks, from the instance's layer
    // scratch for this compute.
    const std::shared_ptr<float> held =
        layer_scratch(instance, uint64_t(range_floats) * uint64_t(range_count()), own_scratch, own_scratch_floats);
    ranges_scratch = held.get();
    run_ranges<Im2ColNDCommon, &Im2ColNDCommon::proc_work_unit>(instance, range_count(), this);
}

// Builds the size and stride table, the scratch sizes and the job for the current shapes, or
// returns at once when the cached table matches.
void Im2ColNDCommon::setup_job_param() {
    const int n = ndim() + 2;
    const TensorUtil::Shape& in_shape = in_tensor->shape;
    const TensorUtil::Shape& out_shape = out_tensor->shape;
    if (shape_info) {
        const int* cached = shape_info.get();
        bool same = true;
        for (int j = 0; j < n && same; ++j) same = int(in_shape.get(j)) == cached[j];
        // The table holds input sizes, input strides, output sizes and output strides, n entries
        // each, so the output sizes begin at 2 * n.
        for (int j = 0; j < n && same; ++j) same = int(out_shape.get(j)) == cached[2 * n + j];
        if (same) return;
    }

    std::shared_ptr<int> table;
    alloc_mem_block<int>(table, size_t(4) * n);
    int* in_sizes = table.get();
    int* in_strides = in_sizes + n;
    int* out_sizes = in_strides + n;
    int* out_strides = out_sizes + n;
    for (int j = 0; j < n; ++j) {
        in_sizes[j] = int(in_shape.get(j));
        out_sizes[j] = int(out_shape.get(j));
    }
    // Strides are built from the innermost axis outward: sizes 2, 3, 4, 5 give strides 60, 20, 5,
    // 1.
    in_strides[n - 1] = out_strides[n - 1] = 1;
    for (int j = n - 2; j >= 0; --j) {
        in_strides[j] = in_sizes[j + 1] * in_strides[j + 1];
        out_strides[j] = out_sizes[j + 1] * out_strides[j + 1];
    }
    // Units are counted for one image: a 10 by 20 output has 3 blocks in each of 10 rows, so 30.
    // Unlike in the 2-D split, groups do not multiply the count.
    int units = (out_sizes[n - 1] + 7) / 8;
    for (int j = 2; j < n - 1; ++j) units *= out_sizes[j];
    // A unit's box of reaching taps holds at most box_taps of them.
    const size_t axes = dim_params.size();
    std::vector<unsigned> kernel(axes), stride(axes), dilation(axes), extents(axes);
    uint64_t box_taps = 1;
    for (int a = 0; a < ndim(); ++a) {
        const DIM_PARAM& p = dim_params[size_t(a)];
        kernel[a] = unsigned(p.kernel);
        stride[a] = unsigned(p.stride);
        dilation[a] = unsigned(p.dilation);
        extents[a] = unsigned(in_sizes[a + 2]);
        box_taps *= ConvolutionND::reaching_taps(kernel[a], stride[a], dilation[a], extents[a], a + 1 == ndim() ? 8 : 1);
    }
    // Trimming needs plain_weights, since the weights of the reaching taps are picked from the
    // unarranged blocks.
    const bool trim = plain_weights && ConvolutionND::taps_mostly_in_padding(unsigned(ndim()), kernel.data(),
                                                                             stride.data(), dilation.data(),
                                                                             extents.data());
    // The box's weights follow its columns, rounded to whole vectors.
    const int trim_weights = trim ? (group * out_per_group4() * int(box_taps) * in_channels_per_group + 15) & ~15 : 0;
    // in_sizes[1] counts the channels of all groups, so one column block serves a whole unit.
    // Untrimmed, 16 channels and 27 taps take 8 * 16 * 27 = 3456 floats.
    const int col_floats = trim ? 8 * in_sizes[1] * int(box_taps) : 0;
    const int col_size = trim ? col_floats + trim_weights : 8 * in_sizes[1] * kernel_volume;
    const int tile_size = 8 * out_sizes[1];
    // in_start, out_coord, tap_counter and the box's first taps and counts.
    const int index_size = 5 * ndim();

    // The table is committed with the split only, so a split that fails
    // part-way is never taken for the cached one.
    shape_info.reset();
    if (units * in_sizes[0] <= 0) {
        job.params.clear();
    } else {
        const int threads = pool_thread_count(instance);
        job.init(units * in_sizes[0], threads == 1 ? 1 : 4 * threads, 0);
    }
    // The index entries are counted as one float each and share the range's block with the columns
    // and the tile; the total is rounded to 16 floats as in the 2-D split.
    range_floats = (int64_t(index_size) + col_size + tile_size + 15) & ~int64_t(15);
    index_scratch_size = index_size;
    col_block_size = col_size;
    trim_taps = trim;
    trim_col_floats = col_floats;
    out_block_size = tile_size;
    units_per_image = units;
    shape_info = std::move(table);
}

}  // namespace ConvolutionCore

}  // namespace simd
}  // namespace core
}  // namespace tovra
