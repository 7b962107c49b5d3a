/*
 * Runs element-wise activations on the CPU or the accelerator. On the CPU both compute methods go
 * through _activation() to runKernel(), which gets the kernel from normalKernel(), splits the
 * elements with forEachRange() and has runBlocks() work through each range. On the accelerator
 * dnnAlloc() must come before module->activation(), as it makes the argument record and the handle
 * again when the current handle does not fit the memories. The kernel and the record are kept in
 * the layer between runs. makeTileStep() wraps the same kernel for use in a chain, and the free
 * functions at the end check layers and read builder parameters.
 */
#include "core/graph/layer/activation_layer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

namespace {
// The size of the scratch block in floats, and the split unit of a run from input to output. 1024
// floats are 4096 bytes, a multiple of 32, so all blocks of one range share the alignment of its
// first element.
constexpr unsigned BLOCK = 1024;
// Eight blocks, so ranges of an in-place run also begin on a block boundary.
constexpr unsigned IN_PLACE_UNIT = 8192;
}  // namespace

ActivationLayer::ActivationBuilderBase::~ActivationBuilderBase() = default;

// The derived part is already gone when this destructor runs, so only this class's release can be
// reached; the qualified name makes that plain.
ActivationLayer::~ActivationLayer() { ActivationLayer::_releaseDnn(); }

void ActivationLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() == 1 && outputs.size() == 1) {
        // The output keeps the input's shape; compared directly, so nothing
        // is allocated on every run.
        if (!(outputs[0]->getShape() == getAt(inputs, 0)->getShape()))
            throw TovraInvalidLayer(name, getLayerType(), "Invalid output shape.");
        return;
    }
    // Any other count ends here, so a layer with further operands cannot pass this version and
    // needs a validation of its own.
    throw TovraInvalidLayer(name, getLayerType(),
                            VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(), " input and ",
                                            outputs.size(), " output blobs specified."));
}

std::vector<LayerBase::BlobSpec> ActivationLayer::getOutputShapeSpec() {
    const auto& input = getAt(inputs, 0);
    // Built in place: a braced list would copy the record (and its shape) once more.
    std::vector<BlobSpec> specs;
    specs.reserve(1);
    specs.emplace_back(input->getShape(), input->getDatatype());
    return specs;
}

// An empty list is valid input and takes the slow path. The fast path does not call
// getOutputShapeSpec(), so a subclass whose output shape or type differs from its input's has to
// override both.
void ActivationLayer::fillOutputShapeSpec(std::vector<BlobSpec>& specs) {
    if (specs.size() != 1 || !specs[0].hasShape || specs[0].isSequence) {
        specs = getOutputShapeSpec();
        return;
    }
    // The record of the last run takes the input's shape into its own storage.
    const auto& input = getAt(inputs, 0);
    specs[0].shape = input->getShape();
    specs[0].datatype = input->getDatatype();
}

// Offers output 0 the storage of input 0. An empty map means no reuse; it is also the answer while
// either blob is still unset.
LayerBase::ReuseComputeMap ActivationLayer::getReuseComputeMap() {
    if (!isAcceptReuseCompute() || inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
        return {};
    return {{inputs[0], outputs[0]}};
}

bool ActivationLayer::isDnnLayerAvailable() {
    // The record is held weakly: expired means that none was made yet or that it has been
    // destroyed, and either way a new one is needed for the query.
    if (activationArgs.expired())
        activationArgs = initDnnActivationHandle();
    return isDnnActivationHandleAvailable(activationArgs);
}

bool ActivationLayer::isDnnActivationHandleAvailable(std::weak_ptr<dnn::ActivationArgs> record) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    dnn::_DnnMemorySpec in = getAt(inputs, 0)->getDnnMemorySpec();
    // The output's spec comes from the shape computed from the input, not from the shape the
    // output blob holds at this moment.
    dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    return module->canExecuteActivation(out, in, record);
}

// Input 0 is left out because its data comes with the run. A further operand that is present must
// already have data; a null slot is an omitted operand and does not count against the layer.
bool ActivationLayer::_prepareCpu() {
    for (size_t i = 1; i < inputs.size(); ++i)
        if (inputs[i] && !inputs[i]->hasData())
            return false;
    return true;
}

