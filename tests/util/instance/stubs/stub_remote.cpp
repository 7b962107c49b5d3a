// A remote-execution module with two nodes; the node "refuses" makes an
// object that is not ready.
#include <atomic>
#include <cstring>

#include "stub_export.h"
#include "util/module/remote_module.h"

namespace {

// Atomic because several threads may bind nodes at the same time.
std::atomic<int> creates{0};
std::atomic<int> destroys{0};

class StubRemote : public tovra::remote::RemoteModule {
public:
    // Readiness is fixed at construction, which lets a test meet an object that exists but must be
    // refused.
    explicit StubRemote(bool ready) : ready(ready) {}
    bool isReady() override { return ready; }
    int openStream(const void*, unsigned) override { return 0; }
    int openWeight(const void*, unsigned) override { return 0; }

private:
    bool ready;
};

}  // namespace

STUB_EXPORT void getNodeCount(int* out) { *out = 2; }

// An index other than 0 or 1 leaves the output untouched.
STUB_EXPORT void getNodeSpec(_RemoteNodeSpec* out, short index) {
    if (index == 0) *out = _RemoteNodeSpec{"node-a", 11, 12, "Alpha", {}};
    if (index == 1) *out = _RemoteNodeSpec{"refuses", 21, 22, "Beta", {}};
}

// The refusing node gets a real, counted object too, so its creation must be matched by a
// destroyRemoteInstance call. The node name must not be null.
STUB_EXPORT tovra::remote::RemoteModule* createRemoteInstance(const char* node) {
    ++creates;
    return new StubRemote(std::strcmp(node, "refuses") != 0);
}

STUB_EXPORT void destroyRemoteInstance(tovra::remote::RemoteModule* object) {
    ++destroys;
    delete object;
}

STUB_EXPORT void stubRemoteCounts(int* made, int* destroyed) {
    *made = creates;
    *destroyed = destroys;
}
