// The pooling factories, the plan every family shares (validity mask, inverse
// divisors, unit counts) and the run on the instance's pool.
#include "core/simd/pooling.h"

#include <algorithm>
#include <cstring>

#include "core/simd/layer_simd_util.h"
#include "core/simd/pooling_internal.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {

// Chooses a kernel family for a window and runs the part of the work that families share. A
// factory asks Large first and Pack8 second, and returns an empty pointer when neither accepts. On
// the object it creates, compute() stores the tensors, has setup_job_params() refresh the cached
// plan if a shape changed, then copies the plan and adds the data pointers. Ranges of units from
// that copy go through run_units() to the core's max or average routine. The mask and the divisor
// table are owned by the object, and the plan only points into them.
std::shared_ptr<Pooling> Pooling::create_1d(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                            unsigned kernel, unsigned stride, const unsigned* pads) {
    if (PoolingInternal1D::Large::available(kernel))
        return PoolingInternal1D::Large::create(std::move(instance), mode, count_include_pad, kernel, stride, pads);
    if (PoolingInternal1D::Pack8::available(kernel, stride))
        return PoolingInternal1D::Pack8::create(std::move(instance), mode, count_include_pad, kernel, stride, pads);
    return {};
}

// Same order as in 1-D: where both families accept a window, Large wins. Moving the weak pointer
// inside the taken branch leaves it intact for the second test.
std::shared_ptr<Pooling> Pooling::create_2d(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                            unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                            const unsigned* pads_h, const unsigned* pads_w) {
    if (PoolingInternal2D::Large::available(kernel_h, kernel_w))
        return PoolingInternal2D::Large::create(std::move(instance), mode, count_include_pad, kernel_h, kernel_w,
                                                stride_h, stride_w, pads_h, pads_w);
    if (PoolingInternal2D::Pack8::available(kernel_h, kernel_w, stride_h, stride_w))
        return PoolingInternal2D::Pack8::create(std::move(instance), mode, count_include_pad, kernel_h, kernel_w,
                                                stride_h, stride_w, pads_h, pads_w);
    return {};
}

// Counts the positions of one window along one axis that an average divides by; start is relative
// to the first input element, so it is negative inside leading padding. With in 5, pad_end 1 and
// kernel 3, a window at 4 gives min(3, 2) = 2 when padding counts and 5 - 4 = 1 when it does not.
// At -1 the results are 3 and 2. A window wholly past the end clamps to 0.
int64_t pooling_axis_divisor(int64_t start, int64_t kernel, int64_t in, int64_t pad_end, bool count_include_pad) {
    if (count_include_pad) return std::max<int64_t>(std::min(kernel, in + pad_end - start), 0);
    return std::max<int64_t>(std::min(start + kernel, in) - std::max<int64_t>(start, 0), 0);
}

// Marks which positions of a padded row hold real input. Entry i stands for input column i -
// pad_begin, so pad_begin 1, in 3 and 6 entries give 0 1 1 1 0 0.
void pooling_build_mask(std::shared_ptr<unsigned char>& out, int64_t entries, int entry_bytes, int64_t pad_begin,
                        int64_t in) {
    const int64_t n = std::max<int64_t>(entries, 1);
    std::shared_ptr<unsigned char> mask;
    alloc_mem_block<unsigned char>(mask, uint64_t(n) * uint64_t(entry_bytes));
    for (int64_t i = 0; i < n; ++i) {
        const bool set = i - pad_begin >= 0 && i - pad_begin < in;
        if (entry_bytes == 4) {
            // Minus one sets all 32 bits, making the entry usable as a lane mask.
            const int32_t word = set ? -1 : 0;
            std::memcpy(mask.get() + 4 * i, &word, 4);
        } else {
            mask.get()[i] = set ? 1 : 0;
        }
    }
    out = std::move(mask);
}

// Stores one reciprocal per output position, so averaging multiplies instead of dividing. The
// divisor is the product of the two axis counts: 2 rows by 3 columns gives 1/6.
void pooling_build_inv_denom(std::shared_ptr<float>& out, int32_t rows, int32_t cols, const PoolingSetting& s,
                             int64_t in_h, int64_t in_w) {
    std::shared_ptr<float> table;
    alloc_mem_block<float>(table, uint64_t(std::max<int64_t>(int64_t(rows) * cols, 1)));
    for (int32_t r = 0; r < rows; ++r) {
        const int64_t dr = pooling_axis_divisor(int64_t(r) * s.stride_h - s.pad_top, s.kernel_h, in_h, s.pad_bottom,
                                                s.count_include_pad);
        for (int32_t c = 0; c < cols; ++c) {
            const int64_t dc = pooling_axis_divisor(int64_t(c) * s.stride_w - s.pad_left, s.kernel_w, in_w, s.pad_right,
                                                    s.count_include_pad);
            const int64_t d = dr * dc;
            // A window that covers nothing gets factor 0 rather than infinity.
            table.get()[int64_t(r) * cols + c] = d == 0 ? 0.0f : 1.0f / static_cast<float>(d);
        }
    }
    out = std::move(table);
}

