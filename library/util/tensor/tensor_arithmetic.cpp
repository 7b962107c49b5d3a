// Element-wise arithmetic of tensors with tensors and with scalars. Each form
// is offered to the instance's SIMD tensor operations first and otherwise runs
// on the broadcasting element loop; both give the same value per element.
#include <memory>
#include <string>

#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/simd_tensor_ops.h"
#include "util/tensor/tensor.h"

namespace tovra {

using TensorUtil::SimdTensorOps;

namespace {

using TensorForm = void (SimdTensorOps::*)(Tensor&, const Tensor&, const Tensor&);
using ScalarForm = void (SimdTensorOps::*)(Tensor&, const Tensor&, float);

// A strong reference for the length of one call; empty without an instance
// or when the instance has no SIMD tensor operations.
std::shared_ptr<SimdTensorOps> lookupOps(const std::weak_ptr<TovraInstance>& instance) {
    // Both links are weak, so the call pins the instance just long enough to ask for the
    // operations; the pointer returned then holds the operations themselves.
    if (auto locked = instance.lock()) return locked->getTensorOps().lock();
    return nullptr;
}

// Kernels; max and min keep their first operand whenever the comparison is
// false (ties, signed zeros, NaN).
struct Add { float operator()(float a, float b) const { return a + b; } };
struct Sub { float operator()(float a, float b) const { return a - b; } };
struct Mul { float operator()(float a, float b) const { return a * b; } };
// Division by zero follows the floating-point rules and yields infinity or NaN instead of an
// error.
struct Div { float operator()(float a, float b) const { return a / b; } };
// Operand order matters for NaN: with a = 1 and b = NaN the result is 1, with a = NaN and b = 1 it
// is NaN.
struct Max { float operator()(float a, float b) const { return b > a ? b : a; } };
struct Min { float operator()(float a, float b) const { return b < a ? b : a; } };

// Writes a op b into out, whose instance alone decides which SIMD operations are asked. Op,
// tensorForm and scalarForm must name the same operation, because the operands' shapes decide
// which of the three runs.
template <class Op>
void into(Tensor& out, const Tensor& a, const Tensor& b, TensorForm tensorForm, ScalarForm scalarForm) {
    if (auto ops = lookupOps(out.instance)) {
        if (SimdTensorOps::is_capable(out, a, b)) {
            // A one-element b can be passed as a plain float, but the scalar form walks a and out
            // in step, so their counts must agree. With out {2,3} and b {1}, an a of {2,3} (6 = 6)
            // takes the scalar form, while an a of {3} (3 against 6) goes to the tensor form,
            // which handles the broadcast.
            if (b.shape.len() == 1 && a.count == out.count)
                ((*ops).*scalarForm)(out, a, b[0]);
            else
                ((*ops).*tensorForm)(out, a, b);
            return;
        }
    }
    if (out.count == 0) return;
    Tensor::calc(out, a, b, Op());
}

// Computes x = x op other. The shape of x stays as it is, so other has to broadcast to x and not
// the reverse.
template <class Op>
void inPlace(Tensor& x, const Tensor& other, TensorForm tensorForm, ScalarForm scalarForm) {
    if (auto ops = lookupOps(x.instance)) {
        if (SimdTensorOps::is_capable(x, other)) {
            // No count comparison is needed as in into: x is both first operand and output, so the
            // two walk in step by themselves.
            if (other.shape.len() == 1)
                ((*ops).*scalarForm)(x, x, other[0]);
            else
                ((*ops).*tensorForm)(x, x, other);
            return;
        }
    }
    if (x.count == 0) return;
    const Op op;
    // The loop is called directly because the kernel needs the old output value as its left
    // operand, which the one-input Tensor::calc does not hand to its op. Here other travels as the
    // first input and the second input stays null with an empty shape.
    TensorUtil::TensorLoop::loop(x.data.get(), static_cast<const float*>(other.data.get()), nullptr, x.shape,
                                 other.shape, TensorUtil::Shape(), x.instance,
                                 [op](float* o, const float* v, std::nullptr_t) { *o = op(*o, *v); });
}

// Computes out = a op s, where a may broadcast to out on the element loop.
template <class Op>
void intoScalar(Tensor& out, const Tensor& a, float s, ScalarForm scalarForm) {
    if (auto ops = lookupOps(out.instance)) {
        // The SIMD scalar forms walk flat arrays: a broadcast operand stays on
        // the element loop.
        if (SimdTensorOps::is_capable(out, a, s) && a.count == out.count) {
            ((*ops).*scalarForm)(out, a, s);
            return;
        }
    }
    if (out.count == 0) return;
    const Op op;
    // The scalar is bound as the right operand, so Sub gives v - s and Div gives v / s.
    Tensor::calc(out, a, [op, s](float v) { return op(v, s); });
}

// Computes x = x op s. Operand and output are one array, so no broadcast can arise and the SIMD
// form runs whenever the instance offers the operations.
template <class Op>
void inPlaceScalar(Tensor& x, float s, ScalarForm scalarForm) {
    if (auto ops = lookupOps(x.instance)) {
        ((*ops).*scalarForm)(x, x, s);
        return;
    }
    if (x.count == 0) return;
    const Op op;
    Tensor::calc(x, [op, s](float v) { return op(v, s); });
}

// Handles the scalar as left operand, which matters for Sub and Div: s = 10 and an element 4 give
// 6, not -6. The SIMD scalar forms take the tensor first, so this goes straight to the element
// loop and returns a new tensor on t's instance.
template <class Op>
Tensor scalarFirst(float s, const Tensor& t) {
    Tensor r(t.shape, t.instance);
    if (r.count == 0) return r;
    const Op op;
    Tensor::calc(r, t, [op, s](float v) { return op(s, v); });
    return r;
}

// The broadcast shape of two operands, on the given instance.
Tensor createCalcTensor(const Tensor& a, const Tensor& b, const std::weak_ptr<TovraInstance>& instance) {
    const auto& sa = a.shape.toVecShape();
    const auto& sb = b.shape.toVecShape();
    const size_t n = std::max(sa.size(), sb.size());
    std::vector<unsigned> sizes(n, 1u);
    // Axes are matched from the last one backwards, and the shorter shape counts as 1 on the axes
    // it lacks. Shapes {2,1,4} and {3,1} give 4, then 3, then 2, hence {2,3,4}.
    for (size_t j = 0; j < n; ++j) {
        const unsigned x = j < sa.size() ? sa[sa.size() - 1 - j] : 1u;
        unsigned y = j < sb.size() ? sb[sb.size() - 1 - j] : 1u;
        // If x is 1, y stands whatever it is; otherwise y must be 1 or equal to x. Sizes 2 and 3
        // on one axis throw, before any result is allocated.
        if (x != 1) {
            if (y == 1)
                y = x;
            else if (x != y)
                throw Util::Exceptions::TovraBroken(
                    ("Cannot broadcast. shape:" + a.shape.toString() + " vs " + b.shape.toString()).c_str());
        }
        sizes[n - 1 - j] = y;
    }
    return Tensor(TensorUtil::Shape(sizes), instance);
}

}  // namespace

// The same name is passed twice on purpose: the parameter types TensorForm and ScalarForm each
// select their own overload of the SIMD member.
void Tensor::add(const Tensor& a, const Tensor& b) { into<Add>(*this, a, b, &SimdTensorOps::add, &SimdTensorOps::add); }
void Tensor::sub(const Tensor& a, const Tensor& b) { into<Sub>(*this, a, b, &SimdTensorOps::sub, &SimdTensorOps::sub); }
void Tensor::mul(const Tensor& a, const Tensor& b) { into<Mul>(*this, a, b, &SimdTensorOps::mul, &SimdTensorOps::mul); }
void Tensor::div(const Tensor& a, const Tensor& b) { into<Div>(*this, a, b, &SimdTensorOps::div, &SimdTensorOps::div); }
void Tensor::max(const Tensor& a, const Tensor& b) { into<Max>(*this, a, b, &SimdTensorOps::max, &SimdTensorOps::max); }
void Tensor::min(const Tensor& a, const Tensor& b) { into<Min>(*this, a, b, &SimdTensorOps::min, &SimdTensorOps::min); }

void Tensor::add(const Tensor& other) { inPlace<Add>(*this, other, &SimdTensorOps::add, &SimdTensorOps::add); }
void Tensor::sub(const Tensor& other) { inPlace<Sub>(*this, other, &SimdTensorOps::sub, &SimdTensorOps::sub); }
void Tensor::mul(const Tensor& other) { inPlace<Mul>(*this, other, &SimdTensorOps::mul, &SimdTensorOps::mul); }
void Tensor::div(const Tensor& other) { inPlace<Div>(*this, other, &SimdTensorOps::div, &SimdTensorOps::div); }
void Tensor::max(const Tensor& other) { inPlace<Max>(*this, other, &SimdTensorOps::max, &SimdTensorOps::max); }
void Tensor::min(const Tensor& other) { inPlace<Min>(*this, other, &SimdTensorOps::min, &SimdTensorOps::min); }

void Tensor::FMA(const Tensor& a, const Tensor& b) {
    // Never on the SIMD operations: this is x * a + b with two roundings.
    if (count == 0) return;
    // Each output element is also the first factor, so it is read before it is overwritten: an
    // element 2 with a = 3 and b = 4 becomes 10. Both a and b may broadcast to this shape.
    loop(*this, a, b, [](float* o, const float* x, const float* y) {
        const float product = *o * *x;
        *o = product + *y;
    });
}

void Tensor::add(const Tensor& a, float s) { intoScalar<Add>(*this, a, s, &SimdTensorOps::add); }
void Tensor::sub(const Tensor& a, float s) { intoScalar<Sub>(*this, a, s, &SimdTensorOps::sub); }
void Tensor::mul(const Tensor& a, float s) { intoScalar<Mul>(*this, a, s, &SimdTensorOps::mul); }
void Tensor::div(const Tensor& a, float s) { intoScalar<Div>(*this, a, s, &SimdTensorOps::div); }

void Tensor::add(float s) { inPlaceScalar<Add>(*this, s, &SimdTensorOps::add); }
void Tensor::sub(float s) { inPlaceScalar<Sub>(*this, s, &SimdTensorOps::sub); }
void Tensor::mul(float s) { inPlaceScalar<Mul>(*this, s, &SimdTensorOps::mul); }
void Tensor::div(float s) { inPlaceScalar<Div>(*this, s, &SimdTensorOps::div); }

// The result is allocated in the broadcast shape first, so incompatible operands throw before any
// arithmetic. It lives on the left operand's instance, which therefore also supplies the SIMD
// operations.
Tensor Tensor::operator+(const Tensor& other) const {
    Tensor r = createCalcTensor(*this, other, instance);
    r.add(*this, other);
    return r;
}

Tensor Tensor::operator-(const Tensor& other) const {
    Tensor r = createCalcTensor(*this, other, instance);
    r.sub(*this, other);
    return r;
}

Tensor Tensor::operator*(const Tensor& other) const {
    Tensor r = createCalcTensor(*this, other, instance);
    r.mul(*this, other);
    return r;
}

Tensor Tensor::operator/(const Tensor& other) const {
    Tensor r = createCalcTensor(*this, other, instance);
    r.div(*this, other);
    return r;
}

// No broadcast shape is built here, unlike in operator+: the values land in the existing storage,
// so this tensor cannot grow to fit a larger operand.
void Tensor::operator+=(const Tensor& other) { add(other); }
void Tensor::operator-=(const Tensor& other) { sub(other); }
void Tensor::operator*=(const Tensor& other) { mul(other); }
void Tensor::operator/=(const Tensor& other) { div(other); }

// The scalar is read once, before any element is written: it may refer to an
// element of this tensor.
void Tensor::operator+=(const float& s) { add(float(s)); }
void Tensor::operator-=(const float& s) { sub(float(s)); }
void Tensor::operator*=(const float& s) { mul(float(s)); }
void Tensor::operator/=(const float& s) { div(float(s)); }

// The result has this tensor's shape, so intoScalar meets no broadcast operand here.
Tensor Tensor::operator+(const float& s) const {
    Tensor r(shape, instance);
    r.add(*this, float(s));
    return r;
}

Tensor Tensor::operator-(const float& s) const {
    Tensor r(shape, instance);
    r.sub(*this, float(s));
    return r;
}

Tensor Tensor::operator*(const float& s) const {
    Tensor r(shape, instance);
    r.mul(*this, float(s));
    return r;
}

Tensor Tensor::operator/(const float& s) const {
    Tensor r(shape, instance);
    r.div(*this, float(s));
    return r;
}

Tensor operator+(float s, const Tensor& t) { return scalarFirst<Add>(s, t); }
Tensor operator-(float s, const Tensor& t) { return scalarFirst<Sub>(s, t); }
Tensor operator*(float s, const Tensor& t) { return scalarFirst<Mul>(s, t); }
Tensor operator/(float s, const Tensor& t) { return scalarFirst<Div>(s, t); }

}  // namespace tovra
