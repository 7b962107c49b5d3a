// The module tables of the Windows core: file names, dependency libraries
// and version gates of each registry entry.
#include <cstdint>

#include "util/module/module_loader.h"

namespace tovra {
namespace Util {
namespace ModuleHelper {

namespace {

// cuDNN 8 numbers its versions major * 1000 + minor * 100 + patch. A missing
// cudnnGetVersion raises "cannot load func".
uint64_t cudnnVersion(const DependencyMap& libraries) {
    // Version 8.4.1 comes out as 8401. The lookup by at throws std::out_of_range when the library
    // is not in the map, so this suits only targets that list this DLL among their dependencies.
    return callFunction<uint64_t>(libraries.at("cudnn_ops_infer64_8.dll"), "cudnnGetVersion");
}

}  // namespace

ModuleLoader blasModuleLoader() {
    ModuleFuncName names;
    names.create = "createBlasInstance";
    names.destroy = "destroyBlasInstance";
    return ModuleLoader(ModuleLoadTarget({"tovra_blas.dll"}, {{"libiomp5md.dll"}}), names, false);
}

// The first two gates overlap: 8801 passes both, 8400 passes only the second and 8201 only the
// third. The order of the entries therefore matters wherever the first match is taken. Each target
// names its own module file first and the common tovra_cuda.dll second. The last target has no
// gate; its libraries do not include the one that cudnnVersion asks.
std::vector<ModuleLoadTarget> cudaModuleLoadTargets() {
    const std::vector<std::string> cudnn8 = {"cudnn_cnn_infer64_8.dll", "cudnn_ops_infer64_8.dll",
                                             "cudnn_ops_train64_8.dll"};
    // Puts the three cuDNN libraries behind the given ones and wraps the result as a single set,
    // where the last target spells out three sets. This lambda refers to the local cudnn8 and must
    // not outlive the function; the gates capture nothing, so they can be returned inside the
    // targets.
    const auto with = [&cudnn8](std::vector<std::string> first) {
        first.insert(first.end(), cudnn8.begin(), cudnn8.end());
        return std::vector<std::vector<std::string>>{first};
    };
    return {
        {{"tovra_cuda_8_8.dll", "tovra_cuda.dll"},
         with({"zlibwapi.dll", "cublasLt64_12.dll", "cublas64_12.dll"}),
         [](const DependencyMap& libraries) { return cudnnVersion(libraries) >= 8800; }},
        {{"tovra_cuda_8_3.dll", "tovra_cuda.dll"},
         with({"zlibwapi.dll", "cublasLt64_11.dll", "cublas64_11.dll"}),
         [](const DependencyMap& libraries) { return cudnnVersion(libraries) >= 8300; }},
        {{"tovra_cuda_8.dll", "tovra_cuda.dll"},
         with({"cublasLt64_11.dll", "cublas64_11.dll"}),
         [](const DependencyMap& libraries) { return cudnnVersion(libraries) < 8300; }},
        {{"tovra_cuda_7.dll", "tovra_cuda.dll"},
         {{"cublasLt64_10.dll", "cublas64_10.dll", "cudnn64_7.dll"},
          {"cublas64_100.dll", "cudnn64_7.dll"},
          {"cublas64_91.dll", "cudnn64_7.dll"}}},
    };
}

ModuleLoader cudaModuleLoader() { return ModuleLoader(cudaModuleLoadTargets(), acceleratorFuncNames(""), false); }

ModuleLoader vulkanModuleLoader() {
    return ModuleLoader(ModuleLoadTarget({"tovra_vulkan.dll"}, {{"vulkan-1.dll"}}),
                        acceleratorFuncNames("releaseResources"), true);
}

// The loaders share one set of function names and differ in module file and dependencies. Each is
// paired with its file name, in the order of the table.
std::vector<std::pair<std::string, ModuleLoader>> remoteModuleLoaders() {
    ModuleFuncName names;
    names.create = "createRemoteInstance";
    names.destroy = "destroyRemoteInstance";
    names.static_functions = {{"getNodeCount", "getNodeCount"}, {"getNodeSpec", "getNodeSpec"}};
    const std::pair<const char*, std::vector<std::string>> table[] = {
        {"tovra_remote.dll", {"libzmq-v142-mt-4_3_3.dll"}},
        {"tovra_remote_velnox.dll", {"velnox210.dll"}},
        {"tovra_remote_velnox_zmq.dll", {"velnox210.dll", "libzmq-v142-mt-4_3_3.dll"}},
    };
    std::vector<std::pair<std::string, ModuleLoader>> loaders;
    // The braces around entry.second make its libraries one set, so the two DLLs of the last row
    // belong together and are not alternatives.
    for (const auto& entry : table)
        loaders.emplace_back(entry.first, ModuleLoader(ModuleLoadTarget({entry.first}, {entry.second}), names, false));
    return loaders;
}

}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
