// Instruction-set forms of the mel band sum over a block of frames. Every form
// adds bin by bin in ascending order with a separate multiply and add, so all
// give the same bits.
#pragma once

#include "audio/lunsek/cpu_support.h"

namespace tovra {
namespace audio {

// Frames summed together by one call.
constexpr int kMelFrameBlock = 16;

// Bands summed by one call.
constexpr int kMelBandGroup = 4;

// For each of `rows` filters (at most kMelBandGroup):
// bands[row * kMelFrameBlock + b] = sum over k of weights[row][k] * block[k * kMelFrameBlock + b].
void mel_block_bands_portable(float* bands, const float* const* weights, int rows, const float* block, int freq_n);
void mel_block_bands_avx2(float* bands, const float* const* weights, int rows, const float* block, int freq_n);

inline bool mel_avx2_usable() { return cpuHasAvx2(); }

}  // namespace audio
}  // namespace tovra
