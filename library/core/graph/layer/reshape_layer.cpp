/*
 * Gives a tensor a new shape without changing the order of its elements, for Reshape, Flatten,
 * Squeeze and Unsqueeze from ONNX and for Reshape and Flatten from Caffe. The builders collect the
 * settings; for newer ONNX opsets _prepareCpu() reads the target shape or the axes from the second
 * input instead. getOutputShapeSpec() then works from the members shape and axes, so preparation
 * has to come first in those cases. Computing is a plain copy on either device, and a Caffe
 * Reshape with a pixel shuffle factor becomes a different layer altogether.
 */
#include "core/graph/layer/reshape_layer.h"

#include <cstdint>
#include <set>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraBroken;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;
using TensorUtil::Shape;

ReshapeLayer::ReshapeLayer(Mode mode, const std::string& typeName, std::vector<int> shape, int axis,
                           const std::vector<int>& axes, int num_axes, bool allowzero, int opset)
    : mode(mode), typeName(typeName), shape(std::move(shape)), axis(axis), axes(axes), num_axes(num_axes),
      allowzero(allowzero), opset(opset) {}

ReshapeLayer::~ReshapeLayer() = default;

namespace {

// The inferred entry: the element count over the product of the other
// entries; 0 when that product is 0.
unsigned inferred(unsigned count, uint64_t product) {
    // The division truncates: 10 elements over a product of 4 give 2. Such a shape holds 8
    // elements, and the length comparison in validateCounts() then rejects it.
    return product == 0 ? 0u : static_cast<unsigned>(count / product);
}

}  // namespace

// A 0 copies the input size at the same index unless allowzero is set, and one negative entry is
// inferred. For example, [2, 3, 4] with {0, -1} copies 2, then infers 24 / 2 = 12, giving [2, 12].
Shape ReshapeLayer::onnxReshape(const Shape& in) const {
    const unsigned count = in.len();
    // No entries means a scalar target, which only a single element can fill.
    if (shape.empty())
        return count == 1 ? Shape::scalar() : Shape::empty();
    const std::vector<unsigned>& d = in.toVecShape();
    const size_t rank = d.size();
    std::vector<unsigned> out(shape.size());
    uint64_t product = 1;
    int negative = -1;
    for (size_t i = 0; i < shape.size(); ++i) {
        const int v = shape[i];
        if (v == 0 && !allowzero) {
            // A copied entry needs an input axis at the same index, so {1, 1, 0} fails on a rank 2
            // input.
            if (i >= rank)
                throw TovraBroken("Index of 0 is equal to or greater than rank of input shape.");
            out[i] = d[i];
            // A copied size of 0 counts as 1 in the product. The element count is 0 then, so an
            // inferred entry still becomes 0: [0, 3] with {0, -1} gives [0, 0].
            product *= d[i] == 0 ? 1u : d[i];
        } else if (v == 0) {
            // With allowzero the 0 is a literal size and is left out of the product.
            out[i] = 0;
        } else if (v > 0) {
            out[i] = static_cast<unsigned>(v);
            product *= static_cast<unsigned>(v);
        } else {
            // Here any negative entry is the one to infer, while caffeReshape() recognises only
            // -1.
            if (negative >= 0)
                throw TovraBroken("Multiple negative shape element.");
            negative = static_cast<int>(i);
        }
    }
    // Done after the loop because entries behind the negative one also count: 12 elements with
    // {-1, 4} give 12 / 4 = 3.
    if (negative >= 0)
        out[negative] = inferred(count, product);
    return Shape(out);
}

