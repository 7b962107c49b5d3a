// Instruction-set forms of the radix-4 stage of the power-of-two FFT. Each
// computes the same butterflies as the portable stage in fft.cpp, with the
// same operations in the same order, so every form gives the same bits.
#pragma once

#include "audio/lunsek/cpu_support.h"

namespace tovra {
namespace audio {

// Hands a product on as a rounded value: the compiler may not fuse it with
// the following add into one multiply-add, which rounds once instead of twice.
template <typename V>
inline V rounded(V v) {
    asm("" : "+x"(v));
    return v;
}

// One radix-4 stage over all blocks of length block (a power of two, at
// least 4); column i reads the twiddle group at table + i * step.
void radix4_stage_portable(float* v, int n, int block, const float* table, long long step, bool inverse);
void radix4_stage_avx2(float* v, int n, int block, const float* table, long long step, bool inverse);

// The closing radix-2 pass over consecutive pairs.
void fft_pow2_merge_portable(float* v, int n);
void fft_pow2_merge_avx2(float* v, int n);

// The bit-reversal permutation of n complex values (n a power of two).
void bit_reverse_portable(float* v, int n);
void bit_reverse_avx2(float* v, int n);

// The split of one block of c values by the factor p: value k + p l moves to
// k (c / p) + l, so the p interleaved sub-sequences become contiguous.
void split_block_portable(const float* in, float* out, int c, int p);
void split_block2_avx2(const float* in, float* out, int c);

// Plain DFT of one block of len values (outputs j_begin ... len - 1); the
// length-len twiddle m is entry m * count of the length-n table.
void dft_block_portable(const float* in, float* out, int len, int j_begin, const float* table, int count);
void dft_block_avx2(const float* in, float* out, int len, const float* table, int count);

// One combination of factor sub-transforms of len values into outputs
// q * len + m (m from m_begin) of a block of factor * len values.
void combine_block_portable(const float* in, float* out, int len, int factor, int q, int m_begin, const float* table,
                            int count);
void combine_block_avx2(const float* in, float* out, int len, int factor, int q, const float* table, int count);

// The same for four consecutive blocks at once (blocks of len or
// factor * len values), for blocks too short to fill a register.
void dft_blocks4_avx2(const float* in, float* out, int len, const float* table, int count);
void combine_blocks4_avx2(const float* in, float* out, int len, int factor, const float* table, int count);

// Whether the AVX2 form can run on this processor.
inline bool radix4_avx2_usable() { return cpuHasAvx2(); }

}  // namespace audio
}  // namespace tovra
