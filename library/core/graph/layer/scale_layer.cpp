/*
 * Multiplies a tensor by one factor per position along a chosen axis and adds an optional shift,
 * either on the CPU or through the dnn module. The builder reads the parameters and makes the
 * layer, and _validate checks the blob sizes that the compute methods later rely on without
 * checking again. Both CPU entry points end in scale(), and both dnn entry points end in
 * computeDnn(), which keeps a handle tied to the memories it was made with. The in-place variants
 * differ in where the data is read from.
 */
#include "core/graph/layer/scale_layer.h"

#include <algorithm>
#include <climits>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string ScaleLayer::LAYER_TYPE = "Scale";

namespace {

// Describes a bias that is not there. The spec is value-initialised before the empty flag is set,
// so no field reaches the module undefined.
dnn::_DnnMemorySpec absentSpec() {
    dnn::_DnnMemorySpec spec{};
    spec.empty = true;
    return spec;
}

}  // namespace

ScaleLayer::ScaleLayer(bool bias_term, int axis) : bias_term_(bias_term), axis_(axis) {}

ScaleLayer::~ScaleLayer() = default;

std::vector<LayerBase::BlobSpec> ScaleLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    std::vector<BlobSpec> specs;
    specs.emplace_back(x->getShape(), x->getDatatype());
    return specs;
}

void ScaleLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() < 2 || inputs.size() > 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, "-", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    const auto& x = getAt(inputs, 0);
    if (x->getShape().getDim() >= 5)
        throw TovraInvalidLayer(name, type,
                                "Input blob with 5 or more dimensions is not supported currently. blob name:" +
                                    x->getName());
    const unsigned channels = x->getShape().get(axis_);
    // The comparison is by element count, so the weight's own dimensions do not matter: data of
    // 2x3x4x5 with axis 1 needs 3 weight elements.
    if (getAt(inputs, 1)->getShape().len() != channels)
        throw TovraInvalidLayer(name, type, "Invalid weight axis(see param) shape.");
    if (bias_term_ && getAt(inputs, 2)->getShape().len() != channels)
        throw TovraInvalidLayer(name, type, "Invalid bias axis(see param) shape.");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

// Offers the data input as the one blob whose memory the output may take over. The scale and bias
// are left out because they are still being read while the output is written.
LayerBase::ReuseComputeMap ScaleLayer::getReuseComputeMap() {
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
        return {};
    return {{inputs[0], outputs[0]}};
}

// Treats the tensor as outer * C rows of inner floats, where a row shares one factor and one
// shift. For 2x3x4x5 and axis 1, outer is 2, C is 3 and inner is 20, giving 6 rows; row 4 starts
// at float 80 and uses channel 4 % 3 = 1.
void ScaleLayer::scale(Tensor& out, const Tensor& in) {
    const int r = static_cast<int>(in.shape.getDim());
    const int a = axis_ < 0 ? axis_ + r : axis_;
    const size_t outer = in.shape.getOuterSize(a);
    const size_t C = in.shape.get(a);
    const size_t inner = in.shape.getInnerSize(a + 1);
    const size_t rows = outer * C;
    // Besides skipping empty data, this keeps the modulo by C and the division by inner below from
    // meeting a zero.
    if (rows == 0 || inner == 0)
        return;
    const float* factor = getTensorAt(inputs, 1).data.get();
    std::vector<float> zeros;
    const float* shift;
    if (bias_term_) {
        shift = getTensorAt(inputs, 2).data.get();
    } else {
        // One zero per channel lets the same loop serve layers without a bias term. The vector is
        // declared outside this branch because shift points into it until the loop is done.
        zeros.assign(C, 0.0f);
        shift = zeros.data();
    }
    const float* x = in.data.get();
    float* y = out.data.get();
    const auto body = [&](int first, int last) {
        for (int k = first; k < last; ++k) {
            const size_t c = size_t(k) % C;
            const float s = factor[c], b = shift[c];
            const float* xr = x + size_t(k) * inner;
            float* yr = y + size_t(k) * inner;
            for (size_t j = 0; j < inner; ++j) {
                // Rounded product, then the sum: no fused multiply-add.
                const float product = xr[j] * s;
                yr[j] = product + b;
            }
        }
    };
    // About 32768 floats per grain, so small inputs stay on this thread.
    const size_t grain = (inner + 32767) / inner;
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    if (!pool || rows <= grain || rows > size_t(INT_MAX)) {
        for (size_t k = 0; k < rows; k += size_t(INT_MAX))
            body(int(k), int(std::min(rows, k + size_t(INT_MAX))));
        return;
    }
    pool->exec(0, int(rows), int(grain), body);
}

