// The phase-split transposed convolution written once over a
// per-instruction-set Core. Only the member files include this, each
// instantiating it for its own Core.
//
// Along an axis with kernel k, stride s and begin pad, a column K reads input
// coordinates D + t (D = K - taps + 1, t < taps = ceil(k / s)) and writes
// output coordinates O + p (O = s K - phase_shift - pad, p < s, phase_shift =
// s taps - k), phase p through the kernel position k - s + p - s t. One
// column panel of 8 columns serves every phase, one product per group gives
// every (output channel, phase) row, and the store interleaves the phases
// into the output with the bias. Each output element belongs to exactly one
// (column, phase); the columns run far enough to reach the whole output, so
// elements that no input reaches get the bias alone.
//
// Up to Core::block_group blocks of one row are done together: their panels
// interleaved (panel row k holds 8 columns of each block), one product over
// all of them, so each weight is read once for up to 8 * block_group columns.
// Every result still sums its terms in increasing (channel, tap) order, so
// grouping changes no bit.
//
// Where a kernel size is no multiple of its stride, some taps of a phase
// meet no kernel position and hold 0 in every weight row of that phase; with
// at least four output channels a group's product then runs phase by phase
// over the filled entries only (k3 s2: 9 of 16 per input channel in 2-D).
// Leaving out a term of exactly 0 keeps every other term's order.
//
// Likewise taps whose input coordinates fall wholly outside the input (a
// kernel larger than the input, the rows along a border) read only padding:
// the product of such a unit runs over the taps that reach the input.
//
// A Core supplies block_group and, as static functions:
//   product(out, out_stride, step, w, panel, pitch, blocks, rows, K, e, n)
//                                   for b < blocks and r < rows:
//                                   out[b * out_stride + r * step * 8 + u] =
//                                   sum over j < n of w[r * step * K + k] *
//                                   panel[k * pitch + 8 * b + u] with k = e[j]
//                                   (k = j when e is null), in increasing j;
//                                   zeros when n is 0
//   copy8(dst, src)                 8 floats to 32-byte aligned dst
//   store_row(dst, src, bias, s)    dst[u * s + p] = src[p * 8 + u] + bias
//   store_interleave_8xN(dst, src, bias, n)  the same for any n
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/simd/convolution_frame.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/tdc_im2col.h"
#include "util/tensor/shape.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

template <class Core>
class TdcIm2ColLogic final : public TdcIm2Col {
public:
    struct DIM_PARAM {
        int32_t kernel, stride, pad, taps, phase_shift, extent;
    };

    TdcIm2ColLogic(std::weak_ptr<TovraInstance> instance, unsigned nd, const unsigned* kernel, const unsigned* stride,
                   const unsigned* pads, unsigned group, unsigned out_per_group, unsigned in_channels)
        : instance(std::move(instance)), dims(nd, DIM_PARAM{}) {
        for (unsigned j = nd; j-- > 0;) {
            DIM_PARAM& d = dims[j];
            d.kernel = int32_t(kernel[j]);
            d.stride = int32_t(stride[j]);
            d.pad = int32_t(pads[j]);
            d.taps = (d.kernel + d.stride - 1) / d.stride;
            d.phase_shift = d.stride * d.taps - d.kernel;
            tap_count *= d.taps;
            phase_count *= d.stride;
        }
        this->group = int32_t(group);
        this->out_per_group = int32_t(out_per_group);
        in_per_group = int32_t(in_channels / group);
        // Per phase, the (channel, tap) entries of a weight row that some
        // kernel position fills; the others hold 0 in every output channel.
        std::vector<int32_t> phase(nd), tap(nd), filled;
        bool partial = false;
        phase_entry_begin.push_back(0);
        for (int32_t ph = 0; ph < phase_count; ++ph) {
            decode(ph, phase, [](const DIM_PARAM& d) { return d.stride; });
            filled.clear();
            for (int32_t t = 0; t < tap_count; ++t) {
                decode(t, tap, [](const DIM_PARAM& d) { return d.taps; });
                bool inside = true;
                for (unsigned j = 0; j < nd; ++j) {
                    const DIM_PARAM& d = dims[j];
                    const int kk = d.kernel - d.stride + phase[j] - d.stride * tap[j];
                    inside = inside && kk >= 0 && kk < d.kernel;
                }
                if (inside) filled.push_back(t);
            }
            partial = partial || int32_t(filled.size()) < tap_count;
            for (int32_t ic = 0; ic < in_per_group; ++ic)
                for (int32_t t : filled) phase_entries.push_back(ic * tap_count + t);
            phase_entry_begin.push_back(int32_t(phase_entries.size()));
        }
        // Four output channels fill a tile of one phase.
        by_phase = partial && out_per_group >= 4;
    }

