#pragma once

namespace tovra {
namespace audio {

// Whether the AVX2 kernels may run. The audio library has no CPU record of
// its own, so this one check, compiled without wider flags, serves the engine
// and the audio kernels in both libraries.
bool cpuHasAvx2();

}  // namespace audio
}  // namespace tovra