void ActivationLayer::releaseActivationArgs() {
    if (activationArgs.expired())
        return;
    // Without a module there is nobody to destroy the record, so only the reference is dropped.
    if (std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn())
        module->destroyActivationArgs(activationArgs);
    activationArgs.reset();
}

void ActivationLayer::_releaseDnn() {
    DNNLayerBase::_releaseDnn();
    releaseActivationArgs();
    // releaseActivationArgs() returns early on an expired record and leaves the reference as it
    // is; this clears it in that case too.
    activationArgs.reset();
}

// Returns false for an input with elements, leaving the output alone. For an empty one the output
// is made empty with the computed shape, and no kernel is run.
bool ActivationLayer::_computeEmpty() {
    const auto& input = getAt(inputs, 0);
    if (!input->getShape().isEmpty())
        return false;
    getAt(outputs, 0)->setEmpty(getOutputShapeSpec()[0].shape);
    return true;
}

void ActivationLayer::_computeCpu() {
    const Tensor& in = getAt(inputs, 0)->toTensor();
    Tensor& out = getAt(outputs, 0)->toTensor();
    _activation(out, in);
}

// Under reuse the output already holds the input's values, so it is both source and target here.
void ActivationLayer::_reuseInputComputeCpu() { _activation(getAt(outputs, 0)->toTensor()); }

void ActivationLayer::_computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    const DnnMemory& in = getAt(inputs, 0)->toDnnMemory();
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    // Has to come before getDnnHandle(), which otherwise could give a handle made for other
    // memories.
    dnnAlloc(out, in);
    module->activation(getDnnHandle(), out.memory, in.memory);
}

void ActivationLayer::_reuseInputComputeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    // A default record has an expired memory reference, which dnnAlloc() takes as the sign of an
    // in-place run.
    DnnMemory none;
    dnnAlloc(out, none);
    module->activation(getDnnHandle(), out.memory, {});
}