    static std::shared_ptr<DeconvolutionND> create(std::weak_ptr<TovraInstance> instance, unsigned nd,
                                                   const unsigned* kernel, const unsigned* stride,
                                                   const unsigned* pads, unsigned group, unsigned out_per_group,
                                                   unsigned in_channels) {
        // Phases, panels and a range's scratch are counted in signed 32 bits:
        // a geometry beyond them cannot be held.
        uint64_t phases = 1, taps = 1;
        for (unsigned j = 0; j < nd; ++j) {
            phases *= stride[j];
            taps *= (uint64_t(kernel[j]) + stride[j] - 1) / stride[j];
            if (phases > uint64_t(INT32_MAX) || taps > uint64_t(INT32_MAX)) throw std::bad_alloc();
        }
        const uint64_t gemm = uint64_t(group) * out_per_group * phases * 8, pack = uint64_t(in_channels) * taps * 8;
        if (uint64_t(Core::block_group) * (gemm + pack) + 4 * uint64_t(nd) > uint64_t(INT32_MAX))
            throw std::bad_alloc();
        return std::make_shared<TdcIm2ColLogic>(std::move(instance), nd, kernel, stride, pads, group, out_per_group,
                                                in_channels);
    }

    // Rows of (output channel, phase), each in_per_group * T values with the
    // input channel outer and the tap inner; phases and taps row-major.
    void set_weight(const Tensor& w) override {
        const int nd = int(dims.size());
        const int64_t row = int64_t(in_per_group) * tap_count;
        std::shared_ptr<float> packed;
        alloc_mem_block<float>(packed, uint64_t(group) * out_per_group * phase_count * row);
        int64_t kernel_volume = 1;
        for (const DIM_PARAM& d : dims) kernel_volume *= d.kernel;
        const float* src = w.data.get();
        std::vector<int32_t> phase(nd), tap(nd);
        float* dst = packed.get();
        for (int g = 0; g < group; ++g)
            for (int oc = 0; oc < out_per_group; ++oc)
                for (int ph = 0; ph < phase_count; ++ph) {
                    decode(ph, phase, [](const DIM_PARAM& d) { return d.stride; });
                    for (int ic = 0; ic < in_per_group; ++ic) {
                        const float* w_ic = src + (int64_t(g * in_per_group + ic) * out_per_group + oc) * kernel_volume;
                        for (int t = 0; t < tap_count; ++t, ++dst) {
                            decode(t, tap, [](const DIM_PARAM& d) { return d.taps; });
                            int64_t at = 0;
                            bool inside = true;
                            for (int j = 0; j < nd; ++j) {
                                const DIM_PARAM& d = dims[j];
                                const int kk = d.kernel - d.stride + phase[j] - d.stride * tap[j];
                                inside = inside && kk >= 0 && kk < d.kernel;
                                at = at * d.kernel + kk;
                            }
                            *dst = inside ? w_ic[at] : 0.0f;
                        }
                    }
                }
        weight = std::move(packed);
    }

    void set_bias(const Tensor& b) override {
        const unsigned n = b.shape.len();
        std::shared_ptr<float> copy;
        alloc_mem_block<float>(copy, n);
        if (n > 0) std::memcpy(copy.get(), b.data.get(), size_t(n) * sizeof(float));
        bias = std::move(copy);
    }

