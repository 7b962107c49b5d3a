/*
 * Reads activation parameters out of blobs that the kernels hold only weakly. Each read first
 * turns the weak reference into an owning one, throwing if the blob is gone, and then takes the
 * CPU tensor. Clip bounds given as plain floats skip all of this.
 */
#include "core/simd/activation_blob.h"

#include "core/graph/blob.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

std::shared_ptr<const Blob> lockBound(const BlobRef& blob) {
    std::shared_ptr<const Blob> bound = blob.lock();
    if (!bound) throw Util::Exceptions::TovraInvalidState("activation parameter blob has been released");
    return bound;
}

}  // namespace

ClipBounds::ClipBounds(float lower, float upper) : lower(lower), upper(upper) {}

ClipBounds::ClipBounds(BlobRef lowerBlob, BlobRef upperBlob)
    : lowerBlob_(std::move(lowerBlob)), upperBlob_(std::move(upperBlob)), fromBlobs_(true) {}

// Both blobs are read again on each call. If the second read throws, lower already has its new
// value while upper keeps the old one.
void ClipBounds::read() {
    if (!fromBlobs_) return;
    lower = read_first_value(lowerBlob_);
    upper = read_first_value(upperBlob_);
}

float read_first_value(const BlobRef& blob) { return lockBound(blob)->toTensor()[0]; }

PReluSlope read_prelu_slope(const BlobRef& blob) {
    const Tensor& slope = lockBound(blob)->toTensor();
    return prelu_slope_of(slope.data.get(), slope.shape.toVecShape());
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
