/*
 * Computes a permutation of axes on the CPU or on a DNN accelerator. Both paths first fill in a
 * default permutation if none was given and then let calc_opt_shape derive the reduced shapes and
 * order. The CPU kernel works on the reduced form. The accelerator path uses the real shape and
 * order up to rank 4 and the reduced form above that, so isDnnLayerAvailable and _computeDnn have
 * to choose by the same rank test. The output blob gets the full permuted shape from
 * getOutputShapeSpec in either case.
 */
#include "core/graph/layer/transpose_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/transpose.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string TransposeLayer::LAYER_TYPE = "Transpose";
const std::string TransposeLayer::CAFFE_LAYER_TYPE = "Permute";

namespace {

// Callers pass data() of the returned vector to the accelerator, so they hold it in a local
// variable for the length of that call.
std::vector<dnn::DnnAxis> toDnnAxes(const std::vector<unsigned>& order, int rank) {
    std::vector<dnn::DnnAxis> axes;
    for (unsigned p : order)
        axes.push_back(ShapeLayers::toDnnAxis(static_cast<int>(p), rank));
    return axes;
}

// Sets the shape and leaves the other fields zero. It describes the reduced shapes, which no blob
// has as its own.
dnn::_DnnMemorySpec specOf(const Shape& shape) {
    dnn::_DnnMemorySpec spec{};
    spec.shape = shape.toDnnShape();
    return spec;
}

}  // namespace

// An empty perm stands for the default order, which is filled in once the rank of the input is
// known.
TransposeLayer::TransposeLayer(std::vector<unsigned> perm) : perm(std::move(perm)) {}

TransposeLayer::~TransposeLayer() = default;

// Appends to perm, so it may be called only while perm is empty; both callers test this. For rank
// 3 the result is {2, 1, 0} with reverse_default and {0, 1, 2} without.
void TransposeLayer::set_default_perm() {
    const unsigned n = getFront(inputs)->getShape().getDim();
    for (unsigned i = 0; i < n; ++i)
        perm.push_back(reverse_default ? n - 1 - i : i);
}

void TransposeLayer::checkPermutation(unsigned rank) const {
    if (perm.size() != rank)
        return;  // the shape library refuses the length
    std::vector<bool> seen(rank, false);
    // As the length equals the rank, entries that are in range and not repeated must name every
    // axis once. The range test runs first because it guards the index into seen.
    for (unsigned p : perm) {
        if (p >= rank || seen[p])
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("Invalid permutation entry ", p, " for rank ", rank, "."));
        seen[p] = true;
    }
}

void TransposeLayer::calc_opt_shape() {
    const Shape& in = getFront(inputs)->getShape();
    checkPermutation(in.getDim());
    // A perm of the wrong length cannot be reduced. The reduced state is cleared here so that
    // nothing from an earlier input remains.
    if (perm.size() != in.getDim()) {
        opt_perm.clear();
        opt_input_shape = Shape::empty();
        opt_output_shape = Shape::empty();
        return;
    }
    std::vector<unsigned> outDims, inDims;
    // Axes that stay next to each other can move as one: input {2, 3, 4} with perm {2, 0, 1} is
    // the same move as {6, 4} with {1, 0}, giving {4, 6}.
    simd::Transpose::calc_opt_shape(outDims, inDims, opt_perm, in.toVecShape(), perm, in.getDim());
    opt_input_shape = Shape(inDims);
    opt_output_shape = Shape(outDims);
}

std::vector<LayerBase::BlobSpec> TransposeLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    // An empty shape without axes has nothing to permute. One that has axes goes on, so {0, 3}
    // with perm {1, 0} becomes {3, 0}.
    if (in.getDim() == 0 && in.isEmpty())
        return {BlobSpec(Shape::empty(), input->getDatatype())};
    checkPermutation(in.getDim());
    return {BlobSpec(in.createTranspose(perm), input->getDatatype())};
}

bool TransposeLayer::_prepareCpu() {
    ShapeLayers::requireFirstInput(*this);
    // The default has to be in place before calc_opt_shape, which reads perm.
    if (perm.empty())
        set_default_perm();
    calc_opt_shape();
    return true;
}

void TransposeLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const Shape& in = getFront(inputs)->getShape();
    // Leaves before the rank check, which an empty input without axes would fail.
    if (in.isEmpty())
        return;
    const std::string type = getLayerType();
    if (in.getDim() < 2)
        throw TovraInvalidLayer(name, type, "Dimension of input must be 2 or more.");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

// Returns true when the input was empty and the output has been set, false when there are elements
// to move.
bool TransposeLayer::_computeEmpty() {
    if (!getFront(inputs)->getShape().isEmpty())
        return false;
    getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
    return true;
}

