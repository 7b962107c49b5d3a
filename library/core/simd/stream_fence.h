// The fence after a range of streamed runs: the chained passes and the
// chained batch normalisation write some outputs by whole lines past the
// caches and leave the fence to their caller, once a range (a fence after
// every run of a 2048-float piece or a 7x7 plane cost more than the stream
// saved).
#pragma once

namespace tovra {
namespace core {
namespace simd {

// Orders this thread's streamed stores before its later stores.
void stream_fence();

}  // namespace simd
}  // namespace core
}  // namespace tovra
