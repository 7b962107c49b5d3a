#include "util/tensor/tensor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/blas/simd_blas_module.h"
#include "core/graph/buffer.h"
#include "core/simd/transpose.h"
#include "util/exceptions.h"

namespace tovra {

using Util::Exceptions::TovraInternalInitializeFailed;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraLayerInitializeFailed;

namespace {

[[noreturn]] void refuseDataLength() { throw TovraInternalInitializeFailed("Unexpected data length."); }

[[noreturn]] void refuseReshape() { throw TovraInternalLogicError("Invalid length for reshape."); }

// Sizes of a nested list, checked to be rectangular.
template <class T>
struct NestedList;

template <>
struct NestedList<float> {
    static void sizes(float, std::vector<unsigned>&, size_t) {}
    static void check(float, const std::vector<unsigned>&, size_t) {}
    static void write(float v, float*& out) { *out++ = v; }
};

template <class T>
struct NestedList<std::initializer_list<T>> {
    static void sizes(const std::initializer_list<T>& list, std::vector<unsigned>& out, size_t depth) {
        out.push_back(static_cast<unsigned>(list.size()));
        if (list.size() > 0) NestedList<T>::sizes(*list.begin(), out, depth + 1);
    }
    static void check(const std::initializer_list<T>& list, const std::vector<unsigned>& sizes, size_t depth) {
        if (list.size() != sizes[depth]) refuseDataLength();
        for (const T& inner : list) NestedList<T>::check(inner, sizes, depth + 1);
    }
    static void write(const std::initializer_list<T>& list, float*& out) {
        for (const T& inner : list) NestedList<T>::write(inner, out);
    }
};

// The shape of a nested list: sizes taken from the first element of each
// level, padded with 0 below an empty level. Every list must have the size of
// the first one at its level.
template <class L>
Tensor::Shape nestedShape(const L& list, unsigned depth) {
    std::vector<unsigned> sizes;
    NestedList<L>::sizes(list, sizes, 0);
    sizes.resize(depth, 0u);
    NestedList<L>::check(list, sizes, 0);
    return Tensor::Shape(sizes);
}

}  // namespace

Tensor::Tensor(const InstanceRef& instance) { init(instance, Shape::empty(), false); }

Tensor::Tensor(unsigned n, const InstanceRef& instance) { init(instance, Shape(n), true); }

Tensor::Tensor(unsigned a, unsigned b, const InstanceRef& instance) { init(instance, Shape(a, b), true); }

Tensor::Tensor(unsigned a, unsigned b, unsigned c, const InstanceRef& instance) {
    init(instance, Shape(a, b, c), true);
}

Tensor::Tensor(unsigned a, unsigned b, unsigned c, unsigned d, const InstanceRef& instance) {
    init(instance, Shape(a, b, c, d), true);
}

Tensor::Tensor(unsigned d0, unsigned d1, unsigned d2, unsigned d3, unsigned rank, const InstanceRef& instance) {
    init(instance, Shape(d0, d1, d2, d3, rank), true);
}

Tensor::Tensor(const Shape& shape, const InstanceRef& instance) { init(instance, shape, true); }

Tensor::Tensor(const std::vector<unsigned>& sizes, float value, const InstanceRef& instance) {
    init(instance, Shape(sizes), true);
    fill(value);
}

Tensor::Tensor(const std::vector<unsigned>& sizes, const std::vector<float>& values, const InstanceRef& instance) {
    const Shape s(sizes);
    if (values.size() < s.len()) refuseDataLength();
    init(instance, s, true);
    copyValues(values.data());
}

Tensor::Tensor(const std::vector<unsigned>& sizes, const std::vector<float>&& values, const InstanceRef& instance)
    : Tensor(sizes, values, instance) {}

Tensor::Tensor(const std::vector<float>& values, const InstanceRef& instance) {
    init(instance, Shape(static_cast<unsigned>(values.size())), true);
    copyValues(values.data());
}

Tensor::Tensor(const std::vector<std::vector<float>>& rows, const InstanceRef& instance) {
    const unsigned cols = rows.empty() ? 0u : static_cast<unsigned>(rows[0].size());
    for (const auto& row : rows)
        if (row.size() < cols) refuseDataLength();
    init(instance, Shape(static_cast<unsigned>(rows.size()), cols), true);
    for (size_t r = 0; r < rows.size(); ++r)
        if (cols) std::memcpy(data.get() + r * cols, rows[r].data(), cols * sizeof(float));
}

Tensor::Tensor(const std::vector<std::vector<std::vector<float>>>& planes, const InstanceRef& instance) {
    const unsigned rows = planes.empty() ? 0u : static_cast<unsigned>(planes[0].size());
    const unsigned cols = rows == 0 ? 0u : static_cast<unsigned>(planes[0][0].size());
    for (const auto& plane : planes) {
        if (plane.size() < rows) refuseDataLength();
        for (unsigned r = 0; r < rows; ++r)
            if (plane[r].size() < cols) refuseDataLength();
    }
    init(instance, Shape(static_cast<unsigned>(planes.size()), rows, cols), true);
    for (size_t p = 0; p < planes.size(); ++p)
        for (unsigned r = 0; r < rows; ++r)
            if (cols) std::memcpy(data.get() + (p * rows + r) * cols, planes[p][r].data(), cols * sizeof(float));
}

Tensor::Tensor(std::initializer_list<float> values, const InstanceRef& instance) {
    init(instance, Shape(static_cast<unsigned>(values.size())), true);
    copyValues(values.begin());
}

Tensor::Tensor(std::initializer_list<std::initializer_list<float>> rows, const InstanceRef& instance) {
    init(instance, nestedShape(rows, 2), true);
    float* out = data.get();
    NestedList<decltype(rows)>::write(rows, out);
}

Tensor::Tensor(std::initializer_list<std::initializer_list<std::initializer_list<float>>> planes,
               const InstanceRef& instance) {
    init(instance, nestedShape(planes, 3), true);
    float* out = data.get();
    NestedList<decltype(planes)>::write(planes, out);
}

Tensor::Tensor(
    std::initializer_list<std::initializer_list<std::initializer_list<std::initializer_list<float>>>> blocks,
    const InstanceRef& instance) {
    init(instance, nestedShape(blocks, 4), true);
    float* out = data.get();
    NestedList<decltype(blocks)>::write(blocks, out);
}

Tensor::Tensor(const Shape& shape, const Tensor& src) {
    if (src.count != shape.len()) refuseDataLength();
    init(src.instance, shape, true);
    copyValues(src.data.get());
}

Tensor::Tensor(const Shape& shape, const float* values, unsigned valueCount, const InstanceRef& instance) {
    if (valueCount < shape.len()) refuseDataLength();
    init(instance, shape, true);
    copyValues(values);
}

Tensor::Tensor(const Shape& shape, std::shared_ptr<float>&& values, unsigned valueCount,
               const InstanceRef& instance) {
    if (valueCount < shape.len()) refuseDataLength();
    init(instance, shape, false);
    data = values;
    capacity = valueCount;
}

Tensor::Tensor(const Shape& shape, const float* values, unsigned valueCount, const Shape& indexShape,
               const unsigned* indices, const InstanceRef& instance) {
    init(instance, shape, true);
    if (count) std::memset(data.get(), 0, size_t(count) * sizeof(float));
    const unsigned rank = shape.getDim();
    if (indexShape.getDim() == 1) {
        for (unsigned i = 0; i < valueCount; ++i) {
            if (indices[i] >= count) throw TovraLayerInitializeFailed("Indices out of range.");
            data.get()[indices[i]] = values[i];
        }
        return;
    }
    if (rank == 0 && count == 0) return;
    const unsigned width = indexShape.getDim() == 0 ? rank : indexShape.get(-1);
    // Each multi-index needs one entry per axis of the tensor.
    if (width < rank) throw TovraLayerInitializeFailed("Indices out of range.");
    const auto& sizes = shape.toVecShape();
    for (unsigned i = 0; i < valueCount; ++i) {
        const unsigned* index = indices + size_t(i) * width;
        uint64_t flat = 0;
        for (unsigned j = 0; j < rank; ++j) flat = flat * sizes[j] + index[j];
        if (flat >= count) throw TovraLayerInitializeFailed("Indices out of range.");
        data.get()[flat] = values[i];
    }
}

Tensor::Tensor(const Shape& shape, const std::shared_ptr<core::blob::CpuBuffer>& buffer,
               const InstanceRef& instance) {
    if (!buffer || buffer->getLength() / 4 < shape.len()) refuseDataLength();
    init(instance, shape, false);
    data = std::shared_ptr<float>(buffer->get(), static_cast<float*>(buffer->get().get()));
    capacity = buffer->getLength() / 4;
    external = true;
}

Tensor::Tensor(const Shape& shape, const std::shared_ptr<core::blob::CpuWeightBuffer>& buffer,
               const InstanceRef& instance) {
    if (!buffer || buffer->getElementCount() < shape.len()) refuseDataLength();
    init(instance, shape, false);
    // The reference keeps the weight buffer and the floats alive.
    data = core::blob::CpuWeightBuffer::share(buffer);
    capacity = buffer->getElementCount();
    external = true;
}

Tensor::Tensor(const Tensor& other) {
    init(other.instance, other.shape, true);
    copyValues(other.data.get());
}

Tensor::Tensor(Tensor&& other) noexcept { *this = std::move(other); }

Tensor& Tensor::operator=(Tensor&& src) noexcept {
    if (this == &src) return *this;
    shape = std::move(src.shape);
    count = src.count;
    data = std::move(src.data);
    capacity = src.capacity;
    external = src.external;
    instance = src.instance;
    // What is left behind: empty, no array, on the same instance.
    src.shape = Shape::empty();
    src.count = 0;
    src.data.reset();
    src.capacity = 0;
    src.external = false;
    return *this;
}

Tensor& Tensor::operator=(const Tensor& src) {
    if (this == &src) return *this;
    // A tensor whose array cannot hold the shape gets a new one as well.
    if (shape != src.shape || capacity < count) init(src.instance, src.shape, true);
    if (count == 0) return *this;
    if (shape.getDim() == 0) {
        data.get()[0] = src.data.get()[0];
        return *this;
    }
    calc(*this, src, [](float v) { return v; });
    return *this;
}

Tensor::~Tensor() = default;

void Tensor::init(const InstanceRef& newInstance, const Shape& newShape, bool allocateArray) {
    // Refusals first, so that they leave the tensor as it was.
    const unsigned n = newShape.len();
    if (n != 0 && allocateArray && data && external) throw TovraInternalLogicError("realloc tensor are forbidden");
    // A failed allocation leaves the tensor as it was, not a new shape over the old block.
    std::shared_ptr<float> block;
    if (n != 0 && allocateArray)
        block = blas::SimdBlasModule::alignAlloc(n);
    instance = newInstance;
    shape = newShape;
    count = n;
    data = std::move(block);
    capacity = data ? n : 0;
    external = false;
}

void Tensor::allocate(unsigned elements) {
    // Storage comes from the built-in matrix module, 64-byte aligned.
    data = blas::SimdBlasModule::alignAlloc(elements);
    capacity = elements;
}

void Tensor::copyValues(const float* values) {
    if (count) std::memcpy(data.get(), values, size_t(count) * sizeof(float));
}

void Tensor::setInternalData(const Tensor& src, SetInternalDataMethod method) {
    if (count != src.shape.len()) throw TovraInternalLogicError("Unexpected data length.");
    switch (method) {
    case Copy:
        if (count == 0) return;
        if (!data || !src.data || capacity < count) throw TovraInternalLogicError("Unexpected data length.");
        std::memcpy(data.get(), src.data.get(), size_t(count) * sizeof(float));
        return;
    case Share:
        if (external) throw TovraInternalLogicError("realloc tensor are forbidden");
        data = src.data;
        capacity = src.capacity;
        return;
    }
}

Tensor Tensor::emptyLike(const Tensor& t) { return Tensor(t.shape, t.instance); }

Tensor Tensor::zerosLike(const Tensor& t) {
    Tensor r(t.shape, t.instance);
    r.fill(0.0f);
    return r;
}

Tensor Tensor::createFilled(const Shape& shape, const float& value, const InstanceRef& instance) {
    Tensor r(shape, instance);
    r.fill(value);
    return r;
}

void Tensor::expectND(const Tensor& t, unsigned n) {
    if (t.shape.getDim() != n)
        throw TovraInternalLogicError("Tensor has unexpected rank. (expected: " + std::to_string(n) + ")");
}

bool Tensor::isBroadcastableTo(std::vector<unsigned> from, std::vector<unsigned> to, bool) {
    if (from.size() > to.size()) return false;
    const size_t shift = to.size() - from.size();
    for (size_t i = 0; i < from.size(); ++i)
        if (from[i] > to[i + shift]) return false;
    return true;
}

void Tensor::fill(const float& value) {
    if (count == 0) return;
    const float v = value;
    if (shape.getDim() == 0) {
        data.get()[0] = v;
        return;
    }
    loop(*this, [v](float* o, std::nullptr_t, std::nullptr_t) { *o = v; });
}

void Tensor::transpose(const std::vector<unsigned>& order) {
    if (order.size() != shape.getDim())
        throw TovraInternalLogicError("The specified ordered dimension differs from that of Tensor.");
    const Shape permuted = shape.createTranspose(order);
    if (shape.getDim() == 1 || count == 1) return;

    std::vector<unsigned> resultSizes, sourceSizes, reducedOrder;
    core::simd::Transpose::calc_opt_shape(resultSizes, sourceSizes, reducedOrder, shape.toVecShape(), order,
                                          shape.getDim());
    auto kernel = core::simd::Transpose::create(instance, Shape(resultSizes), Shape(sourceSizes), reducedOrder);
    Tensor result(permuted, instance);
    kernel->compute(result, *this);
    init(instance, permuted, false);
    setInternalData(result, Share);
}

void Tensor::trans() {
    const unsigned rank = shape.getDim();
    if (rank < 2) throw TovraInternalLogicError("The specified ordered dimension differs from that of Tensor.");
    std::vector<unsigned> order(rank);
    for (unsigned i = 0; i < rank; ++i) order[i] = i;
    std::swap(order[rank - 2], order[rank - 1]);
    transpose(order);
}

void Tensor::reshape(int a) { reshape(1, 1, 1, a, 1); }

void Tensor::reshape(int a, int b) { reshape(1, 1, a, b, 2); }

void Tensor::reshape(int a, int b, int c) { reshape(1, a, b, c, 3); }

void Tensor::reshape(int a, int b, int c, int d) { reshape(a, b, c, d, 4); }

void Tensor::reshape(const Shape& s) {
    if (s.len() > capacity) refuseReshape();
    std::shared_ptr<float> keep = data;
    const size_t keepCapacity = capacity;
    init(instance, s, false);
    data = std::move(keep);
    capacity = keepCapacity;
}

void Tensor::reshape(int a, int b, int c, int d, unsigned rank) {
    const unsigned n = shape.len();
    int* sizes[4] = {&d, &c, &b, &a};
    if ((a == -1) + (b == -1) + (c == -1) + (d == -1) > 1) refuseReshape();
    for (int i = 0; i < 4; ++i) {
        if (*sizes[i] != -1) continue;
        unsigned divisor = 1;
        for (int j = 0; j < 4; ++j)
            if (j != i) divisor *= static_cast<unsigned>(*sizes[j]);
        if (divisor == 0) refuseReshape();
        *sizes[i] = static_cast<int>(n / divisor);
    }
    if (a < 0 || b < 0 || c < 0 || d < 0) refuseReshape();
    // The product in 64 bits, so that sizes cannot wrap onto the count.
    if (uint64_t(a) * uint64_t(b) * uint64_t(c) * uint64_t(d) != n) refuseReshape();
    reshape(Shape(unsigned(a), unsigned(b), unsigned(c), unsigned(d), rank));
}

Tensor Tensor::toReshaped(const Shape& s) const {
    if (s.len() > capacity) refuseReshape();
    Tensor r(instance);
    r.init(instance, s, false);
    r.data = data;
    r.capacity = capacity;
    return r;
}

TensorUtil::RangeDataIterator Tensor::createRangeDataIterator() {
    return TensorUtil::RangeDataIterator(data.get(), 0, count);
}

TensorUtil::ConstRangeDataIterator Tensor::createRangeDataIterator() const {
    return TensorUtil::ConstRangeDataIterator(data.get(), 0, count);
}

}  // namespace tovra
