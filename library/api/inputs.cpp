// Feeding inputs by blob index, chaining handles, and the zero-copy buffers.
#include <algorithm>
#include <vector>

#include "api/entry_protocol.h"
#include "api/graph_access.h"
#include "api/remote_call.h"
#include "core/graph/blob.h"

namespace {

using tovra::TensorUtil::Shape;
using tovra::Util::Exceptions::TovraInvalidVersion;
using tovra::Util::Exceptions::TovraMemoryInsufficient;
using namespace tovra::capi;

// Sets the shape of the input that blob_idx names and logs it.
void setInputBlobShape(TOVRANetwork* net, unsigned blobIndex, const Shape& shape) {
    tovra::core::Graph& graph = requireGraph(net);
    graph.setInputShape(graph.getInputIndexByBlobIndex(blobIndex), shape);
    logResult(net, " shape:", shape);
}

}  // namespace

extern "C" {

TOVRA_API int tovraSetInputBlobData(TOVRANetwork* net, const void* src, unsigned int src_size, unsigned int blob_idx) {
    auto args = [&](std::ostream& os) { os << "src:" << ptr(src) << " src_size:" << src_size << " blob_idx:" << blob_idx; };
    return apiEntry(net, "tovraSetInputBlobData", args, [&] {
        if (src == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->setInputBlobData(src, src_size, blob_idx);
        tovra::core::Graph& graph = requireGraph(net);
        const unsigned input = graph.getInputIndexByBlobIndex(blob_idx);
        if (src_size < elementCount(graph.getInputShape(input)) * 4)
            throw TovraMemoryInsufficient("Unexpected src size was passed.");
        graph.setInput(input, src, src_size);
        return 0;
    });
}

TOVRA_API int tovraSetInputBlobShape(TOVRANetwork* net, const _TOVRAShape* shape, unsigned int blob_idx,
                                     unsigned int version) {
    auto args = [&](std::ostream& os) {
        os << "shape:" << ptr(shape) << " blob_idx:" << blob_idx << " version:" << version;
    };
    return apiEntry(net, "tovraSetInputBlobShape", args, [&] {
        if (shape == nullptr) return -1;
        if (version != 1) throw TovraInvalidVersion("Invalid shape version.");
        if (auto remote = remoteOf(net)) return remote->setInputBlobShape(shape, blob_idx, 1);
        setInputBlobShape(net, blob_idx, Shape(*shape));
        return 0;
    });
}

TOVRA_API int tovraSetInputBlobShapeND(TOVRANetwork* net, const unsigned int* shape, unsigned int dim,
                                       unsigned int blob_idx) {
    auto args = [&](std::ostream& os) { os << "shape:" << ptr(shape) << " dim:" << dim << " blob_idx:" << blob_idx; };
    return apiEntry(net, "tovraSetInputBlobShapeND", args, [&] {
        if (shape == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->setInputBlobShapeND(shape, dim, blob_idx);
        setInputBlobShape(net, blob_idx, Shape(std::vector<unsigned>(shape, shape + dim)));
        return 0;
    });
}

TOVRA_API int tovraCopyBlobData(TOVRANetwork* dst_net, unsigned int dst_blob_idx, TOVRANetwork* src_net,
                                unsigned int src_blob_idx) {
    auto args = [&](std::ostream& os) { os << "dst_blob_idx:" << dst_blob_idx << " src_blob_idx:" << src_blob_idx; };
    // A missing source is refused before the call record is written.
    if (dst_net == nullptr) return -1;
    dst_net->errorDetail.clear();
    if (dst_net->apiLogger) dst_net->apiLogger->resetCurrentCallInfo();
    if (src_net == nullptr) return -1;
    return apiEntry(dst_net, "tovraCopyBlobData", args, [&] {
        tovra::core::Graph& destination = requireGraph(dst_net);
        tovra::core::Graph& source = requireGraph(src_net);
        const unsigned input = destination.getInputIndexByBlobIndex(dst_blob_idx);
        destination.setInput(input, std::shared_ptr<const tovra::core::Blob>(source.getBlobByIndex(src_blob_idx)));
        return 0;
    });
}

TOVRA_API int tovraRefInputBlobBuffer(TOVRANetwork* net, float** ptr, unsigned int* size, unsigned int index) {
    auto args = [&](std::ostream& os) {
        os << "ptr:" << tovra::capi::ptr(ptr) << " size:" << tovra::capi::ptr(size) << " index:" << index;
    };
    return apiEntry(net, "tovraRefInputBlobBuffer", args, [&] {
        if (ptr == nullptr) return -1;
        refuseRemote(net);
        *ptr = requireGraph(net).getInputBuffer(index, size);
        return 0;
    });
}

TOVRA_API int tovraRefOutputBlobBuffer(TOVRANetwork* net, float** ptr, unsigned int* size, unsigned int index) {
    auto args = [&](std::ostream& os) {
        os << "ptr:" << tovra::capi::ptr(ptr) << " size:" << tovra::capi::ptr(size) << " index:" << index;
    };
    return apiEntry(net, "tovraRefOutputBlobBuffer", args, [&] {
        if (ptr == nullptr) return -1;
        refuseRemote(net);
        // The graph hands out its own storage; writing to it is the caller's choice.
        *ptr = const_cast<float*>(requireGraph(net).getOutputBuffer(index, size));
        return 0;
    });
}

}  // extern "C"
