// The extent of a dense tensor or blob: axis sizes (outermost first), the
// row-major strides and broadcast strides that follow from them, and two
// flags: unsettled (some size not known yet, stored as 0) and scalar (a
// shape without axes holds one element rather than none).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "dnn/dnn_shape.h"
#include "api/tovra.h"

namespace tovra {
namespace TensorUtil {

// Sizes, strides and counts are unsigned 32-bit and their products wrap;
// shapes built from outside data (makeMaybeUnsettled, the public record)
// refuse sizes whose product does not fit in 32 bits.
class Shape {
public:
    Shape();
    explicit Shape(unsigned d);
    Shape(unsigned a, unsigned b);
    Shape(unsigned a, unsigned b, unsigned c);
    Shape(unsigned a, unsigned b, unsigned c, unsigned d);
    // Legacy form: the last min(rank, 4) of the four sizes.
    Shape(unsigned d0, unsigned d1, unsigned d2, unsigned d3, unsigned rank);
    Shape(const std::vector<unsigned>& sizes);
    Shape(const std::initializer_list<unsigned>& sizes);
    explicit Shape(const _TOVRAShape& record);
    Shape(const Shape&) = default;
    Shape(Shape&&) = default;
    Shape& operator=(const Shape&) = default;
    Shape& operator=(Shape&&) = default;

    static Shape empty();
    static Shape scalar();
    static Shape zero(unsigned rank);
    static Shape makeMaybeUnsettled(const std::vector<unsigned>& sizes);
    static Shape makeMaybeUnsettled(const std::vector<int64_t>& sizes);
    static Shape makeMaybeUnsettled(unsigned d0, unsigned d1, unsigned d2, unsigned d3, unsigned rank);
    static Shape toStuffShape(const Shape& shape);

    void init(unsigned d0, unsigned d1, unsigned d2, unsigned d3, unsigned rank);
    void init(const std::vector<unsigned>& sizes);
    void calcStride();

    unsigned getDim() const { return static_cast<unsigned>(sizes.size()); }
    unsigned get(int axis) const;
    void set(int axis, unsigned size);
    unsigned getStride(int axis) const;
    unsigned getZeroStride(int axis) const;
    unsigned getOuterSize(int axis) const;
    unsigned getInnerSize(int axis) const;
    const std::vector<unsigned>& toVecShape() const { return sizes; }
    const std::vector<unsigned>& toVecStride() const { return strides; }
    const std::vector<unsigned>& toVecZeroStride() const { return zeroStrides; }

    unsigned len() const;
    // Becomes what Shape() makes, keeping its storage for the next sizes.
    void clear();
    bool isEmpty() const;
    bool isScalar() const { return sizes.empty() && scalarFlag; }
    bool isUnsettled() const { return unsettledFlag; }

    Shape getExtendedShape(unsigned rank) const;
    // Axis i of the result is axis order[i] of this shape; the order must be
    // a permutation of the axes.
    Shape createTranspose(const std::vector<unsigned>& order) const;

    // Inline, element by element: shapes are short and compared on every
    // inference, where a call to memcmp costs more than the loop.
    bool operator==(const Shape& other) const {
        if (unsettledFlag != other.unsettledFlag || sizes.size() != other.sizes.size()) return false;
        if (sizes.empty()) return scalarFlag == other.scalarFlag;
        for (size_t i = 0; i < sizes.size(); ++i)
            if (sizes[i] != other.sizes[i]) return false;
        return true;
    }
    bool operator!=(const Shape& other) const { return !(*this == other); }

    std::string toString() const;
    void dump() const;
    void toTovraShape(_TOVRAShape* record) const;
    dnn::_DnnShape toDnnShape() const;

private:
    unsigned normaliseAxis(int axis) const;
    // Refuses sizes from outside data whose product does not fit in 32 bits.
    void checkOutsideSizes() const;

    bool unsettledFlag = false;
    bool scalarFlag = false;
    std::vector<unsigned> sizes;
    std::vector<unsigned> strides;
    std::vector<unsigned> zeroStrides;
};

std::ostream& operator<<(std::ostream& os, const Shape& shape);

// Tensors that layers make hold fewer than 2^31 elements: kernels count and
// index them with signed 32-bit integers.
constexpr uint64_t ELEMENT_LIMIT = uint64_t(1) << 31;

// The product of sizes in 64 bits, saturated at ELEMENT_LIMIT: a negative
// size, a size of ELEMENT_LIMIT or more, or a product that reaches it gives
// ELEMENT_LIMIT, also when another size is 0.
uint64_t checked_element_count(const std::vector<int64_t>& sizes);

// The shape of sizes a layer computed; throws TovraInvalidLayer naming the
// layer and the sizes when checked_element_count reaches ELEMENT_LIMIT.
Shape checked_shape(const std::vector<int64_t>& sizes, const std::string& layer, const std::string& type);
// The same refusal for a shape already built (its sizes are 32-bit, so only
// the product can reach the limit).
void check_element_count(const Shape& shape, const std::string& layer, const std::string& type);

// Calls visit once for every index vector of the sizes, axis 0 varying
// fastest; a rank-0 walk visits the empty index once, a walk over sizes with
// a 0 visits nothing.
void iter_all_elements(std::vector<unsigned>& sizes, std::function<void(std::vector<unsigned>&)> visit);

// Sum of strides[i] * index[i] over the index's entries, modulo 2^32.
unsigned calc_element_index(std::vector<unsigned>& strides, std::vector<unsigned>& index);

// Iterators over a float buffer owned elsewhere.
class NumericIterator {
public:
    NumericIterator(float* ptr, uint64_t index, uint64_t step) : ptr(ptr), index(index), step(step) {}
    virtual ~NumericIterator() = default;
    virtual bool operator!=(const NumericIterator& other) const { return ptr != other.ptr; }
    virtual bool operator==(const NumericIterator& other) const { return ptr == other.ptr; }
    virtual uint64_t getIndex() const { return index; }

    float* ptr;
    uint64_t index;
    uint64_t step;
};

class RangeDataIterator : public NumericIterator {
public:
    RangeDataIterator(float* base, uint64_t index, uint64_t count)
        : NumericIterator(base + index, index, 1), base(base), count(count) {}
    ~RangeDataIterator() override = default;

    float* base;
    uint64_t count;
};

class ConstRangeDataIterator : public NumericIterator {
public:
    ConstRangeDataIterator(float* base, uint64_t index, uint64_t count)
        : NumericIterator(base + index, index, 1), base(base), count(count) {}
    explicit ConstRangeDataIterator(const RangeDataIterator& other)
        : NumericIterator(other.ptr, other.index, other.step), base(other.base), count(other.count) {}
    ~ConstRangeDataIterator() override = default;

    float* base;
    uint64_t count;
};

}  // namespace TensorUtil
}  // namespace tovra
