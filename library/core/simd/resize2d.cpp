/*
 * Resizes the last two axes of a tensor by bilinear interpolation, from precomputed position and
 * weight tables. compute stores the two tensors, lets setup_job_params rebuild the plan when a
 * shape changed, and hands ranges of planes to the pool. A range blends input rows in its scratch
 * through fill_rows, then blends columns into the output; the crop form also paints the area
 * outside the source with a constant. An entry weighs sample pos by coef and sample pos + 1 by 1 -
 * coef. Creation runs from create2d to pick_resize2d, which chooses the instruction set.
 */
#include <algorithm>
#include <cmath>

#include "core/simd/kernel_choice.h"
#include "core/simd/resize2d_logic.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ResizeInternal {

namespace {

// pos and coef of a source coordinate x on an axis whose last sample is lim.
void setEntry(float x, float lim, int32_t* pos, float* coef) {
    // Clamped in float first: a huge or NaN coordinate has no int32 value.
    const float f = std::floor(x);
    *pos = !(f > 0.0f) ? 0 : f < lim ? static_cast<int32_t>(f) : static_cast<int32_t>(std::max(lim, 0.0f));
    *coef = (x >= 0.0f && x < lim) ? (static_cast<float>(*pos) - x) + 1.0f : 1.0f;
}

}  // namespace

// One entry per output index, built from the source coordinate x that the mode gives it. With
// HALF_PIXEL, inLen 2, outLen 4 and scale 2, x is -0.25, 0.25, 0.75 and 1.25, which become {0, 1},
// {0, 0.75}, {0, 0.25} and {1, 1}. A weight other than 1 arises only for x below the last sample,
// so pos + 1 is then a valid sample too.
std::vector<POS_COEF> linear_table(Resize::CoordinateTransformationMode mode, uint32_t inLen, uint32_t outLen,
                                   float scale) {
    std::vector<POS_COEF> table(outLen);
    if (scale == 1.0f) {
        for (uint32_t i = 0; i < outLen; ++i) table[i] = {static_cast<int32_t>(i), 1.0f};
    } else {
        const double inv = 1.0 / static_cast<double>(scale);
        // Widened to int64_t before the subtraction, so an inLen of 0 gives -1 rather than
        // wrapping to a huge limit.
        const float lim = static_cast<float>(static_cast<int64_t>(inLen) - 1);
        for (uint32_t i = 0; i < outLen; ++i) {
            float x;
            switch (mode) {
            case Resize::HALF_PIXEL: x = static_cast<float>((i + 0.5) * inv - 0.5); break;
            case Resize::PYTORCH_HALF_PIXEL:
                if (outLen == 1) {
                    table[0] = {0, 1.0f};
                    return table;
                }
                x = static_cast<float>((i + 0.5) * inv - 0.5);
                break;
            case Resize::ALIGN_CORNERS: {
                // The first and last outputs land on the first and last inputs: inLen 3 and outLen
                // 5 give x = 2i * 0.25, that is 0, 0.5, 1, 1.5 and 2. A single output would divide
                // by zero, so r is 1 there and x is 0.
                const float r = outLen >= 2 ? 1.0f / static_cast<float>(outLen - 1) : 1.0f;
                x = static_cast<float>(static_cast<uint32_t>(i * (inLen - 1))) * r;
                break;
            }
            case Resize::ASYMMETRIC: x = static_cast<float>(i * inv); break;
            case Resize::TF_HALF_PIXEL_FOR_NN: x = static_cast<float>((i + 0.5) * inv); break;
            default: throw Util::Exceptions::TovraInvalidArgment("unknown coordinate transformation mode");
            }
            setEntry(x, lim, &table[i].pos, &table[i].coef);
        }
    }
    // A coordinate past the last sample (a scale that does not fit the two
    // lengths) takes the last sample alone.
    for (POS_COEF& e : table) {
        // setEntry already holds pos to the last sample, so this serves the identity table above:
        // inLen 3 and outLen 5 turn entries 3 and 4 into {2, 1}.
        if (inLen > 0 && e.pos > static_cast<int32_t>(inLen) - 1) e = {static_cast<int32_t>(inLen) - 1, 1.0f};
    }
    return table;
}

