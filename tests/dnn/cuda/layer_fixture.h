// What the layer-handle tests share: memories without storage for the host
// preparations, cuDNN tensor descriptors read back, and the device fixture
// that compares a run against a double-precision loop.
#pragma once

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "cuda_module_fixture.h"
#include "util/exceptions.h"

namespace tovra_test {

// Shape and layout only: nothing is allocated.
template <typename T = float>
std::shared_ptr<CudaMemory<T>> hostMemory(unsigned n, unsigned c, unsigned h, unsigned w,
                                          cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW, unsigned rank = 4) {
    auto memory = std::make_shared<CudaMemory<T>>();
    memory->setNCHWShape(n, c, h, w, rank);
    memory->setFormat(format);
    return memory;
}

struct TensorReadBack {
    cudnnDataType_t type;
    int n, c, h, w, ns, cs, hs, ws;
};

inline TensorReadBack readTensor(cudnnTensorDescriptor_t descriptor) {
    TensorReadBack r{};
    EXPECT_EQ(cudnnGetTensor4dDescriptor(descriptor, &r.type, &r.n, &r.c, &r.h, &r.w, &r.ns, &r.cs, &r.hs, &r.ws),
              CUDNN_STATUS_SUCCESS);
    return r;
}

template <typename T>
class CudaLayerOnDevice : public CudaModuleOnDevice<T> {
protected:
    static constexpr bool half = std::is_same<T, __half>::value;
    // Half results of reductions (softmax, normalisations, products) get the
    // wider bound.
    double tolerance(bool reduction = false) const { return half ? (reduction ? 1e-2 : 2e-3) : 1e-5; }
    void expectNear(const std::vector<float>& got, const std::vector<double>& want, bool reduction = false) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[i], want[i], tolerance(reduction) * std::max(1.0, std::fabs(want[i]))) << i;
    }
    // The values after a round trip through the storage type.
    std::vector<double> stored(MemoryRef memory, unsigned count) {
        const std::vector<float> values = this->dump(memory, count);
        return std::vector<double>(values.begin(), values.end());
    }
    MemoryRef loaded(const _DnnShape& shape, const std::vector<float>& values) {
        const MemoryRef memory = this->module->createMemory(shape);
        this->module->loadMemory(memory, values.data(), unsigned(values.size()));
        return memory;
    }
};

// A run of a handle whose launch status is checked.
struct LaunchCase {
    const char* name;
    HandleRef handle;
    std::function<void(HandleRef)> run;
    MemoryRef written;
};

// With a pending runtime error (an allocation no device can satisfy) each
// run throws and leaves its output unwritten; without it the same handle
// runs and marks it written.
template <typename T>
void expectFailedLaunchesLeaveOutputsUnwritten(DnnAcceleratorModule& m, const std::vector<LaunchCase>& cases) {
    for (const LaunchCase& c : cases) {
        SCOPED_TRACE(c.name);
        m.onBeginInfer();
        void* never = nullptr;
        ASSERT_NE(cudaMalloc(&never, ~size_t(0) >> 1), cudaSuccess);
        EXPECT_THROW(c.run(c.handle), tovra::Util::Exceptions::TovraDnnError);
        EXPECT_FALSE(CudaModule<T>::mem_cast(c.written)->isUpdated());
        cudaGetLastError();
        c.run(c.handle);
        EXPECT_TRUE(CudaModule<T>::mem_cast(c.written)->isUpdated());
    }
}

}  // namespace tovra_test
