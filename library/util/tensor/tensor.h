// The dense single-precision CPU tensor: a shape, one contiguous row-major
// float array held by shared reference, and a weak link to the instance whose
// pool runs its element loops and whose matrix module allocates its arrays.
// An external tensor works directly on a graph blob's buffer.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "util/tensor/shape.h"
#include "util/tensor/tensor_loop.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace blob {
class CpuBuffer;
class CpuWeightBuffer;
}  // namespace blob
}  // namespace core

class Tensor {
public:
    using Shape = TensorUtil::Shape;
    using InstanceRef = std::weak_ptr<TovraInstance>;

    enum SetInternalDataMethod { Copy = 0, Share = 1 };

    explicit Tensor(const InstanceRef& instance);
    Tensor(unsigned n, const InstanceRef& instance);
    Tensor(unsigned a, unsigned b, const InstanceRef& instance);
    Tensor(unsigned a, unsigned b, unsigned c, const InstanceRef& instance);
    Tensor(unsigned a, unsigned b, unsigned c, unsigned d, const InstanceRef& instance);
    Tensor(unsigned d0, unsigned d1, unsigned d2, unsigned d3, unsigned rank, const InstanceRef& instance);
    Tensor(const Shape& shape, const InstanceRef& instance);
    Tensor(const std::vector<unsigned>& sizes, float value, const InstanceRef& instance);
    // The first element-count values; a shorter vector is refused.
    Tensor(const std::vector<unsigned>& sizes, const std::vector<float>& values, const InstanceRef& instance);
    Tensor(const std::vector<unsigned>& sizes, const std::vector<float>&& values, const InstanceRef& instance);
    Tensor(const std::vector<float>& values, const InstanceRef& instance);
    // Rows (and planes) must be at least as long as the first one.
    Tensor(const std::vector<std::vector<float>>& rows, const InstanceRef& instance);
    Tensor(const std::vector<std::vector<std::vector<float>>>& planes, const InstanceRef& instance);
    Tensor(std::initializer_list<float> values, const InstanceRef& instance);
    Tensor(std::initializer_list<std::initializer_list<float>> rows, const InstanceRef& instance);
    Tensor(std::initializer_list<std::initializer_list<std::initializer_list<float>>> planes,
           const InstanceRef& instance);
    Tensor(std::initializer_list<std::initializer_list<std::initializer_list<std::initializer_list<float>>>> blocks,
           const InstanceRef& instance);
    // A copy of src's values under the given shape, on src's instance.
    Tensor(const Shape& shape, const Tensor& src);
    Tensor(const Shape& shape, const float* values, unsigned count, const InstanceRef& instance);
    // Shares the array, which holds count floats.
    Tensor(const Shape& shape, std::shared_ptr<float>&& values, unsigned count, const InstanceRef& instance);
    // Zeros, then values[i] at the position indices name (flat positions for a
    // rank-1 index shape, else multi-indices of the index shape's last size).
    Tensor(const Shape& shape, const float* values, unsigned count, const Shape& indexShape,
           const unsigned* indices, const InstanceRef& instance);
    // External tensors over a blob's memory, without copying. Over a host
    // buffer the tensor shares the memory; over a weight buffer it holds the
    // buffer's converted floats (valid while the buffer keeps its cache).
    Tensor(const Shape& shape, const std::shared_ptr<core::blob::CpuBuffer>& buffer, const InstanceRef& instance);
    Tensor(const Shape& shape, const std::shared_ptr<core::blob::CpuWeightBuffer>& buffer,
           const InstanceRef& instance);

    Tensor(const Tensor& other);
    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(const Tensor& src);
    Tensor& operator=(Tensor&& src) noexcept;
    virtual ~Tensor();

    // The one place where shape and storage change.
    void init(const InstanceRef& instance, const Shape& shape, bool allocate);
    void setInternalData(const Tensor& src, SetInternalDataMethod method);
    unsigned totalCount() const { return shape.len(); }

    static Tensor emptyLike(const Tensor& t);
    static Tensor zerosLike(const Tensor& t);
    static Tensor createFilled(const Shape& shape, const float& value, const InstanceRef& instance);
    static Tensor createRandN(const Shape& shape, const InstanceRef& instance);
    // Throws unless the tensor has exactly n axes.
    static void expectND(const Tensor& t, unsigned n);
    static bool isBroadcastableTo(std::vector<unsigned> from, std::vector<unsigned> to, bool);

    void fill(const float& value);

    // Shape changes keep the array; the new shape may not need more elements
    // than the array holds.
    virtual void transpose(const std::vector<unsigned>& order);
    virtual void trans();
    virtual void reshape(int a);
    virtual void reshape(int a, int b);
    virtual void reshape(int a, int b, int c);
    virtual void reshape(int a, int b, int c, int d);
    virtual void reshape(const Shape& s);
    // A size of -1 takes what the other sizes leave of the element count.
    virtual void reshape(int a, int b, int c, int d, unsigned rank);
    Tensor toReshaped(const Shape& s) const;

