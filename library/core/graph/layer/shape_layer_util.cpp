#include "core/graph/layer/shape_layer_util.h"

#include <limits>

#include "core/graph/layer/data_type_name.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace ShapeLayers {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

void refuseSequenceInputs(const LayerBase& layer) { refuseSequenceInputs(layer, layer.getLayerType()); }

void refuseSequenceInputs(const LayerBase& layer, const std::string& type) {
    for (const auto& input : layer.inputs)
        if (input && input->isSequence())
            throw TovraInvalidLayer(layer.name, type, "input blob type should not be Sequence");
}

void validateGatherOperands(LayerBase& layer) {
    const std::string type = layer.getLayerType();
    refuseSequenceInputs(layer);
    if (layer.inputs.size() != 2)
        throw TovraInvalidLayer(layer.name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", layer.inputs.size(),
                                                " blobs specified."));
    const std::shared_ptr<const Blob> indices = LayerBase::tryGetAt(layer.inputs, 1);
    if (indices && indices->getDatatype() != Util::Protobufmodel::INT32 &&
        indices->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(layer.name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is int32|int64, but actual is ",
                                                Util::to_string(indices->getDatatype()), " ."));
    if (layer.outputs.size() != 1)
        throw TovraInvalidLayer(layer.name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", layer.outputs.size(),
                                                " blobs specified."));
    if (LayerBase::getFront(layer.outputs)->getShape() != layer.getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(layer.name, type, "Invalid output shape.");
}

void requireFirstInput(const LayerBase& layer) {
    // Inputs count from the first: without input 0 none is usable, whatever
    // follows it.
    if (layer.inputs.empty() || !layer.inputs.front())
        throw TovraInvalidLayer(layer.name, layer.getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input blob, but ", 0, " blobs specified."));
}

dnn::DnnAxis toDnnAxis(int p, int rank) {
    const int q = p >= 0 ? p - rank : p;
    switch (q) {
    case -1: return dnn::DNN_AXIS_X;
    case -2: return dnn::DNN_AXIS_Y;
    case -3: return dnn::DNN_AXIS_Z;
    case -4: return dnn::DNN_AXIS_W;
    default: return dnn::DNN_AXIS_NONE;
    }
}

void parallelFor(const std::weak_ptr<TovraInstance>& instance, int n, int step,
                 const std::function<void(int, int)>& fn) {
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    if (!pool) {
        fn(0, n);
        return;
    }
    pool->exec(0, n, step, fn);
}

bool isIntegerOnHalfDevice(const std::weak_ptr<TovraInstance>& instance, const Blob& blob) {
    std::shared_ptr<TovraInstance> inst = instance.lock();
    if (!inst || !inst->isDnnDataRangeFP16())
        return false;
    const auto type = blob.getDatatype();
    return type == Util::Protobufmodel::INT32 || type == Util::Protobufmodel::INT64;
}

int truncToInt(float v) {
    if (!(v == v))
        return std::numeric_limits<int>::min();
    if (v >= 2147483648.0f)
        return 2147483647;
    if (v <= -2147483648.0f)
        return -2147483647 - 1;
    return static_cast<int>(v);
}

std::vector<int> readInts(const Blob& blob, unsigned count) {
    const Tensor& t = blob.toTensor();
    std::vector<int> values(count);
    for (unsigned i = 0; i < count; ++i)
        values[i] = truncToInt(t[i]);
    return values;
}

void checkOpset(int opset, int minimum, int maximum) {
    if (opset < minimum || opset > maximum)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", minimum, "-", maximum).c_str());
}

}  // namespace ShapeLayers
}  // namespace core
}  // namespace tovra