// Spreads outLen coordinates evenly from roiStart to roiEnd, both fractions of the last input
// index, and reports in begin and end the output indexes whose coordinate lies inside the input.
// With inLen 5, outLen 5 and a region of -0.5 to 1.5, x is -2, 0, 2, 4 and 6, so entries 0 and 4
// are outside and the range is [1, 4).
std::vector<POS_COEF_TF_CROP> crop_table(uint32_t inLen, uint32_t outLen, float scale, float roiStart, float roiEnd,
                                         int32_t* begin, int32_t* end) {
    std::vector<POS_COEF_TF_CROP> table(outLen);
    if (scale == 1.0f) {
        for (uint32_t i = 0; i < outLen; ++i) table[i] = {static_cast<int32_t>(i), 1.0f, false};
    } else {
        const float lim = static_cast<float>(static_cast<int64_t>(inLen) - 1);
        const float a = roiStart, b = roiEnd;
        const float r = outLen >= 2 ? 1.0f / static_cast<float>(outLen - 1) : 1.0f;
        for (uint32_t i = 0; i < outLen; ++i) {
            // A single output takes the middle of the region, since there is no step between
            // samples to spread.
            const float x =
                outLen == 1 ? lim * ((a + b) * 0.5f) : ((static_cast<float>(i) * (b - a)) * lim) * r + a * lim;
            setEntry(x, lim, &table[i].pos, &table[i].coef);
            // Written as a negated test so that a NaN coordinate counts as outside; a plain x < 0
            // || x > lim would let it through.
            table[i].outside = !(x >= 0.0f && x <= lim);
        }
    }
    *begin = *end = 0;
    bool found = false;
    // x moves in one direction with i, so the inside entries form one run and its two ends
    // describe it. With none inside, begin and end stay 0 and proc_bi_linear_crop sees an empty
    // range.
    for (uint32_t i = 0; i < outLen; ++i) {
        if (table[i].outside) continue;
        if (!found) *begin = static_cast<int32_t>(i);
        found = true;
        *end = static_cast<int32_t>(i) + 1;
    }
    return table;
}

template <class Core>
Resize2DLogic<Core>::Resize2DLogic(std::weak_ptr<TovraInstance> instance, Mode mode, NearestMode nearestMode,
                                   CoordinateTransformationMode coordMode, float extrapolationValue,
                                   const std::vector<float>& scales, const std::vector<float>& roiStart,
                                   const std::vector<float>& roiEnd)
    : instance(std::move(instance)),
      mode(mode),
      nearest_mode(nearestMode),
      coord_mode(coordMode),
      extrapolation_value(extrapolationValue),
      scales(scales),
      roi_start(roiStart),
      roi_end(roiEnd) {}

template <class Core>
void Resize2DLogic<Core>::setup_job_params() {
    if (out_shape == out->shape && in_shape == in->shape) return;
    // The cached shapes are recorded only once the whole plan stands, so a
    // plan that failed part-way is made again at the next compute.
    out_shape = TensorUtil::Shape();
    in_shape = TensorUtil::Shape();
    const TensorUtil::Shape& os = out->shape;
    const TensorUtil::Shape& is = in->shape;
    wi = static_cast<int32_t>(is.get(-1));
    hi = static_cast<int32_t>(is.get(-2));
    wo = static_cast<int32_t>(os.get(-1));
    ho = static_cast<int32_t>(os.get(-2));
    // An empty input has no sample to blend, so it is refused unless the output is empty as well.
    if ((wi == 0 || hi == 0) && wo > 0 && ho > 0 && os.getOuterSize(-2) > 0)
        throw Util::Exceptions::TovraLayerInitializeFailed("resize input has an axis of length 0");
    // The row block is four rows of wi4 floats, with wi4 a multiple of 4 for the 4 x 4 transposes:
    // wi 5 gives wi4 8 and a block of 32. The scratch is twice that, blended rows first and their
    // interleaved copy after them.
    wi4 = (wi + 3) / 4 * 4;
    row_block_size = 4 * wi4;
    const unsigned threads = lock_pool(instance)->calcTaskCount(0);
    job.init(static_cast<int32_t>(os.getOuterSize(-2)), threads == 1 ? 1 : static_cast<int32_t>(4 * threads),
             2 * row_block_size);
    if (mode == LINEAR) {
        if (coord_mode == TF_CROP_AND_RESIZE) {
            const auto cx = crop_table(wi, wo, scales.at(0), roi_start.at(0), roi_end.at(0), &crop_x_begin, &crop_x_end);
            const auto cy = crop_table(hi, ho, scales.at(1), roi_start.at(1), roi_end.at(1), &crop_y_begin, &crop_y_end);
            coef_x.resize(cx.size());
            coef_y.resize(cy.size());
            for (size_t i = 0; i < cx.size(); ++i) coef_x[i] = {cx[i].pos, cx[i].coef};
            for (size_t i = 0; i < cy.size(); ++i) coef_y[i] = {cy[i].pos, cy[i].coef};
        } else {
            coef_x = linear_table(coord_mode, wi, wo, scales.at(0));
            coef_y = linear_table(coord_mode, hi, ho, scales.at(1));
        }
    }
    out_shape = os;
    in_shape = is;
}

