// The Winograd F(2x2,3x3) kernel written once over a per-instruction-set Core:
// parameters, transformed weights and bias, the job split, the tile walk, the
// passes over input-channel blocks, bias, activation and borders. Only the
// member files include this, each instantiating it for its own Core.
//
// Transforms (g the 3x3 kernel, d a 4x4 input patch):
//   U = G g G^T,  G = [[1,0,0],[.5,.5,.5],[.5,-.5,.5],[0,0,1]]
//   V = B^T d B,  on (x0,x1,x2,x3): (x0-x2, x1+x2, x2-x1, x3-x1)
//   Y = A^T M A,  on (m0,m1,m2,m3): (m0+m1+m2, m1-m2+m3)
// with M the sum over input channels of U * V element by element; Y is the
// 2x2 cross-correlation of d with g.
//
// A Core supplies, as static functions (its own buffer layouts inside the
// sizes below):
//   convert_weight(dst, src, out, in, oc_block, ic_block, oc_blocks, ic_blocks)
//   weight_row(n, l, i, r)  where convert_weight put row r of U of output
//                     channel l and input channel i in a block of n inputs
//   convert_src_h2w8 / convert_src_h2w4 (dst, src, count, in_h, in_w, y, x,
//                     channel_stride, row_stride)    four / two tiles in a row
//   convert_src_pack2(dst, src_a, src_b, count, in_h, in_w, y_a, x_a, y_b, x_b,
//                     channel_stride, row_stride)    the last tile of a row and
//                                                    the first of the next
//   products_blk4 / products_blk2 (acc, v, u, n_oc, n_ic)  the step's output of
//                     every channel of a block added to acc (16 / 8 per channel)
//   depthwise_blk4 / depthwise_blk2 (acc, v, u)  one channel, u its 16 values
//                     of U row by row
// Every element's terms are combined in the same order by every kind of step,
// so the split into jobs never changes a bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/winograd.h"
#include "util/tensor/shape.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// U = G g G^T of one 3x3 kernel, row by row (U[r][c] at 4r + c). Internal to
// each member file, so every member keeps its own copy under its own flags.
inline void winograd_weight_transform(const float* g, float* U) {
    float S[3], D[3];
    for (int r = 0; r < 3; ++r) {
        S[r] = g[3 * r] + g[3 * r + 1] + g[3 * r + 2];
        D[r] = g[3 * r] - g[3 * r + 1] + g[3 * r + 2];
    }
    U[0] = g[0];
    U[1] = S[0] * 0.5f;
    U[2] = D[0] * 0.5f;
    U[3] = g[2];
    U[4] = (g[0] + g[3] + g[6]) * 0.5f;
    U[5] = (S[0] + S[1] + S[2]) * 0.25f;
    U[6] = (D[0] + D[1] + D[2]) * 0.25f;
    U[7] = (g[2] + g[5] + g[8]) * 0.5f;
    U[8] = (g[0] - g[3] + g[6]) * 0.5f;
    U[9] = (S[0] - S[1] + S[2]) * 0.25f;
    U[10] = (D[0] - D[1] + D[2]) * 0.25f;
    U[11] = (g[2] - g[5] + g[8]) * 0.5f;
    U[12] = g[6];
    U[13] = S[2] * 0.5f;
    U[14] = D[2] * 0.5f;
    U[15] = g[8];
}

// Walks the kernels in the order of the weight blocks: put(block, n, l, i, g)
// for output channel l and input channel i of each block (input block of n
// channels) with g its 3x3 kernel; put places its transform in the Core's
// layout inside the block.
template <class Put>
inline void for_each_weight_block_kernel(float* dst, const float* src, int out, int in, int oc_block, int ic_block,
                                         int oc_block_count, int ic_block_count, Put put) {
    for (int icb = 0; icb < ic_block_count; ++icb) {
        const int n = std::min(ic_block, in - icb * ic_block);
        for (int ocb = 0; ocb < oc_block_count; ++ocb) {
            const int n_oc = std::min(oc_block, out - ocb * oc_block);
            float* block = dst + (int64_t(icb) * oc_block_count + ocb) * oc_block * ic_block * 16;
            for (int l = 0; l < n_oc; ++l)
                for (int i = 0; i < n; ++i)
                    put(block, n, l, i, src + ((int64_t(ocb) * oc_block + l) * in + int64_t(icb) * ic_block + i) * 9);
        }
    }
}