// The handle is tied to a list of memories: those the subclass refers to, then the output, then
// the source if there is one. An in-place run thus has a list one entry shorter than a run with a
// source.
void ActivationLayer::dnnAlloc(DnnMemory& out, const DnnMemory& in) {
    std::list<std::weak_ptr<dnn::DnnMemoryInterface>> memories = getDnnActivationHandleRefMemory();
    memories.push_back(out.memory);
    const bool haveSource = !in.memory.expired();
    if (haveSource)
        memories.push_back(in.memory);
    if (isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    // The old record is destroyed before the assignment below, because activationArgs is the
    // reference it is destroyed through.
    releaseActivationArgs();
    activationArgs = initDnnActivationHandle();
    std::weak_ptr<dnn::DnnHandleInterface> handle =
        module->createActivationHandle(out.memory, haveSource ? in.memory : std::weak_ptr<dnn::DnnMemoryInterface>(),
                                       activationArgs);
    // The list is stored with the handle, so that the next call can tell whether the handle still
    // fits.
    setDnnHandle(handle, memories);
}

void ActivationLayer::forEachRange(const std::weak_ptr<TovraInstance>& instance, unsigned n, unsigned unit,
                                   const std::function<void(unsigned, unsigned)>& fn, unsigned least) {
    // Both counts round up. With n = 10000, unit = 1024 and least = 4096 there are 10 units and 4
    // in the least share; 10 is not below 2 * 4, so the pool is fetched. The last range would end
    // at 10240 and is cut to 10000.
    const unsigned units = (n + unit - 1) / unit;
    const unsigned leastUnits = (least + unit - 1) / unit;
    std::shared_ptr<Util::ThreadPool> pool;
    if (units >= 2 * leastUnits)
        if (std::shared_ptr<TovraInstance> inst = instance.lock())
            pool = inst->getThreadPool().lock();
    simd::run_shared(pool.get(), units, leastUnits, 1, [&](int first, int last) {
        fn(unsigned(first) * unit, std::min<unsigned long long>((unsigned long long)unsigned(last) * unit, n));
    });
}

// For a fixed activation the returned reference stays good while the layer lives; for any other,
// the next call replaces the kernel and ends the old reference.
const simd::ActivationNormal& ActivationLayer::normalKernel() {
    const bool fixed = isSimdActivationFixed();
    if (!keptKernel || !fixed) {
        // Cleared first, so that a creation that throws leaves no outdated kernel behind.
        keptKernel.reset();
        std::shared_ptr<simd::Activation> made = createSimdActivation();
        auto kernel = std::dynamic_pointer_cast<simd::ActivationNormal>(made);
        if (!kernel)
            throw TovraInternalLogicError(name + " : Unexpected tensor parameter.");
        keptKernel = std::move(kernel);
    }
    // Called for a kept kernel as well as for a new one, before any range runs.
    keptKernel->start();
    return *keptKernel;
}

namespace {
// The kernels load whole aligned vectors: an aligned output is worked on in
// place, anything else through an aligned scratch block. Every element gets
// the same steps wherever its block starts. A kernel with a pass from input
// to output takes a separate output in it: a copy first waited on each fresh
// line of the output, where the pass's stores go along with its sums.
void runBlocks(const simd::ActivationNormal& kernel, float* out, const float* in, size_t count) {
    alignas(32) float scratch[BLOCK];
    for (size_t i = 0; i < count; i += BLOCK) {
        // The last block may be short: a count of 2500 gives blocks of 1024, 1024 and 452.
        const unsigned n = unsigned(std::min<size_t>(BLOCK, count - i));
        float* target = out + i;
        const float* source = in + i;
        // The direct pass is tried only when the two ranges do not overlap, which rules out
        // in-place runs. A false from run_into() means that the block still has to be done below.
        if ((target + n <= source || source + n <= target) && kernel.run_into(target, source, int(n)))
            continue;
        if (reinterpret_cast<uintptr_t>(target) % 32 == 0) {
            // In place the data is already there, and memcpy must not be given overlapping ranges.
            if (target != source)
                std::memcpy(target, source, n * sizeof(float));
            kernel.run(target, static_cast<int>(n));
            continue;
        }
        std::memcpy(scratch, source, n * sizeof(float));
        kernel.run(scratch, static_cast<int>(n));
        std::memcpy(target, scratch, n * sizeof(float));
    }
}

// Holds the layer's kernel by reference, so a step must not outlive the layer or the kernel it was
// made with.
class ActivationTileStep final : public TileStep {
public:
    explicit ActivationTileStep(const simd::ActivationNormal& kernel) : kernel(kernel) {}
    void run(size_t, size_t count, const float* const* chained, float* out) const override {
        runBlocks(kernel, out, chained[0], count);
    }
    void runRows(size_t, size_t rows, size_t cols, size_t stride, const float* const* chained, size_t,
                 float* out) const override {
        // Rows start stride elements apart and only cols of each are touched: with cols = 5 and
        // stride = 8, row 1 covers elements 8 to 12 and 5 to 7 stay as they are.
        for (size_t r = 0; r < rows; ++r) runBlocks(kernel, out + r * stride, chained[0] + r * stride, cols);
    }
    bool runsInPlace() const override { return true; }
    // A call with no elements serves as a question: the return value alone tells whether the
    // kernel has a gated pass.
    bool gatesRows() const override { return kernel.run_gated(nullptr, nullptr, nullptr, 0, false); }
    void runRowsGated(size_t rows, size_t cols, size_t stride, const float* x, float* out, float* acts,
                      bool streamActs) const override {
        // acts is optional; a null is passed on as null and not moved by the row offset.
        for (size_t r = 0; r < rows; ++r)
            kernel.run_gated(out + r * stride, acts ? acts + r * stride : nullptr, x + r * stride, int(cols),
                             streamActs);
    }
    bool clampBounds(float& lower, float& upper) const override { return kernel.clamp_bounds(lower, upper); }

private:
    const simd::ActivationNormal& kernel;
};
}  // namespace

void ActivationLayer::runKernel(float* out, const float* in, unsigned n, unsigned unit) {
    // Fetched once on the calling thread, before the split, so all ranges share one finished
    // kernel.
    const simd::ActivationNormal* kernel = &normalKernel();
    // The range function captures one pointer, so the std::function holding it
    // stays in its inline storage instead of allocating on every run.
    struct Job {
        const simd::ActivationNormal* kernel;
        float* out;
        const float* in;
    } job{kernel, out, in};
    // job lives in this stack frame, so every range has to be done before forEachRange() returns.
    const Job* shared = &job;
    forEachRange(instance, n, unit, [shared](unsigned b, unsigned e) {
        runBlocks(*shared->kernel, shared->out + b, shared->in + b, e - b);
    }, leastShare());
}

std::unique_ptr<TileStep> ActivationLayer::makeTileStep(const std::vector<bool>& chained) {
    // Input 0 alone comes from the chain; the kernel's parameters (a Clip's
    // bounds) are read when it is made.
    if (chained.empty() || !chained[0])
        return nullptr;
    for (size_t i = 1; i < chained.size(); ++i)
        if (chained[i])
            return nullptr;
    // A step maps element to element, so an output of another shape gets none.
    if (!(getAt(inputs, 0)->getShape() == getAt(outputs, 0)->getShape()))
        return nullptr;
    // A trial kernel, made only to learn its type: normalKernel() would throw on an unsuitable
    // one, while here the answer is null.
    std::shared_ptr<simd::Activation> made = createSimdActivation();
    if (!std::dynamic_pointer_cast<simd::ActivationNormal>(made))
        return nullptr;
    return std::make_unique<ActivationTileStep>(normalKernel());
}

void ActivationLayer::_activation(Tensor& out, const Tensor& in) {
    const Shape& so = out.shape;
    const Shape& si = in.shape;
    // Equal length and equal strides on every axis mean that one flat index names the same element
    // in both tensors. With row-major strides, 2x3 and 3x2 both have 6 elements but differ in the
    // first stride, 3 against 2, and are refused.
    bool match = so.getDim() == si.getDim() && so.len() == si.len();
    for (unsigned a = 0; match && a < so.getDim(); ++a)
        match = so.getStride(static_cast<int>(a)) == si.getStride(static_cast<int>(a));
    if (!match)
        throw TovraInternalLogicError(name + " : Unexpected tensor parameter.");
    runKernel(out.data.get(), in.data.get(), in.shape.len(), BLOCK);
}

void ActivationLayer::_activation(Tensor& inout) {
    runKernel(inout.data.get(), inout.data.get(), inout.shape.len(), IN_PLACE_UNIT);
}

namespace Activation {

void validateSingleInputOutput(ActivationLayer& layer) {
    const std::string type = layer.getLayerType();
    ShapeLayers::refuseSequenceInputs(layer, type);
    if (layer.inputs.size() != 1)
        throw TovraInvalidLayer(layer.name, type,
                                VALIDATE_FORMAT("Expected ", 1, " input blobs, but ", layer.inputs.size(),
                                                " blobs specified."));
    if (layer.outputs.size() != 1)
        throw TovraInvalidLayer(layer.name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", layer.outputs.size(),
                                                " blobs specified."));
    // Compared with the layer's own shape rule, so an overridden getOutputShapeSpec() is
    // respected.
    if (!(layer.outputs[0]->getShape() == layer.getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(layer.name, type, "Invalid output shape.");
}

// Both ends are allowed: with 6 to 13, opsets 6 and 13 pass while 5 and 14 throw.
void checkOpset(int opset, int minimum, int maximum) {
    if (opset < minimum || opset > maximum)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", minimum, "-", maximum).c_str());
}

// A field whose attribute is absent keeps its value, so callers set their defaults beforehand.
// Fields read before an unknown name is met have already been changed when the exception leaves.
void readFloatAttributes(const Util::PTree::IPTree& node, const std::vector<std::pair<std::string, float*>>& fields,
                         const std::vector<std::string>& ignored) {
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        for (const auto& field : fields)
            if (field.first == attributeName) {
                *field.second = attribute.getFloat("f", 0.0f);
                // Ends the visit of this attribute only; the walk goes on with the next.
                return;
            }
        if (std::find(ignored.begin(), ignored.end(), attributeName) != ignored.end())
            return;
        throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

void readCaffeBlock(const Util::PTree::IPTree& node, const std::string& block,
                    const std::vector<std::pair<std::string, float*>>& fields,
                    const std::vector<std::string>& ignored) {
    node.subtree(block, [&](const Util::PTree::IPTree& params) {
        std::list<std::string> allowed(ignored.begin(), ignored.end());
        for (const auto& field : fields)
            allowed.push_back(field.first);
        // The keys are checked before any float is written. The value keys must be in the list as
        // well, or the block's own parameters would be refused.
        params.validate(allowed);
        // The current value is the default, so a missing key changes nothing.
        for (const auto& field : fields)
            *field.second = params.getFloat(field.first, *field.second);
    });
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