    void compute(Tensor& out, const Tensor& in) override {
        output = &out;
        input = &in;
        setup_job_param();
        run_ranges<TdcIm2ColLogic, &TdcIm2ColLogic::proc_work_unit>(instance, int(job.params.size()), this);
    }

    const Job& job_split() const { return job; }
    int range_count() const override { return int(job.params.size()); }

private:
    // index -> tuple (row-major, the last axis fastest) under the limits f(d).
    template <class F>
    void decode(int32_t index, std::vector<int32_t>& tuple, const F& limit) const {
        for (size_t j = dims.size(); j-- > 0;) {
            const int32_t l = limit(dims[j]);
            tuple[j] = index % l;
            index /= l;
        }
    }

    int nd() const { return int(dims.size()); }
    const int32_t* in_sizes() const { return shapes.get(); }
    const int32_t* in_strides() const { return shapes.get() + nd() + 2; }
    const int32_t* out_sizes() const { return shapes.get() + 2 * (nd() + 2); }
    const int32_t* out_strides() const { return shapes.get() + 3 * (nd() + 2); }

    void setup_job_param() {
        const int n = nd() + 2;
        const TensorUtil::Shape& is = input->shape;
        const TensorUtil::Shape& os = output->shape;
        if (split_valid) {
            bool same = true;
            for (int i = 0; i < n && same; ++i)
                same = int32_t(is.get(i)) == in_sizes()[i] && int32_t(os.get(i)) == out_sizes()[i];
            if (same) return;
        }
        // Everything is built aside and committed only once the split exists,
        // so a failure part-way leaves nothing half made.
        split_valid = false;
        std::shared_ptr<int32_t> cache;
        alloc_mem_block<int>(cache, uint64_t(4) * n);
        int32_t* c = cache.get();
        for (int i = 0; i < n; ++i) {
            c[i] = int32_t(is.get(i));
            c[2 * n + i] = int32_t(os.get(i));
        }
        c[n + n - 1] = 1;
        c[3 * n + n - 1] = 1;
        for (int i = n - 1; i-- > 0;) {
            c[n + i] = c[n + i + 1] * c[i + 1];
            c[3 * n + i] = c[3 * n + i + 1] * c[2 * n + i + 1];
        }
        std::vector<int32_t> extents(dims.size());
        for (int j = 0; j < nd(); ++j) {
            const DIM_PARAM& d = dims[j];
            const int64_t reach = (int64_t(c[2 * n + 2 + j]) + d.pad + d.phase_shift + d.stride - 1) / d.stride;
            extents[j] = int32_t(std::max<int64_t>(int64_t(c[2 + j]) + 2 * d.taps - 2, reach));
        }
        int64_t rows = 1;
        for (int j = 0; j + 1 < nd(); ++j) rows *= extents[j];
        const int64_t per_image = rows * ((int64_t(extents[nd() - 1]) + 7) / 8);
        const int64_t units = per_image * c[0];
        const int32_t pack = c[1] * tap_count * 8;
        const int32_t gemm_size = c[2 * n + 1] * phase_count * 8;
        const int32_t index_size = 4 * nd();
        if (units > 0) {
            const int threads = pool_thread_count(instance);
            // Up to 4 ranges per thread, fewer where ranges would hold less
            // than two groups of blocks: each group reads all the weights.
            // Every range holds its own scratch: the ranges together stay
            // within the bound, at least one range.
            const int64_t per_thread = units / (int64_t(threads) * 2 * Core::block_group);
            const int32_t scratch = Core::block_group * (pack + gemm_size) + index_size;
            const uint64_t within = std::max<uint64_t>(1, kMaxScratchFloats / uint64_t(scratch));
            const int64_t wanted = threads == 1 ? 1 : threads * std::min<int64_t>(4, std::max<int64_t>(1, per_thread));
            const int32_t ranges = int32_t(std::min<uint64_t>(uint64_t(wanted), within));
            job.init(int32_t(units), ranges, scratch);
        } else {
            job.params.clear();
        }
        // Each range's lists of the taps that reach the input, made here so
        // that the ranges allocate nothing.
        std::vector<ReachLists> reach(job.params.size());
        for (ReachLists& l : reach) {
            l.entries.reserve(std::max<size_t>(size_t(in_per_group) * size_t(tap_count), phase_entries.size()));
            l.begin.reserve(size_t(phase_count) + 1);
            l.tap_inside.reserve(size_t(tap_count));
            l.lo.reserve(dims.size());
            l.hi.reserve(dims.size());
            l.tap.reserve(dims.size());
        }
        reach_lists = std::move(reach);
        for (int j = 0; j < nd(); ++j) dims[j].extent = extents[j];
        shapes = std::move(cache);
        pack_panel_size = pack;
        gemm_panel_size = gemm_size;
        index_count = index_size;
        units_per_image = int32_t(per_image);
        split_valid = true;
    }

