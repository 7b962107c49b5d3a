/*
 * Describes one constant blob per builder by setting its name, datatype, shape and, for scalars
 * and fillers, its values. The ONNX constructor chooses a path by attribute name; the dense and
 * sparse tensor paths record type and shape and leave the values alone. The Caffe constructor
 * declares a block of zeros. Input that cannot be described ends in an exception.
 */
#include "core/graph/layer/constant_layer.h"

#include "core/graph/blob.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnimplemented;
using Util::PTree::IPTree;

namespace {

constexpr int kLowestOpset = 1;
constexpr int kHighestOpset = 19;

}  // namespace

// An initializer is named by its own "name" and skips the opset check, which applies to Constant
// nodes; those are named by their output.
ConstantLayer::OnnxBuilder::OnnxBuilder(const IPTree& node, int opset, bool isInitializer, bool isGraphInput) {
    if (isInitializer) {
        init(1, node.getString("name", ""), isGraphInput, true);
    } else {
        if (opset < kLowestOpset || opset > kHighestOpset)
            throw TovraLayerInitializeFailed(
                VALIDATE_FORMAT("Supported opset is ", kLowestOpset, "-", kHighestOpset).c_str());
        init(1, node.getString("output", ""), false, true);
    }

    // An initializer holds the tensor fields itself, while a Constant node holds them deeper,
    // under attribute and t.
    const std::string attribute = node.has("attribute") ? node.getChild("attribute").getString("name", "") : "";
    if (attribute.empty() || attribute == "value") {
        describeTensor(isInitializer ? node : node.getChild("attribute").getChild("t"));
    } else if (attribute == "sparse_value") {
        describeSparse(node.getChild("attribute"));
    } else if (attribute == "value_float") {
        datatype = Util::Protobufmodel::FLOAT;
        shape = Shape::scalar();
        values.assign(1, node.getChild("attribute").getFloat("f", 0.0f));
    } else if (attribute == "value_int") {
        // Held as a float like every value: exact up to 2^24 in magnitude.
        datatype = Util::Protobufmodel::INT64;
        shape = Shape::scalar();
        // For example, 16777217 is stored as 16777216.
        values.assign(1, static_cast<float>(node.getChild("attribute").getInt64("i", 0)));
    } else {
        throw TovraLayerInitializeFailed(("Unsupported attribute of constant layer (" + attribute + ")").c_str());
    }
}

void ConstantLayer::OnnxBuilder::describeTensor(const IPTree& tensor) {
    // Refused first, because any location but 0 means the data are not in the tensor itself.
    if (tensor.getUInt("data_location", 0) != 0)
        throw TovraUnimplemented("Tensors with data_location set to other than  DEFAULT is not supported.");
    datatype = tensor.getUInt("data_type", 1);
    tensor.validate({"name", "dims", "data_type", "data_location", "raw_data", "float_data", "double_data",
                     "int64_data", "int32_data", "uint32_data", "uint64_data", "float16_data", "doc_string",
                     "external_data"});
    shape = Shape::makeMaybeUnsettled(tensor.getOnnxTensorDims(""));
}

void ConstantLayer::OnnxBuilder::describeSparse(const IPTree& attribute) {
    // The element type is that of the stored values, while the shape comes from the sparse
    // tensor's own dims and so is the dense shape.
    const IPTree& sparse = attribute.getChild("sparse_tensor");
    datatype = sparse.getChild("values").getUInt("data_type", 1);
    // One list of linear positions, or one row of coordinates per value.
    if (Shape::makeMaybeUnsettled(sparse.getOnnxTensorDims("indices")).getDim() >= 3)
        throw TovraLayerInitializeFailed("Invalid indices dimension.");
    shape = Shape::makeMaybeUnsettled(sparse.getOnnxTensorDims(""));
}

ConstantLayer::CaffeBuilder::CaffeBuilder(const IPTree& layer) {
    init(0, layer.getString("top", ""), false, true);
    layer.subtree("dummy_data_param", [this](const IPTree& param) {
        param.validate({"shape"});
        // A missing shape is refused here too, with the same message.
        if (param.count("shape") != 1)
            throw TovraLayerInitializeFailed("Multiple shapes not supported.");
        shape = Shape::makeMaybeUnsettled(param.getChild("shape").getLongs("dim"));
        // Needs the shape set just above: dims 2 and 3 give six zeros.
        values.assign(shape.len(), 0.0f);
    });
}

}  // namespace core
}  // namespace tovra
