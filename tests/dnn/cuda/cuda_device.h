// Whether a CUDA device is at hand, and if not, why: the tests that need one
// skip with the runtime's status and text.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdio>
#include <string>

namespace tovra_test {

inline bool cudaDevicePresent(std::string& reason) {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess) {
        reason =
            "cudaGetDeviceCount: " + std::to_string(static_cast<int>(status)) + " (" + cudaGetErrorString(status) + ")";
        return false;
    }
    if (count <= 0) {
        reason = "cudaGetDeviceCount: 0 devices";
        return false;
    }
    return true;
}

// The module's libraries are found through the dynamic linker's cache; the
// names ldconfig -p does not list go into missing. Nothing is loaded.
inline bool cudaLibrariesCached(std::string& missing) {
    std::string listing;
    if (FILE* pipe = popen("/sbin/ldconfig -p", "r")) {
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) listing.append(chunk, got);
        pclose(pipe);
    }
    missing.clear();
    for (const char* name : {"libcudnn.so.9", "libcublas.so.13", "libcublasLt.so.13"})
        if (listing.find(std::string("\t") + name + " ") == std::string::npos) missing += std::string(" ") + name;
    return missing.empty();
}

}  // namespace tovra_test

// Skips the running test unless ldconfig -p lists the module's libraries.
#define TOVRA_REQUIRE_CUDA_LIBRARIES()                                         \
    do {                                                                       \
        std::string tovraMissingLibraries;                                     \
        if (!tovra_test::cudaLibrariesCached(tovraMissingLibraries))           \
            GTEST_SKIP() << "ldconfig -p lacks" << tovraMissingLibraries;      \
    } while (0)

// Skips the running test unless a CUDA device is at hand.
#define TOVRA_REQUIRE_CUDA_DEVICE()                                    \
    do {                                                               \
        std::string tovraNoDeviceReason;                               \
        if (!tovra_test::cudaDevicePresent(tovraNoDeviceReason))       \
            GTEST_SKIP() << "no CUDA device: " << tovraNoDeviceReason; \
    } while (0)
