// Random normal values, the text form of a tensor and copying out.
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {

namespace {

// One axis of the printed text: count entries, step floats apart. The list built in operator<<
// runs from the innermost axis at index 0 to the outermost at the end.
struct PrintLevel {
    unsigned count;
    unsigned step;
    bool lineBreaks;
};

void indent(std::ostream& os, unsigned k) {
    for (unsigned i = 0; i < k; ++i) os << "  ";
}

// Recurses from the given level down to 0, where the numbers are written. position is a copy, so
// advancing it here leaves the caller's place alone. With levels {3, 1, false} and {2, 3, true},
// the outer call starts its rows at positions 0 and 3.
void printLevel(std::ostream& os, const float* values, const std::vector<PrintLevel>& levels, size_t level,
                size_t position, unsigned depth) {
    const PrintLevel& l = levels[level];
    indent(os, depth);
    os << '[';
    if (l.lineBreaks) os << std::endl;
    for (unsigned i = 0; i < l.count; ++i) {
        if (level == 0)
            os << static_cast<double>(values[position]);
        else
            printLevel(os, values, levels, level - 1, position, depth + 1);
        if (i + 1 < l.count) os << ", ";
        if (l.lineBreaks) os << std::endl;
        position += l.step;
    }
    // A level without line breaks closes on the line of its numbers, so only the others indent the
    // bracket.
    if (depth > 0 && l.lineBreaks) indent(os, depth);
    os << ']';
}

}  // namespace

// Seeded anew from random_device on each call, so the values are not reproducible between calls.
void Tensor::setRandN() {
    std::random_device source;
    std::mt19937 generator(source());
    std::normal_distribution<double> normal(0.0, 1.0);
    // One generator for the whole fill, drawn on the calling thread.
    float* values = data.get();
    for (unsigned i = 0; i < count; ++i) values[i] = static_cast<float>(normal(generator));
}

Tensor Tensor::createRandN(const Shape& shape, const InstanceRef& instance) {
    Tensor r(shape, instance);
    r.setRandN();
    return r;
}

std::ostream& operator<<(std::ostream& os, const Tensor& t) {
    if (t.shape.isScalar()) {
        os << "Tensor : isScalar()==true : value=" << static_cast<double>(t[0]);
        return os;
    }
    os << "Tensor " << t.count << ":" << t.shape << std::endl;
    const unsigned rank = t.shape.getDim();
    // An empty tensor has no level to print.
    if (rank == 0) {
        os << "[]";
        return os;
    }
    std::vector<PrintLevel> levels;
    levels.push_back({t.shape.get(-1), t.shape.getStride(-1), false});
    if (rank >= 2) levels.push_back({t.shape.get(-2), t.shape.getStride(-2), true});
    if (rank >= 3) levels.push_back({t.shape.get(-3), t.shape.getStride(-3), true});
    // Every axis before the last three prints as one level.
    if (rank >= 4) levels.push_back({t.shape.getOuterSize(-3), t.shape.getStride(-4), true});
    // Starts at the last level pushed, the outermost one.
    printLevel(os, t.data.get(), levels, levels.size() - 1, 0, 0);
    return os;
}

void Tensor::dump() const { std::cout << *this << std::endl; }

// Replaces an existing file; if the path can't be opened, it returns without an exception.
void Tensor::dumpToFile(const std::string& path) const {
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file) return;
    file << *this << std::endl;
}

// The number before the colon is the rank here, but the element count in operator<<.
void Tensor::dumpShape() const { std::cout << "Tensor " << shape.getDim() << ":" << shape << std::endl; }

// dstCount is in floats, not bytes. A larger dst keeps its tail unchanged.
void Tensor::dumpMem(float* dst, unsigned dstCount) const {
    if (dstCount < count) throw Util::Exceptions::TovraMemoryInsufficient("Unexpected data length.");
    // An empty tensor skips memcpy, which requires valid pointers even for zero bytes.
    if (count) std::memcpy(dst, data.get(), size_t(count) * sizeof(float));
}

}  // namespace tovra
