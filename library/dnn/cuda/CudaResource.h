// The process-wide registry of the CUDA module: one scan of the machine's
// devices, the accelerator entries offered for them, and the convolution
// algorithm choices that every module object of the process shares.
#pragma once

#include <cudnn.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {

// Rank, then the first extents up to the rank (at least the width).
std::ostream& operator<<(std::ostream& out, const _DnnShape& shape);

namespace cuda {

// A forward-convolution choice and the tensor format it was measured in.
struct CudaResourceSavedConvAlgo {
    cudnnConvolutionFwdAlgo_t algorithm;
    cudnnMathType_t mathType;
    cudnnTensorFormat_t format;
};

using CudaResourceSavedDeconvAlgo = std::pair<cudnnConvolutionBwdDataAlgo_t, cudnnMathType_t>;

// What the scan reads of one device.
struct CudaDeviceProperties {
    std::string name;
    std::array<unsigned char, 16> uuid{};
    int major = 0;
    int minor = 0;
};

// The device query behind the scan: the count (false when the query fails)
// and the properties of one ordinal (false when that query fails).
struct CudaDeviceSource {
    std::function<bool(int& count)> count;
    std::function<bool(int ordinal, CudaDeviceProperties& properties)> properties;
};

// The CUDA runtime's devices.
CudaDeviceSource runtimeDevices();

// Whether the module's device code runs on a device of this capability.
bool isSupportedDevice(int major, int minor);
// Whether a device of this capability gets a half-precision entry.
bool hasHalfPrecisionEntry(int major, int minor);

// Identifier without its precision suffix: each uuid byte as a signed value
// in lowercase hexadecimal, no padding (0x0a gives "a", 0xe5 "ffffffe5").
std::string getDeviceUUID(const CudaDeviceProperties& device);
// "<name> (<major>.<minor>, FP32)" or "..., FP16)".
std::string getDeviceName(const CudaDeviceProperties& device, bool half);

// Text under which both caches file a convolution geometry.
std::string getConvolutionParamKey(const _DnnShape& input, const _DnnShape& weight, unsigned padH, unsigned padW,
                                   unsigned strideH, unsigned strideW, unsigned dilationH, unsigned dilationW,
                                   cudnnDataType_t dataType, unsigned group);

class CudaResource {
public:
    // Scans the CUDA runtime's devices.
    CudaResource();
    explicit CudaResource(const CudaDeviceSource& devices);
    virtual ~CudaResource();

    virtual const std::vector<std::shared_ptr<_DnnAcceleratorSpec>>& getCudaList() const;
    virtual const std::map<std::string, short>& getDeviceIds() const;
    bool hasDevices() const { return hasDevices_; }

    std::shared_ptr<CudaResourceSavedConvAlgo> getConvolutionAlgorithm(const _DnnShape& input, const _DnnShape& weight,
                                                                       unsigned padH, unsigned padW, unsigned strideH,
                                                                       unsigned strideW, unsigned dilationH,
                                                                       unsigned dilationW, cudnnDataType_t dataType,
                                                                       unsigned group);
    void setConvolutionAlgorithm(cudnnConvolutionFwdAlgo_t algorithm, cudnnMathType_t mathType,
                                 cudnnTensorFormat_t format, const _DnnShape& input, const _DnnShape& weight,
                                 unsigned padH, unsigned padW, unsigned strideH, unsigned strideW, unsigned dilationH,
                                 unsigned dilationW, cudnnDataType_t dataType, unsigned group);
    std::shared_ptr<CudaResourceSavedDeconvAlgo> getDeconvolutionAlgorithm(
        const _DnnShape& input, const _DnnShape& weight, unsigned padH, unsigned padW, unsigned strideH,
        unsigned strideW, unsigned dilationH, unsigned dilationW, cudnnDataType_t dataType, unsigned group);
    void setDeconvolutionAlgorithm(cudnnConvolutionBwdDataAlgo_t algorithm, cudnnMathType_t mathType,
                                   const _DnnShape& input, const _DnnShape& weight, unsigned padH, unsigned padW,
                                   unsigned strideH, unsigned strideW, unsigned dilationH, unsigned dilationW,
                                   cudnnDataType_t dataType, unsigned group);

private:
    std::vector<std::shared_ptr<_DnnAcceleratorSpec>> entries;
    // The records point into these strings, which are complete before the
    // first record is made.
    std::vector<std::string> ids;
    std::vector<std::string> names;
    std::map<std::string, short> deviceIds;
    std::map<std::string, std::shared_ptr<CudaResourceSavedConvAlgo>> convolutionAlgorithms;
    std::map<std::string, std::shared_ptr<CudaResourceSavedDeconvAlgo>> deconvolutionAlgorithms;
    // Two networks may prepare their layers on two threads at once.
    std::mutex cacheMutex;
    bool hasDevices_ = false;
};

// Copies entry index, taken as a signed 16-bit value, into spec; an index
// outside the entries leaves spec untouched.
void fillAcceleratorSpec(const CudaResource& registry, _DnnAcceleratorSpec& spec, int index);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
