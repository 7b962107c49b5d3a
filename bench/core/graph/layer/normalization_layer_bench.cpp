// CPU runs of the normalisation, softmax and reduction layers on transformer
// and CNN shapes, prepared once and computed repeatedly on instances of 1, 4
// and all usable threads; a pooled memcpy of the input bytes is the bandwidth
// floor.
// The torch figures come from normalization_layer_bench.py on the same shapes.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/group_norm_layer.h"
#include "core/graph/layer/hardmax_layer.h"
#include "core/graph/layer/instance_normalization_layer.h"
#include "core/graph/layer/layer_normalization_layer.h"
#include "core/graph/layer/lrn_layer.h"
#include "core/graph/layer/reduce_layer.h"
#include "core/graph/layer/scale_layer.h"
#include "core/graph/layer/softmax_layer.h"
#include "util/cpu_info.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using bench::copyInUnits;
using bench::instanceWith;
using Shape = TensorUtil::Shape;

// Makes a float blob with a repeatable fill. constant marks it as a fixed weight and is set before
// the commit.
std::shared_ptr<core::Blob> blobOf(const std::string& name, const Shape& shape,
                                   const std::shared_ptr<TovraInstance>& instance, bool constant) {
    auto blob = std::make_shared<core::Blob>(name, instance);
    blob->setShape(shape);
    blob->setDatatype(Util::Protobufmodel::FLOAT);
    Tensor t(shape, instance);
    // Values run from -0.625 to 2.625, centred on 1. For example i = 0 gives -125 * 0.013 + 1 =
    // -0.625, and i = 1 gives 13 * 0.013 + 1 = 1.169.
    for (unsigned i = 0; i < t.count; ++i) t[i] = float(int((i * 7919u) % 251u) - 125) * 0.013f + 1.0f;
    blob->setTensor(t);
    if (constant) blob->setConstantMode();
    blob->commit();
    return blob;
}

// The layer wired to X (and constant weights of the given shapes) and one
// output per extra output name, prepared for the CPU.
template <class L>
std::shared_ptr<L> wire(std::shared_ptr<L> layer, const std::shared_ptr<TovraInstance>& instance, const Shape& x,
                        const std::vector<Shape>& weights = {}, unsigned outputs = 1) {
    // Order matters here: the layer is constructed, set to the CPU, given its inputs and outputs,
    // and prepared last, when the shapes are in place.
    layer->construct("bench", 1, instance);
    layer->setAlwaysCpuMode(true);
    layer->inputs.push_back(blobOf("x", x, instance, false));
    // Weights follow x in the order of the list, so callers must list them in the order the layer
    // reads its inputs.
    for (size_t k = 0; k < weights.size(); ++k)
        layer->inputs.push_back(blobOf("w" + std::to_string(k), weights[k], instance, true));
    for (unsigned i = 0; i < outputs; ++i)
        layer->outputs.push_back(std::make_shared<core::Blob>("y" + std::to_string(i), instance));
    // A layer that cannot be prepared stops the run with an exception, so that no figure is
    // reported for it.
    if (!layer->prepare())
        throw std::runtime_error("bench layer not prepared");
    return layer;
}

using Maker = std::function<std::shared_ptr<core::LayerBase>(const std::shared_ptr<TovraInstance>&)>;

// Common body of the layer runs. The layer is made here and not at registration, because its
// instance depends on the thread argument. Blobs for a case are thus allocated when that case
// runs. The library may call this several times while it settles the iteration count, and setup is
// repeated untimed.
void BM_Layer(benchmark::State& state, Maker make, Shape shape, std::string label) {
    auto instance = instanceWith(int(state.range(0)));
    std::shared_ptr<core::LayerBase> layer = make(instance);
    for (auto _ : state) {
        layer->_compute();
        benchmark::ClobberMemory();
    }
    state.SetLabel(label);
    // Counts the input bytes once, whatever the output size. For [1, 512, 768] that is 393216
    // floats, or 1572864 bytes a pass.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shape.len()) * 4);
}