// Replaces the input axes from s up to but excluding e with the entries of shape and keeps the
// axes on both sides. For example, [2, 3, 4, 5] with axis 1, num_axes 2 and shape {12} has s = 1,
// e = 3 and becomes [2, 12, 5].
Shape ReshapeLayer::caffeReshape(const Shape& in) const {
    const std::vector<unsigned>& d = in.toVecShape();
    const int rank = static_cast<int>(d.size());
    // A negative axis counts from one past the last axis, so -1 at rank 4 is 4: new axes are
    // appended behind the existing ones.
    const int s = axis < 0 ? axis + rank + 1 : axis;
    // A num_axes of -1 extends the range to the last axis; 0 makes e equal to s, so entries are
    // inserted and nothing is replaced.
    const int e = num_axes == -1 ? rank : s + num_axes;
    // Guards the iterator arithmetic and the indexing below, which would leave d for an s or e
    // outside the rank.
    if (s < 0 || e < s || e > rank)
        throw TovraBroken(VALIDATE_FORMAT("Reshape axis ", axis, " with num_axes ", num_axes,
                                          " is out of the input rank ", rank, ".")
                              .c_str());
    std::vector<unsigned> out(d.begin(), d.begin() + s);
    uint64_t product = 1;
    for (int i = 0; i < s; ++i)
        product *= d[i];
    int negative = -1;
    for (size_t j = 0; j < shape.size(); ++j) {
        const int v = shape[j];
        if (v == -1) {
            if (negative >= 0)
                throw TovraBroken("Multiple negative shape element.");
            // The position is recorded in out, not in shape, because out already holds the s
            // leading axes. The 1 pushed next only keeps the place until the size is inferred.
            negative = static_cast<int>(out.size());
            out.push_back(1);
        } else if (v == 0) {
            // A 0 copies the input axis counted from s: with axis 1, the second entry copies input
            // axis 2.
            const unsigned size = in.get(static_cast<int>(s + j));
            out.push_back(size);
            product *= size;
        } else {
            out.push_back(static_cast<unsigned>(v));
            product *= static_cast<unsigned>(v);
        }
    }
    for (int i = e; i < rank; ++i) {
        out.push_back(d[i]);
        product *= d[i];
    }
    // The product covers the kept axes as well, as the count is that of the whole input: [2, 3, 4,
    // 5] with axis 1, num_axes 2 and shape {-1, 2} gives 120 / (2 * 2 * 5) = 6, so [2, 6, 2, 5].
    if (negative >= 0)
        out[negative] = inferred(in.len(), product);
    return Shape(out);
}

// Multiplies the sizes before axis into one number and the rest into another, so the result has
// two axes: [2, 3, 4] with axis 1 gives [2, 12]. An empty side stays 1, so axis 0 gives [1, 24].
Shape ReshapeLayer::flatten(const Shape& in) const {
    const int rank = static_cast<int>(in.getDim());
    // An axis equal to the rank is allowed here, unlike in squeeze(): it puts everything in the
    // first number, giving [24, 1].
    if (axis < -rank || axis > rank)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis, " is not in range(", -rank, "..", rank, ")."));
    const int a = axis < 0 ? axis + rank : axis;
    unsigned outer = 1, inner = 1;
    for (int i = 0; i < rank; ++i)
        (i < a ? outer : inner) *= in.toVecShape()[i];
    return Shape(outer, inner);
}

Shape ReshapeLayer::squeeze(const Shape& in) const {
    if (in.getDim() == 0 && !in.isScalar())
        return Shape::empty();
    const int rank = static_cast<int>(in.getDim());
    const std::vector<unsigned>& d = in.toVecShape();
    // A set of normalised axes, so naming one axis twice, such as 1 and -2 at rank 3, is harmless.
    std::set<int> removed;
    for (int a : axes) {
        if (a < -rank || a > rank - 1)
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("axis ", a, " is not in range(", -rank, "..", rank - 1, ")."));
        const int k = a < 0 ? a + rank : a;
        if (d[k] != 1)
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("Cannot squeeze axis ", a, " of size ", d[k], "."));
        removed.insert(k);
    }
    std::vector<unsigned> out;
    // Without axes every size 1 axis goes, so [1, 3, 1] becomes [3]; with axes only the named ones
    // go.
    for (int i = 0; i < rank; ++i)
        if (axes.empty() ? d[i] != 1 : removed.count(i) == 0)
            out.push_back(d[i]);
    return Shape(out);
}

Shape ReshapeLayer::unsqueeze(const Shape& in) const {
    if (in.getDim() == 0 && !in.isScalar())
        return Shape::empty();
    // The output rank. Axes refer to output positions, so negative ones count from n and not from
    // the input rank: [3, 4] with {0, -1} has n = 4, puts ones at 0 and 3, and gives [1, 3, 4, 1].
    const int n = static_cast<int>(in.getDim() + axes.size());
    std::vector<unsigned> out(n, 0);
    std::vector<bool> inserted(n, false);
    for (int a : axes) {
        if (a < -n || a > n - 1)
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("axis ", a, " is not in range(", -n, "..", n - 1, ")."));
        const int k = a < 0 ? a + n : a;
        // n counts every entry of axes once. A repeated axis would leave more free positions than
        // the input has sizes, and the fill loop below would read past them.
        if (inserted[k])
            throw TovraInvalidLayer(name, getLayerType(), VALIDATE_FORMAT("Duplicate axis ", a, " in axes."));
        inserted[k] = true;
        out[k] = 1;
    }
    // The free positions take the input sizes in their original order.
    size_t next = 0;
    for (int i = 0; i < n; ++i)
        if (!inserted[i])
            out[i] = in.toVecShape()[next++];
    return Shape(out);
}

