// A BLAS module that counts the objects made and destroyed through it.
#include <atomic>
#include <memory>
#include <string>

#include "core/blas/blas_module.h"
#include "stub_export.h"

namespace {

// Atomic because instances are bound and released from several threads at once. The counters live
// in this library, so unloading it can reset them.
std::atomic<int> creates{0};
std::atomic<int> destroys{0};

class StubBlas : public tovra::blas::BlasModule {
public:
    bool isBlasEnabled() override { return true; }
    std::shared_ptr<std::string> getBlasProvider() override { return provider; }
    // Computes nothing and leaves the output buffer as it was.
    void sgemm(bool, bool, unsigned, unsigned, unsigned, float, const float*, unsigned, const float*, unsigned, float,
               float*, unsigned) override {}
    void sgemv(bool, unsigned, unsigned, float, const float*, unsigned, const float*, unsigned, float, float*,
               unsigned) override {}

private:
    std::shared_ptr<std::string> provider = std::make_shared<std::string>("StubBLAS");
};

}  // namespace

// The caller owns the raw pointer and has to return it through destroyBlasInstance, or the two
// counts drift apart.
STUB_EXPORT tovra::blas::BlasModule* createBlasInstance() {
    ++creates;
    return new StubBlas();
}

STUB_EXPORT void destroyBlasInstance(tovra::blas::BlasModule* object) {
    if (!object) return;
    ++destroys;
    delete object;
}

STUB_EXPORT void stubBlasCounts(int* made, int* destroyed) {
    *made = creates;
    *destroyed = destroys;
}