// Blends count rows of the plane into the first half of the scratch and interleaves them into the
// second. count is 1 to 4; below 4 the remaining rows of the block keep old contents, which are
// interleaved too but not written out, since horizontal gets the same count.
template <class Core>
void Resize2DLogic<Core>::fill_rows(float* scratch, const float* plane, int y, int count) const {
    for (int j = 0; j < count; ++j) {
        const POS_COEF& e = coef_y[static_cast<size_t>(y + j)];
        const float* s0 = plane + static_cast<int64_t>(e.pos) * wi;
        // s0 + wi is the next input row. For the last row it points past the plane, but the weight
        // there is 1 and vertical then leaves s1 unread.
        Core::vertical(scratch + j * wi4, s0, s0 + wi, wi, e.coef);
    }
    Core::interleave(scratch + row_block_size, scratch, wi4);
}

template <class Core>
void Resize2DLogic<Core>::proc_bi_linear(int range) {
    const Job::PARAM& r = job.params[static_cast<size_t>(range)];
    float* scratch = r.scratch.get();
    const float* interleaved = scratch + row_block_size;
    const int ho4 = ho / 4 * 4;
    for (int p = r.begin; p < r.end; ++p) {
        const float* ip = in->data.get() + static_cast<int64_t>(p) * hi * wi;
        float* op = out->data.get() + static_cast<int64_t>(p) * ho * wo;
        for (int y = 0; y < ho4; y += 4) {
            fill_rows(scratch, ip, y, 4);
            Core::horizontal(op + static_cast<int64_t>(y) * wo, interleaved, wo, coef_x.data(), 4, 0, wo);
        }
        if (ho4 < ho) {
            fill_rows(scratch, ip, ho4, ho - ho4);
            Core::horizontal(op + static_cast<int64_t>(ho4) * wo, interleaved, wo, coef_x.data(), ho - ho4, 0, wo);
        }
    }
}

// As proc_bi_linear, but only the rectangle [x0, x1) by [y0, y1) is interpolated. The rows above,
// the sides and the rows below are filled with the extrapolation value, so every element of the
// plane is written.
template <class Core>
void Resize2DLogic<Core>::proc_bi_linear_crop(int range) {
    const Job::PARAM& r = job.params[static_cast<size_t>(range)];
    float* scratch = r.scratch.get();
    const float* interleaved = scratch + row_block_size;
    const float e = extrapolation_value;
    const int x0 = crop_x_begin, x1 = crop_x_end, y0 = crop_y_begin, y1 = crop_y_end;
    const bool empty = x0 >= x1 || y0 >= y1;
    for (int p = r.begin; p < r.end; ++p) {
        const float* ip = in->data.get() + static_cast<int64_t>(p) * hi * wi;
        float* op = out->data.get() + static_cast<int64_t>(p) * ho * wo;
        if (empty) {
            Core::fill(op, ho * wo, e);
            continue;
        }
        Core::fill(op, y0 * wo, e);
        auto sides = [&](int y, int count) {
            for (int j = 0; j < count; ++j) {
                float* row = op + static_cast<int64_t>(y + j) * wo;
                Core::fill(row, x0, e);
                Core::fill(row + x1, wo - x1, e);
            }
        };
        const int m = (y1 - y0) / 4 * 4;
        for (int y = y0; y < y0 + m; y += 4) {
            fill_rows(scratch, ip, y, 4);
            // horizontal stores column c at c - begin, hence the x0 added to the destination.
            Core::horizontal(op + static_cast<int64_t>(y) * wo + x0, interleaved, wo, coef_x.data(), 4, x0, x1);
            sides(y, 4);
        }
        if (y0 + m < y1) {
            const int y = y0 + m, rest = y1 - y;
            fill_rows(scratch, ip, y, rest);
            Core::horizontal(op + static_cast<int64_t>(y) * wo + x0, interleaved, wo, coef_x.data(), rest, x0, x1);
            sides(y, rest);
        }
        Core::fill(op + static_cast<int64_t>(y1) * wo, (ho - y1) * wo, e);
    }
}