void TransposeLayer::_computeCpu() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const std::shared_ptr<Blob>& output = getFront(outputs);
    std::shared_ptr<simd::Transpose> kernel =
        simd::Transpose::create(instance, opt_output_shape, opt_input_shape, opt_perm);
    // When the kernel reports a bypass, the output is taken from the input and compute is not run.
    if (kernel->check_bypass()) {
        output->copyReshapeFrom(input);
        return;
    }
    kernel->compute(output->toTensor(), input->toTensor());
}

// Fills perm and the reduced shapes itself, so the answer does not depend on an earlier
// _prepareDnn.
bool TransposeLayer::isDnnLayerAvailable() {
    if (perm.empty())
        set_default_perm();
    calc_opt_shape();
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    if (ShapeLayers::isIntegerOnHalfDevice(instance, *input))
        return false;
    if (opt_input_shape.getDim() > 4)
        return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> dnn = getDnn();
    if (!dnn->isAllocatable(opt_output_shape.toDnnShape(), false))
        return false;
    // Inputs of at most 15 elements are left to the CPU unless their primary view is already on
    // the accelerator.
    if (input->getShape().len() <= 15 && !input->primaryViewIsDnn())
        return false;
    if (input->getShape().getDim() <= 4) {
        const Shape out = getOutputShapeSpec().front().shape;
        const std::vector<dnn::DnnAxis> axes = toDnnAxes(perm, static_cast<int>(out.getDim()));
        return dnn->canExecuteTranspose(getFront(outputs)->getDnnMemorySpecFromShape(out), input->getDnnMemorySpec(),
                                        axes.data());
    }
    // Above rank 4 the question is asked for the reduced form: {2, 3, 4, 5, 6} with perm {4, 0, 1,
    // 2, 3} can run as {120, 6} with {1, 0}.
    const std::vector<dnn::DnnAxis> axes = toDnnAxes(opt_perm, static_cast<int>(opt_output_shape.getDim()));
    return dnn->canExecuteTranspose(specOf(opt_output_shape), specOf(opt_input_shape), axes.data());
}

void TransposeLayer::dnnAlloc(const Shape& shape, const std::vector<unsigned>& order, DnnMemory& out,
                              const DnnMemory& in) {
    const MemoryList list{out.memory, in.memory};
    // The handle is reused while the output shape is unchanged and it is still available for these
    // two memories.
    if (shape == handle_shape && isDnnHandleAvailable(list))
        return;
    const std::vector<dnn::DnnAxis> axes = toDnnAxes(order, static_cast<int>(shape.getDim()));
    setDnnHandle(getDnn()->createTransposeHandle(out.memory, in.memory, axes.data()), list);
    // Recorded after the handle has been created, so a failed creation does not leave the new
    // shape beside an old handle.
    handle_shape = shape;
}

void TransposeLayer::_computeDnn() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const DnnMemory& in = input->toDnnMemory();
    std::shared_ptr<dnn::DnnAcceleratorModule> dnn = getDnn();
    const Shape outShape = getOutputShapeSpec().front().shape;
    if (input->getShape().getDim() <= 4) {
        dnnAlloc(outShape, perm, out, in);
        dnn->transpose(getDnnHandle());
        return;
    }
    // Both memories take the reduced shapes for the length of the operation. This comes before
    // dnnAlloc, which creates the handle from these memories.
    dnn->updateMemoryShape(in.memory, opt_input_shape.toDnnShape(), true);
    dnn->updateMemoryShape(out.memory, opt_output_shape.toDnnShape(), true);
    try {
        dnnAlloc(opt_output_shape, opt_perm, out, in);
        dnn->transpose(getDnnHandle());
    } catch (...) {
        dnn->updateMemoryShape(in.memory, input->getShape().toDnnShape(), false);
        dnn->updateMemoryShape(out.memory, outShape.toDnnShape(), false);
        throw;
    }
    dnn->updateMemoryShape(in.memory, input->getShape().toDnnShape(), false);
    dnn->updateMemoryShape(out.memory, outShape.toDnnShape(), false);
}

TransposeLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
    // Without a perm attribute the vector stays empty, and the axes are reversed when the layer is
    // prepared.
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "perm")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        perm = attribute.getUInts("ints");
    });
}

std::shared_ptr<LayerBase> TransposeLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                               const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<TransposeLayer>(std::make_shared<TransposeLayer>(perm), blobs, instance);
}

TransposeLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "permute_param");
    layer.subtree("permute_param", [&](const Util::PTree::IPTree& params) {
        params.validate({"order"});
        perm = params.getUInts("order");
    });
}

std::shared_ptr<LayerBase> TransposeLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                                const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<TransposeLayer>(perm);
    // A Permute layer without an order keeps the axes as they are, unlike the ONNX default.
    layer->reverse_default = false;
    return fillLayerWithBlobLists<TransposeLayer>(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
