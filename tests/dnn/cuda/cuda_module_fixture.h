// Module objects of the first CUDA entry of each precision, for the tests
// that need a device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "cuda_device.h"
#include "dnn/cuda/CudaExports.h"
#include "dnn/cuda/CudaModule.h"

namespace tovra_test {

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;

// Modules come from createDnnAcceleratorInstance, so they go back through its counterpart instead
// of a plain delete. unique_ptr does not call the deleter for a null pointer.
struct ModuleDeleter {
    void operator()(DnnAcceleratorModule* module) const { destroyDnnAcceleratorInstance(module); }
};
using ModulePtr = std::unique_ptr<DnnAcceleratorModule, ModuleDeleter>;

// The module of the first entry of that precision.
inline ModulePtr makeModule(bool half) {
    int count = 0;
    getAcceleratorCount(&count);
    for (int i = 0; i < count; ++i) {
        _DnnAcceleratorSpec spec{};
        getAcceleratorSpec(&spec, i);
        // The flag test is reduced to a bool before the comparison, so half == false selects the
        // first entry without the FP16 flag. When no entry matches, the result is null and callers
        // have to assert on it.
        if (((spec.flags & DNN_ACCELERATOR_SPEC_FLAG_FP16) != 0) == half)
            return ModulePtr(createDnnAcceleratorInstance(spec.id));
    }
    return nullptr;
}

// The struct is filled innermost extent first, then length and rank: nchw(1, 30, 2, 4) gives {4,
// 2, 30, 1, 240, 4}.
inline _DnnShape nchw(unsigned n, unsigned c, unsigned h, unsigned w) { return _DnnShape{w, h, c, n, n * c * h * w, 4}; }

// Values run from -2000 * step to 2000 * step and repeat after 4001 elements. With the default
// step they are quarters from -500 to 500, each exact in a half; a finer step or wider range could
// break the exact comparisons in the typed tests.
inline std::vector<float> ramp(unsigned count, float step = 0.25f) {
    std::vector<float> values(count);
    for (unsigned i = 0; i < count; ++i) values[i] = float(int(i % 4001) - 2000) * step;
    return values;
}

template <typename T>
class CudaModuleOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        TOVRA_REQUIRE_CUDA_DEVICE();
        module = makeModule(std::is_same<T, __half>::value);
        ASSERT_TRUE(module);
        // The cast proves that the created instance really has storage type T. The pointer does
        // not own anything and is valid only as long as module.
        cuda = dynamic_cast<CudaModule<T>*>(module.get());
        ASSERT_TRUE(cuda);
    }
    // -777 lies outside the default ramp, so an element that dumpMemory leaves unwritten shows up
    // as a mismatch.
    std::vector<float> dump(MemoryRef memory, unsigned count) {
        std::vector<float> out(count, -777.0f);
        module->dumpMemory(out.data(), memory, count);
        return out;
    }

    ModulePtr module;
    CudaModule<T>* cuda = nullptr;
};

using StorageTypes = ::testing::Types<float, __half>;
class StorageNames {
public:
    // GoogleTest calls this for the suffix of each typed suite; the index argument is not needed.
    template <typename T>
    static std::string GetName(int) {
        return std::is_same<T, __half>::value ? "Half" : "Float";
    }
};

}  // namespace tovra_test
