// A dependency library; as cuDNN it reports the version set by the tests.
#include "stub_export.h"

#ifndef STUB_CUDNN_VERSION
#define STUB_CUDNN_VERSION 0
#endif

namespace {
unsigned long version = STUB_CUDNN_VERSION;
}

STUB_EXPORT unsigned long cudnnGetVersion() { return version; }
STUB_EXPORT void stubSetCudnnVersion(unsigned long v) { version = v; }