template <class Core>
void Resize2DLogic<Core>::compute(Tensor& o, const Tensor& i) {
    // The kernel keeps the tensors, plan and scratch in members, so two compute calls on one
    // object must not overlap.
    out = &o;
    in = &i;
    setup_job_params();
    std::shared_ptr<Util::ThreadPool> pool = lock_pool(instance);
    if (mode != LINEAR) return;
    const bool crop = coord_mode == TF_CROP_AND_RESIZE;
    run_job(*pool, job, [this, crop](const Job::PARAM& range) {
        // The index comes from the address, so range must refer to an element of job.params itself
        // and not to a copy.
        const int index = static_cast<int>(&range - job.params.data());
        if (crop)
            proc_bi_linear_crop(index);
        else
            proc_bi_linear(index);
    });
}

template class Resize2DLogic<Resize2DAVX2>;
template class Resize2DLogic<Resize2DSSE2>;
template class Resize2DLogic<Resize2DNOSIMD>;

// The creators live here rather than in the instruction-set files so that the
// shared inline code they instantiate is built for the baseline set only.
#define TOVRA_RESIZE_CREATOR_BODY(core)                                                                       \
    return Resize2DLogic<core>::create(std::move(instance), mode, nearestMode, coordMode, extrapolationValue, \
                                       scales, roiStart, roiEnd)
TOVRA_RESIZE_CREATOR(avx2) {
    (void)cubicCoeffA;
    (void)excludeOutside;
    TOVRA_RESIZE_CREATOR_BODY(Resize2DAVX2);
}
TOVRA_RESIZE_CREATOR(sse2) {
    (void)cubicCoeffA;
    (void)excludeOutside;
    TOVRA_RESIZE_CREATOR_BODY(Resize2DSSE2);
}
TOVRA_RESIZE_CREATOR(nosimd) {
    (void)cubicCoeffA;
    (void)excludeOutside;
    TOVRA_RESIZE_CREATOR_BODY(Resize2DNOSIMD);
}
#undef TOVRA_RESIZE_CREATOR_BODY

// Takes the flags and creators as arguments, so the choice depends on nothing else. Variants are
// listed in order of preference, with nosimd as the one that needs no flag.
std::shared_ptr<Resize> pick_resize2d(const Util::CPUInfo& cpu, ResizeCreator neon, ResizeCreator avx2,
                                      ResizeCreator sse2, ResizeCreator nosimd, std::weak_ptr<TovraInstance> instance,
                                      Resize::Mode mode, Resize::NearestMode nearestMode,
                                      Resize::CoordinateTransformationMode coordMode, float cubicCoeffA,
                                      bool excludeOutside, float extrapolationValue, const std::vector<float>& scales,
                                      const std::vector<float>& roiStart, const std::vector<float>& roiEnd) {
    // The AVX2 kernel executes fused multiply-adds.
    const KernelVariant<std::shared_ptr<Resize>, std::weak_ptr<TovraInstance>, Resize::Mode, Resize::NearestMode,
                        Resize::CoordinateTransformationMode, float, bool, float, const std::vector<float>&,
                        const std::vector<float>&, const std::vector<float>&>
        variants[] = {{cpu.neon, neon}, {cpu.avx2 && cpu.fma, avx2}, {cpu.sse2, sse2}};
    return pick_variant(variants, nosimd, std::move(instance), mode, nearestMode, coordMode, cubicCoeffA,
                        excludeOutside, extrapolationValue, scales, roiStart, roiEnd);
}

std::shared_ptr<Resize> Resize2D::create(std::weak_ptr<TovraInstance> instance, Mode mode, NearestMode nearestMode,
                                         CoordinateTransformationMode coordMode, float cubicCoeffA, bool excludeOutside,
                                         float extrapolationValue, const std::vector<float>& scales,
                                         const std::vector<float>& roiStart, const std::vector<float>& roiEnd) {
    return pick_resize2d(Util::CPUInfo::getInstance(), create2d_neon, create2d_avx2, create2d_sse2, create2d_nosimd,
                         std::move(instance), mode, nearestMode, coordMode, cubicCoeffA, excludeOutside,
                         extrapolationValue, scales, roiStart, roiEnd);
}

}  // namespace ResizeInternal

std::shared_ptr<Resize> Resize::create2d(std::weak_ptr<TovraInstance> instance, Mode mode, NearestMode nearestMode,
                                         CoordinateTransformationMode coordMode, float cubicCoeffA, bool excludeOutside,
                                         float extrapolationValue, const std::vector<float>& scales,
                                         const std::vector<float>& roiStart, const std::vector<float>& roiEnd) {
    return ResizeInternal::Resize2D::create(std::move(instance), mode, nearestMode, coordMode, cubicCoeffA,
                                            excludeOutside, extrapolationValue, scales, roiStart, roiEnd);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
