// Device arrays of either storage type for the CUDA tests, filled from and
// read back into doubles (half values through the runtime's half rounding).
#pragma once

#include <cstring>
#include <vector>

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "util/half_float.h"

namespace tovra_test {

template <typename T>
std::vector<T> toStorage(const std::vector<double>& values) {
    // The values pass through float for both types, so a half is rounded twice, from double to
    // float and then to half.
    std::vector<float> floats(values.begin(), values.end());
    std::vector<T> stored(values.size());
    // The storage type is told by its size. The branch not taken is discarded when the template is
    // instantiated, so the half conversion need not compile for float.
    if constexpr (sizeof(T) == 2)
        tovra::Util::half_float::float2half_buf(stored.data(), floats.data(), floats.size());
    else
        std::memcpy(stored.data(), floats.data(), floats.size() * sizeof(float));
    return stored;
}

template <typename T>
std::vector<double> fromStorage(const std::vector<T>& stored) {
    std::vector<float> floats(stored.size());
    if constexpr (sizeof(T) == 2)
        tovra::Util::half_float::half2float_buf(floats.data(), stored.data(), stored.size());
    else
        std::memcpy(floats.data(), stored.data(), stored.size() * sizeof(float));
    return {floats.begin(), floats.end()};
}

// Owns one allocation of n elements and frees it in the destructor; copying is deleted because two
// owners would free the same pointer.
template <typename T>
class DeviceArray {
public:
    explicit DeviceArray(size_t n) : n_(n) {
        // An empty array still allocates one element. The check is EXPECT because ASSERT returns
        // from the function, which a constructor does not allow.
        EXPECT_EQ(cudaMalloc(&data_, (n ? n : 1) * sizeof(T)), cudaSuccess);
    }
    explicit DeviceArray(const std::vector<double>& values) : DeviceArray(values.size()) { upload(values); }
    ~DeviceArray() { cudaFree(data_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    // Copies as many elements as the vector has, without comparing with n_, so the vector must not
    // be longer than the array.
    void upload(const std::vector<double>& values) {
        const std::vector<T> stored = toStorage<T>(values);
        EXPECT_EQ(cudaMemcpy(data_, stored.data(), stored.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<double> download() const {
        std::vector<T> stored(n_);
        EXPECT_EQ(cudaMemcpy(stored.data(), data_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        // Widening half or float to double is exact, so the result is what the device holds.
        return fromStorage(stored);
    }
    T* get() const { return static_cast<T*>(data_); }

private:
    size_t n_;
    void* data_ = nullptr;
};

}  // namespace tovra_test