    void proc_work_unit(int i) {
        constexpr int M = Core::block_group;
        const Job::PARAM& range = job.params[size_t(i)];
        const int nd = this->nd(), last = nd - 1;
        float* panel = range.scratch.get();
        float* gemm = panel + int64_t(M) * pack_panel_size;
        int32_t* D = reinterpret_cast<int32_t*>(gemm + int64_t(M) * gemm_panel_size);
        int32_t* K = D + nd;
        int32_t* O = K + nd;
        int32_t* counter = O + nd;
        const int32_t *isz = in_sizes(), *ist = in_strides(), *osz = out_sizes(), *ost = out_strides();
        const int32_t blocks_per_row = (dims[last].extent + 7) / 8;
        const int C_in = isz[1], C_out = osz[1];
        const float* in_data = input->data.get();
        float* out_data = output->data.get();
        const int64_t row_len = int64_t(in_per_group) * tap_count;
        const int32_t rows_per_group = out_per_group * phase_count;
        const DIM_PARAM& dl = dims[last];

        for (int64_t u = range.begin; u < range.end;) {
            const int64_t n = u / units_per_image;
            int64_t r = u % units_per_image;
            const int32_t first_block = int32_t(r % blocks_per_row);
            // The blocks left in this row and range, in groups of near-equal
            // size (4 as 2 + 2, not 3 + 1).
            const int64_t left = std::min<int64_t>(range.end - u, blocks_per_row - first_block);
            const int64_t groups = (left + M - 1) / M;
            const int m = int((left + groups - 1) / groups);
            u += m;
            r /= blocks_per_row;
            for (int j = last - 1; j >= 0; --j) {
                K[j] = int32_t(r % dims[j].extent);
                r /= dims[j].extent;
            }
            bool skip = false, pack_row_body = true, store_row_body = true;
            for (int j = 0; j < last; ++j) {
                const DIM_PARAM& d = dims[j];
                D[j] = K[j] - d.taps + 1;
                O[j] = d.stride * K[j] - d.phase_shift - d.pad;
                skip = skip || O[j] + d.stride <= 0 || O[j] >= osz[2 + j];
                pack_row_body = pack_row_body && D[j] >= 0 && D[j] + d.taps <= isz[2 + j];
                store_row_body = store_row_body && O[j] >= 0 && O[j] + d.stride <= osz[2 + j];
            }
            if (skip) continue;
            const float* in_image = in_data + n * int64_t(ist[0]);
            float* out_image = out_data + n * int64_t(ost[0]);

            // Along the row, the blocks that read inside the input (and
            // those that write inside the output) are one run [lo, hi): each
            // run is packed (stored) in one go, the blocks around it alone.
            const int pitch = 8 * m;
            const int32_t D0 = 8 * first_block - dl.taps + 1;
            const int32_t O0 = dl.stride * 8 * first_block - dl.phase_shift - dl.pad;
            // Columns D0 .. D0 + 8m - 1 of the last axis.
            const Reach reach = reach_of(reach_lists[size_t(i)], D, D0, m);
            int lo = 0, hi = 0;
            run_of(m, lo, hi, [&](int b) {
                return pack_row_body && D0 + 8 * b >= 0 && D0 + 8 * b + dl.taps + 8 <= isz[2 + last];
            });
            for (int b = 0; b < m; b = b == lo && hi > lo ? hi : b + 1) {
                D[last] = D0 + 8 * b;
                if (b == lo && hi > lo)
                    im2col_pack8_all_body(panel + 8 * b, pitch, hi - lo, in_image, D, counter, C_in);
                else
                    im2col_pack8_edge(panel + 8 * b, pitch, in_image, D, counter, C_in);
            }
            for (int g = 0; g < group; ++g) {
                float* out_g = gemm + int64_t(g) * rows_per_group * 8;
                const float* w_g = weight.get() + int64_t(g) * rows_per_group * row_len;
                const float* panel_g = panel + int64_t(g) * row_len * pitch;
                if (!by_phase) {
                    if (reach.entries)
                        Core::product(out_g, gemm_panel_size, 1, w_g, panel_g, pitch, m, rows_per_group,
                                      int(row_len), reach.entries, reach.begin[1]);
                    else
                        Core::product(out_g, gemm_panel_size, 1, w_g, panel_g, pitch, m, rows_per_group,
                                      int(row_len), nullptr, reach.none ? 0 : int(row_len));
                    continue;
                }
                // The rows of one phase, phase_count rows apart, over the
                // entries its kernel positions fill.
                const int32_t* entries = reach.entries ? reach.entries : phase_entries.data();
                const int32_t* begin = reach.entries ? reach.begin : phase_entry_begin.data();
                for (int ph = 0; ph < phase_count; ++ph)
                    Core::product(out_g + ph * 8, gemm_panel_size, phase_count, w_g + ph * row_len, panel_g, pitch, m,
                                  out_per_group, int(row_len), entries + begin[ph],
                                  reach.none ? 0 : begin[ph + 1] - begin[ph]);
            }
            run_of(m, lo, hi, [&](int b) {
                const int32_t o = O0 + 8 * dl.stride * b;
                return store_row_body && o >= 0 && o + 8 * dl.stride <= osz[2 + last];
            });
            for (int b = 0; b < m; b = b == lo && hi > lo ? hi : b + 1) {
                O[last] = O0 + 8 * dl.stride * b;
                const float* block = gemm + int64_t(b) * gemm_panel_size;
                if (b == lo && hi > lo)
                    tdc_store_pack8_all_body(out_image, block, gemm_panel_size, hi - lo, O, counter, C_out);
                else
                    tdc_store_pack8_edge(out_image, block, O, counter, C_out);
            }
        }
    }