// The kernel values U does not hold as they are (its corners are g[0],
// g[2], g[6] and g[8]).
constexpr int kWinogradInner[5] = {1, 3, 4, 5, 7};

// The geometry a member's panel product is made for.
inline PanelKernel::Geometry winograd_panel_geometry(unsigned pad_top, unsigned pad_left, unsigned group,
                                                     unsigned out_channels, unsigned in_channels) {
    PanelKernel::Geometry g;
    g.kernel_h = g.kernel_w = 3;
    g.pad_top = int(pad_top);
    g.pad_left = int(pad_left);
    g.group = int(group);
    g.out_per_group = int(out_channels / (group ? group : 1));
    g.in_per_group = int(in_channels);
    return g;
}

}  // namespace

template <class Core>
class WinogradLogic final : public Winograd {
public:
    WinogradLogic(std::weak_ptr<TovraInstance> instance, unsigned pad_top, unsigned pad_left, unsigned group,
                  unsigned out_channels, unsigned in_channels)
        : instance(std::move(instance)),
          pad_top(int32_t(pad_top)),
          pad_left(int32_t(pad_left)),
          out_channels(int32_t(out_channels)),
          in_channels(int32_t(in_channels)),
          group(int32_t(group)) {}

    static std::shared_ptr<Winograd> create(std::weak_ptr<TovraInstance> instance, unsigned pad_top,
                                            unsigned pad_left, unsigned group, unsigned out_channels,
                                            unsigned in_channels) {
        auto kernel = std::make_shared<WinogradLogic>(std::move(instance), pad_top, pad_left, group, out_channels,
                                                      in_channels);
        kernel->init_conv_param();
        return kernel;
    }

    // Hands every later set_weight, set_bias and compute to the panel
    // product, which keeps its own transformed weights (nothing when
    // product is empty).
    void attach_panel(std::unique_ptr<PanelKernel> product) {
        if (!product) return;
        panel = std::move(product);
    }

    void set_weight(const Tensor& w) override {
        if (panel) return panel->set_weight(w.data.get());
        const float* src = w.data.get();
        const int64_t kernels = int64_t(out_channels) * in_channels;
        // U's corners and these values give the weight back, so the kernel
        // can stand in for its converted copy.
        std::shared_ptr<float> kept;
        alloc_mem_block<float>(kept, uint64_t(5) * uint64_t(std::max<int64_t>(kernels, 1)));
        for (int64_t k = 0; k < kernels; ++k)
            for (int i = 0; i < 5; ++i) kept.get()[k * 5 + i] = src[k * 9 + kWinogradInner[i]];
        // Made with the first weight, so a kernel that hands its weight to a
        // panel product never holds it.
        if (!weight_buf) alloc_mem_block<float>(weight_buf, weight_floats);
        if (group == 1)
            Core::convert_weight(weight_buf.get(), src, out_channels, in_channels, oc_block, ic_block,
                                 oc_block_count, ic_block_count);
        else
            for (int64_t k = 0; k < kernels; ++k) winograd_weight_transform(src + k * 9, weight_buf.get() + k * 16);
        inner = std::move(kept);
    }

    WeightSpan weight_span() const override {
        if (panel) return panel->weight_span();
        if (!weight_buf) return {};
        return {weight_buf.get(), weight_floats};
    }