// Reports bytes once, as BM_Layer does, so the two rates can be set side by side.
void BM_Memcpy(benchmark::State& state, unsigned n) {
    copyInUnits(state, int(state.range(0)), n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 4);
}

// Asks for the CPUs this process may run on, which can be fewer than the machine has, for instance
// under taskset. If the call fails the answer is 1, so callers always get a positive count.
int usableCpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

// Adds the thread counts without duplicates: 1 CPU gives 1, 4 CPUs give 1 and 4, 8 give 1, 4 and
// 8, and 64 give 1, 4 and 32. The test for 4 is strict because on exactly 4 CPUs the next line
// adds that count already.
void threads(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    if (usableCpus() > 4) b->Arg(4);
    if (usableCpus() > 1) b->Arg(std::min(usableCpus(), 32));
    b->UseRealTime();
    b->Unit(benchmark::kMicrosecond);
}

std::string dims(const Shape& shape) {
    std::string text = "[";
    // The text is longer than the opening bracket once a number is in it, which is how the first
    // number goes without a comma. A shape of 64 by 1000 becomes [64,1000].
    for (unsigned d : shape.toVecShape()) text += (text.size() > 1 ? "," : "") + std::to_string(d);
    return text + "]";
}

std::string softmaxIsa() {
    // The AVX2 label needs both avx2 and fma; a CPU with avx2 alone falls through to SSE2.
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return cpu.avx2 && cpu.fma ? "softmax kernel avx2" : cpu.sse2 ? "softmax kernel sse2" : "softmax kernel nosimd";
}

// Registers one case under "name/[dims]" and lets threads() add its arguments. make is stored here
// and called later by BM_Layer.
void add(const std::string& name, const Shape& shape, Maker make, const std::string& label = "") {
    benchmark::RegisterBenchmark((name + "/" + dims(shape)).c_str(), BM_Layer, make, shape, label)
        ->Apply(threads);
}