std::vector<LayerBase::BlobSpec> ReshapeLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    Shape out;
    switch (mode) {
    // The two formats differ in what 0, negative entries and axis mean, so modelFormat 1 uses the
    // ONNX rules and other values the Caffe rules.
    case RESHAPE: out = modelFormat == 1 ? onnxReshape(in) : caffeReshape(in); break;
    case FLATTEN: out = flatten(in); break;
    case SQUEEZE: out = squeeze(in); break;
    case UNSQUEEZE: out = unsqueeze(in); break;
    default: throw TovraLayerInitializeFailed("Unexpected layer type.");
    }
    return {BlobSpec(out, input->getDatatype())};
}

// Brings shape and axes up to date for getOutputShapeSpec(). It returns false when the input that
// holds them has no data yet, and true when they are ready or were fixed by the node.
bool ReshapeLayer::_prepareCpu() {
    ShapeLayers::requireFirstInput(*this);
    switch (mode) {
    case FLATTEN: return true;
    case SQUEEZE:
    case UNSQUEEZE: {
        // These forms have their axes from the node. A Squeeze without a second input keeps axes
        // as built; if empty, squeeze() removes every size 1 axis.
        if (modelFormat != 1 || opset < 13 || (mode == SQUEEZE && inputs.size() < 2))
            return true;
        const std::shared_ptr<const Blob>& axesBlob = getAt(inputs, 1);
        if (!axesBlob->hasData())
            return false;
        const Shape& s = axesBlob->getShape();
        // A blob without dimensions has no last axis to ask, so its element count is used.
        const unsigned n = s.getDim() == 0 ? s.len() : s.get(-1);
        axes = ShapeLayers::readInts(*axesBlob, n);
        return true;
    }
    case RESHAPE: {
        // Once set, the target shape is final and the second input is not read again.
        if (shapeFixed)
            return true;
        if (modelFormat != 1 || opset <= 4) {
            shapeFixed = true;
            return true;
        }
        const std::shared_ptr<const Blob>& shapeBlob = getAt(inputs, 1);
        if (shapeBlob->hasData()) {
            const Shape& s = shapeBlob->getShape();
            if (s.getDim() != 1)
                throw TovraInvalidLayer(name, getLayerType(), "Unexpected 2nd input dimension.");
            shape = ShapeLayers::readInts(*shapeBlob, s.get(0));
            // Only a constant blob settles the shape for good; otherwise it is read again at the
            // next preparation, and keepsPreparation() reports false.
            if (shapeBlob->isConstant())
                shapeFixed = true;
            return true;
        }
        const Shape& in = getFront(inputs)->getShape();
        if (in.isUnsettled())
            return false;
        // The target shape is unknown, but a single element is prepared as a scalar by clearing
        // the list, which onnxReshape() turns into Shape::scalar(). shapeFixed stays false, so a
        // later run can still read the real shape.
        if (in.len() == 1) {
            shape.clear();
            return true;
        }
        return false;
    }
    default: throw TovraLayerInitializeFailed("Unexpected layer type.");
    }
}

// Has to mirror _prepareCpu(): true only where that method would not read an input again. For
// Reshape the answer turns true once shapeFixed is set, and the Squeeze and Unsqueeze condition is
// the same as the early return there.
bool ReshapeLayer::keepsPreparation() const {
    switch (mode) {
    case FLATTEN: return true;
    case RESHAPE: return shapeFixed;
    case SQUEEZE:
    case UNSQUEEZE: return modelFormat != 1 || opset < 13 || (mode == SQUEEZE && inputs.size() < 2);
    default: return false;
    }
}