    bool get_weight(float* weight) const override {
        if (panel) return panel->get_weight(weight);
        if (!inner) return false;
        if (!weight) return true;
        for (int o = 0; o < out_channels; ++o)
            for (int c = 0; c < in_channels; ++c) {
                const int64_t k = int64_t(o) * in_channels + c;
                const float *row0, *row3;
                if (group == 1) {
                    const int ocb = o / oc_block, l = o % oc_block, icb = c / ic_block, i = c % ic_block;
                    const int n = std::min(ic_block, in_channels - icb * ic_block);
                    const float* block =
                        weight_buf.get() + (int64_t(icb) * oc_block_count + ocb) * oc_block * ic_block * 16;
                    row0 = block + Core::weight_row(n, l, i, 0);
                    row3 = block + Core::weight_row(n, l, i, 3);
                } else {
                    row0 = weight_buf.get() + k * 16;
                    row3 = row0 + 12;
                }
                float* g = weight + k * 9;
                g[0] = row0[0];
                g[2] = row0[3];
                g[6] = row3[0];
                g[8] = row3[3];
                for (int i = 0; i < 5; ++i) g[kWinogradInner[i]] = inner.get()[k * 5 + i];
            }
        return true;
    }

    void set_bias(const Tensor& b) override {
        if (panel) return panel->set_bias(b.data.get());
        if (out_channels > 0) std::memcpy(bias_buf.get(), b.data.get(), size_t(out_channels) * sizeof(float));
    }

    void compute(Tensor& out, const Tensor& in) override {
        out_tensor = &out;
        in_tensor = &in;
        start_activations();
        if (panel) {
            const Plane ip = plane_of(in.shape), op = plane_of(out.shape);
            PanelKernel::Planes p;
            p.images = int(out.shape.getOuterSize(-3));
            p.in_h = ip.h;
            p.in_w = ip.w;
            p.out_h = op.h;
            p.out_w = op.w;
            p.in_channel = ip.channel;
            p.in_image = ip.batch;
            p.out_channel = op.channel;
            p.out_image = op.batch;
            // The chain's Add goes to the panel product where no activation
            // comes before it.
            struct Reset {
                PanelKernel& product;
                ~Reset() { product.set_output_residual(nullptr); }
            } reset{*panel};
            panel->set_output_residual(activation_normal || activation_pos ? nullptr : output_residual);
            panel->compute(out.data.get(), in.data.get(), p, instance, activation_normal.get(), activation_pos.get());
            residual_applied = output_residual && panel->applied_output_residual();
            return;
        }
        setup_job_params();
        const int jobs = int(job.params.size());
        if (group == 1) {
            // The ranges' transformed inputs and sums, from the instance's
            // layer scratch for this compute.
            const std::shared_ptr<float> held =
                layer_scratch(instance, uint64_t(range_floats) * uint64_t(jobs), own_scratch, own_scratch_floats);
            ranges_scratch = held.get();
            run_ranges<WinogradLogic, &WinogradLogic::proc_normal>(instance, jobs, this);
        } else
            run_ranges<WinogradLogic, &WinogradLogic::proc_depthwise>(instance, jobs, this);
    }

    bool takes_output_residual(const TensorUtil::Shape& out_shape) const override {
        return panel && !activation_normal && !activation_pos && panel->takes_output_residual(out_shape);
    }

    // Test view of the split: the ranges of the last set-up.
    const Job& job_split() const { return job; }

private:
    // Strides of a tensor as the walk reads it.
    struct Plane {
        int64_t batch, channel;
        int row;
        int h, w;
    };

    static Plane plane_of(const TensorUtil::Shape& s) {
        Plane p;
        p.batch = int64_t(s.getStride(-4));
        p.h = int(s.get(-2));
        p.w = int(s.get(-1));
        p.row = p.h == 1 ? p.w : int(s.getStride(-2));
        if (s.get(-3) == 1)
            p.channel = p.h == 1 ? int64_t(p.w) : int64_t(s.getStride(-2)) * p.h;
        else
            p.channel = int64_t(s.getStride(-3));
        return p;
    }

