// A dependency library; as cuDNN it reports the version set by the tests.
#include <cstdint>

#include "stub_export.h"

#ifndef STUB_CUDNN_VERSION
#define STUB_CUDNN_VERSION 0
#endif

namespace {
uint64_t version = STUB_CUDNN_VERSION;
}

#ifndef STUB_NO_CUDNN_VERSION
STUB_EXPORT uint64_t cudnnGetVersion() { return version; }
#endif
STUB_EXPORT void stubSetCudnnVersion(uint64_t v) { version = v; }
