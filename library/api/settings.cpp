// Diagnostics switches and the entry points kept for older applications.
#include <memory>

#include "api/entry_protocol.h"

extern "C" {

TOVRA_API int tovraEnableDebugLog(TOVRANetwork* net) {
    if (net == nullptr) return -1;
    // A protected model's calls must not be traceable.
    if (net->protectedModel) return -16;
    return tovra::capi::guarded(nullptr, [&] {
        net->apiLogger = std::make_shared<tovra::APILogger>();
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
