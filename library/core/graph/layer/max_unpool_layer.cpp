#include "core/graph/layer/max_unpool_layer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string MaxUnpoolLayer::LAYER_TYPE = "MaxUnpool";

namespace {

// A float carried index or size as the integer it stands for (truncated).
int64_t toInteger(float v) {
    if (!(v == v))
        return -1;
    if (v >= 9.2e18f)
        return INT64_MAX;
    if (v <= -9.2e18f)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Scatters the values of planes [begin, end) into y, which is already zero;
// an index of another plane is left out and reported (false).
bool scatterPlanes(unsigned begin, unsigned end, unsigned C, int64_t xPlane, int64_t yPlane, int64_t yLen,
                   const float* x, const float* idx, float* y, bool ownPlaneOnly, const std::string& layer) {
    bool allOwn = true;
    for (unsigned p = begin; p < end; ++p) {
        const int64_t xOff = int64_t(p) * xPlane;
        const int64_t own = int64_t(p / C) * C * yPlane + int64_t(p % C) * yPlane;
        for (int64_t j = 0; j < xPlane; ++j) {
            const int64_t at = toInteger(idx[xOff + j]);
            if (at < 0 || at >= yLen)
                throw TovraInvalidLayer(layer, MaxUnpoolLayer::LAYER_TYPE,
                                        VALIDATE_FORMAT("Index ", at, " is outside the output of ", yLen,
                                                        " elements."));
            if (ownPlaneOnly && (at < own || at >= own + yPlane)) {
                allOwn = false;
                continue;
            }
            y[at] = x[xOff + j];
        }
    }
    return allOwn;
}

}  // namespace

MaxUnpoolLayer::~MaxUnpoolLayer() = default;

std::vector<unsigned> MaxUnpoolLayer::outputDims() const {
    const std::string type = getLayerType();
    const TensorUtil::Shape x = getAt(inputs, 0)->getShape();
    std::vector<unsigned> dims;
    if (inputs.size() == 3) {
        const Tensor& t = getAt(inputs, 2)->toTensor();
        for (unsigned i = 0; i < t.count; ++i) {
            const int64_t v = toInteger(t[i]);
            if (v < 0 || v > int64_t(UINT32_MAX))
                throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("output_shape[", i, "] is out of range."));
            dims.push_back(static_cast<unsigned>(v));
        }
        if (dims.size() >= 2 && x.getDim() >= 2 && (dims[0] != x.get(0) || dims[1] != x.get(1)))
            throw TovraInvalidLayer(name, type, "output_shape must keep the batch and channel sizes of input[0].");
        return dims;
    }
    dims = x.toVecShape();
    const size_t k = kernel_shape.size();
    if (dims.size() != k + 2)
        return dims;
    for (size_t i = 0; i < k; ++i) {
        const int64_t extent = (int64_t(dims[i + 2]) - 1) * strides[i] + kernel_shape[i] - pads_begin[i] - pads_end[i];
        if (extent < 1 || extent > int64_t(UINT32_MAX))
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Output extent ", extent, " of spatial axis ", i,
                                                    " is out of range."));
        dims[i + 2] = static_cast<unsigned>(extent);
    }
    return dims;
}

bool MaxUnpoolLayer::_prepare() {
    if (inputs.size() == 3)
        return getAt(inputs, 2)->hasData();
    return true;
}

std::vector<LayerBase::BlobSpec> MaxUnpoolLayer::getOutputShapeSpec() {
    return {BlobSpec(TensorUtil::Shape(outputDims()), getAt(inputs, 0)->getDatatype())};
}

void MaxUnpoolLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 2 && inputs.size() != 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, "-", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    const auto& x = getAt(inputs, 0);
    if (!x->isFloat())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0,
                                                "] datatype. Expected is float32|float64|float16|bfloat16, but "
                                                "actual is ",
                                                Util::to_string(x->getDatatype()), " ."));
    for (unsigned i = 1; i < inputs.size(); ++i) {
        const auto& blob = getAt(inputs, i);
        if (blob->getDatatype() != Util::Protobufmodel::INT64)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ", "int64",
                                                    " but actual is ", Util::to_string(blob->getDatatype()), " ."));
    }
    const auto& indices = getAt(inputs, 1);
    if (!(x->getShape() == indices->getShape()))
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Shape mismatch between input[0].shape=", x->getShape().toString(),
                                                " and input[1].shape=", indices->getShape().toString(), " ."));
    const unsigned k = static_cast<unsigned>(kernel_shape.size());
    if (x->getShape().getDim() != k + 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input shape. input[0] dim=", x->getShape().getDim(),
                                                " isn't match kernel shape dim=", k, " + 2."));
    if (inputs.size() == 3) {
        const TensorUtil::Shape expected({k + 2});
        const TensorUtil::Shape given = getAt(inputs, 2)->getShape();
        if (!(given == expected))
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[2] shape. input[2] shape=", given.toString(),
                                                    ", expected=", expected.toString()));
    }
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void MaxUnpoolLayer::_compute() {
    Tensor& y = getAt(outputs, 0)->toTensor();
    const Tensor& x = getAt(inputs, 0)->toTensor();
    const Tensor& idx = getAt(inputs, 1)->toTensor();
    // All of Y is zero before any value lands, so no plane's fill can erase
    // another plane's value.
    std::fill(y.data.get(), y.data.get() + y.count, 0.0f);
    const unsigned N = x.shape.get(0), C = x.shape.get(1);
    const unsigned planes = N * C;
    if (planes == 0 || x.count == 0)
        return;
    const int64_t xPlane = x.count / planes, yPlane = y.count / planes, yLen = y.count;
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    const float *xs = x.data.get(), *is = idx.data.get();
    float* ys = y.data.get();
    if (!pool || planes == 1 || pool->calcTaskCount(planes) == 1) {
        scatterPlanes(0, planes, C, xPlane, yPlane, yLen, xs, is, ys, false, name);
        return;
    }
    std::atomic<bool> allOwn{true};
    pool->exec(0, static_cast<int>(planes), 1, [&](int b, int e) {
        if (!scatterPlanes(static_cast<unsigned>(b), static_cast<unsigned>(e), C, xPlane, yPlane, yLen, xs, is, ys,
                           true, name))
            allOwn = false;
    });
    // Indices into other planes: scattered again in plane order on one
    // thread, so the later value stays as it would without the split.
    if (!allOwn) {
        std::fill(ys, ys + y.count, 0.0f);
        scatterPlanes(0, planes, C, xPlane, yPlane, yLen, xs, is, ys, false, name);
    }
}

MaxUnpoolLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    if (opset < 9 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 9, "-", 19).c_str());
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "kernel_shape")
            kernel_shape = attribute.getUInts("ints");
        else if (attributeName == "strides")
            strides = attribute.getUInts("ints");
        else if (attributeName == "pads")
            pads = attribute.getUInts("ints");
        else
            throw TovraLayerInitializeFailed(
                VALIDATE_FORMAT("Unknown attribute '", attributeName, "' is found.").c_str());
    });
    const size_t K = kernel_shape.size();
    if (K == 0)
        throw TovraLayerInitializeFailed("Required attribute (name=kernel_shape) is not provided.");
    if (!strides.empty() && strides.size() != K)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Invalid strides parameter (strides.size=", strides.size(),
                                                         " != kernel_shape.size=", K, ")")
                                             .c_str());
    if (!pads.empty() && pads.size() != 2 * K)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Invalid pads parameter (pads.size=", pads.size(),
                                                         " != (kernel_shape.size*2)=", 2 * K, ")")
                                             .c_str());
}

MaxUnpoolLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> MaxUnpoolLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                              const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<MaxUnpoolLayer>();
    const size_t k = kernel_shape.size();
    layer->kernel_shape = kernel_shape;
    layer->strides = strides.empty() ? std::vector<unsigned>(k, 1) : strides;
    if (pads.empty()) {
        layer->pads_begin.assign(k, 0);
        layer->pads_end.assign(k, 0);
    } else {
        layer->pads_begin.assign(pads.begin(), pads.begin() + k);
        layer->pads_end.assign(pads.begin() + k, pads.end());
    }
    return fillLayerWithBlobLists<MaxUnpoolLayer>(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
