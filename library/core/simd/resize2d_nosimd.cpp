// The readable form of the resize row routines: plain float operations in
// the order of the vector forms, so that the results equal the SSE2 ones.
#include "core/simd/resize2d_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ResizeInternal {

void Resize2DNOSIMD::vertical(float* row, const float* s0, const float* s1, int wi, float w) {
    if (w == 1.0f) {
        for (int c = 0; c < wi; ++c) row[c] = s0[c];
        return;
    }
    for (int c = 0; c < wi; ++c) row[c] = (s0[c] - s1[c]) * w + s1[c];
}

void Resize2DNOSIMD::interleave(float* interleaved, const float* rows, int wi4) {
    for (int g = 0; g < wi4 / 4; ++g)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) interleaved[16 * g + 4 * k + j] = rows[j * wi4 + 4 * g + k];
}

void Resize2DNOSIMD::horizontal(float* dst, const float* interleaved, unsigned stride, const POS_COEF* pc,
                                unsigned count, unsigned begin, unsigned end) {
    for (unsigned c = begin; c < end; ++c) {
        const POS_COEF& e = pc[c];
        const float* v = interleaved + 4 * static_cast<int64_t>(e.pos);
        for (unsigned j = 0; j < count; ++j) {
            float x = v[j];
            if (e.coef != 1.0f) x = (x - v[4 + j]) * e.coef + v[4 + j];
            dst[j * static_cast<int64_t>(stride) + (c - begin)] = x;
        }
    }
}

void Resize2DNOSIMD::fill(float* dst, int n, float value) {
    for (int i = 0; i < n; ++i) dst[i] = value;
}

}  // namespace ResizeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