template <class Family, class Core>
PoolingLogic<Family, Core>::PoolingLogic(std::weak_ptr<TovraInstance> instance, const PoolingSetting& setting)
    : instance(std::move(instance)), setting(setting) {
    // Stride one is tested first and takes any kernel size. The other two shapes need an exact
    // match; in 1-D the height kernel and stride must both be 1, with the real window in the width
    // fields.
    if (Family::pack8) {
        const unsigned kh = setting.kernel_h, kw = setting.kernel_w;
        if (setting.stride_h == 1 && setting.stride_w == 1)
            pack8_type = PACK8_STRIDE_ONE;
        else if (kh == (Family::two_d ? 2u : 1u) && kw == 2 && setting.stride_h == (Family::two_d ? 2u : 1u) &&
                 setting.stride_w == 2)
            pack8_type = PACK8_K2S2;
        else if (kh == (Family::two_d ? 3u : 1u) && kw == 3 && setting.stride_h == (Family::two_d ? 2u : 1u) &&
                 setting.stride_w == 2)
            pack8_type = PACK8_K3S2;
    }
}

// Rebuilds the plan from the tensors compute() has just stored. The result depends only on the two
// shapes and the fixed setting, so equal shapes reuse it.
template <class Family, class Core>
void PoolingLogic<Family, Core>::setup_job_params() {
    const TensorUtil::Shape& os = out_tensor->shape;
    const TensorUtil::Shape& is = in_tensor->shape;
    if (os == out_shape && is == in_shape) return;
    // Forget the old plan first: one that fails part-way is made again next time.
    out_shape = TensorUtil::Shape();
    in_shape = TensorUtil::Shape();

    PoolingWork p{};
    if (Family::two_d) {
        p.in_batch = is.getStride(-4);
        p.in_plane = is.getStride(-3);
        p.in_row = is.getStride(-2);
        p.out_batch = os.getStride(-4);
        p.out_plane = os.getStride(-3);
        p.out_row = os.getStride(-2);
        p.channels = int32_t(os.get(-3));
        p.in_h = int32_t(is.get(-2));
        p.in_w = int32_t(is.get(-1));
        p.out_h = int32_t(os.get(-2));
        p.out_w = int32_t(os.get(-1));
    } else {
        // Batch, channel and length; any further axes have size 1.
        p.in_batch = is.getStride(0);
        p.in_plane = is.getStride(1);
        p.out_batch = os.getStride(0);
        p.out_plane = os.getStride(1);
        p.channels = int32_t(os.get(1));
        // A 1-D run is described as a single row, so the width fields carry its length.
        p.in_h = p.out_h = 1;
        p.in_w = int32_t(is.get(2));
        p.out_w = int32_t(os.get(2));
    }
    const PoolingSetting& s = setting;
    p.kernel_h = int32_t(s.kernel_h);
    p.kernel_w = int32_t(s.kernel_w);
    p.stride_h = int32_t(s.stride_h);
    p.stride_w = int32_t(s.stride_w);
    p.pad_top = int32_t(s.pad_top);
    p.pad_left = int32_t(s.pad_left);
    const int64_t planes = Family::two_d ? int64_t(os.getOuterSize(-3)) * p.channels : int64_t(os.getOuterSize(2));

    int64_t mask_entries = 0, table_cols = p.out_w;
    int32_t units = 0;
    if (Family::pack8) {
        // A Pack8 unit is one block of up to eight output columns. An out_w of 13 gives 2 blocks,
        // with out_w_full 8 marking where the partial block starts.
        p.row_blocks = (p.out_w + 7) / 8;
        p.out_w_full = p.out_w / 8 * 8;
        units = int32_t(int64_t(p.row_blocks) * p.out_h * planes);
        // Reaches the end of the window of the last column in the rounded-up row: 2 blocks, stride
        // 2 and kernel 3 need 15 * 2 + 3 = 33 entries.
        mask_entries = (8 * int64_t(p.row_blocks) - 1) * p.stride_w + p.kernel_w;
        // Rounded up as well, so the last block has eight factors even when fewer columns are
        // real.
        table_cols = 8 * int64_t(p.row_blocks);
        // Reciprocal of a complete window: 1/4 or 1/2 here, 1/9 or 1/3 below.
        if (pack8_type == PACK8_K2S2) p.full_factor = Family::two_d ? 0.25f : 0.5f;
        if (pack8_type == PACK8_K3S2) p.full_factor = Family::two_d ? 0.11111111f : 0.33333334f;
    } else {
        // Here a unit is a single output element.
        units = int32_t(os.len());
        // Rounds to a multiple of 8 strictly above the span, leaving at least one spare entry: a
        // span of 17 gives 24, and so does 16.
        mask_entries = ((int64_t(p.out_w) - 1) * p.stride_w + p.kernel_w + 8) / 8 * 8;
    }
    std::shared_ptr<unsigned char> new_mask;
    std::shared_ptr<float> new_table;
    // The mask describes the width axis only. A core with mask_bytes 0 gets a null mask, and max
    // mode gets a null divisor table.
    if (Core::mask_bytes > 0) pooling_build_mask(new_mask, mask_entries, Core::mask_bytes, s.pad_left, p.in_w);
    if (s.mode == Pooling::AVE) pooling_build_inv_denom(new_table, p.out_h, int32_t(table_cols), s, p.in_h, p.in_w);
    p.inv_denom_stride = int32_t(table_cols);

    // The members must take ownership before the raw pointers are read from them. The shapes are
    // recorded last, so the early return above can only match a finished plan.
    mask = std::move(new_mask);
    inv_denom = std::move(new_table);
    p.mask = mask.get();
    p.inv_denom = inv_denom.get();
    plan = p;
    total_units = units;
    out_shape = os;
    in_shape = is;
}