    float& operator[](unsigned i) { return data.get()[i]; }
    const float& operator[](unsigned i) const { return data.get()[i]; }
    explicit operator bool() const { return data != nullptr; }
    TensorUtil::RangeDataIterator createRangeDataIterator();
    TensorUtil::ConstRangeDataIterator createRangeDataIterator() const;

    // Element-wise arithmetic with broadcasting. Into forms: this = a op b,
    // into this tensor's existing storage and shape.
    void add(const Tensor& a, const Tensor& b);
    void sub(const Tensor& a, const Tensor& b);
    void mul(const Tensor& a, const Tensor& b);
    void div(const Tensor& a, const Tensor& b);
    void max(const Tensor& a, const Tensor& b);
    void min(const Tensor& a, const Tensor& b);
    // In place: this = this op other.
    void add(const Tensor& other);
    void sub(const Tensor& other);
    void mul(const Tensor& other);
    void div(const Tensor& other);
    void max(const Tensor& other);
    void min(const Tensor& other);
    // this = this * a + b, rounded after the product.
    void FMA(const Tensor& a, const Tensor& b);

    void add(const Tensor& a, float s);
    void sub(const Tensor& a, float s);
    void mul(const Tensor& a, float s);
    void div(const Tensor& a, float s);
    void add(float s);
    void sub(float s);
    void mul(float s);
    void div(float s);

    virtual void dumpShape() const;
    virtual Tensor operator+(const Tensor& other) const;
    virtual Tensor operator-(const Tensor& other) const;
    virtual Tensor operator*(const Tensor& other) const;
    virtual Tensor operator/(const Tensor& other) const;
    virtual void operator+=(const Tensor& other);
    virtual void operator-=(const Tensor& other);
    virtual void operator*=(const Tensor& other);
    virtual void operator/=(const Tensor& other);
    virtual void operator+=(const float& s);
    virtual void operator-=(const float& s);
    virtual void operator*=(const float& s);
    virtual void operator/=(const float& s);
    Tensor operator+(const float& s) const;
    Tensor operator-(const float& s) const;
    Tensor operator*(const float& s) const;
    Tensor operator/(const float& s) const;

    // Matrix products over the last two axes, on the BLAS module of the
    // operands' instance. out must already hold its array.
    static Tensor& dot(Tensor& out, const Tensor& a, const Tensor& b, bool transposedB);
    Tensor& dot(Tensor& out, const Tensor& b, bool transposedB) const;
    // The product written from row rowOffset of out on.
    void dot2DOffset(Tensor& out, const Tensor& b, unsigned rowOffset, bool transposedB) const;
    // Inner product of two vectors, summed in index order in single precision.
    float dot1D(const Tensor& b) const;

    void setRandN();
    void dump() const;
    void dumpToFile(const std::string& path) const;
    void dumpMem(float* dst, unsigned count) const;

    // Element loop entry points: op maps element values to the output value,
    // a kernel gets element addresses (output, first input, second input).
    template <class F>
    static void calc(Tensor& out, const Tensor& a, const Tensor& b, const F& op) {
        if (out.count == 0) return;
        TensorUtil::TensorLoop::loop(out.data.get(), static_cast<const float*>(a.data.get()),
                                     static_cast<const float*>(b.data.get()), out.shape, a.shape, b.shape,
                                     out.instance, [&op](float* o, const float* x, const float* y) { *o = op(*x, *y); });
    }
    template <class F>
    static void calc(Tensor& out, const Tensor& in, const F& op) {
        if (out.count == 0) return;
        TensorUtil::TensorLoop::loop(out.data.get(), static_cast<const float*>(in.data.get()), nullptr, out.shape,
                                     in.shape, Shape(), out.instance,
                                     [&op](float* o, const float* x, std::nullptr_t) { *o = op(*x); });
    }
    template <class F>
    static void calc(Tensor& out, const F& op) {
        loop(out, [&op](float* o, std::nullptr_t, std::nullptr_t) { *o = op(*o); });
    }
    template <class K>
    static void loop(Tensor& out, const Tensor& a, const Tensor& b, const K& kernel) {
        if (out.count == 0) return;
        TensorUtil::TensorLoop::loop(out.data.get(), static_cast<const float*>(a.data.get()),
                                     static_cast<const float*>(b.data.get()), out.shape, a.shape, b.shape,
                                     out.instance, kernel);
    }
    template <class K>
    static void loop(Tensor& out, const K& kernel) {
        if (out.count == 0) return;
        TensorUtil::TensorLoop::loop(out.data.get(), nullptr, nullptr, out.shape, Shape(), Shape(), out.instance,
                                     kernel);
    }

    Shape shape = Shape::empty();
    unsigned count = 0;
    std::shared_ptr<float> data;
    bool external = false;
    InstanceRef instance;

private:
    Tensor() = default;
    void allocate(unsigned elements);
    void copyValues(const float* values);

    // Floats the array holds; bounds every later reshape.
    size_t capacity = 0;
};

Tensor operator+(float s, const Tensor& t);
Tensor operator-(float s, const Tensor& t);
Tensor operator*(float s, const Tensor& t);
Tensor operator/(float s, const Tensor& t);

std::ostream& operator<<(std::ostream& os, const Tensor& t);

}  // namespace tovra
