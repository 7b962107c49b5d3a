// Matrix products of tensors over their last two axes, on the BLAS module of
// the operands' instance, and the inner product of two vectors.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/blas/pooled_blas_module.h"
#include "core/blas/simd_blas_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"

namespace tovra {

using Util::Exceptions::TovraBroken;

namespace {

// The first of out's and a's instances that exists and is not the default
// one, else b's; its external module on its pool in BLAS mode, else its
// built-in one.
std::shared_ptr<blas::BlasModule> selectModule(const Tensor& out, const Tensor& a, const Tensor& b) {
    const auto instance = TovraInstance::select(out.instance, a.instance, b.instance).lock();
    if (!instance) throw Util::Exceptions::TovraInvalidState("The tensors of the product have no instance.");
    return blas::selectProductModule(*instance);
}

unsigned lastSize(const Tensor::Shape& s) { return s.getDim() >= 1 ? s.get(-1) : 1u; }
unsigned secondLastSize(const Tensor::Shape& s) { return s.getDim() >= 2 ? s.get(-2) : 1u; }

[[noreturn]] void refuseShapes(const Tensor::Shape& x, const Tensor::Shape& y) {
    throw TovraBroken(("Shape doesn't match. shape: " + x.toString() + " vs " + y.toString()).c_str());
}

// The sizes of out = a * op(b) as the products read them.
struct Product {
    unsigned M, N, K, ldb;

    Product(const Tensor& a, const Tensor& b, bool transposedB) {
        K = lastSize(a.shape);
        M = secondLastSize(a.shape);
        const unsigned cols = lastSize(b.shape);
        const unsigned rows = secondLastSize(b.shape);
        N = transposedB ? rows : cols;
        ldb = transposedB ? K : cols;
        // b must hold K rows of N (or N rows of K) and a its M x K block.
        const unsigned inner = transposedB ? cols : rows;
        if (inner != K || uint64_t(b.count) < uint64_t(K) * N || uint64_t(a.count) < uint64_t(M) * K)
            refuseShapes(a.shape, b.shape);
    }

    // C receives exactly op(A) x op(B); an empty inner axis makes it zeros.
    void run(blas::BlasModule& module, const Tensor& a, const Tensor& b, bool transposedB, float* C,
             unsigned ldc) const {
        if (uint64_t(M) * N == 0) return;
        if (K == 0) {
            for (unsigned i = 0; i < M; ++i) std::fill(C + size_t(i) * ldc, C + size_t(i) * ldc + N, 0.0f);
            return;
        }
        module.sgemm(false, transposedB, M, N, K, 1.0f, a.data.get(), K, b.data.get(), ldb, 0.0f, C, ldc);
    }
};

}  // namespace

Tensor& Tensor::dot(Tensor& out, const Tensor& a, const Tensor& b, bool transposedB) {
    const auto module = selectModule(out, a, b);
    if (out.shape.getDim() == 2 || a.shape.getDim() == 1) {
        const Product p(a, b, transposedB);
        if (uint64_t(out.count) < uint64_t(p.M) * p.N) refuseShapes(out.shape, Shape(p.M, p.N));
        p.run(*module, a, b, transposedB, out.data.get(), p.N);
        return out;
    }
    if (b.shape.getDim() == 1) {
        // Matrix times vector: b is a 1 x K matrix taken transposed.
        const unsigned K = lastSize(a.shape);
        const unsigned M = secondLastSize(a.shape);
        if (b.count != K || uint64_t(a.count) < uint64_t(M) * K) refuseShapes(a.shape, b.shape);
        if (out.count < M) refuseShapes(out.shape, Shape(M));
        out.reshape(-1, 1);
        if (M != 0) {
            if (K == 0)
                std::fill(out.data.get(), out.data.get() + M, 0.0f);
            else
                module->sgemm(false, true, M, 1, K, 1.0f, a.data.get(), K, b.data.get(), K, 0.0f, out.data.get(), 1);
        }
        out.reshape(-1);
        return out;
    }
    throw TovraBroken("Invalid dimensions.");
}

Tensor& Tensor::dot(Tensor& out, const Tensor& b, bool transposedB) const { return dot(out, *this, b, transposedB); }

void Tensor::dot2DOffset(Tensor& out, const Tensor& b, unsigned rowOffset, bool transposedB) const {
    const unsigned rowStride = out.shape.getDim() >= 2 ? out.shape.getZeroStride(-2) : 1u;
    if (shape.getDim() > 2 || out.shape.getDim() > 2 || b.shape.getDim() > 2) throw TovraBroken("Invalid dimensions.");
    const auto module = selectModule(out, *this, b);
    const Product p(*this, b, transposedB);
    const uint64_t offset = uint64_t(rowStride) * rowOffset;
    if (offset + uint64_t(p.M) * p.N > out.count) refuseShapes(out.shape, Shape(p.M, p.N));
    p.run(*module, *this, b, transposedB, out.data.get() + offset, p.N);
}

float Tensor::dot1D(const Tensor& b) const {
    if (shape.getDim() != 1 || b.shape.getDim() != 1)
        throw TovraBroken(("Dimensions doesn't match. shape: " + shape.toString() + " vs " + b.shape.toString()).c_str());
    if (shape.get(0) != b.shape.get(0)) refuseShapes(shape, b.shape);
    const float* x = data.get();
    const float* y = b.data.get();
    float sum = 0.0f;
    for (unsigned i = 0; i < count; ++i) {
        const float product = x[i] * y[i];
        sum += product;
    }
    return sum;
}

}  // namespace tovra