// Each list is preceded by its length, which keeps the two apart: shape {1, 2} without axes ends
// in 2, 1, 2, 0, while shape {1} with axes {2} ends in 1, 1, 1, 2.
void ReshapeLayer::preparedParameters(std::vector<int64_t>& values) const {
    values.insert(values.end(), {int64_t(mode), axis, num_axes, allowzero, int64_t(shape.size())});
    values.insert(values.end(), shape.begin(), shape.end());
    values.push_back(int64_t(axes.size()));
    values.insert(values.end(), axes.begin(), axes.end());
}

// Checks blob counts per mode, format and opset. Only Reshape and Flatten use spec, as squeeze()
// and unsqueeze() merely drop or add axes of size 1 and so keep the element count.
void ReshapeLayer::validateCounts(const Shape& spec) {
    const std::string type = getLayerType();
    const size_t nIn = inputs.size(), nOut = outputs.size();
    auto caffeCounts = [&] {
        if (nIn != 1 || nOut != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", nIn, " input and ",
                                                    nOut, " output blobs specified."));
    };
    switch (mode) {
    case RESHAPE: {
        const Shape& in = getFront(inputs)->getShape();
        // Catches targets of the wrong size as well as inferred entries that were rounded down.
        if (spec.len() != in.len())
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("The input size doesn't match the output size (input_shape=",
                                                    in.toString(), ", output_shape=", spec.toString(), ")."));
        if (modelFormat != 1) {
            caffeCounts();
            return;
        }
        if (nOut != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected 1 output blob, but ", nOut, " blobs specified."));
        if (opset <= 4 && nIn != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected 1 input blob, but ", nIn, " blobs specified."));
        if (opset >= 5) {
            if (nIn != 2)
                throw TovraInvalidLayer(name, type,
                                        VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", nIn, " blobs specified."));
            // Read only after the count check, which ensures that a second input exists.
            const auto dt = getAt(inputs, 1)->getDatatype();
            if (dt != Util::Protobufmodel::INT64)
                throw TovraInvalidLayer(name, type,
                                        VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                        " but actual is ", Util::to_string(dt), " ."));
        }
        return;
    }
    case FLATTEN:
        caffeCounts();
        if (getFront(outputs)->getShape() != spec)
            throw TovraInvalidLayer(name, type, "Invalid output shape.");
        return;
    case SQUEEZE:
        // The same boundary as the opset < 13 test in _prepareCpu(); the two must move together,
        // or an axes input would be read without being counted.
        if (modelFormat != 1 || opset <= 12) {
            caffeCounts();
            return;
        }
        if (nIn < 1 || nIn > 2)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ", nIn,
                                                    " blobs specified."));
        if (nOut != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", nOut, " blobs specified."));
        return;
    case UNSQUEEZE:
        if (modelFormat != 1 || opset <= 12) {
            caffeCounts();
            return;
        }
        if (nIn != 2 || nOut != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 2, " input and ", 1, "output blobs, but ", nIn,
                                                    " input and ", nOut, " output blobs specified."));
        return;
    default: throw TovraLayerInitializeFailed("Unexpected layer type.");
    }
}

void ReshapeLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    // Deriving the shape is itself a check, since it throws on axes out of range, duplicates and
    // sizes that cannot be squeezed.
    validateCounts(getOutputShapeSpec().front().shape);
}

bool ReshapeLayer::isDnnLayerAvailable() {
    return !ShapeLayers::isIntegerOnHalfDevice(instance, *getFront(inputs));
}

// Returns true when the work is done: an input without elements needs only the output shape set
// and nothing copied. False leaves the computing to the other methods.
bool ReshapeLayer::_computeEmpty() {
    const Shape& in = getFront(inputs)->getShape();
    if (!in.isEmpty())
        return false;
    getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
    return true;
}

void ReshapeLayer::_computeCpu() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const std::shared_ptr<Blob>& output = getFront(outputs);
    // Copies one element directly, which also covers the scalar case prepared without a shape. The
    // builders fill shape only for Reshape, so one-element inputs of the other modes pass here
    // too.
    if (shape.empty() && input->getShape().len() == 1) {
        output->toTensor()[0] = input->toTensor()[0];
        return;
    }
    output->copyReshapeFrom(input);
}

