#include "dnn/cuda/CudaResource.h"

#include <cuda_runtime_api.h>

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

namespace tovra {
namespace dnn {

std::ostream& operator<<(std::ostream& out, const _DnnShape& shape) {
    out << shape.dim << ":" << shape.x;
    if (shape.dim >= 2) out << ":" << shape.y;
    if (shape.dim >= 3) out << ":" << shape.z;
    if (shape.dim >= 4) out << ":" << shape.w;
    return out;
}

namespace cuda {

CudaDeviceSource runtimeDevices() {
    CudaDeviceSource source;
    source.count = [](int& count) { return cudaGetDeviceCount(&count) == cudaSuccess; };
    source.properties = [](int ordinal, CudaDeviceProperties& properties) {
        cudaDeviceProp prop{};
        if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) return false;
        properties.name = prop.name;
        std::memcpy(properties.uuid.data(), prop.uuid.bytes, properties.uuid.size());
        properties.major = prop.major;
        properties.minor = prop.minor;
        return true;
    };
    return source;
}

// The module's device code is built for compute capabilities 7.5 and 8.6.
bool isSupportedDevice(int major, int minor) { return major > 7 || (major == 7 && minor >= 5); }

bool hasHalfPrecisionEntry(int major, int minor) { return major > 5 || (major == 5 && minor > 2); }

std::string getDeviceUUID(const CudaDeviceProperties& device) {
    std::ostringstream out;
    out << std::hex;
    for (unsigned char byte : device.uuid) out << static_cast<int>(static_cast<signed char>(byte));
    return out.str();
}

std::string getDeviceName(const CudaDeviceProperties& device, bool half) {
    std::ostringstream out;
    out << device.name << " (" << device.major << "." << device.minor << (half ? ", FP16)" : ", FP32)");
    return out.str();
}

std::string getConvolutionParamKey(const _DnnShape& input, const _DnnShape& weight, unsigned padH, unsigned padW,
                                   unsigned strideH, unsigned strideW, unsigned dilationH, unsigned dilationW,
                                   cudnnDataType_t dataType, unsigned group) {
    std::ostringstream out;
    out << static_cast<int>(dataType) << ":s:" << input << ":w:" << weight << ":" << padH << ":" << padW << ":"
        << strideH << ":" << strideW << ":" << dilationH << ":" << dilationW << ":" << group;
    return out.str();
}

CudaResource::CudaResource() : CudaResource(runtimeDevices()) {}

CudaResource::CudaResource(const CudaDeviceSource& devices) {
    struct Entry {
        int flags;
        short ordinal;
    };
    std::vector<Entry> found;
    int count = 0;
    if (!devices.count(count) || count <= 0) return;
    for (int i = 0; i < count; ++i) {
        CudaDeviceProperties device;
        // A device that cannot be queried or run ends the scan.
        if (!devices.properties(i, device) || !isSupportedDevice(device.major, device.minor)) break;
        const std::string uuid = getDeviceUUID(device);
        auto add = [&](bool half) {
            ids.push_back(uuid + (half ? ":FP16" : ":FP32"));
            names.push_back(getDeviceName(device, half));
            found.push_back({half ? DNN_ACCELERATOR_SPEC_FLAG_FP16 : 0, static_cast<short>(i)});
        };
        add(false);
        if (hasHalfPrecisionEntry(device.major, device.minor)) add(true);
        hasDevices_ = true;
    }
    for (size_t k = 0; k < found.size(); ++k) {
        entries.push_back(std::make_shared<_DnnAcceleratorSpec>(
            _DnnAcceleratorSpec{ids[k].c_str(), found[k].flags, names[k].c_str()}));
        deviceIds[ids[k]] = found[k].ordinal;
    }
}

CudaResource::~CudaResource() = default;

namespace {

// The record filed under key, or null.
template <class Record>
std::shared_ptr<Record> cachedRecord(std::mutex& mutex, const std::map<std::string, std::shared_ptr<Record>>& cache,
                                     const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cache.find(key);
    return found == cache.end() ? nullptr : found->second;
}

// Files record under key in place of any earlier one (whose holders keep it).
template <class Record>
void fileRecord(std::mutex& mutex, std::map<std::string, std::shared_ptr<Record>>& cache, const std::string& key,
                std::shared_ptr<Record> record) {
    std::lock_guard<std::mutex> lock(mutex);
    cache[key] = std::move(record);
}

}  // namespace

const std::vector<std::shared_ptr<_DnnAcceleratorSpec>>& CudaResource::getCudaList() const { return entries; }

const std::map<std::string, short>& CudaResource::getDeviceIds() const { return deviceIds; }

std::shared_ptr<CudaResourceSavedConvAlgo> CudaResource::getConvolutionAlgorithm(
    const _DnnShape& input, const _DnnShape& weight, unsigned padH, unsigned padW, unsigned strideH, unsigned strideW,
    unsigned dilationH, unsigned dilationW, cudnnDataType_t dataType, unsigned group) {
    return cachedRecord(cacheMutex, convolutionAlgorithms,
                        getConvolutionParamKey(input, weight, padH, padW, strideH, strideW, dilationH, dilationW,
                                               dataType, group));
}

void CudaResource::setConvolutionAlgorithm(cudnnConvolutionFwdAlgo_t algorithm, cudnnMathType_t mathType,
                                           cudnnTensorFormat_t format, const _DnnShape& input, const _DnnShape& weight,
                                           unsigned padH, unsigned padW, unsigned strideH, unsigned strideW,
                                           unsigned dilationH, unsigned dilationW, cudnnDataType_t dataType,
                                           unsigned group) {
    fileRecord(cacheMutex, convolutionAlgorithms,
               getConvolutionParamKey(input, weight, padH, padW, strideH, strideW, dilationH, dilationW, dataType,
                                      group),
               std::make_shared<CudaResourceSavedConvAlgo>(CudaResourceSavedConvAlgo{algorithm, mathType, format}));
}

std::shared_ptr<CudaResourceSavedDeconvAlgo> CudaResource::getDeconvolutionAlgorithm(
    const _DnnShape& input, const _DnnShape& weight, unsigned padH, unsigned padW, unsigned strideH, unsigned strideW,
    unsigned dilationH, unsigned dilationW, cudnnDataType_t dataType, unsigned group) {
    return cachedRecord(cacheMutex, deconvolutionAlgorithms,
                        getConvolutionParamKey(input, weight, padH, padW, strideH, strideW, dilationH, dilationW,
                                               dataType, group));
}

void CudaResource::setDeconvolutionAlgorithm(cudnnConvolutionBwdDataAlgo_t algorithm, cudnnMathType_t mathType,
                                             const _DnnShape& input, const _DnnShape& weight, unsigned padH,
                                             unsigned padW, unsigned strideH, unsigned strideW, unsigned dilationH,
                                             unsigned dilationW, cudnnDataType_t dataType, unsigned group) {
    fileRecord(cacheMutex, deconvolutionAlgorithms,
               getConvolutionParamKey(input, weight, padH, padW, strideH, strideW, dilationH, dilationW, dataType,
                                      group),
               std::make_shared<CudaResourceSavedDeconvAlgo>(algorithm, mathType));
}

void fillAcceleratorSpec(const CudaResource& registry, _DnnAcceleratorSpec& spec, int index) {
    const auto& list = registry.getCudaList();
    const short entry = static_cast<short>(index);
    if (list.empty() || entry < 0 || static_cast<size_t>(entry) >= list.size()) return;
    spec = *list[entry];
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
