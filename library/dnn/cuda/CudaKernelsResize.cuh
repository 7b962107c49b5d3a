// Resize kernels: one per scale count, mode, layout and transform, so the
// per-element loop has no branch on them; the launcher turns the run-time
// arguments into template arguments in three steps.
#pragma once

#include "dnn/cuda/CudaKernels.cuh"
#include "dnn/cuda/CudaResizeFunctions.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <int Rank, int Mode, int Layout, int Transform, typename T>
__global__ void ResizeForward(int n, const T* input, const T* scales, T* output, uint4 a, uint4 b) {
    const ResizeConstants k =
        resizeConstants<Rank, Layout>([scales](int j) { return toFloat(__ldg(scales + j)); }, a, b);
    const auto read = [input](unsigned offset) { return toFloat(__ldg(input + offset)); };
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const unsigned u = static_cast<unsigned>(i);
        if (Mode == 0)
            output[i] = __ldg(input + resizeNearestOffset<Transform>(u, k, a, b));
        else
            output[i] = fromFloat<T>(resizeLinearValue<Transform>(u, k, a, b, kHalfStorage<T>, read));
    }
}

template <int Mode, int Layout, int Transform, typename T>
void cudaResize(int n, const T* input, const T* scales, T* output, uint4 a, int scaleCount, uint4 b) {
    switch (scaleCount) {
    case 1: launch(ResizeForward<1, Mode, Layout, Transform, T>, n, n, input, scales, output, a, b); break;
    case 2: launch(ResizeForward<2, Mode, Layout, Transform, T>, n, n, input, scales, output, a, b); break;
    case 3: launch(ResizeForward<3, Mode, Layout, Transform, T>, n, n, input, scales, output, a, b); break;
    case 4: launch(ResizeForward<4, Mode, Layout, Transform, T>, n, n, input, scales, output, a, b); break;
    default: break;
    }
}

template <int Mode, int Layout, typename T>
void cudaResize(int n, const T* input, const T* scales, T* output, uint4 a, int scaleCount, uint4 b,
                int transform) {
    switch (static_cast<unsigned>(transform)) {
    case 0: cudaResize<Mode, Layout, 0>(n, input, scales, output, a, scaleCount, b); break;
    case 1: cudaResize<Mode, Layout, 1>(n, input, scales, output, a, scaleCount, b); break;
    case 2: cudaResize<Mode, Layout, 2>(n, input, scales, output, a, scaleCount, b); break;
    case 3: cudaResize<Mode, Layout, 3>(n, input, scales, output, a, scaleCount, b); break;
    case 4: cudaResize<Mode, Layout, 4>(n, input, scales, output, a, scaleCount, b); break;
    default: break;
    }
}

// The status of the launch, or the pending one when nothing was launched.
template <typename T>
cudaError_t cudaResizeCall(int n, const T* input, const T* scales, T* output, const int* inputExtents,
                           int scaleCount, const int* outputExtents, int mode, int transform, int layout) {
    const uint4 a = make_uint4(unsigned(inputExtents[0]), unsigned(inputExtents[1]), unsigned(inputExtents[2]),
                               unsigned(inputExtents[3]));
    const uint4 b = make_uint4(unsigned(outputExtents[0]), unsigned(outputExtents[1]), unsigned(outputExtents[2]),
                               unsigned(outputExtents[3]));
    if (mode == 0) {
        if (layout == 0)
            cudaResize<0, 0>(n, input, scales, output, a, scaleCount, b, transform);
        else
            cudaResize<0, 1>(n, input, scales, output, a, scaleCount, b, transform);
    } else if (mode == 1) {
        if (layout == 0)
            cudaResize<1, 0>(n, input, scales, output, a, scaleCount, b, transform);
        else
            cudaResize<1, 1>(n, input, scales, output, a, scaleCount, b, transform);
    }
    return cudaGetLastError();
}

#define TOVRA_CUDA_RESIZE_LAUNCHERS(T) \
    template cudaError_t cudaResizeCall<T>(int, const T*, const T*, T*, const int*, int, const int*, int, int, int);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
