// The fence after a range of streamed runs: the chained passes and the
// chained batch normalisation write some outputs by whole lines past the
// caches and leave the fence to their caller, once a range (a fence after
// every run of a 2048-float piece or a 7x7 plane cost more than the stream
// saved).
#pragma once

#include <cstddef>

namespace tovra {
namespace core {
namespace simd {

// Orders this thread's streamed stores before its later stores.
void stream_fence();

// Copies count floats from `from` to `to`, the 16-byte runs of `to` past the
// caches, unfenced (the caller fences).
void stream_copy(const float* from, float* to, size_t count);

}  // namespace simd
}  // namespace core
}  // namespace tovra
