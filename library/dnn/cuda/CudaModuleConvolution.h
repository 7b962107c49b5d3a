// Convolution handles: cuDNN forward convolution in one, two or three spatial
// axes. The 1-D and 2-D algorithm, math type and (2-D) layout are measured
// once per geometry and kept in the process-wide cache.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dnn/cuda/CudaModule.h"
#include "dnn/cuda/CudaModuleActivation.h"

namespace tovra {
namespace dnn {
namespace cuda {

class ConvolutionHandle : public Handle {
public:
    ~ConvolutionHandle() override;

    // Fuses a ReLU with a live bias into the convolution; refuses any other
    // activation, and a ReLU without bias.
    cudnnStatus_t setBiasActivation(const MemoryRef& bias, const ArgsRef& activation);

    MemoryRef destination;
    MemoryRef source;
    MemoryRef weight;
    MemoryRef bias;
    cudnnTensorDescriptor_t sourceDescriptor = nullptr;
    cudnnTensorDescriptor_t destinationDescriptor = nullptr;
    cudnnTensorDescriptor_t biasDescriptor = nullptr;
    cudnnFilterDescriptor_t filterDescriptor = nullptr;
    cudnnConvolutionDescriptor_t convolutionDescriptor = nullptr;
    cudnnConvolutionFwdAlgo_t algorithm = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM;
    // Of the fused bias-activation path only.
    cudnnActivationDescriptor_t activationDescriptor = nullptr;
    // Of the source and destination; the weight is always NCHW.
    cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW;
    bool hasBias = false;
    bool fused = false;
    // Runs in place on the destination after the convolution.
    std::shared_ptr<ActivationHandle> activation;
};

// Whether start and end pads agree on each of the axes.
bool hasSymmetricPads(const unsigned* begin, const unsigned* end, unsigned axes);

// The descriptors of a 2-D handle in the layout given; the weight is in NCHW.
template <typename T>
void setConvolutionInstance(ConvolutionHandle& handle, const CudaMemory<T>& destination, const CudaMemory<T>& source,
                            const CudaMemory<T>& weight, const CudaMemory<T>* bias, const unsigned* pads,
                            const unsigned* strides, const unsigned* dilations, unsigned group, cudnnDataType_t type,
                            cudnnTensorFormat_t format);
// The same for one spatial axis, as H x 1 in NCHW. Rank-3 memories hold
// (length, channels, batch) innermost first.
template <typename T>
void setConvolution1dInstance(ConvolutionHandle& handle, const CudaMemory<T>& destination,
                              const CudaMemory<T>& source, const CudaMemory<T>& weight, const CudaMemory<T>* bias,
                              unsigned pad, unsigned stride, unsigned dilation, unsigned group, cudnnDataType_t type);

// A 3-D handle in NCHW with algorithm 0; a ReLU with a bias is fused. The
// source and weight are the NCHW memories; the destination is relabelled NCHW.
template <typename T>
std::shared_ptr<ConvolutionHandle> prepareConvolution3D(cudnnDataType_t type, CudaMemory<T>& destination,
                                                        const CudaMemory<T>& source, const CudaMemory<T>& weight,
                                                        const CudaMemory<T>* bias, MemoryRef biasRef, unsigned n,
                                                        unsigned c, unsigned k, const unsigned* pads,
                                                        const unsigned* strides, const unsigned* dilations,
                                                        unsigned group, ArgsRef activation);

// The cache key's arguments of one convolution geometry.
struct ConvolutionKey {
    _DnnShape input;
    _DnnShape weight;
    unsigned padH, padW, strideH, strideW, dilationH, dilationW;
    cudnnDataType_t type;
    unsigned group;
    std::string text() const;
};

ConvolutionKey convolution2DKey(const _DnnShape& input, const _DnnShape& weight, const unsigned* pads,
                                const unsigned* strides, const unsigned* dilations, cudnnDataType_t type,
                                unsigned group);
// Source and weight as rank-3 shapes; the second axis is pad 0, stride 1,
// dilation 1.
ConvolutionKey convolution1DKey(const uint4& source, const uint4& weight, unsigned pad, unsigned stride,
                                unsigned dilation, cudnnDataType_t type, unsigned group);

// What the measurement may choose from, fixed by the module.
struct AlgorithmRules {
    bool half = false;
    // Also measure NHWC (half precision on a device above major 6).
    bool nhwcTrial = false;
    // The device name begins with "NVIDIA Tegra X1".
    bool tegraX1 = false;
    size_t workspaceSize = 0;
};

bool isTegraX1(const char* deviceName);

// Runs cuDNN's measurement for one layout with the math type set for it.
using ForwardMeasure =
    std::function<std::vector<cudnnConvolutionFwdAlgoPerf_t>(cudnnTensorFormat_t format, cudnnMathType_t mathType)>;
using BackwardDataMeasure = std::function<std::vector<cudnnConvolutionBwdDataAlgoPerf_t>(cudnnMathType_t mathType)>;

// The math type set while measuring.
cudnnMathType_t measuringMathType(bool half);

// The fastest qualifying record, the first on equal times; NCHW with
// algorithm 0 and the default math type when none qualifies. One layout
// (NCHW, no time charge) when oneAxis.
CudaResourceSavedConvAlgo chooseForwardAlgorithm(const AlgorithmRules& rules, bool oneAxis,
                                                 const ForwardMeasure& measure);

// The cached choice of the key, else the measured one, then stored. A 1-D
// handle is NCHW whatever the cache says.
CudaResourceSavedConvAlgo cachedForwardAlgorithm(CudaResource& resource, const ConvolutionKey& key, bool oneAxis,
                                                 const std::function<CudaResourceSavedConvAlgo()>& measure);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
