// Deconvolution handles: the backward-data pass of the matching forward
// convolution in NCHW, its algorithm and math type measured once per key and
// kept in the process-wide cache.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "dnn/cuda/CudaModuleConvolution.h"

namespace tovra {
namespace dnn {
namespace cuda {

class DeconvolutionHandle : public Handle {
public:
    ~DeconvolutionHandle() override;

    MemoryRef destination;
    MemoryRef source;
    MemoryRef weight;
    MemoryRef bias;
    cudnnTensorDescriptor_t sourceDescriptor = nullptr;
    cudnnTensorDescriptor_t destinationDescriptor = nullptr;
    cudnnTensorDescriptor_t biasDescriptor = nullptr;
    cudnnFilterDescriptor_t filterDescriptor = nullptr;
    cudnnConvolutionDescriptor_t convolutionDescriptor = nullptr;
    cudnnConvolutionBwdDataAlgo_t algorithm = CUDNN_CONVOLUTION_BWD_DATA_ALGO_0;
    bool hasBias = false;
};

// The descriptors, from the NCHW source and weight; the weight's (N, C, H, W)
// is the filter's (K, C, H, W) and the output size is the destination's,
// which is relabelled NCHW.
template <typename T>
std::shared_ptr<DeconvolutionHandle> prepareDeconvolution(cudnnDataType_t type, CudaMemory<T>& destination,
                                                          const CudaMemory<T>& source, const CudaMemory<T>& weight,
                                                          const CudaMemory<T>* bias, unsigned padH, unsigned padW,
                                                          unsigned strideH, unsigned strideW, unsigned group);

ConvolutionKey deconvolutionKey(const _DnnShape& input, const _DnnShape& weight, unsigned padH, unsigned padW,
                                unsigned strideH, unsigned strideW, cudnnDataType_t type, unsigned group);

// The fastest qualifying record, the first on equal times, Winograd (4, 5)
// excluded; algorithm 0 with the default math type when none qualifies.
CudaResourceSavedDeconvAlgo chooseBackwardDataAlgorithm(const AlgorithmRules& rules,
                                                        const BackwardDataMeasure& measure);

CudaResourceSavedDeconvAlgo cachedBackwardDataAlgorithm(CudaResource& resource, const ConvolutionKey& key,
                                                        const std::function<CudaResourceSavedDeconvAlgo()>& measure);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
