// An accelerator module reporting STUB_DEVICE_COUNT device entries; built
// once per variant with different definitions. While loaded, the tests can
// make it report another count or throw from its count function. Its objects carry only the
// leading slots of the accelerator interface, the ones the instance calls.
#include <atomic>
#include <cstring>
#include <memory>

#include "stub_export.h"

#ifndef STUB_DEVICE_COUNT
#define STUB_DEVICE_COUNT 2
#endif
#ifndef STUB_PROVIDER_ID
#define STUB_PROVIDER_ID 6
#endif
#ifndef STUB_PROVIDER_NAME
#define STUB_PROVIDER_NAME "StubGPU"
#endif

struct _DnnAcceleratorSpec {
    const char* id;
    int flags;
    const char* name;
};
struct TOVRAGraphicsInteropDesc {
    int type;
};

namespace tovra {
namespace dnn {
class DnnAcceleratorModule {
public:
    virtual ~DnnAcceleratorModule() = default;
    virtual std::weak_ptr<_DnnAcceleratorSpec> getCurrentAcceleratorSpec() = 0;
    virtual void setProfileMode(bool on) = 0;
    virtual void setSequentialMode(bool on) = 0;
};
}  // namespace dnn
}  // namespace tovra

namespace {

// The cache path is wide on Windows.
#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

const _DnnAcceleratorSpec specs[2] = {{"dev0", 0, "Stub Device"}, {"dev0-fp16", 2, "Stub Device (FP16)"}};

struct State {
    // Objects are made and destroyed from many threads.
    std::atomic<int> creates{0};
    std::atomic<int> destroys{0};
    std::atomic<int> releases{0};
    std::atomic<int> profile{-1};
    std::atomic<int> sequential{-1};
    PathChar cachePath[256] = {};
} state;

int deviceCount = STUB_DEVICE_COUNT;
bool throwFromCount = false;

class StubModule : public tovra::dnn::DnnAcceleratorModule {
public:
    explicit StubModule(const _DnnAcceleratorSpec& spec) : spec(std::make_shared<_DnnAcceleratorSpec>(spec)) {}
    std::weak_ptr<_DnnAcceleratorSpec> getCurrentAcceleratorSpec() override { return spec; }
    void setProfileMode(bool on) override { state.profile = on; }
    void setSequentialMode(bool on) override { state.sequential = on; }

private:
    std::shared_ptr<_DnnAcceleratorSpec> spec;
};

}  // namespace

STUB_EXPORT void getAcceleratorCount(int* out) {
    // Not a standard exception: the loader must survive whatever a module throws.
    if (throwFromCount) throw 42;
    if (out) *out = deviceCount;
}

STUB_EXPORT void stubSetAcceleratorCount(int count) { deviceCount = count; }
STUB_EXPORT void stubThrowFromCount(bool on) { throwFromCount = on; }

STUB_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* out, int index) {
    const short i = static_cast<short>(index);
    if (i >= 0 && i < STUB_DEVICE_COUNT && i < 2) *out = specs[i];
}

STUB_EXPORT void getAcceleratorProviderName(const char** out) { *out = STUB_PROVIDER_NAME; }
STUB_EXPORT void getAcceleratorProviderID(int* out) { *out = STUB_PROVIDER_ID; }
STUB_EXPORT void getAcceleratorProviderType(int* out) { *out = 2; }

STUB_EXPORT tovra::dnn::DnnAcceleratorModule* createDnnAcceleratorInstance(const char* id) {
    for (int i = 0; i < STUB_DEVICE_COUNT && i < 2; ++i)
        if (id && std::strcmp(id, specs[i].id) == 0) {
            ++state.creates;
            return new StubModule(specs[i]);
        }
    return nullptr;
}

STUB_EXPORT tovra::dnn::DnnAcceleratorModule* createDnnAcceleratorInstanceWithGraphicsInterop(
    const TOVRAGraphicsInteropDesc* desc) {
    if (!desc || desc->type != 21) return nullptr;
    ++state.creates;
    return new StubModule(specs[0]);
}

#ifndef STUB_NO_DESTROY
STUB_EXPORT void destroyDnnAcceleratorInstance(tovra::dnn::DnnAcceleratorModule* object) {
    if (!object) return;
    ++state.destroys;
    delete object;
}
#endif

STUB_EXPORT void setAcceleratorCachePath(const PathChar* path) {
    size_t i = 0;
    for (; i + 1 < sizeof(state.cachePath) / sizeof(PathChar) && path[i] != 0; ++i) state.cachePath[i] = path[i];
    state.cachePath[i] = 0;
}

STUB_EXPORT void checkAcceleratorError(const char** out) { *out = state.creates > 0 ? "stub pending error" : nullptr; }

STUB_EXPORT void releaseResources() { ++state.releases; }

// Read by the tests while the module is loaded.
STUB_EXPORT void stubAcceleratorState(int* counts, const PathChar** cachePath) {
    counts[0] = state.creates;
    counts[1] = state.destroys;
    counts[2] = state.releases;
    counts[3] = state.profile;
    counts[4] = state.sequential;
    *cachePath = state.cachePath;
}
