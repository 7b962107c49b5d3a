// One inference of a built network, from host buffers or GPU-side objects.
#include <algorithm>
#include <cstring>

#include "api/entry_protocol.h"
#include "api/graph_access.h"
#include "api/remote_call.h"
#include "core/graph/blob.h"

namespace {

using tovra::Util::Exceptions::TovraMemoryInsufficient;
using namespace tovra::capi;

}  // namespace

extern "C" {

TOVRA_API int tovraPredict(TOVRANetwork* net, void* dest, unsigned int dest_size, const void* src,
                           unsigned int src_size) {
    auto args = [&](std::ostream& os) {
        os << "dest:" << ptr(dest) << " dest_size:" << dest_size << " src:" << ptr(src) << " src_size:" << src_size;
    };
    return apiEntry(net, "tovraPredict", args, [&] {
        if (dest == nullptr || src == nullptr) return -1;
        if (auto remote = remoteOf(net)) {
            const int status = remote->predict(dest, dest_size, src, src_size);
            if (status == 0) net->predicted = true;
            return status;
        }
        tovra::core::Graph& graph = requireGraph(net);
        // Both sizes are checked before anything is copied or run.
        if (src_size < elementCount(graph.getInputShape(0)) * 4)
            throw TovraMemoryInsufficient("Unexpected src size.");
        if (dest_size < elementCount(graph.getOutputShape(0)) * 4)
            throw TovraMemoryInsufficient("Unexpected dst size.");
        unsigned inputBytes = 0;
        float* input = graph.getInputBuffer(0, &inputBytes);
        std::memcpy(input, src, std::min(inputBytes, src_size));
        graph.infer();
        unsigned outputBytes = 0;
        const float* output = graph.getOutputBuffer(0, &outputBytes);
        std::memcpy(dest, output, std::min(outputBytes, dest_size));
        net->predicted = true;
        return 0;
    });
}

TOVRA_API int tovraUpdate(TOVRANetwork* net) {
    return apiEntry(net, "tovraUpdate", NoArgs{}, [&] {
        if (auto remote = remoteOf(net)) {
            const int status = remote->update();
            if (status == 0) net->predicted = true;
            return status;
        }
        requireGraph(net).infer();
        net->predicted = true;
        return 0;
    });
}

TOVRA_API int tovraMapInputBlobGraphicsInterop(TOVRANetwork* net, unsigned int idx) {
    return apiEntry(net, "tovraMapInputBlobGraphicsInterop", [&](std::ostream& os) { os << "idx:" << idx; }, [&] {
        refuseRemote(net);
        requireGraph(net);
        // Checked by the next interop run.
        net->interopInputIndex = idx;
        return 0;
    });
}

TOVRA_API int tovraPredictWithGraphicsInterop(TOVRANetwork* net, TOVRAGraphicsInteropDesc* dest,
                                              TOVRAGraphicsInteropDesc* src) {
    auto args = [&](std::ostream& os) { os << "dest:" << ptr(dest) << " src:" << ptr(src); };
    return apiEntry(net, "tovraPredictWithGraphicsInterop", args, [&] {
        if (dest == nullptr || src == nullptr) return -1;
        refuseRemote(net);
        tovra::core::Graph& graph = requireGraph(net);
        graph.inferWithGraphicsInterop(src, net->interopInputIndex);
        graph.getBlobByIndex(graph.getBlobIndexByOutputIndex(0))->dumpWithGraphicsInterop(dest);
        net->predicted = true;
        return 0;
    });
}

}  // extern "C"