    // [lo, hi): the run of b < m for which inside(b) holds (they are
    // consecutive); empty when there is none.
    template <class F>
    static void run_of(int m, int& lo, int& hi, const F& inside) {
        lo = hi = 0;
        for (int b = 0; b < m; ++b)
            if (inside(b)) {
                if (hi == lo) lo = b;
                hi = b + 1;
            }
    }

    // A range's scratch lists of the taps that reach the input.
    struct ReachLists {
        std::vector<int32_t> entries, begin, lo, hi, tap;
        std::vector<char> tap_inside;
    };
    // none: no tap reaches the input; entries null: every tap does (the
    // product takes the whole row, or the phases' lists); else the entries
    // that reach it, per phase from begin[ph] (one list from 0 to begin[1]
    // without phases).
    struct Reach {
        bool none = false;
        const int32_t* entries = nullptr;
        const int32_t* begin = nullptr;
    };

    // The taps of a unit whose leading axes start at D and whose last axis
    // spans the columns D0 .. D0 + 8 m - 1.
    Reach reach_of(ReachLists& l, const int32_t* D, int32_t D0, int m) const {
        const int last = nd() - 1;
        const int32_t* isz = in_sizes();
        l.lo.resize(dims.size());
        l.hi.resize(dims.size());
        bool all = true, none = false;
        for (int j = 0; j <= last; ++j) {
            const DIM_PARAM& d = dims[j];
            const int32_t first = j < last ? D[j] : D0, span = j < last ? 1 : 8 * m;
            // Tap t reads first + t .. first + t + span - 1.
            l.lo[j] = std::max<int32_t>(0, 1 - span - first);
            l.hi[j] = std::min<int32_t>(d.taps, isz[2 + j] - first);
            all = all && l.lo[j] == 0 && l.hi[j] == d.taps;
            none = none || l.lo[j] >= l.hi[j];
        }
        Reach r;
        r.none = none;
        if (all || none) return r;
        l.tap_inside.assign(size_t(tap_count), 0);
        l.tap.resize(dims.size());
        for (int32_t t = 0; t < tap_count; ++t) {
            decode(t, l.tap, [](const DIM_PARAM& d) { return d.taps; });
            bool inside = true;
            for (int j = 0; j <= last; ++j) inside = inside && l.tap[j] >= l.lo[j] && l.tap[j] < l.hi[j];
            l.tap_inside[size_t(t)] = inside;
        }
        l.entries.clear();
        l.begin.clear();
        if (!by_phase) {
            for (int32_t ic = 0; ic < in_per_group; ++ic)
                for (int32_t t = 0; t < tap_count; ++t)
                    if (l.tap_inside[size_t(t)]) l.entries.push_back(ic * tap_count + t);
            l.begin.push_back(0);
            l.begin.push_back(int32_t(l.entries.size()));
        } else {
            for (int32_t ph = 0; ph < phase_count; ++ph) {
                l.begin.push_back(int32_t(l.entries.size()));
                for (int32_t k = phase_entry_begin[size_t(ph)]; k < phase_entry_begin[size_t(ph) + 1]; ++k)
                    if (l.tap_inside[size_t(phase_entries[size_t(k)] % tap_count)])
                        l.entries.push_back(phase_entries[size_t(k)]);
            }
            l.begin.push_back(int32_t(l.entries.size()));
        }
        r.entries = l.entries.data();
        r.begin = l.begin.data();
        return r;
    }

