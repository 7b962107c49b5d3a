#include "util/tensor/shape.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>

#include "util/exceptions.h"

namespace tovra {
namespace TensorUtil {

using Util::Exceptions::TovraBroken;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraUnsettledShape;

Shape::Shape() : unsettledFlag(true) {}

Shape::Shape(unsigned d) { init(1, 1, 1, d, 1); }

Shape::Shape(unsigned a, unsigned b) { init(1, 1, a, b, 2); }

Shape::Shape(unsigned a, unsigned b, unsigned c) { init(1, a, b, c, 3); }

Shape::Shape(unsigned a, unsigned b, unsigned c, unsigned d) { init(a, b, c, d, 4); }

Shape::Shape(unsigned d0, unsigned d1, unsigned d2, unsigned d3, unsigned rank) { init(d0, d1, d2, d3, rank); }

Shape::Shape(const std::vector<unsigned>& sizes) { init(sizes); }

Shape::Shape(const std::initializer_list<unsigned>& sizes) { init(std::vector<unsigned>(sizes)); }

Shape::Shape(const _TOVRAShape& record) {
    init(record.w, record.z, record.y, record.x, record.dim);
    checkOutsideSizes();
}

Shape Shape::empty() {
    Shape s;
    s.unsettledFlag = false;
    s.scalarFlag = false;
    return s;
}

Shape Shape::scalar() {
    Shape s;
    s.unsettledFlag = false;
    s.scalarFlag = true;
    return s;
}

Shape Shape::zero(unsigned rank) { return Shape(0, 0, 0, 0, rank); }

Shape Shape::makeMaybeUnsettled(const std::vector<unsigned>& sizes) {
    Shape s(sizes);
    s.checkOutsideSizes();
    s.unsettledFlag = std::find(sizes.begin(), sizes.end(), 0u) != sizes.end();
    return s;
}

Shape Shape::makeMaybeUnsettled(const std::vector<int64_t>& sizes) {
    std::vector<unsigned> narrow;
    narrow.reserve(sizes.size());
    for (int64_t v : sizes) {
        if (v < 0 || v > int64_t(std::numeric_limits<unsigned>::max()))
            throw TovraInternalLogicError("shape has out of range");
        narrow.push_back(static_cast<unsigned>(v));
    }
    return makeMaybeUnsettled(narrow);
}

Shape Shape::makeMaybeUnsettled(unsigned d0, unsigned d1, unsigned d2, unsigned d3, unsigned rank) {
    Shape s(d0, d1, d2, d3, rank);
    s.checkOutsideSizes();
    s.unsettledFlag = std::find(s.sizes.begin(), s.sizes.end(), 0u) != s.sizes.end();
    return s;
}

Shape Shape::toStuffShape(const Shape& shape) {
    if (shape.sizes.empty() && shape.scalarFlag) return scalar();
    std::vector<unsigned> kept;
    for (unsigned v : shape.sizes)
        if (v != 1) kept.push_back(v);
    Shape s(kept);
    s.unsettledFlag = shape.unsettledFlag;
    return s;
}

void Shape::init(unsigned d0, unsigned d1, unsigned d2, unsigned d3, unsigned rank) {
    scalarFlag = (d0 | d1 | d2 | d3 | rank) != 0;
    const unsigned all[4] = {d0, d1, d2, d3};
    const unsigned n = std::min(rank, 4u);
    sizes.assign(all + 4 - n, all + 4);
    calcStride();
}

void Shape::init(const std::vector<unsigned>& newSizes) {
    sizes = newSizes;
    if (sizes.empty()) scalarFlag = true;
    calcStride();
}

void Shape::calcStride() {
    const size_t r = sizes.size();
    strides.resize(r);
    zeroStrides.resize(r);
    if (r == 0) return;
    strides[r - 1] = 1;
    for (size_t i = r - 1; i-- > 0;) strides[i] = sizes[i + 1] * strides[i + 1];
    for (size_t i = 0; i < r; ++i) zeroStrides[i] = sizes[i] >= 2 ? strides[i] : 0;
}

void Shape::checkOutsideSizes() const {
    // Sizes of 0 stand for unknown sizes here; the rest bound every stride.
    uint64_t product = 1;
    for (unsigned v : sizes) {
        if (v == 0) continue;
        product *= v;
        if (product > std::numeric_limits<unsigned>::max())
            throw TovraBroken("Shape has too many elements.");
    }
}

unsigned Shape::normaliseAxis(int axis) const {
    const int64_t rank = int64_t(sizes.size());
    int64_t a = axis;
    if (a < 0) a += rank;
    if (a < 0 || a >= rank) throw TovraInternalLogicError("Axis is out of range.");
    return static_cast<unsigned>(a);
}

unsigned Shape::get(int axis) const { return sizes[normaliseAxis(axis)]; }

void Shape::set(int axis, unsigned size) {
    if (unsettledFlag) throw TovraUnsettledShape();
    sizes[normaliseAxis(axis)] = size;
    calcStride();
}

unsigned Shape::getStride(int axis) const { return strides[normaliseAxis(axis)]; }

unsigned Shape::getZeroStride(int axis) const { return zeroStrides[normaliseAxis(axis)]; }

unsigned Shape::getOuterSize(int axis) const {
    int64_t a = axis;
    if (a < 0) a += int64_t(sizes.size());
    if (a <= 0) return 1;
    const size_t end = std::min<size_t>(size_t(a), sizes.size());
    unsigned product = 1;
    for (size_t i = 0; i < end; ++i) product *= sizes[i];
    return product;
}

unsigned Shape::getInnerSize(int axis) const {
    int64_t a = axis;
    if (a < 0) a += int64_t(sizes.size());
    if (a < 0 || a >= int64_t(sizes.size())) return 1;
    unsigned product = 1;
    for (size_t i = size_t(a); i < sizes.size(); ++i) product *= sizes[i];
    return product;
}

void Shape::clear() {
    unsettledFlag = true;
    scalarFlag = false;
    sizes.clear();
    strides.clear();
    zeroStrides.clear();
}

unsigned Shape::len() const {
    if (unsettledFlag) throw TovraUnsettledShape();
    if (sizes.empty()) return scalarFlag ? 1u : 0u;
    unsigned product = 1;
    for (unsigned v : sizes) product *= v;
    return product;
}

bool Shape::isEmpty() const {
    if (unsettledFlag) throw TovraUnsettledShape();
    if (sizes.empty()) return !scalarFlag;
    return std::find(sizes.begin(), sizes.end(), 0u) != sizes.end();
}

Shape Shape::getExtendedShape(unsigned rank) const {
    const unsigned r = getDim();
    if (r > rank) throw TovraInternalLogicError("shape shrinking is not supported.");
    std::vector<unsigned> extended(rank - r, 1u);
    extended.insert(extended.end(), sizes.begin(), sizes.end());
    return Shape(extended);
}

Shape Shape::createTranspose(const std::vector<unsigned>& order) const {
    if (order.size() != sizes.size())
        throw TovraInternalLogicError("Transpose requires same shape/order rank.");
    std::vector<bool> seen(order.size(), false);
    std::vector<unsigned> permuted(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] >= order.size() || seen[order[i]])
            throw TovraInternalLogicError("Transpose order is not a permutation of the axes.");
        seen[order[i]] = true;
        permuted[i] = sizes[order[i]];
    }
    return Shape(permuted);
}

