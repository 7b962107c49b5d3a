// Instances for the graph tests: a plain CPU one, and one whose accelerator
// is the host-memory fake module.
#pragma once

#include <memory>
#include <vector>

#include "fake_dnn_module.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {

class FakeDnnInstance : public TovraInstance {
public:
    explicit FakeDnnInstance(std::shared_ptr<FakeDnnModule> module)
        : TovraInstance(false, std::make_shared<Util::ThreadPool>(false), nullptr) {
        dnnAccelerator = module;
        dnnDataRangeFP16 = module->fp16;
    }
};

struct DnnSetup {
    explicit DnnSetup(bool fp16 = false)
        : module(std::make_shared<FakeDnnModule>(fp16)), instance(std::make_shared<FakeDnnInstance>(module)) {}
    std::shared_ptr<FakeDnnModule> module;
    std::shared_ptr<TovraInstance> instance;
};

inline Tensor makeTensor(const TensorUtil::Shape& shape, const std::vector<float>& values,
                         std::weak_ptr<TovraInstance> instance) {
    return Tensor(shape, values.data(), static_cast<unsigned>(values.size()), instance);
}

// The message of the system exception f throws, or "no error".
template <class F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const Util::Exceptions::TovraException& e) {
        return e.errorDetail();
    }
    return "no error";
}

inline std::vector<float> values(const Tensor& t) { return std::vector<float>(t.data.get(), t.data.get() + t.count); }

}  // namespace test
}  // namespace tovra