    void init_conv_param() {
        if (group == 1) {
            const int T = std::max(1, pool_thread_count(instance));
            int32_t ob = std::min<int32_t>(out_channels, std::max<int32_t>(64, (out_channels + T - 1) / T));
            oc_block = (ob + 1) & ~1;
            ic_block = std::min<int32_t>(in_channels, 32);
            oc_block_count = oc_block > 0 ? (out_channels + oc_block - 1) / oc_block : 0;
            ic_block_count = ic_block > 0 ? (in_channels + ic_block - 1) / ic_block : 0;
            weight_floats = uint64_t(16) * oc_block_count * oc_block * ic_block * ic_block_count;
        } else {
            oc_block = out_channels;
            ic_block = in_channels;
            oc_block_count = 1;
            ic_block_count = 1;
            weight_floats = uint64_t(16) * out_channels * in_channels;
        }
        alloc_mem_block<float>(bias_buf, uint64_t(out_channels));
        if (out_channels > 0) std::memset(bias_buf.get(), 0, size_t(out_channels) * sizeof(float));
    }

    void setup_job_params() {
        const TensorUtil::Shape& out_shape = out_tensor->shape;
        const TensorUtil::Shape& in_shape = in_tensor->shape;
        if (split_valid && out_shape == out_shape_cache && in_shape == in_shape_cache) return;
        // The caches are committed with a complete split only, so a set-up
        // that fails part-way is redone by the next compute.
        split_valid = false;
        const int out_h = int(out_shape.get(-2)), out_w = int(out_shape.get(-1));
        tiles_h = (out_h + 1) / 2;
        tiles_w = (out_w + 1) / 2;
        tile_pairs = int32_t((int64_t(tiles_h) * tiles_w + 1) / 2);
        even_h = out_h & ~1;
        even_w = out_w & ~1;
        const int64_t N = int64_t(out_shape.getOuterSize(-3));
        int64_t units, jobs = 1;
        int32_t scratch = 0;
        if (group == 1) {
            units = int64_t(oc_block_count) * N * tile_pairs;
            scratch = 64 * ic_block + 16 * oc_block;
        } else {
            units = N * int64_t(out_shape.get(-3));
        }
        if (units > 0) {
            const int T = pool_thread_count(instance);
            if (T != 1) {
                const uint64_t work = group == 1 ? uint64_t(48) * uint64_t(units) * uint64_t(ic_block) *
                                                       uint64_t(oc_block) * uint64_t(ic_block_count)
                                                 : uint64_t(48) * uint64_t(units) * uint64_t(tile_pairs);
                if (work >= 143360u)
                    jobs = std::min<int64_t>(group == 1 ? 4 * int64_t(T) : int64_t(T), int64_t(work / 143360u));
                // A job reads the weights of every (image, block) segment it
                // touches, whole: with few tiles per plane, jobs of fewer than
                // 8 pairs spend more time on those reads than on products.
                // Such jobs are merged, down to one per thread.
                if (group == 1 && jobs > T) jobs = std::max<int64_t>(T, std::min<int64_t>(jobs, units / 8));
            }
            job.init(int32_t(units), int32_t(jobs), 0);
            range_floats = scratch;
        } else {
            job.params.clear();
        }
        out_shape_cache = out_shape;
        in_shape_cache = in_shape;
        split_valid = true;
    }

    // Copies the valid part of an accumulator block from (load) or to the
    // output, for n channels. Four-tile and two-tile steps: rows x cols from
    // (t, x), W accumulator columns per row.
    static void move_rows(float* acc, float* out, int n, int W, int rows, int cols, int64_t channel, int row,
                          bool load) {
        for (int k = 0; k < n; ++k, acc += 2 * W, out += channel) {
            for (int r = 0; r < rows; ++r) {
                float* a = acc + r * W;
                float* o = out + int64_t(r) * row;
                if (load)
                    std::memcpy(a, o, size_t(cols) * sizeof(float));
                else
                    std::memcpy(o, a, size_t(cols) * sizeof(float));
            }
        }
    }

