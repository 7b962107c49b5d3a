// The readable form of the 4x4 tile: copied through a local array.
#include "core/simd/transpose_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace TransposeInternal {

namespace {
struct KernelNOSIMD {
    static void core(float* out, const float* in, int outRow, int inCol, int c, int n) {
        const int width = c < 4 ? c : 4;
        float tile[4][4];
        for (int r = 0; r < n; r += 4) {
            const int h = n - r < 4 ? n - r : 4;
            for (int k = 0; k < width; ++k)
                for (int j = 0; j < h; ++j) tile[j][k] = in[int64_t(k) * inCol + r + j];
            for (int j = 0; j < h; ++j)
                for (int k = 0; k < width; ++k) out[int64_t(r + j) * outRow + k] = tile[j][k];
        }
    }
};

}  // namespace

template <class O, class I>
void TransposeNOSIMD::transpose_4x4_core(O out, I in, int outRow, int inCol, int c, int n) {
    KernelNOSIMD::core(out, in, outRow, inCol, c, n);
}

template void TransposeNOSIMD::transpose_4x4_core<float*, const float*>(float*, const float*, int, int, int, int);

}  // namespace TransposeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