template <class Family, class Core>
void PoolingLogic<Family, Core>::run_units(const PoolingWork& work, int begin, int end) const {
    if (begin >= end) return;
    const bool max = setting.mode == Pooling::MAX;
    // The branch must be resolved at compile time, because only Pack8 cores take the pack8_type
    // argument.
    if constexpr (Family::pack8) {
        if (max)
            Core::proc_max(work, pack8_type, begin, end);
        else
            Core::proc_avg(work, pack8_type, begin, end);
    } else {
        if (max)
            Core::proc_max(work, begin, end);
        else
            Core::proc_avg(work, begin, end);
    }
}

// Calls on one object must not overlap, since the tensor pointers and the plan are members.
template <class Family, class Core>
void PoolingLogic<Family, Core>::compute(Tensor& out, const Tensor& in) {
    out_tensor = &out;
    in_tensor = &in;
    setup_job_params();
    if (setting.mode != Pooling::MAX && setting.mode != Pooling::AVE) return;
    if (Family::pack8 && pack8_type == PACK8_NONE) return;
    std::shared_ptr<Util::ThreadPool> pool = lock_pool(instance);
    const int64_t elements = int64_t(in.shape.len()) + out.shape.len();
    // True when the run will stay on one thread: no pool, a pool of one, or too few elements to
    // share. Set on each call because the pool is looked up each time, while the plan may be
    // reused.
    plan.pair_rows = !pool || pool->getThreadNum() <= 1 || elements < 2 * kShareCopyElements;
    // Data pointers can change while shapes do not, so they go into a copy and the cached plan
    // stays free of them.
    PoolingWork work = plan;
    work.in = in.data.get();
    work.out = out.data.get();
    // Shared in ranges that read and write at least kShareCopyElements
    // elements; output elements as units stay on whole 64-byte lines.
    const int64_t least = (kShareCopyElements * int64_t(total_units) + elements - 1) / std::max<int64_t>(1, elements);
    // The minimum range is rounded up: if kShareCopyElements were 1000, 500 units over 4000
    // elements would give 503999 / 4000 = 125 units. Small runs pass no pool. The step is 2 blocks
    // of 8 floats or 16 single floats, 64 bytes either way.
    run_shared(elements < 2 * kShareCopyElements ? nullptr : pool.get(), total_units, least, Family::pack8 ? 2 : 16,
               [this, &work](int begin, int end) { run_units(work, begin, end); });
}

// The template bodies live in this source file, so a family and core pair used elsewhere needs its
// own line here to link.
template class PoolingLogic<PoolingInternal1D::Large, PoolingInternal1D::LargeAVX2>;
template class PoolingLogic<PoolingInternal1D::Large, PoolingInternal1D::LargeSSE2>;
template class PoolingLogic<PoolingInternal1D::Large, PoolingInternal1D::LargeNOSIMD>;
template class PoolingLogic<PoolingInternal1D::Pack8, PoolingInternal1D::Pack8AVX2>;
template class PoolingLogic<PoolingInternal1D::Pack8, PoolingInternal1D::Pack8SSE2>;
template class PoolingLogic<PoolingInternal1D::Pack8, PoolingInternal1D::Pack8NOSIMD>;
template class PoolingLogic<PoolingInternal2D::Large, PoolingInternal2D::LargeAVX2>;
template class PoolingLogic<PoolingInternal2D::Large, PoolingInternal2D::LargeSSE2>;
template class PoolingLogic<PoolingInternal2D::Large, PoolingInternal2D::LargeNOSIMD>;
template class PoolingLogic<PoolingInternal2D::Pack8, PoolingInternal2D::Pack8AVX512>;
template class PoolingLogic<PoolingInternal2D::Pack8, PoolingInternal2D::Pack8AVX2>;
template class PoolingLogic<PoolingInternal2D::Pack8, PoolingInternal2D::Pack8SSE2>;
template class PoolingLogic<PoolingInternal2D::Pack8, PoolingInternal2D::Pack8NOSIMD>;

}  // namespace simd
}  // namespace core
}  // namespace tovra