    // The reload of a four-tile step's partial sums: the member's own
    // load_h2w8 where it has one, else the plain copy.
    template <class C>
    static auto load_four(int, float* acc, const float* out, int n, int rows, int cols, int64_t channel, int row)
        -> decltype(C::load_h2w8(acc, out, n, rows, cols, int(channel), row), void()) {
        C::load_h2w8(acc, out, n, rows, cols, int(channel), row);
    }
    template <class C>
    static void load_four(long, float* acc, const float* out, int n, int rows, int cols, int64_t channel, int row) {
        move_rows(acc, const_cast<float*>(out), n, 8, rows, cols, channel, row, true);
    }

    // The valid regions of a wrapped step: tile a at (t, x) into accumulator
    // columns 0-1, tile b at (t + 2, 0) into columns 2-3.
    struct Wrapped {
        int rows_a, cols_a, rows_b, cols_b;
    };

    Wrapped wrapped_region(int t, int x, int out_h) const {
        Wrapped w;
        w.rows_a = t < even_h ? 2 : 1;
        w.cols_a = x < even_w ? 2 : 1;
        w.rows_b = t + 2 < even_h ? 2 : std::max(0, out_h - (t + 2));
        w.cols_b = even_w > 0 ? 2 : 1;
        return w;
    }

    static void move_wrapped(float* acc, float* out_a, float* out_b, int n, const Wrapped& w, int64_t channel,
                             int row, bool load) {
        for (int k = 0; k < n; ++k, acc += 8, out_a += channel, out_b += channel) {
            for (int r = 0; r < w.rows_a; ++r)
                for (int c = 0; c < w.cols_a; ++c) {
                    float& a = acc[4 * r + c];
                    float& o = out_a[int64_t(r) * row + c];
                    if (load) a = o; else o = a;
                }
            for (int r = 0; r < w.rows_b; ++r)
                for (int c = 0; c < w.cols_b; ++c) {
                    float& a = acc[4 * r + 2 + c];
                    float& o = out_b[int64_t(r) * row + c];
                    if (load) a = o; else o = a;
                }
        }
    }

