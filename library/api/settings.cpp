// Build and run options, diagnostics switches and the entry points kept for
// older applications.
#include <cstring>
#include <memory>
#include <string>

#include "api/entry_protocol.h"
#include "api/graph_access.h"
#include "api/remote_call.h"
#include "core/graph/graph_parameter.h"
#include "util/instance/tovra_instance.h"

namespace {

using namespace tovra::capi;

tovra::core::GraphParameter& graphParameter(TOVRANetwork* net) {
    if (!net->graphParameter) net->graphParameter = tovra::core::GraphParameter::create();
    return *net->graphParameter;
}

}  // namespace

extern "C" {

TOVRA_API int tovraSetMemoryMode(TOVRANetwork* net, unsigned int mode) {
    return apiEntryNoDetail(net, "tovraSetMemoryMode", [&](std::ostream& os) { os << "mode:" << mode; }, [&] {
        if (auto remote = remoteOf(net)) return remote->setMemoryMode(mode);
        // A build option: the built graph has taken its copy already.
        if (net->graph) return -7;
        tovra::core::GraphParameter& parameter = graphParameter(net);
        parameter.releaseFoldedInputs = (mode & 3u) != 0;
        parameter.removeInputInitializers = (mode & 2u) != 0;
        parameter.releaseIntermediateBlobs = (mode & 4u) != 0;
        parameter.reuseIntermediateBuffers = (mode & 8u) != 0;
        if (net->instance) net->instance->setSequentialMode((mode & 8u) != 0);
        net->mmapWeights = (mode & 16u) != 0;
        return 0;
    });
}

TOVRA_API int tovraDisableLayerFusion(TOVRANetwork* net) {
    if (net == nullptr) return -1;
    return guarded(nullptr, [&] {
        beginEntry(net, "tovraDisableLayerFusion", NoArgs{}, false);
        if (net->graph) return -7;
        if (net->instance) net->instance->disableLayerFusion();
        return 0;
    });
}

TOVRA_API int tovraSetProfileMode(TOVRANetwork* net, unsigned int mode) {
    return apiEntry(net, "tovraSetProfileMode", [&](std::ostream& os) { os << "mode:" << mode; }, [&] {
        refuseRemote(net);
        tovra::core::Graph& graph = requireGraph(net);
        if (mode > 1) throw tovra::Util::Exceptions::TovraInvalidArgment("Invalid profile mode was passed.");
        graph.setLayerInferTimeProfilingEnable(mode == 1);
        if (net->instance) net->instance->setProfileMode(mode == 1);
        return 0;
    });
}

TOVRA_API int tovraEnableDebugLog(TOVRANetwork* net) {
    if (net == nullptr) return -1;
    // A protected model's calls must not be traceable.
    if (net->protectedModel) return -16;
    return tovra::capi::guarded(nullptr, [&] {
        net->apiLogger = std::make_shared<tovra::APILogger>();
        return 0;
    });
}

TOVRA_API int tovraEnablePrintMemoryUsage(TOVRANetwork* net) {
    if (net == nullptr) return -1;
    // A build option: the built graph has taken its copy already.
    if (net->graph) return -7;
    return guarded(nullptr, [&] {
        graphParameter(net).printMemoryUsage = true;
        return 0;
    });
}

TOVRA_API int tovraSetForceCpuExcecutionLayersFwdMatching(TOVRANetwork* net, const char* pattern) {
    return apiEntry(net, "tovraSetForceCpuExcecutionLayersFwdMatching",
                    [&](std::ostream& os) { os << "pattern:" << str(pattern); }, [&] {
                        if (pattern == nullptr) return -1;
                        if (auto remote = remoteOf(net)) return remote->setForceCpuExcecutionLayersFwdMatching(pattern);
                        graphParameter(net).forceCpuLayerPrefix = pattern;
                        if (net->graph && net->graph->getBlobCount() != 0) net->graph->updateForceCpuLayer(pattern);
                        return 0;
                    });
}

TOVRA_API int tovraGetSummaryLength(TOVRANetwork* net, unsigned int* buffer_size) {
    return apiEntry(net, "tovraGetSummaryLength", [&](std::ostream& os) { os << "buffer_size:" << ptr(buffer_size); },
                    [&] {
                        if (buffer_size == nullptr) return -1;
                        if (net->protectedModel) return -16;
                        if (auto remote = remoteOf(net)) return remote->getSummaryLength(buffer_size);
                        *buffer_size = static_cast<unsigned>(requireGraph(net).summary().size() + 1);
                        logResult(net, " buffer_size:", *buffer_size);
                        return 0;
                    });
}

TOVRA_API int tovraSummary(TOVRANetwork* net, char* buffer, unsigned int buffer_size) {
    auto args = [&](std::ostream& os) { os << "buffer:" << ptr(buffer) << " buffer_size:" << buffer_size; };
    return apiEntry(net, "tovraSummary", args, [&] {
        if (buffer == nullptr) return -1;
        if (net->protectedModel) return -16;
        if (auto remote = remoteOf(net)) return remote->summary(buffer, buffer_size);
        requireGraph(net);
        unsigned blobCount = 0;
        if (tovraGetBlobCount(net, &blobCount) != 0) return -7;
        const std::string text = requireGraph(net).summary();
        if (buffer_size < text.size() + 1) return -5;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return 0;
    });
}

TOVRA_API int tovraOptimizeGpuParameter(TOVRANetwork*) { return 0; }
TOVRA_API int tovraLoadGpuParameterFileA(TOVRANetwork*, const char*) { return 0; }
TOVRA_API int tovraLoadGpuParameterFileW(TOVRANetwork*, const wchar_t*) { return 0; }
TOVRA_API int tovraSaveGpuParameterFileA(TOVRANetwork*, const char*) { return 0; }
TOVRA_API int tovraSaveGpuParameterFileW(TOVRANetwork*, const wchar_t*) { return 0; }
TOVRA_API int tovraSetExportedFileName(TOVRANetwork*, const char*) { return -7; }

}  // extern "C"
