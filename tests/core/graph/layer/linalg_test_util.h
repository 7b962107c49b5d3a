// The fake accelerator module with host forms of batch normalisation and
// inner product, recording what the layers asked and made.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "../fake_dnn_module.h"
#include "../graph_test_util.h"

namespace tovra {
namespace test {

// Works out batch normalisation and inner product in plain host loops behind the module's
// interface. Each operation has three steps: a canExecute question answered from a flag the test
// can change, a create call that stores the operands in a handle, and a run that finds them again
// through that handle. Questions, created handles and runs are recorded separately, so a test can
// tell an operation that was refused from one that was made but never run.
class LinalgDnnModule : public FakeDnnModule {
public:
    explicit LinalgDnnModule(bool fp16 = false) : FakeDnnModule(fp16) {}

    // Questions record hasSource as a fixed true. A created handle records false when its source
    // reference is empty, which batchnormalization takes as a run in place.
    struct Call {
        unsigned axis = 0;
        bool hasSource = false, hasBias = false;
    };
    bool batchnormSupported = true, innerProductSupported = true;
    std::vector<Call> batchnormQuestions, batchnormHandles, innerProductQuestions, innerProductHandles;
    int batchnormRuns = 0, innerProductRuns = 0;
    // The answer for weight buffers; other buffers follow allocatable.
    bool weightAllocatable = true;
    // The flag can turn the base's yes into a no for weights, but never a no into a yes.
    bool isAllocatable(_DnnShape shape, bool weight) override {
        return FakeDnnModule::isAllocatable(shape, weight) && (!weight || weightAllocatable);
    }

    bool canExecuteBatchnormalization(Spec, Spec, Spec, Spec, Spec bias, DnnAxis axis) override {
        // Recorded before the answer is given, so refused questions are counted too.
        batchnormQuestions.push_back({axis, true, !bias.empty});
        return batchnormSupported;
    }
    HandleRef createBatchnormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef mean, MemoryRef factor,
                                             MemoryRef bias, DnnAxis axis) override {
        batchnormHandles.push_back({axis, !src.expired(), !bias.expired()});
        return keep(dst, {src, mean, factor, bias}, axis);
    }
    // (x - mean[c]) * factor[c] + bias[c], c along the axis the code names.
    void batchnormalization(HandleRef handle) override {
        ++batchnormRuns;
        auto h = std::static_pointer_cast<Handle>(handle.lock());
        auto dst = h->dst.lock();
        // Without a source the destination's own values are the input. They are copied into x
        // first, so writing the result back cannot disturb the computation.
        std::vector<float> x = read(h->srcs[0].expired() ? MemoryRef(h->dst) : h->srcs[0]);
        const std::vector<float> mean = read(h->srcs[1]), factor = read(h->srcs[2]);
        // A missing bias becomes zeros, one per channel, which keeps the formula below the same
        // for both cases.
        const std::vector<float> bias = h->srcs[3].expired() ? std::vector<float>(factor.size()) : read(h->srcs[3]);
        const _DnnShape s = dst->shape;
        size_t inner = 1;
        const unsigned sizes[4] = {s.x, s.y, s.z, s.w};
        // Axis codes are powers of two with x innermost, so inner is the product of the sizes
        // below the axis. With axis code 4 and sizes x=5, y=3 the loop multiplies 5 and 3 and
        // stops: inner is 15, and elements 0 to 14 use channel 0, 15 to 29 channel 1. The modulo
        // by C starts again at channel 0 for the next outer block.
        for (unsigned k = 0, code = 1; code < h->axis && k < 4; ++k, code <<= 1)
            inner *= std::max(1u, sizes[k]);
        const size_t C = factor.size();
        for (size_t i = 0; i < x.size(); ++i) {
            const size_t c = (i / inner) % C;
            x[i] = (x[i] - mean[c]) * factor[c] + bias[c];
        }
        loadMemory(h->dst, x.data(), unsigned(x.size()));
    }

    bool canExecuteInnerProduct(Spec, Spec, Spec, Spec bias, DnnAxis axis) override {
        innerProductQuestions.push_back({axis, true, !bias.empty});
        return innerProductSupported;
    }
    HandleRef createInnerProductHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                       DnnAxis axis) override {
        innerProductHandles.push_back({axis, !src.expired(), !bias.expired()});
        return keep(dst, {src, weight, bias}, axis);
    }
    // Rows of the source times the transposed weight, plus the bias.
    void innerProduct(HandleRef handle) override {
        ++innerProductRuns;
        auto h = std::static_pointer_cast<Handle>(handle.lock());
        const std::vector<float> x = read(h->srcs[0]), w = read(h->srcs[1]);
        const std::vector<float> b = h->srcs[2].expired() ? std::vector<float>() : read(h->srcs[2]);
        const size_t out = h->dst.lock()->shape.len;
        // The sizes are derived from the buffers. A destination with len 6 and y 2 gives 3 outputs
        // per row; 12 weights then give K = 4, and 8 source values give N = 2 rows. A zero at one
        // stage makes the next zero instead of dividing by it.
        const size_t numOutput = out / std::max<size_t>(1, countRows(h));
        const size_t K = numOutput ? w.size() / numOutput : 0;
        const size_t N = K ? x.size() / K : 0;
        std::vector<float> y(out);
        for (size_t r = 0; r < N; ++r)
            for (size_t o = 0; o < numOutput; ++o) {
                // Summed in double and narrowed once at the end, so rounding does not build up
                // over K.
                double s = b.empty() ? 0.0 : b[o];
                for (size_t k = 0; k < K; ++k)
                    s += double(x[r * K + k]) * w[o * K + k];
                y[r * numOutput + o] = float(s);
            }
        loadMemory(h->dst, y.data(), unsigned(y.size()));
    }

    void destroyHandle(HandleRef handle) override {
        // The local h keeps the handle alive after it leaves own, so the weak reference passed to
        // the base can still be locked.
        auto h = handle.lock();
        own.erase(std::remove(own.begin(), own.end(), h), own.end());
        FakeDnnModule::destroyHandle(handle);
    }

private:
    // Refers to its buffers weakly: a handle does not prolong their life, and an expired source or
    // bias stands for an absent one.
    struct Handle : DnnHandleInterface {
        std::weak_ptr<FakeMemory> dst;
        std::vector<MemoryRef> srcs;
        unsigned axis = 0;
    };
    // Callers get weak references, so a handle would expire as soon as keep returned if it were
    // not held here.
    std::vector<std::shared_ptr<DnnHandleInterface>> own;

    HandleRef keep(MemoryRef dst, std::vector<MemoryRef> srcs, unsigned axis) {
        ++counters.createHandle;
        auto h = std::make_shared<Handle>();
        h->dst = std::static_pointer_cast<FakeMemory>(dst.lock());
        h->srcs = std::move(srcs);
        h->axis = axis;
        own.push_back(h);
        return h;
    }
    // The output's row count: its second-innermost size.
    static size_t countRows(const std::shared_ptr<Handle>& h) {
        const _DnnShape s = h->dst.lock()->shape;
        return std::max(1u, s.y);
    }
};

struct LinalgDnnSetup {
    explicit LinalgDnnSetup(bool fp16 = false)
        : module(std::make_shared<LinalgDnnModule>(fp16)), instance(std::make_shared<FakeDnnInstance>(module)) {}
    // Must stay declared before instance: members are initialised in declaration order, and
    // instance is built from module. Tests reach the flags and records through it.
    std::shared_ptr<LinalgDnnModule> module;
    std::shared_ptr<TovraInstance> instance;
};

}  // namespace test
}  // namespace tovra