    // fn(index) for every tuple of the axes 0..nd-2 under limit(d), row-major;
    // the tuple itself is in counter.
    template <class Limit, class F>
    void for_each_row_tuple(int32_t* counter, const Limit& limit, const F& fn) const {
        const int last = nd() - 1;
        for (int j = 0; j < last; ++j) counter[j] = 0;
        for (int32_t index = 0;; ++index) {
            fn(index);
            int j = last - 1;
            for (; j >= 0; --j) {
                if (++counter[j] < limit(dims[j])) break;
                counter[j] = 0;
            }
            if (j < 0) return;
        }
    }

    // The panel rows of `blocks` consecutive blocks from D on, pitch floats
    // apart.
    void im2col_pack8_all_body(float* panel, int pitch, int blocks, const float* in_image, const int32_t* D,
                               int32_t* counter, int C_in) const {
        const int last = nd() - 1;
        const int32_t* ist = in_strides();
        const int taps_last = dims[last].taps;
        float* dst = panel;
        for (int c = 0; c < C_in; ++c) {
            const float* base = in_image + int64_t(c) * ist[1];
            for_each_row_tuple(counter, [](const DIM_PARAM& d) { return d.taps; }, [&](int32_t) {
                const float* row = base + D[last];
                for (int j = 0; j < last; ++j) row += int64_t(D[j] + counter[j]) * ist[2 + j];
                for (int t = 0; t < taps_last; ++t, dst += pitch)
                    for (int b = 0; b < blocks; ++b) Core::copy8(dst + 8 * b, row + t + 8 * b);
            });
        }
    }

