// Vectorised whole-tensor arithmetic that an instance may own. The tensor
// library offers its element-wise work here first and falls back to its own
// element loop when the instance has none.
#pragma once

#include <memory>

namespace tovra {
class Tensor;
class TovraInstance;

namespace TensorUtil {

class SimdTensorOps {
public:
    virtual ~SimdTensorOps() = default;

    // The object an instance keeps for its life; it holds the instance's
    // pool by weak reference only.
    static std::shared_ptr<SimdTensorOps> create(std::weak_ptr<TovraInstance> instance);

    // out = a op b over out's shape, a and b broadcast to it.
    virtual void add(Tensor& out, const Tensor& a, const Tensor& b) = 0;
    virtual void sub(Tensor& out, const Tensor& a, const Tensor& b) = 0;
    virtual void mul(Tensor& out, const Tensor& a, const Tensor& b) = 0;
    virtual void div(Tensor& out, const Tensor& a, const Tensor& b) = 0;
    virtual void max(Tensor& out, const Tensor& a, const Tensor& b) = 0;
    virtual void min(Tensor& out, const Tensor& a, const Tensor& b) = 0;
    // out[i] = a[i] op s over out's element count, both read as flat arrays.
    virtual void add(Tensor& out, const Tensor& a, float s) = 0;
    virtual void sub(Tensor& out, const Tensor& a, float s) = 0;
    virtual void mul(Tensor& out, const Tensor& a, float s) = 0;
    virtual void div(Tensor& out, const Tensor& a, float s) = 0;
    virtual void max(Tensor& out, const Tensor& a, float s) = 0;
    virtual void min(Tensor& out, const Tensor& a, float s) = 0;
    virtual void exp(Tensor& out, const Tensor& in) = 0;
    virtual void log(Tensor& out, const Tensor& in) = 0;

    static bool is_capable(const Tensor&, const Tensor&, const Tensor&) { return true; }
    static bool is_capable(const Tensor&, const Tensor&) { return true; }
    static bool is_capable(const Tensor&, const Tensor&, float) { return true; }
};

}  // namespace TensorUtil
}  // namespace tovra
