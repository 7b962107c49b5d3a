#include "dnn/cuda/CudaModuleNormalize.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

template <typename T>
NormalizeHandle<T>::~NormalizeHandle() {
    if (deviceBlock) deviceFree(deviceBlock);
    if (scratch) deviceFree(scratch);
}

NormalizeDescriptor normalizeBlock(unsigned mode, const uint4& s, unsigned axes, unsigned& groups,
                                   unsigned& groupSize) {
    const unsigned extents[4] = {s.w, s.z, s.y, s.x};
    // DnnAxis bits are innermost first, the descriptor's outermost first.
    unsigned outermostFirst = 0;
    for (unsigned k = 0; k < 4; ++k)
        if (axes & (1u << k)) outermostFirst |= 1u << (3 - k);
    const NormalizeDescriptor d = normalizeDescriptor(mode, extents, outermostFirst);
    groups = d.word[5] * d.word[6];
    groupSize = d.word[1] * d.word[2];
    return d;
}

template <typename T>
std::shared_ptr<NormalizeHandle<T>> prepareNormalization(CudaMemory<T>& dst, unsigned axes, DnnNormalizeMode mode) {
    auto handle = std::make_shared<NormalizeHandle<T>>();
    dst.setFormat(CUDNN_TENSOR_NCHW);
    handle->block = normalizeBlock(unsigned(mode), dst.getNCHWShape(), axes, handle->groups, handle->groupSize);
    return handle;
}

template <typename T>
HandleRef CudaModule<T>::createNormalizationHandle(MemoryRef dst, MemoryRef src, unsigned axes,
                                                   DnnNormalizeMode mode) {
    return registerHandle(handles, [&] {
        makeCurrent();
        auto handle = prepareNormalization<T>(*liveMemory<T>(dst), axes, mode);
        handle->dst = dst;
        handle->src = src;
        error_check(deviceMalloc(reinterpret_cast<void**>(&handle->scratch), size_t(handle->groups) * 2 * sizeof(T)));
        error_check(deviceMalloc(reinterpret_cast<void**>(&handle->deviceBlock), sizeof(handle->block.word)));
        error_check(cudaMemcpyAsync(handle->deviceBlock, handle->block.word, sizeof(handle->block.word),
                                    cudaMemcpyHostToDevice, 0));
        return handle;
    });
}

template <typename T>
void CudaModule<T>::normalization(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<NormalizeHandle<T>>(handleRef);
    const auto dst = liveMemory<T>(handle->dst);
    dst->setFormat(CUDNN_TENSOR_NCHW);
    Memory& source = liveMemory<T>(handle->src)->getMemory(CUDNN_TENSOR_NCHW);
    if (dst->getLength() > 0 && handle->groups > 0)
        error_check(cudaNormalizeCall(int(handle->groups), int(handle->groupSize), warpSize, handle->deviceBlock,
                                      source.get(), dst->get(), handle->scratch));
    finishRun(dst);
}

template class NormalizeHandle<float>;
template class NormalizeHandle<__half>;
template std::shared_ptr<NormalizeHandle<float>> prepareNormalization(CudaMemory<float>&, unsigned, DnnNormalizeMode);
template std::shared_ptr<NormalizeHandle<__half>> prepareNormalization(CudaMemory<__half>&, unsigned,
                                                                       DnnNormalizeMode);
template HandleRef CudaModule<float>::createNormalizationHandle(MemoryRef, MemoryRef, unsigned, DnnNormalizeMode);
template HandleRef CudaModule<__half>::createNormalizationHandle(MemoryRef, MemoryRef, unsigned, DnnNormalizeMode);
template void CudaModule<float>::normalization(HandleRef);
template void CudaModule<__half>::normalization(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