std::string Shape::toString() const {
    std::ostringstream os;
    os << *this;
    return os.str();
}

void Shape::dump() const { std::cout << "Shape :" << *this << std::endl; }

void Shape::toTovraShape(_TOVRAShape* record) const {
    const size_t r = sizes.size();
    record->x = r >= 1 ? sizes[r - 1] : 1;
    record->y = r >= 2 ? sizes[r - 2] : 1;
    record->z = r >= 3 ? sizes[r - 3] : 1;
    unsigned w = 1;
    for (size_t i = 0; i + 3 < r; ++i) w *= sizes[i];
    record->w = w;
    record->dim = static_cast<unsigned>(std::min<size_t>(r, 4));
}

dnn::_DnnShape Shape::toDnnShape() const {
    _TOVRAShape record;
    toTovraShape(&record);
    dnn::_DnnShape out;
    out.x = record.x;
    out.y = record.y;
    out.z = record.z;
    out.w = record.w;
    out.len = record.x * record.y * record.z * record.w;
    out.dim = record.dim;
    return out;
}

namespace {

void writeList(std::ostream& os, const std::vector<unsigned>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) os << ',';
        os << values[i];
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Shape& shape) {
    if (shape.isScalar()) {
        os << "(scalar)";
    } else {
        os << '(';
        writeList(os, shape.toVecShape());
        os << ") (stride:(";
        writeList(os, shape.toVecStride());
        os << "))";
    }
    if (shape.isUnsettled()) os << "-UNSETTLED";
    return os;
}

uint64_t checked_element_count(const std::vector<int64_t>& sizes) {
    uint64_t product = 1;
    bool zero = false;
    for (int64_t v : sizes) {
        if (v < 0 || uint64_t(v) >= ELEMENT_LIMIT) return ELEMENT_LIMIT;
        if (v == 0) zero = true;
        // Both factors stay below 2^31, so the product fits before it is cut.
        product = std::min<uint64_t>(product * uint64_t(v == 0 ? 1 : v), ELEMENT_LIMIT);
    }
    return product >= ELEMENT_LIMIT ? ELEMENT_LIMIT : zero ? 0 : product;
}

namespace {

[[noreturn]] void refuseSizes(const std::vector<int64_t>& sizes, const std::string& layer, const std::string& type) {
    std::ostringstream os;
    os << "Shape (";
    for (size_t i = 0; i < sizes.size(); ++i) os << (i ? ", " : "") << sizes[i];
    os << ") is out of range: tensors hold fewer than 2^31 elements.";
    throw Util::Exceptions::TovraInvalidLayer(layer, type, os.str());
}

}  // namespace

Shape checked_shape(const std::vector<int64_t>& sizes, const std::string& layer, const std::string& type) {
    if (checked_element_count(sizes) >= ELEMENT_LIMIT) refuseSizes(sizes, layer, type);
    return Shape(std::vector<unsigned>(sizes.begin(), sizes.end()));
}

void check_element_count(const Shape& shape, const std::string& layer, const std::string& type) {
    const std::vector<int64_t> sizes(shape.toVecShape().begin(), shape.toVecShape().end());
    if (checked_element_count(sizes) >= ELEMENT_LIMIT) refuseSizes(sizes, layer, type);
}

void iter_all_elements(std::vector<unsigned>& sizes, std::function<void(std::vector<unsigned>&)> visit) {
    if (std::find(sizes.begin(), sizes.end(), 0u) != sizes.end()) return;
    std::vector<unsigned> index(sizes.size(), 0u);
    visit(index);
    for (;;) {
        size_t axis = 0;
        while (axis < sizes.size() && index[axis] + 1 >= sizes[axis]) index[axis++] = 0;
        if (axis == sizes.size()) return;
        ++index[axis];
        visit(index);
    }
}

unsigned calc_element_index(std::vector<unsigned>& strides, std::vector<unsigned>& index) {
    unsigned offset = 0;
    const size_t n = std::min(strides.size(), index.size());
    for (size_t i = 0; i < n; ++i) offset += strides[i] * index[i];
    return offset;
}

}  // namespace TensorUtil
}  // namespace tovra
