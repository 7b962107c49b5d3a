// Shapes of the first input and the first output of a built network.
#include <algorithm>
#include <vector>

#include "api/entry_protocol.h"
#include "api/graph_access.h"
#include "api/remote_call.h"

namespace {

using tovra::TensorUtil::Shape;
using tovra::Util::Exceptions::TovraInvalidVersion;
using tovra::Util::Exceptions::TovraMemoryInsufficient;
using tovra::Util::Exceptions::TovraUnsettledShape;
using namespace tovra::capi;

auto recordArgs(const void* shape, unsigned version) {
    return [=](std::ostream& os) { os << "shape:" << ptr(shape) << " version:" << version; };
}
auto arrayArgs(const void* shape, unsigned dim) {
    return [=](std::ostream& os) { os << "shape:" << ptr(shape) << " dim:" << dim; };
}
auto dimArgs(const void* dim) {
    return [=](std::ostream& os) { os << "dim:" << ptr(dim); };
}

void checkRecordVersion(unsigned version) {
    if (version != 1) throw TovraInvalidVersion("Invalid shape version.");
}

// Fills the record; -23 for a shape the record cannot hold.
int fillRecord(const Shape& shape, _TOVRAShape* record) {
    shape.toTovraShape(record);
    return shape.getDim() > 4 ? -23 : 0;
}

void fillArray(const Shape& shape, unsigned* out, unsigned dim) {
    const std::vector<unsigned>& sizes = shape.toVecShape();
    if (sizes.size() > dim) throw TovraMemoryInsufficient("Unexpected dim size was passed.");
    std::copy(sizes.begin(), sizes.end(), out);
}

}  // namespace

extern "C" {

TOVRA_API int tovraSetInputShape(TOVRANetwork* net, const _TOVRAShape* shape, unsigned int version) {
    return apiEntry(net, "tovraSetInputShape", recordArgs(shape, version), [&] {
        if (shape == nullptr) return -1;
        checkRecordVersion(version);
        if (auto remote = remoteOf(net)) return remote->setInputShape(shape, 1);
        tovra::core::Graph& graph = requireGraph(net);
        const Shape newShape(*shape);
        graph.setInputShape(0, newShape);
        logResult(net, " shape:", newShape);
        return 0;
    });
}

TOVRA_API int tovraSetInputShapeND(TOVRANetwork* net, const unsigned int* shape, unsigned int dim) {
    return apiEntry(net, "tovraSetInputShapeND", arrayArgs(shape, dim), [&] {
        if (shape == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->setInputShapeND(shape, dim);
        const Shape newShape(std::vector<unsigned>(shape, shape + dim));
        tovra::core::Graph& graph = requireGraph(net);
        graph.setInputShape(0, newShape);
        logResult(net, " shape:", newShape);
        return 0;
    });
}

TOVRA_API int tovraGetInputShape(TOVRANetwork* net, _TOVRAShape* shape, unsigned int version) {
    return apiEntry(net, "tovraGetInputShape", recordArgs(shape, version), [&] {
        if (shape == nullptr) return -1;
        checkRecordVersion(version);
        if (auto remote = remoteOf(net)) return remote->getInputShape(shape, 1);
        const Shape current = requireGraph(net).getInputShape(0);
        const int status = fillRecord(current, shape);
        logResult(net, " shape:", current);
        if (status != 0) return status;
        if (current.isUnsettled()) throw TovraUnsettledShape("Unsettled input shape.");
        return 0;
    });
}

TOVRA_API int tovraGetInputDim(TOVRANetwork* net, unsigned int* dim) {
    return apiEntry(net, "tovraGetInputDim", dimArgs(dim), [&] {
        if (dim == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->getInputDim(dim);
        *dim = requireGraph(net).getInputShape(0).getDim();
        logResult(net, " dim:", *dim);
        return 0;
    });
}

TOVRA_API int tovraGetInputShapeND(TOVRANetwork* net, unsigned int* shape, unsigned int dim) {
    return apiEntry(net, "tovraGetInputShapeND", arrayArgs(shape, dim), [&] {
        if (shape == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->getInputShapeND(shape, dim);
        const Shape current = requireGraph(net).getInputShape(0);
        logResult(net, " shape:", current);
        fillArray(current, shape, dim);
        if (current.isUnsettled()) throw TovraUnsettledShape("Unsettled input shape.");
        return 0;
    });
}

TOVRA_API int tovraGetOutputShape(TOVRANetwork* net, _TOVRAShape* shape, unsigned int version) {
    return apiEntry(net, "tovraGetOutputShape", recordArgs(shape, version), [&] {
        if (shape == nullptr) return -1;
        checkRecordVersion(version);
        if (auto remote = remoteOf(net)) return remote->getOutputShape(shape, 1);
        const Shape current = requireGraph(net).getOutputShape(0);
        const int status = fillRecord(current, shape);
        logResult(net, " shape:", current);
        return status;
    });
}

TOVRA_API int tovraGetOutputDim(TOVRANetwork* net, unsigned int* dim) {
    return apiEntry(net, "tovraGetOutputDim", dimArgs(dim), [&] {
        if (dim == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->getOutputDim(dim);
        *dim = requireGraph(net).getOutputShape(0).getDim();
        logResult(net, " dim:", *dim);
        return 0;
    });
}

TOVRA_API int tovraGetOutputShapeND(TOVRANetwork* net, unsigned int* shape, unsigned int dim) {
    return apiEntry(net, "tovraGetOutputShapeND", arrayArgs(shape, dim), [&] {
        if (shape == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->getOutputShapeND(shape, dim);
        const Shape current = requireGraph(net).getOutputShape(0);
        logResult(net, " shape:", current);
        fillArray(current, shape, dim);
        return 0;
    });
}

}  // extern "C"