void ScaleLayer::_computeCpu() { scale(getFrontTensor(outputs), getTensorAt(inputs, 0)); }

// The output tensor already holds the data here. Passing it as both arguments works because an
// output element depends on the input element at the same index and is written after that one is
// read.
void ScaleLayer::_reuseInputComputeCpu() {
    Tensor& out = getFrontTensor(outputs);
    scale(out, out);
}

// Counts the axis from the last dimension, so the code depends on the rank: axis 1 of a rank 4
// tensor becomes -3 and gives Z, while axis 1 of a rank 2 tensor becomes -1 and gives X.
dnn::DnnAxis ScaleLayer::axisCode(unsigned rank) const {
    const int n = axis_ < 0 ? axis_ : axis_ - static_cast<int>(rank);
    switch (n) {
    case -1: return dnn::DNN_AXIS_X;
    case -2: return dnn::DNN_AXIS_Y;
    case -3: return dnn::DNN_AXIS_Z;
    case -4: return dnn::DNN_AXIS_W;
    default: return dnn::DNN_AXIS_NONE;
    }
}

bool ScaleLayer::isDnnLayerAvailable() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const auto& output = getAt(outputs, 0);
    const Shape shape = getOutputShapeSpec()[0].shape;
    const auto bias = tryGetAt(inputs, 2);
    return module->canExecuteScale(output->getDnnMemorySpecFromShape(shape), getAt(inputs, 0)->getDnnMemorySpec(),
                                   getAt(inputs, 1)->getDnnMemorySpec(), axisCode(shape.getDim()),
                                   bias ? bias->getDnnMemorySpec() : absentSpec());
}

void ScaleLayer::updateDnnWeight() {
    if (!isAllConstant(inputs, {1, 2}))
        releaseDnnHandle();
}

void ScaleLayer::dnnAlloc(DnnMemory& out, const DnnMemory& in, const DnnMemory& scale, const DnnMemory& bias) {
    // These four memories identify the handle; a different set leads to a new one.
    const BlobMemoryList memories{out, in, scale, bias};
    if (isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    setDnnHandle(module->createScaleHandle(out.memory, in.memory, scale.memory, axisCode(out.shape.getDim()),
                                           bias.memory),
                 memories);
}

void ScaleLayer::computeDnn(const DnnMemory& in) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    // Has to come before dnnAlloc, which would otherwise keep the handle when the memories are
    // unchanged, even if the weights inside them may have changed.
    updateDnnWeight();
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    const auto bias = tryGetAt(inputs, 2);
    dnnAlloc(out, in, getAt(inputs, 1)->toDnnMemory(), bias ? bias->toDnnMemory() : DnnMemory::empty());
    module->scale(getDnnHandle());
}

void ScaleLayer::_computeDnn() { computeDnn(getAt(inputs, 0)->toDnnMemory()); }

void ScaleLayer::_reuseInputComputeDnn() {
    // The handle works on the output memory alone.
    const DnnMemory none;
    computeDnn(none);
}

ScaleLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "scale_param");
    layer.subtree("scale_param", [this](const Util::PTree::IPTree& params) {
        // The two filler entries are accepted so that such a layer still parses, but their values
        // are not read here.
        params.validate({"bias_term", "axis", "filler", "bias_filler"});
        bias_term = params.getBool("bias_term", false);
        axis = params.getInt("axis", 1);
    });
}

ScaleLayer::CaffeBuilder::~CaffeBuilder() = default;

std::shared_ptr<LayerBase> ScaleLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                          const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<ScaleLayer>(bias_term, axis), blobs, instance);
}

}  // namespace core
}  // namespace tovra
