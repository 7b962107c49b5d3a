#include "core/graph/layer/data_layer.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "core/builder/operator_table.h"
#include "core/graph/layer/constant_layer.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraBroken;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::PTree::IPTree;

namespace {

// A dim_value is a size when positive and unknown (0) otherwise; a size
// beyond 32 signed bits is refused rather than cut to its low bits.
Shape readTensorTypeShape(const IPTree& tensorType) {
    if (!tensorType.has("shape"))
        throw TovraBroken("Required key \"shape\" is not found.");
    std::vector<unsigned> sizes;
    tensorType.getChild("shape").foreach("dim", [&sizes](const IPTree& dim) {
        const int64_t v = dim.getInt64("dim_value", 0);
        if (v > std::numeric_limits<int32_t>::max())
            throw TovraInternalLogicError("shape has out of range");
        sizes.push_back(v > 0 ? static_cast<unsigned>(v) : 0u);
    });
    return Shape::makeMaybeUnsettled(sizes);
}

}  // namespace

DataLayer::OnnxBuilder::OnnxBuilder(const IPTree& valueInfo) {
    valueInfo.validate({"name", "type"});
    init(1, valueInfo.getString("name", ""), true, false);
    if (!valueInfo.has("type")) {
        isUntyped = true;
        datatype = Util::Protobufmodel::UNDEFINED;
        shape = Shape::makeMaybeUnsettled(std::vector<unsigned>{0});
        return;
    }

    const IPTree& type = valueInfo.getChild("type");
    const auto& kinds = type.keys();
    if (kinds.empty() || kinds.count(*kinds.begin()) != kinds.size())
        throw TovraLayerInitializeFailed("Multiple child names found.");
    const std::string kind = *kinds.begin();
    if (kind == "tensor_type") {
        const IPTree& tensorType = type.getChild("tensor_type");
        datatype = tensorType.getUInt("elem_type", 1);
        shape = readTensorTypeShape(tensorType);
    } else if (kind == "sequence_type") {
        const IPTree& element = type.getChild("sequence_type").getChild("elem_type").getChild("tensor_type");
        datatype = element.getUInt("elem_type", 1);
        isSequence = true;
    } else {
        throw TovraLayerInitializeFailed(("Unknown key of child \"" + kind + "\"").c_str());
    }
}

DataLayer::CaffeBuilder::CaffeBuilder(const IPTree& layer) {
    init(0, layer.getString("top", ""), true, false);
    layer.subtree("input_param", [this](const IPTree& param) {
        param.validate({"shape"});
        if (param.count("shape") != 1)
            throw TovraLayerInitializeFailed("Multiple shapes not supported.");
        shape = Shape::makeMaybeUnsettled(param.getChild("shape").getLongs("dim"));
    });
}

DataLayer::OldInputCaffeBuilder::OldInputCaffeBuilder(const IPTree& net) {
    init(0, net.getString("input", ""), true, false);
    // Read at full width so that a negative size is refused, not wrapped.
    if (net.has("input_dim"))
        shape = Shape::makeMaybeUnsettled(net.getLongs("input_dim"));
    if (net.has("input_shape")) {
        if (net.count("input_shape") >= 2)
            throw TovraLayerInitializeFailed("Unsupport multi shape.");
        shape = Shape::makeMaybeUnsettled(net.getChild("input_shape").getLongs("dim"));
    }
    if (shape.getDim() != 4)
        throw TovraLayerInitializeFailed("Support only 4D input_dim. Use Input Layer instead.");
}

void addDataBlobOperatorRows(OperatorTable& table) {
    table.addOnnx({"Constant"}, [](const IPTree& node, const std::string&, int opset) {
        return DispatchedBuilder{nullptr, std::make_shared<ConstantLayer::OnnxBuilder>(node, opset, false, false)};
    });
    table.addCaffe({"Input"}, [](const IPTree& layer, const std::string&) {
        return DispatchedBuilder{nullptr, std::make_shared<DataLayer::CaffeBuilder>(layer)};
    });
    table.addCaffe({"DummyData"}, [](const IPTree& layer, const std::string&) {
        return DispatchedBuilder{nullptr, std::make_shared<ConstantLayer::CaffeBuilder>(layer)};
    });
}

}  // namespace core
}  // namespace tovra
