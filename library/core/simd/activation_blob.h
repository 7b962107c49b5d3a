// What the blob-bound kernels (clip, PRelu) read in start(). The blob's
// errors pass through unchanged; a blob that has already been released is
// refused with TovraInvalidState rather than dereferenced.
#pragma once

#include "core/simd/activation.h"
#include "core/simd/prelu_slope.h"

namespace tovra {
namespace core {
namespace simd {

// Element 0 of the blob's CPU tensor.
float read_first_value(const BlobRef& blob);

// The binding of the blob's CPU tensor as a PRelu slope.
PReluSlope read_prelu_slope(const BlobRef& blob);

// The two bounds of a clip kernel: fixed, or read from their blobs at every
// start() (lower first), so a kernel kept across inferences follows them.
// Out of line and never copied: the kernels that hold one are compiled under
// different instruction-set flags.
class ClipBounds {
public:
    ClipBounds(float lower, float upper);
    ClipBounds(BlobRef lowerBlob, BlobRef upperBlob);
    ClipBounds(const ClipBounds&) = delete;
    ClipBounds& operator=(const ClipBounds&) = delete;

    void read();

    // Undefined for blob-bound bounds until the first read().
    float lower = 0.0f;
    float upper = 0.0f;

private:
    BlobRef lowerBlob_;
    BlobRef upperBlob_;
    bool fromBlobs_ = false;
};

}  // namespace simd
}  // namespace core
}  // namespace tovra
