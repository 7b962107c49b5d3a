// CPU activation kernels: small objects that transform a block of floats in
// place, one class per operation and instruction set, made by the factories
// below for the best set the processor offers.
#pragma once

#include <memory>

namespace tovra {
class TovraInstance;
namespace core {
class Blob;
}
}  // namespace tovra

namespace tovra {
namespace core {
namespace simd {

// Protocol: start() once on one thread (reads blob-bound parameters), then
// run entries from any number of threads on disjoint buffers. end() does
// nothing and nobody needs to call it.
class Activation {
public:
    virtual ~Activation() = default;
    virtual void start() = 0;
    virtual void end() = 0;
};

// Value-only activations with a lane-wise AVX2 form (activation_math_avx2.h).
enum class RegisterForm { kNone, kHardSwish, kSwish };

// Kernels whose result depends only on the element's value.
class ActivationNormal : public Activation {
public:
    void start() override {}
    void end() override {}
    // In place over data[0, count). data is 32-byte aligned for the AVX2
    // classes, 16 for SSE2, float-aligned for the plain ones; count >= 0.
    virtual void run(float* data, int count) const = 0;
    // Where run() is MIN(MAX(x, lower), upper) lane by lane (upper +inf for
    // ReLU), those bounds, so that a caller can apply it in registers with
    // the same bits; false for every other kernel. Valid after start().
    virtual bool clamp_bounds(float& lower, float& upper) const {
        (void)lower;
        (void)upper;
        return false;
    }
    // Where run() is one of the AVX2 lane-wise forms of activation_math_avx2.h
    // (vec_hard_swish, vec_swish), which one, so that an AVX2 or AVX-512
    // caller can apply it in registers with the same bits (the AVX-512 forms
    // of activation_math_avx512.h have them); kNone for every other kernel.
    virtual RegisterForm register_form() const { return RegisterForm::kNone; }
    // out[i] = in[i] * a(in[i]) over [0, count), a(in[i]) being what run()
    // gives, also written to acts[i] where acts is given: the activation and
    // a product with its input in one pass, with their bits. Any float
    // addresses; out may be in. With stream_acts, acts may be written past
    // the caches (nothing reads it soon); the caller fences them
    // (stream_fence) before anything reads acts.
    // False, touching nothing, where the kernel has no such pass (a null out
    // only asks).
    virtual bool run_gated(float* out, float* acts, const float* in, int count, bool stream_acts) const {
        (void)out, (void)acts, (void)in, (void)count, (void)stream_acts;
        return false;
    }
    // out[i] = what run() gives for in[i] over [0, count), in one pass from
    // in to out: any float addresses; out may be in, or lie apart from it.
    // False, touching nothing, where the kernel has no such pass.
    virtual bool run_into(float* out, const float* in, int count) const {
        (void)out, (void)in, (void)count;
        return false;
    }
};

// Kernels whose parameter depends on the element's (batch, channel, row,
// column) position. Each entry transforms `count` channel blocks of one tile
// shape; block k belongs to channel c0 + k.
class ActivationWithPos : public Activation {
public:
    void end() override {}
    virtual void run_h2w4(float* p, int count, int n, int c0, int y0, int x0) const = 0;
    virtual void run_h2w8(float* p, int count, int n, int c0, int y0, int x0) const = 0;
    virtual void run_h2w2_pack2(float* p, int count, int n, int c0, int yA, int xA, int yB, int xB) const = 0;
    virtual void run_h1w8(float* p, int count, int n, int c0, int y0, int x0) const = 0;
    virtual void run_h4w8(float* p, int count, int n, int c0, int y0, int x0) const = 0;
    virtual void run_elem16(float* p, int count, int n, int c0, int y0, int x0, int width) const = 0;
    virtual void run_elem8(float* p, int count, int n, int c0, int y0, int x0, int width) const = 0;
    virtual void run_elem4(float* p, int count, int n, int c0, int y0, int x0, int width) const = 0;
};

using ActivationPtr = std::shared_ptr<Activation>;
using BlobRef = std::weak_ptr<Blob const>;

// Factories: the instance is accepted and not consulted.
ActivationPtr create_relu(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_leaky_relu(std::weak_ptr<TovraInstance> instance, float slope);
ActivationPtr create_prelu(std::weak_ptr<TovraInstance> instance, BlobRef slope);
ActivationPtr create_clip(std::weak_ptr<TovraInstance> instance, BlobRef lower, BlobRef upper);
ActivationPtr create_sigmoid(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_elu(std::weak_ptr<TovraInstance> instance, float alpha);
ActivationPtr create_tanh(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_erf(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_softplus(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_selu(std::weak_ptr<TovraInstance> instance, float alpha, float gamma);
ActivationPtr create_hard_sigmoid(std::weak_ptr<TovraInstance> instance, float alpha, float beta);
ActivationPtr create_softsign(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_celu(std::weak_ptr<TovraInstance> instance, float alpha);
ActivationPtr create_hard_swish(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_thresholded_relu(std::weak_ptr<TovraInstance> instance, float alpha);
ActivationPtr create_swish(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_mish(std::weak_ptr<TovraInstance> instance);
ActivationPtr create_gelu(std::weak_ptr<TovraInstance> instance);

}  // namespace simd
}  // namespace core
}  // namespace tovra