    static void fill(float* acc, const float* bias, int n, int per_channel) {
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < per_channel; ++i) acc[k * per_channel + i] = bias[k];
    }

    enum class Step { Four, Two, Wrapped };

    // The walk of pairs [p, p + pairs) of one plane: calls fn(step, t, x) and
    // advances, four-tile steps only while two pairs are left.
    template <class F>
    void walk(int32_t p, int32_t pairs, int out_w, const F& fn) const {
        const int32_t tile = 2 * p;
        int t = 2 * (tile / tiles_w), x = 2 * (tile % tiles_w);
        while (pairs > 0) {
            if (pairs >= 2 && x + 6 < out_w) {
                fn(Step::Four, t, x);
                pairs -= 2;
                x += 8;
            } else if (x + 2 < out_w) {
                fn(Step::Two, t, x);
                pairs -= 1;
                x += 4;
            } else {
                fn(Step::Wrapped, t, x);
                pairs -= 1;
                t += 2;
                x = 2;
            }
            if (x >= out_w) {
                t += 2;
                x = 0;
            }
        }
    }

    // Every pass over the input-channel blocks, segment by segment: the
    // pairs of one (image, output-channel block) take the bias, then block 0,
    // 1, ... of the input channels, the partial sums kept in the output
    // between blocks, so an element's terms come in the same order as with
    // one pass over the whole output per block, and no pass waits for the
    // other jobs.
    void proc_normal(int j) {
        const Job::PARAM& range = job.params[size_t(j)];
        const int64_t per_image = int64_t(tile_pairs) * oc_block_count;
        const Plane ip = plane_of(in_tensor->shape), op = plane_of(out_tensor->shape);
        int64_t u = range.begin;
        while (u < range.end) {
            const int64_t n = u / per_image;
            const int b = int((u / tile_pairs) % oc_block_count);
            const int32_t p = int32_t(u % tile_pairs);
            const int64_t seg_end = std::min<int64_t>(range.end, u - p + tile_pairs);
            for (int icb = 0; icb < ic_block_count; ++icb)
                proc_segment(ranges_scratch + int64_t(j) * range_floats, ip, op, icb, n, b, p, int32_t(seg_end - u));
            u = seg_end;
        }
    }

    // One pass of input-channel block icb over pairs [p, p + pairs) of output
    // block b of image n.
    void proc_segment(float* v, const Plane& ip, const Plane& op, int icb, int64_t n, int b, int32_t p,
                      int32_t pairs) {
        const int ic0 = icb * ic_block;
        const int n_ic = std::min(ic_block, in_channels - ic0);
        const bool first = icb == 0, last = icb + 1 >= ic_block_count;
        float* acc = v + 64 * ic_block;
        const int in_h = ip.h, in_w = ip.w, out_h = op.h, out_w = op.w;
        const int oc0 = b * oc_block;
        const int n_oc = std::min(oc_block, out_channels - oc0);
        const float* u_blk = weight_buf.get() + (int64_t(icb) * oc_block_count + b) * oc_block * ic_block * 16;
        const float* bias = bias_buf.get() + oc0;
        const float* in_image = in_tensor->data.get() + n * ip.batch + int64_t(ic0) * ip.channel;
        float* out_image = out_tensor->data.get() + n * op.batch + int64_t(oc0) * op.channel;
        auto in_at = [&](int y, int x) { return in_image + (int64_t(y) * ip.row + x); };

        walk(p, pairs, out_w, [&](Step step, int t, int x) {
            float* o = out_image + int64_t(t) * op.row + x;
            const int rows = t < even_h ? 2 : 1;
            const int y = t - pad_top, xi = x - pad_left;
            if (step == Step::Wrapped) {
                const Wrapped w = wrapped_region(t, x, out_h);
                float* o_b = out_image + int64_t(t + 2) * op.row;
                if (first)
                    fill(acc, bias, n_oc, 8);
                else
                    move_wrapped(acc, o, o_b, n_oc, w, op.channel, op.row, true);
                Core::convert_src_pack2(v, in_at(y, xi), in_at(y + 2, -pad_left), n_ic, in_h, in_w, y, xi, y + 2,
                                        -pad_left, int(ip.channel), ip.row);
                Core::products_blk2(acc, v, u_blk, n_oc, n_ic);
                if (last) {
                    if (activation_pos)
                        activation_pos->run_h2w2_pack2(acc, n_oc, int(n), oc0, t, x, t + 2, 0);
                    else if (activation_normal)
                        activation_normal->run(acc, 8 * n_oc);
                }
                move_wrapped(acc, o, o_b, n_oc, w, op.channel, op.row, false);
                return;
            }
            const bool four = step == Step::Four;
            const int W = four ? 8 : 4;
            const int cols = std::min(out_w - x, W);
            if (first)
                fill(acc, bias, n_oc, 2 * W);
            else if (four)
                load_four<Core>(0, acc, o, n_oc, rows, cols, op.channel, op.row);
            else
                move_rows(acc, o, n_oc, W, rows, cols, op.channel, op.row, true);
            if (four) {
                Core::convert_src_h2w8(v, in_at(y, xi), n_ic, in_h, in_w, y, xi, int(ip.channel), ip.row);
                Core::products_blk4(acc, v, u_blk, n_oc, n_ic);
            } else {
                Core::convert_src_h2w4(v, in_at(y, xi), n_ic, in_h, in_w, y, xi, int(ip.channel), ip.row);
                Core::products_blk2(acc, v, u_blk, n_oc, n_ic);
            }
            if (last) {
                if (activation_pos) {
                    if (four)
                        activation_pos->run_h2w8(acc, n_oc, int(n), oc0, t, x);
                    else
                        activation_pos->run_h2w4(acc, n_oc, int(n), oc0, t, x);
                } else if (activation_normal) {
                    activation_normal->run(acc, 2 * W * n_oc);
                }
            }
            move_rows(acc, o, n_oc, W, rows, cols, op.channel, op.row, false);
        });
    }

    void proc_depthwise(int j) {
        const Plane ip = plane_of(in_tensor->shape), op = plane_of(out_tensor->shape);
        const Job::PARAM& range = job.params[size_t(j)];
        const int C = int(out_tensor->shape.get(-3));
        const float* in_data = in_tensor->data.get();
        float* out_data = out_tensor->data.get();
        const int in_h = ip.h, in_w = ip.w, out_h = op.h, out_w = op.w;
        alignas(64) float v[64];
        alignas(64) float acc[16];
        for (int64_t u = range.begin; u < range.end; ++u) {
            const int64_t n = u / C;
            const int c = int(u % C);
            const float* in_plane = in_data + n * ip.batch + int64_t(c) * ip.channel;
            float* out_plane = out_data + n * op.batch + int64_t(c) * op.channel;
            const float* U = weight_buf.get() + int64_t(c) * 16;
            const float bias = bias_buf.get()[c];
            auto in_at = [&](int y, int x) { return in_plane + (int64_t(y) * ip.row + x); };
            walk(0, tile_pairs, out_w, [&](Step step, int t, int x) {
                float* o = out_plane + int64_t(t) * op.row + x;
                const int y = t - pad_top, xi = x - pad_left;
                if (step == Step::Wrapped) {
                    const Wrapped w = wrapped_region(t, x, out_h);
                    fill(acc, &bias, 1, 8);
                    Core::convert_src_pack2(v, in_at(y, xi), in_at(y + 2, -pad_left), 1, in_h, in_w, y, xi, y + 2,
                                            -pad_left, 0, ip.row);
                    Core::depthwise_blk2(acc, v, U);
                    if (activation_pos)
                        activation_pos->run_h2w2_pack2(acc, 1, int(n), c, t, x, t + 2, 0);
                    else if (activation_normal)
                        activation_normal->run(acc, 8);
                    move_wrapped(acc, o, out_plane + int64_t(t + 2) * op.row, 1, w, op.channel, op.row, false);
                    return;
                }
                const bool four = step == Step::Four;
                const int W = four ? 8 : 4;
                fill(acc, &bias, 1, 2 * W);
                if (four) {
                    Core::convert_src_h2w8(v, in_at(y, xi), 1, in_h, in_w, y, xi, 0, ip.row);
                    Core::depthwise_blk4(acc, v, U);
                } else {
                    Core::convert_src_h2w4(v, in_at(y, xi), 1, in_h, in_w, y, xi, 0, ip.row);
                    Core::depthwise_blk2(acc, v, U);
                }
                if (activation_pos) {
                    if (four)
                        activation_pos->run_h2w8(acc, 1, int(n), c, t, x);
                    else
                        activation_pos->run_h2w4(acc, 1, int(n), c, t, x);
                } else if (activation_normal) {
                    activation_normal->run(acc, 2 * W);
                }
                move_rows(acc, o, 1, W, t < even_h ? 2 : 1, std::min(out_w - x, W), op.channel, op.row, false);
            });
        }
    }

    std::weak_ptr<TovraInstance> instance;
    Tensor* out_tensor = nullptr;
    const Tensor* in_tensor = nullptr;
    std::shared_ptr<float> weight_buf;
    uint64_t weight_floats = 0;
    std::shared_ptr<float> inner;  // kWinogradInner of each kernel, in the weight's order
    std::shared_ptr<float> bias_buf;
    // Scratch of the default instance's kernels; others take the instance's.
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    float* ranges_scratch = nullptr;  // during a compute: range j at j * range_floats
    int32_t range_floats = 0;         // a multiple of 16, so every range's block stays 64-byte aligned
    TensorUtil::Shape out_shape_cache = TensorUtil::Shape::empty();
    TensorUtil::Shape in_shape_cache = TensorUtil::Shape::empty();
    int32_t pad_top, pad_left;
    int32_t out_channels, in_channels, group;
    int32_t oc_block = 0, ic_block = 0;
    int32_t oc_block_count = 0, ic_block_count = 0;
    int32_t tiles_h = 0, tiles_w = 0, tile_pairs = 0, even_h = 0, even_w = 0;
    bool split_valid = false;
    Job job;
    std::unique_ptr<PanelKernel> panel;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
