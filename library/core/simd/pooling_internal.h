// The four pooling families behind Pooling::create_1d and create_2d: large
// windows (one output per work unit, vector lanes along the window rows) and
// pack-8 (eight neighbouring outputs of a row per unit), each in one and two
// dimensions. The plan (validity mask, inverse divisors, unit counts) is made
// here without vector flags; each instruction set's file holds the range walk
// over its window routines (pooling_window_<set>.h).
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/pooling.h"
#include "util/tensor/shape.h"

namespace tovra {
class Tensor;

namespace core {
namespace simd {

// The lowest finite float: positions outside the input in max pooling, and the
// start of a running maximum.
constexpr float kPoolingLowest = -3.4028235e38f;

// Parameters of a kernel, fixed at creation. A 1-D kernel keeps the height
// trivial: kernel, stride 1 and no pads.
struct PoolingSetting {
    Pooling::Mode mode;
    bool count_include_pad;
    unsigned kernel_h, kernel_w, stride_h, stride_w;
    unsigned pad_top, pad_bottom, pad_left, pad_right;
};

inline PoolingSetting pooling_setting_1d(Pooling::Mode mode, bool count_include_pad, unsigned kernel, unsigned stride,
                                         const unsigned* pads) {
    return {mode, count_include_pad, 1, kernel, 1, stride, 0, 0, pads[0], pads[1]};
}

inline PoolingSetting pooling_setting_2d(Pooling::Mode mode, bool count_include_pad, unsigned kernel_h,
                                         unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                         const unsigned* pads_h, const unsigned* pads_w) {
    return {mode,     count_include_pad, kernel_h,  kernel_w,  stride_h,
            stride_w, pads_h[0],         pads_h[1], pads_w[0], pads_w[1]};
}

// Everything a range walk reads, in plain values: one compute's tensors and
// the plan. A 1-D kernel runs as planes of one row.
struct PoolingWork {
    const float* in;
    float* out;
    int64_t in_batch, in_plane, in_row;  // element strides
    int64_t out_batch, out_plane, out_row;
    int32_t channels, in_h, in_w, out_h, out_w;
    int32_t kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left;
    const unsigned char* mask;  // entries of 1 or 4 bytes, entry i for column i - pad_left
    const float* inv_denom;     // average only: rows of inv_denom_stride entries
    int32_t inv_denom_stride;
    int32_t row_blocks, out_w_full;  // pack-8
    float full_factor;               // pack-8 average of a whole 2x2 or 3x3 (1-D: 2 or 3) window
    bool pair_rows;                  // pack-8, one thread: rows of 3x3 s2 maxima may go two at a time
};

// Divisor of one axis for the window starting at start (Pooling's rules).
int64_t pooling_axis_divisor(int64_t start, int64_t kernel, int64_t in, int64_t pad_end, bool count_include_pad);
// entries mask entries of entry_bytes (1: bytes of 1 or 0; 4: 32-bit words of
// all bits or none), entry i set when 0 <= i - pad_begin < in.
void pooling_build_mask(std::shared_ptr<unsigned char>& out, int64_t entries, int entry_bytes, int64_t pad_begin,
                        int64_t in);
// rows x cols entries: 1 / (row divisor x column divisor), 0 for a divisor of 0.
void pooling_build_inv_denom(std::shared_ptr<float>& out, int32_t rows, int32_t cols, const PoolingSetting& s,
                             int64_t in_h, int64_t in_w);

// The per-instruction-set cores: range walks over flattened output units
// (large) or blocks (pack-8) of a plan. mask_bytes 0 means the core reads no
// validity mask.
#define TOVRA_POOLING_LARGE_CORE(name, bytes)                              \
    struct name {                                                          \
        static constexpr int mask_bytes = bytes;                           \
        static void proc_max(const PoolingWork& work, int begin, int end); \
        static void proc_avg(const PoolingWork& work, int begin, int end); \
    };
#define TOVRA_POOLING_PACK8_CORE(name, bytes)                                        \
    struct name {                                                                    \
        static constexpr int mask_bytes = bytes;                                     \
        static void proc_max(const PoolingWork& work, int type, int begin, int end); \
        static void proc_avg(const PoolingWork& work, int type, int begin, int end); \
    };

#define TOVRA_POOLING_1D_CREATOR(kind, isa)                                                                   \
    std::shared_ptr<Pooling> create_##kind##_##isa(std::weak_ptr<TovraInstance> instance, Pooling::Mode mode, \
                                                   bool count_include_pad, unsigned kernel, unsigned stride,  \
                                                   const unsigned* pads)
#define TOVRA_POOLING_2D_CREATOR(kind, isa)                                                                   \
    std::shared_ptr<Pooling> create_##kind##_##isa(                                                           \
        std::weak_ptr<TovraInstance> instance, Pooling::Mode mode, bool count_include_pad, unsigned kernel_h, \
        unsigned kernel_w, unsigned stride_h, unsigned stride_w, const unsigned* pads_h, const unsigned* pads_w)

namespace PoolingInternal1D {

class Large : public Pooling {
public:
    static constexpr bool two_d = false;
    static constexpr bool pack8 = false;
    static bool available(unsigned kernel);
    static std::shared_ptr<Pooling> create(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                           unsigned kernel, unsigned stride, const unsigned* pads);
};

class Pack8 : public Pooling {
public:
    static constexpr bool two_d = false;
    static constexpr bool pack8 = true;
    static bool available(unsigned kernel, unsigned stride);
    static std::shared_ptr<Pooling> create(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                           unsigned kernel, unsigned stride, const unsigned* pads);
};

TOVRA_POOLING_LARGE_CORE(LargeAVX2, 4)
TOVRA_POOLING_LARGE_CORE(LargeSSE2, 1)
TOVRA_POOLING_LARGE_CORE(LargeNOSIMD, 0)
TOVRA_POOLING_PACK8_CORE(Pack8AVX2, 4)
TOVRA_POOLING_PACK8_CORE(Pack8SSE2, 1)
TOVRA_POOLING_PACK8_CORE(Pack8NOSIMD, 1)

TOVRA_POOLING_1D_CREATOR(large, avx2);
TOVRA_POOLING_1D_CREATOR(large, sse2);
TOVRA_POOLING_1D_CREATOR(large, neon);
TOVRA_POOLING_1D_CREATOR(large, nosimd);
TOVRA_POOLING_1D_CREATOR(pack8, avx2);
TOVRA_POOLING_1D_CREATOR(pack8, sse2);
TOVRA_POOLING_1D_CREATOR(pack8, neon);
TOVRA_POOLING_1D_CREATOR(pack8, nosimd);

}  // namespace PoolingInternal1D

namespace PoolingInternal2D {

class Large : public Pooling {
public:
    static constexpr bool two_d = true;
    static constexpr bool pack8 = false;
    static bool available(unsigned kernel_h, unsigned kernel_w);
    static std::shared_ptr<Pooling> create(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                           unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                           const unsigned* pads_h, const unsigned* pads_w);
};

class Pack8 : public Pooling {
public:
    static constexpr bool two_d = true;
    static constexpr bool pack8 = true;
    static bool available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w);
    static std::shared_ptr<Pooling> create(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                           unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                           const unsigned* pads_h, const unsigned* pads_w);
};

TOVRA_POOLING_LARGE_CORE(LargeAVX2, 4)
TOVRA_POOLING_LARGE_CORE(LargeSSE2, 1)
TOVRA_POOLING_LARGE_CORE(LargeNOSIMD, 0)
TOVRA_POOLING_PACK8_CORE(Pack8AVX512, 4)
TOVRA_POOLING_PACK8_CORE(Pack8AVX2, 4)
TOVRA_POOLING_PACK8_CORE(Pack8SSE2, 1)
TOVRA_POOLING_PACK8_CORE(Pack8NOSIMD, 1)

TOVRA_POOLING_2D_CREATOR(large, avx2);
TOVRA_POOLING_2D_CREATOR(large, sse2);
TOVRA_POOLING_2D_CREATOR(large, neon);
TOVRA_POOLING_2D_CREATOR(large, nosimd);
TOVRA_POOLING_2D_CREATOR(pack8, avx512);
TOVRA_POOLING_2D_CREATOR(pack8, avx2);
TOVRA_POOLING_2D_CREATOR(pack8, sse2);
TOVRA_POOLING_2D_CREATOR(pack8, neon);
TOVRA_POOLING_2D_CREATOR(pack8, nosimd);

}  // namespace PoolingInternal2D

