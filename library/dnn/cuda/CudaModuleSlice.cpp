/*
 * Copies a strided slice of a tensor with one kernel launch per run. Creating the handle checks
 * the arrays and stores the starts and steps innermost axis first; running it pairs them with
 * dense strides of the same axis order. Extents are read afresh at each run, so the handle carries
 * only the start and step of each axis.
 */
#include "dnn/cuda/CudaModuleSlice.h"

#include <algorithm>

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

void sliceArrays(const int* starts, const int* steps, unsigned rank, int (&innerStarts)[4], int (&innerSteps)[4]) {
    const unsigned r = std::min(rank, 4u);
    for (unsigned i = 0; i < 4; ++i) {
        innerStarts[i] = 0;
        innerSteps[i] = 1;
    }
    // Rank 3 with starts {0, 2, 5} gives {5, 2, 0, 0}, and steps {1, 1, 2} give {2, 1, 1, 1}.
    for (unsigned i = 0; i < r; ++i) {
        innerStarts[r - 1 - i] = starts[i];
        innerSteps[r - 1 - i] = steps[i];
    }
}

template <typename T>
HandleRef CudaModule<T>::createSliceHandle(MemoryRef output, MemoryRef input, const int* starts, const int* steps) {
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<SliceHandle>();
        handle->output = output;
        handle->input = input;
        const auto target = liveMemory<T>(output);
        target->setFormat(CUDNN_TENSOR_NCHW);
        // A rank of 0 may come with null arrays, because sliceArrays then reads neither.
        if (target->getDim() > 0 && (!starts || !steps)) throw TovraDnnError("Cuda error. Invalid slice was passed.");
        sliceArrays(starts, steps, target->getDim(), handle->starts, handle->steps);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::slice(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<SliceHandle>(handleRef);
    const auto output = liveMemory<T>(handle->output);
    output->setFormat(CUDNN_TENSOR_NCHW);
    Memory& input = liveMemory<T>(handle->input)->getMemory(CUDNN_TENSOR_NCHW);
    const uint4 i = input.getNCHWShape(), o = output->getNCHWShape();
    // Innermost first, to match the stored starts and steps: extents (5, 4, 3, 2) give 1, 5, 20,
    // 60.
    const unsigned inputStrides[4] = {1, i.x, i.x * i.y, i.x * i.y * i.z};
    const unsigned outputStrides[4] = {1, o.x, o.x * o.y, o.x * o.y * o.z};
    const int n = int(output->getLength());
    if (n > 0)
        error_check(cudaSliceCall(n, input.get(), output->get(), inputStrides, outputStrides, handle->starts,
                                  handle->steps));
    finishRun(output);
}

template HandleRef CudaModule<float>::createSliceHandle(MemoryRef, MemoryRef, const int*, const int*);
template HandleRef CudaModule<__half>::createSliceHandle(MemoryRef, MemoryRef, const int*, const int*);
template void CudaModule<float>::slice(HandleRef);
template void CudaModule<__half>::slice(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
