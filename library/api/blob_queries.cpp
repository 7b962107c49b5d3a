// Blob counts, indexes, names, shapes and data.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/entry_protocol.h"
#include "api/graph_access.h"
#include "api/remote_call.h"
#include "core/builder/graph_builder.h"
#include "core/graph/blob.h"

namespace {

using tovra::TensorUtil::Shape;
using tovra::Util::Exceptions::TovraInvalidState;
using tovra::Util::Exceptions::TovraInvalidVersion;
using tovra::Util::Exceptions::TovraMemoryInsufficient;
using namespace tovra::capi;

// The queries that answer in both stages: the opened description through
// its builder, the built network through its graph.
template <typename OnBuilder, typename OnGraph>
auto checkAndDoGraphOrBuilderFunction(TOVRANetwork* net, OnBuilder&& onBuilder, OnGraph&& onGraph) {
    // A handle is in one stage at a time, so holding both objects is refused instead of picking
    // one. The return type is deduced, so both callbacks have to return the same type or this does
    // not compile.
    if (net->builder && net->graph) throw TovraInvalidState("Duplicated graph and graph builder.");
    if (net->builder) return onBuilder(*net->builder);
    if (!net->graph) throw TovraInvalidState("Graph is not initialized.");
    return onGraph(*net->graph);
}

// The same query of either object, when both spell it alike.
template <typename Query>
auto eitherStage(TOVRANetwork* net, Query&& query) {
    // The query is a generic lambda compiled once for the builder and once for the graph, so
    // whatever member it calls must exist in both classes under one name.
    return checkAndDoGraphOrBuilderFunction(
        net, [&](tovra::core::GraphBuilder& b) { return query(b); }, [&](tovra::core::Graph& g) { return query(g); });
}

// A count query: the out-pointer, then one result line.
template <typename Count>
int countQuery(TOVRANetwork* net, const char* name, const char* label, unsigned* out,
               int (tovra::remote::RemoteModule::*forward)(unsigned*), Count&& count) {
    // Only the pointer is printed here; the value behind it is not read, as it may be null or not
    // yet filled.
    auto args = [&](std::ostream& os) { os << label << ptr(out); };
    return apiEntry(net, name, args, [&] {
        // The null test comes before the remote branch, so a null pointer gives -1 for local and
        // remote networks alike.
        if (out == nullptr) return -1;
        // A remote network answers through the member pointer and its status is returned
        // unchanged; the local stages and the result line below are skipped.
        if (auto remote = remoteOf(net)) return ((*remote).*forward)(out);
        *out = eitherStage(net, count);
        logResult(net, (std::string(" ") + label).c_str(), *out);
        return 0;
    });
}

}  // namespace