    void im2col_pack8_edge(float* panel, int pitch, const float* in_image, const int32_t* D, int32_t* counter,
                           int C_in) const {
        const int last = nd() - 1;
        const int32_t *isz = in_sizes(), *ist = in_strides();
        const int taps_last = dims[last].taps;
        const int32_t in_last = isz[2 + last];
        float* dst = panel;
        for (int c = 0; c < C_in; ++c) {
            const float* base = in_image + int64_t(c) * ist[1];
            for_each_row_tuple(counter, [](const DIM_PARAM& d) { return d.taps; }, [&](int32_t) {
                int64_t offset = 0;
                bool inside = true;
                for (int j = 0; j < last; ++j) {
                    const int32_t x = D[j] + counter[j];
                    inside = inside && x >= 0 && x < isz[2 + j];
                    offset += int64_t(x) * ist[2 + j];
                }
                for (int t = 0; t < taps_last; ++t, dst += pitch) {
                    // Columns u in [lo, hi) read inside the input.
                    const int32_t x0 = D[last] + t;
                    const int lo = inside ? int(std::min<int32_t>(8, std::max<int32_t>(0, -x0))) : 8;
                    const int hi = inside ? int(std::max<int32_t>(lo, std::min<int32_t>(8, in_last - x0))) : 8;
                    for (int u = 0; u < lo; ++u) dst[u] = 0.0f;
                    for (int u = lo; u < hi; ++u) dst[u] = base[offset + x0 + u];
                    for (int u = hi; u < 8; ++u) dst[u] = 0.0f;
                }
            });
        }
    }

    // `blocks` consecutive blocks from O on, their product panels
    // gemm_stride floats apart: each output row gets the 8 * s * blocks
    // elements of all of them in one go.
    void tdc_store_pack8_all_body(float* out_image, const float* gemm, int64_t gemm_stride, int blocks,
                                  const int32_t* O, int32_t* counter, int C_out) const {
        const int last = nd() - 1;
        const int32_t* ost = out_strides();
        const int s = dims[last].stride;
        for (int co = 0; co < C_out; ++co) {
            const float b = bias ? bias.get()[co] : 0.0f;
            float* base = out_image + int64_t(co) * ost[1] + O[last];
            const float* rows = gemm + int64_t(co) * phase_count * 8;
            for_each_row_tuple(counter, [](const DIM_PARAM& d) { return d.stride; }, [&](int32_t index) {
                float* dst = base;
                for (int j = 0; j < last; ++j) dst += int64_t(O[j] + counter[j]) * ost[2 + j];
                for (int k = 0; k < blocks; ++k)
                    Core::store_row(dst + 8 * s * k, rows + k * gemm_stride + int64_t(index) * s * 8, b, s);
            });
        }
    }

    void tdc_store_pack8_edge(float* out_image, const float* gemm, const int32_t* O, int32_t* counter,
                              int C_out) const {
        const int last = nd() - 1;
        const int32_t *osz = out_sizes(), *ost = out_strides();
        const int s = dims[last].stride;
        const int32_t out_last = osz[2 + last];
        for (int co = 0; co < C_out; ++co) {
            const float b = bias ? bias.get()[co] : 0.0f;
            float* base = out_image + int64_t(co) * ost[1];
            const float* rows = gemm + int64_t(co) * phase_count * 8;
            for_each_row_tuple(counter, [](const DIM_PARAM& d) { return d.stride; }, [&](int32_t index) {
                int64_t offset = 0;
                for (int j = 0; j < last; ++j) {
                    const int32_t x = O[j] + counter[j];
                    if (x < 0 || x >= osz[2 + j]) return;
                    offset += int64_t(x) * ost[2 + j];
                }
                const float* src = rows + int64_t(index) * s * 8;
                for (int p = 0; p < s; ++p)
                    for (int u = 0; u < 8; ++u) {
                        const int32_t x = O[last] + u * s + p;
                        if (x >= 0 && x < out_last) base[offset + x] = src[p * 8 + u] + b;
                    }
            });
        }
    }

    std::weak_ptr<TovraInstance> instance;
    Tensor* output = nullptr;
    const Tensor* input = nullptr;
    std::shared_ptr<float> weight;
    std::shared_ptr<float> bias;
    std::vector<DIM_PARAM> dims;
    int32_t tap_count = 1;
    int32_t phase_count = 1;
    int32_t units_per_image = 0;
    int32_t group = 1, out_per_group = 0, in_per_group = 0;
    std::shared_ptr<int32_t> shapes;
    int32_t gemm_panel_size = 0, pack_panel_size = 0, index_count = 0;
    std::vector<int32_t> phase_entries, phase_entry_begin;
    std::vector<ReachLists> reach_lists;
    bool by_phase = false;
    bool split_valid = false;
    Job job;
};

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