void ReshapeLayer::_computeDnn() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    // With neither view of the input on the accelerator, the exception asks for the CPU path
    // instead of going on to toDnnMemory().
    if (!input->primaryViewIsDnn() && !input->secondalyViewIsDnn())
        throw TovraUnsupportDnnLayer("Reshape", "Force execution on cpu due to all input blob is cpu memory.");
    const DnnMemory& in = input->toDnnMemory();
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    // Element order is unchanged, so copying the memory is the whole operation; the new shape
    // already belongs to the output blob.
    getDnn()->copyMemory(out.memory, in.memory);
}

bool ReshapeLayer::OnnxBuilder::isSupportedType(const std::string& type) {
    return type == "Reshape" || type == "Flatten" || type == "Squeeze" || type == "Unsqueeze";
}

ReshapeLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& type, int opset)
    : opset(opset) {
    if (type == "Reshape") {
        mode = RESHAPE;
        axis = 0;
    } else if (type == "Flatten") {
        mode = FLATTEN;
        axis = 1;
    } else if (type == "Squeeze") {
        mode = SQUEEZE;
    } else if (type == "Unsqueeze") {
        mode = UNSQUEEZE;
    } else {
        throw TovraLayerInitializeFailed(("Unexpected op_name=" + type).c_str());
    }
    ShapeLayers::checkOpset(opset, 1, 19);
    typeName = type;
    init(1, node);
    // An attribute is accepted only for the mode and opsets listed here. Squeeze with axes passes
    // at opset 12, but at 13 it ends in the exception, as the axes are then an input.
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (mode == RESHAPE && opset <= 4 && attributeName == "shape")
            shape = attribute.getInts("ints");
        else if (mode == RESHAPE && opset >= 14 && attributeName == "allowzero")
            allowzero = readIntAttribute(attribute, attributeName) != 0;
        else if (mode == FLATTEN && attributeName == "axis")
            axis = readIntAttribute(attribute, attributeName);
        else if ((mode == SQUEEZE || mode == UNSQUEEZE) && opset <= 12 && attributeName == "axes")
            axes = attribute.getInts("ints");
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> ReshapeLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                             const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<ReshapeLayer>(mode, typeName, shape, axis, axes, num_axes, allowzero, opset);
    return fillLayerWithBlobLists<ReshapeLayer>(layer, blobs, instance);
}

bool ReshapeLayer::CaffeBuilder::isSupportedType(const std::string& type) {
    return type == "Reshape" || type == "Flatten";
}

ReshapeLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer, const std::string& type) {
    if (type == "Reshape") {
        mode = RESHAPE;
        axis = 0;
        init(0, layer, "reshape_param");
        layer.subtree("reshape_param", [&](const Util::PTree::IPTree& params) {
            params.validate({"shape", "pixelshuffler", "axis", "num_axes"});
            params.subtree("shape", [&](const Util::PTree::IPTree& s) { shape = s.getInts("dim"); });
            pixelshuffler = params.getInt("pixelshuffler", 0);
            // Factors of 0 and 1 leave an ordinary Reshape; from 2 on, create() builds a
            // DepthToSpaceLayer.
            isPixelShuffler = pixelshuffler > 1;
            axis = params.getInt("axis", 0);
            num_axes = params.getInt("num_axes", -1);
        });
    } else if (type == "Flatten") {
        mode = FLATTEN;
        axis = 1;
        init(0, layer, "flatten_param");
        layer.subtree("flatten_param", [&](const Util::PTree::IPTree& params) {
            params.validate({"axis"});
            axis = params.getInt("axis", 1);
        });
    } else {
        throw TovraLayerInitializeFailed(("Unexpected op_name=" + type).c_str());
    }
    typeName = type;
}

std::shared_ptr<LayerBase> ReshapeLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                              const std::weak_ptr<TovraInstance>& instance) const {
    // The shuffler gets shape and the factor only; axis and num_axes play no part in it.
    if (isPixelShuffler) {
        auto shuffler = std::make_shared<DepthToSpaceLayer>(shape, CRD, pixelshuffler);
        return fillLayerWithBlobLists<DepthToSpaceLayer>(shuffler, blobs, instance);
    }
    // Opset 0 is a filler: the opset tests in this layer come after a modelFormat test that
    // already settles the non-ONNX case.
    auto layer = std::make_shared<ReshapeLayer>(mode, typeName, shape, axis, std::vector<int>{}, num_axes, false, 0);
    return fillLayerWithBlobLists<ReshapeLayer>(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