extern "C" {

TOVRA_API int tovraGetBlobCount(TOVRANetwork* net, unsigned int* blob_count) {
    return countQuery(net, "tovraGetBlobCount", "blob_count:", blob_count,
                      &tovra::remote::RemoteModule::getBlobCount,
                      [](auto& x) { return x.getBlobCount(); });
}

TOVRA_API int tovraGetInputBlobCount(TOVRANetwork* net, unsigned int* input_blob_count) {
    // The remote module and the local objects spell this query differently: getInputBlobCount
    // there, getInputCount here. That is why the forward and the lambda are passed separately.
    return countQuery(net, "tovraGetInputBlobCount", "input_blob_count:", input_blob_count,
                      &tovra::remote::RemoteModule::getInputBlobCount,
                      [](auto& x) { return x.getInputCount(); });
}

TOVRA_API int tovraGetOutputBlobCount(TOVRANetwork* net, unsigned int* output_blob_count) {
    return countQuery(net, "tovraGetOutputBlobCount", "output_blob_count:", output_blob_count,
                      &tovra::remote::RemoteModule::getOutputBlobCount,
                      [](auto& x) { return x.getOutputCount(); });
}

TOVRA_API int tovraFindBlobIndexByName(TOVRANetwork* net, unsigned int* blob_idx, const char* name) {
    auto args = [&](std::ostream& os) { os << "blob_idx:" << ptr(blob_idx) << " name:" << str(name); };
    return apiEntry(net, "tovraFindBlobIndexByName", args, [&] {
        // Both pointers are tested before the name reaches the remote module or the lookup.
        if (blob_idx == nullptr || name == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->findBlobIndexByName(blob_idx, name);
        *blob_idx = eitherStage(net, [&](auto& x) { return x.findBlobIndexByName(name); });
        logResult(net, " blob_idx:", *blob_idx);
        return 0;
    });
}

TOVRA_API int tovraGetBlobIndexByInputIndex(TOVRANetwork* net, unsigned int* blob_idx, unsigned int input_blob_idx) {
    auto args = [&](std::ostream& os) { os << "blob_idx:" << ptr(blob_idx) << " input_blob_idx:" << input_blob_idx; };
    return apiEntry(net, "tovraGetBlobIndexByInputIndex", args, [&] {
        if (blob_idx == nullptr) return -1;
        // Translates a position among the inputs into the blob's index in the network. Queries
        // such as tovraGetBlobShape and tovraGetBlobData take the latter, so callers go through
        // this function first.
        if (auto remote = remoteOf(net)) return remote->getBlobIndexByInputIndex(blob_idx, input_blob_idx);
        *blob_idx = eitherStage(net, [&](auto& x) { return x.getBlobIndexByInputIndex(input_blob_idx); });
        logResult(net, " blob_idx:", *blob_idx);
        return 0;
    });
}

TOVRA_API int tovraGetBlobIndexByOutputIndex(TOVRANetwork* net, unsigned int* blob_idx,
                                             unsigned int output_blob_idx) {
    auto args = [&](std::ostream& os) {
        os << "blob_idx:" << ptr(blob_idx) << " output_blob_idx:" << output_blob_idx;
    };
    return apiEntry(net, "tovraGetBlobIndexByOutputIndex", args, [&] {
        if (blob_idx == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->getBlobIndexByOutputIndex(blob_idx, output_blob_idx);
        *blob_idx = eitherStage(net, [&](auto& x) { return x.getBlobIndexByOutputIndex(output_blob_idx); });
        logResult(net, " blob_idx:", *blob_idx);
        return 0;
    });
}

TOVRA_API int tovraGetBlobNameLengthByIndex(TOVRANetwork* net, unsigned int blob_idx, unsigned int* buffer_size) {
    auto args = [&](std::ostream& os) { os << "blob_idx:" << blob_idx << " buffer_size:" << ptr(buffer_size); };
    return apiEntry(net, "tovraGetBlobNameLengthByIndex", args, [&] {
        if (buffer_size == nullptr) return -1;
        // Names of a protected model are withheld with -16. The test stands before the remote
        // branch, so it holds for remote networks too, and tovraFindBlobNameByIndex keeps the same
        // order.
        if (net->protectedModel) return -16;
        if (auto remote = remoteOf(net)) return remote->getBlobNameLengthByIndex(blob_idx, buffer_size);
        // The explicit std::string gives both stages one return type, which eitherStage needs. The
        // size stored below counts the terminator: a name of 5 characters reports 6, exactly what
        // tovraFindBlobNameByIndex asks for.
        const std::string name =
            eitherStage(net, [&](auto& x) { return std::string(x.findBlobNameByIndex(blob_idx)); });
        *buffer_size = static_cast<unsigned>(name.size() + 1);
        logResult(net, " buffer_size:", *buffer_size);
        return 0;
    });
}

TOVRA_API int tovraFindBlobNameByIndex(TOVRANetwork* net, char* buffer, unsigned int buffer_size,
                                       unsigned int blob_idx) {
    auto args = [&](std::ostream& os) {
        os << "buffer:" << ptr(buffer) << " buffer_size:" << buffer_size << " blob_idx:" << blob_idx;
    };
    return apiEntry(net, "tovraFindBlobNameByIndex", args, [&] {
        if (buffer == nullptr) return -1;
        if (net->protectedModel) return -16;
        if (auto remote = remoteOf(net)) return remote->findBlobNameByIndex(buffer, buffer_size, blob_idx);
        const std::string name =
            eitherStage(net, [&](auto& x) { return std::string(x.findBlobNameByIndex(blob_idx)); });
        // Logged before the size test, so the name is in the log even when the call ends with -5.
        logResult(net, " name:", name);
        // A buffer that is too short is left untouched, with no truncated copy: a name of 5
        // characters needs 6 bytes, and a buffer_size of 5 gives -5.
        if (buffer_size < name.size() + 1) return -5;
        // The extra byte copies the terminator, so the caller gets a complete C string.
        std::memcpy(buffer, name.c_str(), name.size() + 1);
        return 0;
    });
}

TOVRA_API int tovraGetBlobShape(TOVRANetwork* net, _TOVRAShape* shape, unsigned int blob_idx, unsigned int version) {
    auto args = [&](std::ostream& os) {
        os << "shape:" << ptr(shape) << " blob_idx:" << blob_idx << " version:" << version;
    };
    return apiEntry(net, "tovraGetBlobShape", args, [&] {
        if (shape == nullptr) return -1;
        // The version is checked ahead of the remote branch, which can therefore pass a literal 1.
        // A null shape is reported first, whatever the version.
        if (version != 1) throw TovraInvalidVersion("Invalid shape version.");
        if (auto remote = remoteOf(net)) return remote->getBlobShape(shape, blob_idx, 1);
        // Shapes are asked of the graph alone, without the builder branch that eitherStage offers
        // to counts, indexes and names.
        const Shape current = requireGraph(net).getBlobShape(blob_idx);
        logResult(net, " shape:", current);
        current.toTovraShape(shape);
        // The structure is filled before the dimension count is judged, so a blob of 5 dimensions
        // still writes to shape and then returns -23. Callers that need all sizes of such a blob
        // use tovraGetBlobDim and tovraGetBlobShapeND.
        return current.getDim() > 4 ? -23 : 0;
    });
}

TOVRA_API int tovraGetBlobDim(TOVRANetwork* net, unsigned int* dim, unsigned int blob_idx) {
    auto args = [&](std::ostream& os) { os << "dim:" << ptr(dim) << " blob_idx:" << blob_idx; };
    return apiEntry(net, "tovraGetBlobDim", args, [&] {
        if (dim == nullptr) return -1;
        // The remote module writes dim itself. Locally it is the length that tovraGetBlobShapeND
        // needs for its array.
        if (auto remote = remoteOf(net)) return remote->getBlobDim(dim, blob_idx);
        *dim = requireGraph(net).getBlobShape(blob_idx).getDim();
        logResult(net, " dim:", *dim);
        return 0;
    });
}

TOVRA_API int tovraGetBlobShapeND(TOVRANetwork* net, unsigned int* shape, unsigned int dim, unsigned int blob_idx) {
    auto args = [&](std::ostream& os) { os << "shape:" << ptr(shape) << " dim:" << dim << " blob_idx:" << blob_idx; };
    return apiEntry(net, "tovraGetBlobShapeND", args, [&] {
        if (shape == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->getBlobShapeND(shape, dim, blob_idx);
        const Shape current = requireGraph(net).getBlobShape(blob_idx);
        logResult(net, " blob_shape:", current);
        // The sizes are read through a reference, so current has to stay a named local that
        // outlives the copy below.
        const std::vector<unsigned>& sizes = current.toVecShape();
        // dim is the capacity of the caller's array, not a demand for an exact match: 3 sizes into
        // a dim of 4 write 3 entries and leave the last alone, while a dim of 2 throws before
        // anything is written.
        if (sizes.size() > dim) throw TovraMemoryInsufficient("Unexpected dim size was passed.");
        std::copy(sizes.begin(), sizes.end(), shape);
        return 0;
    });
}

TOVRA_API int tovraGetBlobData(TOVRANetwork* net, void* dest, unsigned int dest_size, unsigned int blob_idx) {
    auto args = [&](std::ostream& os) { os << "dest:" << ptr(dest) << " dest_size:" << dest_size << " blob_idx:" << blob_idx; };
    return apiEntry(net, "tovraGetBlobData", args, [&] {
        if (dest == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->getBlobData(dest, dest_size, blob_idx);
        // The graph is required before the predicted test, so a network without a graph is
        // reported as that and not with the -7 of one that has not run.
        tovra::core::Graph& graph = requireGraph(net);
        // Nothing has been computed before the first run.
        if (!net->predicted) return -7;
        // dest_size goes along to the graph; no comparison with the blob's size is made here.
        graph.getBlobData(dest, dest_size, blob_idx);
        return 0;
    });
}

TOVRA_API int tovraGetBlobDataType(TOVRANetwork* net, int* type, unsigned int blob_idx) {
    auto args = [&](std::ostream& os) { os << "type: " << ptr(type) << " blob_idx: " << blob_idx; };
    return apiEntry(net, "tovraGetBlobDataType", args, [&] {
        if (type == nullptr) return -1;
        // There is no remote forward for this query, so remote networks are dealt with before the
        // graph is asked for.
        refuseRemote(net);
        *type = static_cast<int>(requireGraph(net).getBlobByIndex(blob_idx)->getDatatype());
        return 0;
    });
}

}  // extern "C"