#undef TOVRA_POOLING_LARGE_CORE
#undef TOVRA_POOLING_PACK8_CORE

// Window types of the pack-8 families.
enum PoolingPack8Type : int32_t { PACK8_NONE = 0, PACK8_STRIDE_ONE = 1, PACK8_K2S2 = 2, PACK8_K3S2 = 3 };

// One kernel object of a family over an instruction-set core. The plan is
// made at the first compute and again whenever either shape changes; the
// shapes are recorded only once the whole plan stands.
template <class Family, class Core>
class PoolingLogic final : public Family {
public:
    PoolingLogic(std::weak_ptr<TovraInstance> instance, const PoolingSetting& setting);

    void compute(Tensor& out, const Tensor& in) override;

    // The pack-8 window type, and the plan of the last compute (for tests,
    // which run the ranges on other output layouts).
    int32_t type() const { return pack8_type; }
    int32_t unit_count() const { return total_units; }
    const PoolingWork& planned_work() const { return plan; }
    // The units [begin, end) of work on the core.
    void run_units(const PoolingWork& work, int begin, int end) const;

private:
    void setup_job_params();

    std::weak_ptr<TovraInstance> instance;
    Tensor* out_tensor = nullptr;
    const Tensor* in_tensor = nullptr;
    std::shared_ptr<float> inv_denom;
    std::shared_ptr<unsigned char> mask;
    TensorUtil::Shape out_shape;
    TensorUtil::Shape in_shape;
    PoolingSetting setting;
    int32_t pack8_type = PACK8_NONE;
    PoolingWork plan{};  // sizes, strides and buffers; the tensors' data are set per compute
    int32_t total_units = 0;
};

namespace PoolingInternal1D {
template <class Core>
using LargeLogic = PoolingLogic<Large, Core>;
template <class Core>
using Pack8Logic = PoolingLogic<Pack8, Core>;
}  // namespace PoolingInternal1D

namespace PoolingInternal2D {
template <class Core>
using LargeLogic = PoolingLogic<Large, Core>;
template <class Core>
using Pack8Logic = PoolingLogic<Pack8, Core>;
}  // namespace PoolingInternal2D

}  // namespace simd
}  // namespace core
}  // namespace tovra