void registerAll() {
    using core::ReduceLayer;
    // The makers below run after this function has returned, so their lambdas capture shapes by
    // value. A capture by reference would dangle.
    const std::vector<Shape> layerNormShapes = {Shape({1, 512, 768}), Shape({8, 197, 768})};
    for (const Shape& s : layerNormShapes)
        add("LayerNorm", s, [s](const std::shared_ptr<TovraInstance>& i) {
            auto l = std::make_shared<core::LayerNormalizationLayer>();
            return wire(l, i, s, {Shape({768}), Shape({768})});
        });
    struct SoftmaxCase {
        Shape shape;
        int axis;
    };
    for (const SoftmaxCase& c : {SoftmaxCase{Shape({64, 1000}), -1}, SoftmaxCase{Shape({8, 12, 197, 197}), -1},
                                 SoftmaxCase{Shape({1, 21, 128, 128}), 1}}) {
        // Copied out of the loop's temporary list, which is gone by the time the maker runs.
        const Shape s = c.shape;
        const int axis = c.axis;
        // Axis -1 is the last axis. The case with axis 1 normalises over 21 channels at each of
        // 128 * 128 = 16384 positions, so the values of one softmax are not adjacent in memory.
        add("Softmax_axis" + std::to_string(axis), s, [s, axis](const std::shared_ptr<TovraInstance>& i) {
            return wire(std::make_shared<core::SoftMax>(13, axis, core::SoftMax::Softmax), i, s);
        }, softmaxIsa());
    }
    // The kernel is made anew at every run: on a tiny input that is all the work.
    const Shape tiny({1, 10});
    // Read the time per pass here; a byte rate over ten floats says little.
    add("Softmax_kernel_creation", tiny, [tiny](const std::shared_ptr<TovraInstance>& i) {
        return wire(std::make_shared<core::SoftMax>(13, -1, core::SoftMax::Softmax), i, tiny);
    }, softmaxIsa());
    const Shape rows({64, 4096}), maps({8, 256, 56, 56});
    // Reduces 64 rows of 4096 values to 64 means over adjacent values.
    add("ReduceMean_last", rows, [rows](const std::shared_ptr<TovraInstance>& i) {
        return wire(std::make_shared<ReduceLayer>(13, ReduceLayer::ReduceMean, true, std::vector<int>{-1},
                                                  "ReduceMean", false, false),
                    i, rows);
    });
    // Averages over the two spatial axes, 8 * 256 = 2048 planes of 3136 values each.
    add("ReduceMean_axes23", maps, [maps](const std::shared_ptr<TovraInstance>& i) {
        return wire(std::make_shared<ReduceLayer>(13, ReduceLayer::ReduceMean, true, std::vector<int>{2, 3},
                                                  "ReduceMean", false, false),
                    i, maps);
    });
    // A classifier's global average pool: small planes, many channels.
    for (const Shape& s : {Shape({1, 1280, 7, 7}), Shape({1, 960, 7, 7})})
        add("ReduceMean_axes23_keep0", s, [s](const std::shared_ptr<TovraInstance>& i) {
            // The third argument is false here and true in the runs above. With planes of 49
            // values, the cost per plane weighs more than the summing.
            return wire(std::make_shared<ReduceLayer>(13, ReduceLayer::ReduceMean, false, std::vector<int>{2, 3},
                                                      "ReduceMean", false, false),
                        i, s);
        });
    const Shape vocab({64, 32000});
    // Finds one index in each of 64 rows of 32000 values.
    add("ArgMax_last", vocab, [vocab](const std::shared_ptr<TovraInstance>& i) {
        return wire(std::make_shared<ReduceLayer>(13, ReduceLayer::ArgMax, true, std::vector<int>{-1}, "ArgMax",
                                                  false, false),
                    i, vocab);
    });
    const Shape image({1, 64, 128, 128});
    add("InstanceNorm", image, [image](const std::shared_ptr<TovraInstance>& i) {
        // Two weights with one entry for each of the 64 channels.
        return wire(std::make_shared<core::InstanceNormalizationLayer>(), i, image, {Shape({64}), Shape({64})});
    });
    const Shape features({1, 256, 56, 56});
    add("GroupNorm_g32", features, [features](const std::shared_ptr<TovraInstance>& i) {
        // 256 channels in 32 groups make 8 channels a group. The weights have one entry a group,
        // not one a channel, so their length has to change with the group count.
        return wire(std::make_shared<core::GroupNormLayer>(1e-5f, 32), i, features, {Shape({32}), Shape({32})});
    });
    add("Scale_bias", features, [features](const std::shared_ptr<TovraInstance>& i) {
        // Here the weights have one entry for each of the 256 channels, unlike the group run on
        // the same input.
        return wire(std::make_shared<core::ScaleLayer>(true, 1), i, features, {Shape({256}), Shape({256})});
    });
    const Shape lrn({1, 96, 55, 55});
    add("LRN_size5", lrn, [lrn](const std::shared_ptr<TovraInstance>& i) {
        // The layer runs with its constructor defaults; nothing is set on it here, so the size in
        // the name is not enforced by this code.
        auto l = std::make_shared<core::LrnLayer>();
        return wire(l, i, lrn);
    }, "one thread by design");
    const Shape logits({64, 1000});
    add("Hardmax", logits, [logits](const std::shared_ptr<TovraInstance>& i) {
        return wire(std::make_shared<core::HardmaxLayer>(), i, logits);
    }, "one thread by design");
    // Copy floors for the listed shapes. The largest, [8, 256, 56, 56], has 6422528 floats, which
    // copyInUnits splits into exactly 98 units. A new layer shape needs an entry here to get a
    // floor.
    for (const Shape& s : {layerNormShapes[0], layerNormShapes[1], Shape({8, 12, 197, 197}), rows, maps, vocab, image,
                           features, lrn})
        benchmark::RegisterBenchmark(("Memcpy/" + dims(s)).c_str(), BM_Memcpy, s.len())->Apply(threads);
}

}  // namespace

int main(int argc, char** argv) {
    // Cases are registered at run time because their names and thread counts are computed. This
    // has to happen before RunSpecifiedBenchmarks, which sees just what is registered by then.
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
