// The transposed convolution as the layer first ran it: each output
// element gathers the input positions and kernel taps that reach it, one
// plane per task. Kept as the bench's plain-loop reference.
#pragma once

#include <memory>
#include <vector>

#include "core/simd/deconvolution.h"
#include "core/simd/layer_simd_util.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace bench {

using core::simd::DeconvolutionND;
using core::simd::Job;
using core::simd::lock_pool;
using core::simd::run_job;

// Computes an N-D transposed convolution by gathering: compute splits the output into planes, one
// for each pair of batch and output channel, and computePlane fills one plane from the input
// channels and weights of its group. No two tasks write the same plane, and computePlane is const,
// so the tasks share only the stored weights, biases and sizes. set_weight has to run before
// compute, since the group layout and kernel extents are read from the stored weight sizes;
// set_bias may be left out.
class DeconvolutionPlain : public DeconvolutionND {
public:
    // The arrays are copied, ndim entries each. Leading pads are enough, because the output
    // tensor's own size settles where each axis ends.
    DeconvolutionPlain(std::weak_ptr<TovraInstance> instance, unsigned ndim, const unsigned* kernel,
                       const unsigned* stride, const unsigned* pads_begin, unsigned group)
        : instance(std::move(instance)),
          kernel(kernel, kernel + ndim),
          stride(stride, stride + ndim),
          pads(pads_begin, pads_begin + ndim),
          group(group) {}

    void set_weight(const Tensor& weight) override {
        weights.assign(weight.data.get(), weight.data.get() + weight.count);
        weightSizes = weight.shape.toVecShape();
    }
    void set_bias(const Tensor& bias) override { biases.assign(bias.data.get(), bias.data.get() + bias.count); }

    void compute(Tensor& output, const Tensor& input) override {
        const unsigned n = static_cast<unsigned>(kernel.size());
        const auto ys = output.shape.toVecShape(), xs = input.shape.toVecShape();
        const unsigned batches = ys[0], outChannels = ys[1];
        if (output.count == 0)
            return;
        const unsigned planes = batches * outChannels;
        Job job;
        auto pool = lock_pool(instance);
        job.init(static_cast<int32_t>(planes), 4 * pool->getThreadNum(), 0);
        run_job(*pool, job, [&](const Job::PARAM& range) {
            for (int32_t plane = range.begin; plane < range.end; ++plane)
                computePlane(output, input, ys, xs, n, static_cast<unsigned>(plane));
        });
    }

private:
    void computePlane(Tensor& output, const Tensor& input, const std::vector<unsigned>& ys,
                      const std::vector<unsigned>& xs, unsigned n, unsigned plane) const {
        const unsigned outChannels = ys[1];
        const unsigned b = plane / outChannels, oc = plane % outChannels;
        const unsigned cgOut = weightSizes[1], cgIn = weightSizes[0] / group;
        // With 2 groups and weight sizes 4, 3, ..., output channel 4 gives g = 1 and ocg = 1; cgIn
        // is 2, so input channels 2 and 3 are read with weight planes 2 * 3 + 1 = 7 and 10.
        const unsigned g = oc / cgOut, ocg = oc % cgOut;
        size_t S = 1, X = 1, K = 1;
        for (unsigned j = 0; j < n; ++j) {
            S *= ys[2 + j];
            X *= xs[2 + j];
            K *= weightSizes[2 + j];
        }
        // Taps per axis that can reach one output position.
        std::vector<long> m(n), a(n), c(n), p(n, 0);
        size_t T = 1;
        for (unsigned j = 0; j < n; ++j) {
            m[j] = (long(kernel[j]) + stride[j] - 1) / stride[j];
            T *= size_t(m[j]);
        }
        float* out = output.data.get() + size_t(plane) * S;
        const float* in = input.data.get();
        std::vector<long> u(n);
        for (size_t s = 0; s < S; ++s) {
            for (unsigned j = 0; j < n; ++j) {
                // a is the first input position whose tap can still lie inside the kernel, floor(t
                // / stride), and c the tap that goes with it; i * stride + k = pad + p holds for
                // every pair. Kernel 4, stride 2, pad 1, p = 0: t = -1, a = -1, c = 3, so step 0
                // falls outside and step 1 pairs input 0 with tap 1.
                const long t = long(pads[j]) + p[j] - (long(kernel[j]) - long(stride[j]));
                const long st = long(stride[j]);
                // Integer division truncates toward zero, so a negative t needs its own form to
                // round down: t = -1 with stride 2 gives -1, not 0.
                a[j] = t >= 0 ? t / st : -((-t + st - 1) / st);
                c[j] = long(pads[j]) + p[j] - a[j] * st;
            }
            float sum = 0.0f;
            for (unsigned ic = 0; ic < cgIn; ++ic) {
                const unsigned ci = g * cgIn + ic;
                const float* xPlane = in + (size_t(b) * xs[1] + ci) * X;
                const float* wPlane = weights.data() + (size_t(ci) * cgOut + ocg) * K;
                std::fill(u.begin(), u.end(), 0);
                for (size_t tap = 0; tap < T; ++tap) {
                    size_t xi = 0, ki = 0;
                    bool inside = true;
                    for (unsigned j = 0; j < n && inside; ++j) {
                        const long i = a[j] + u[j], k = c[j] - u[j] * long(stride[j]);
                        // Steps past an edge add nothing. A negative i wraps xi, but inside is
                        // then false, so the index is not used.
                        inside = i >= 0 && i < long(xs[2 + j]) && k >= 0 && k < long(weightSizes[2 + j]);
                        xi = xi * xs[2 + j] + size_t(i);
                        ki = ki * weightSizes[2 + j] + size_t(k);
                    }
                    if (inside)
                        sum += xPlane[xi] * wPlane[ki];
                    // Next tap number, the last axis fastest.
                    for (unsigned j = n; j-- > 0;) {
                        if (++u[j] < m[j])
                            break;
                        u[j] = 0;
                    }
                }
            }
            if (!biases.empty())
                sum += biases[oc];
            out[s] = sum;
            // p moves in step with s, the last axis fastest, so out[s] is the element at position
            // p.
            for (unsigned j = n; j-- > 0;) {
                if (++p[j] < long(ys[2 + j]))
                    break;
                p[j] = 0;
            }
        }
    }

    std::weak_ptr<TovraInstance> instance;
    std::vector<unsigned> kernel, stride, pads;
    unsigned group;
    std::vector<float> weights, biases;
    std::vector<unsigned> weightSizes;
};

}  // namespace bench
}  // namespace tovra
