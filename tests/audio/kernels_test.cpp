// Each instruction-set form of a kernel gives the portable form's bits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fft.h"
#include "fft_kernels.h"
#include "mel_kernels.h"

namespace {

// Two copies of the same input go through the stages in lockstep, one per form, and are compared
// after every stage. The ASSERT ends the test at the first difference, so its message names the
// stage that went wrong instead of a later one that merely inherited bad values.
TEST(AudioFftKernels, Avx2StageEqualsPortableStage) {
    // GTEST_SKIP returns from the test body, so no AVX2 instruction is reached on a processor that
    // would raise an illegal-instruction fault.
    if (!tovra::audio::radix4_avx2_usable()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    for (int n : {4, 8, 16, 32, 64, 256, 1024, 8192}) {
        for (bool inverse : {false, true}) {
            tovra::audio::FftTable& cache = tovra::audio::FftTable::instance();
            const std::vector<float>& table = inverse ? cache.ref_inv_table(n) : cache.ref_table(n);
            std::vector<float> a(2 * n);
            // A fixed, repeatable spread of values between -5 and about 5.43, because the
            // remainder lies in 0 to 1012. Even for n = 8192 the product stays near 130 million,
            // well inside int.
            for (int i = 0; i < 2 * n; ++i) a[i] = float((i * 7919) % 1013) / 97.0f - 5.0f;
            std::vector<float> b = a;
            long long step = 12;
            // The block shrinks by four as step grows by four, so block * step stays at 12 n: n =
            // 64 runs blocks 64, 16 and 4 with steps 12, 48 and 192. For an odd power of two the
            // loop stops early: n = 32 runs 32 and 8, and the remaining factor of two is left out
            // here.
            for (int block = n; block >= 4; block /= 4, step *= 4) {
                tovra::audio::radix4_stage_portable(a.data(), n, block, table.data(), step, inverse);
                tovra::audio::radix4_stage_avx2(b.data(), n, block, table.data(), step, inverse);
                // memcmp compares bits, so it also tells -0 from +0, which a float comparison
                // would let pass.
                ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)))
                    << "n " << n << " block " << block << (inverse ? " inverse" : "");
            }
        }
    }
}

TEST(AudioFftKernels, Avx2MergeEqualsPortableMerge) {
    if (!tovra::audio::radix4_avx2_usable()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    // These are odd powers of two, the lengths whose division by four ends at a block of 2, as in
    // 32, 8, 2.
    for (int n : {2, 8, 32, 2048}) {
        std::vector<float> a(2 * n);
        for (int i = 0; i < 2 * n; ++i) a[i] = float((i * 613) % 101) / 7.0f - 6.0f;
        std::vector<float> b = a;
        tovra::audio::fft_pow2_merge_portable(a.data(), n);
        tovra::audio::fft_pow2_merge_avx2(b.data(), n);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << n;
    }
}

TEST(AudioFftKernels, Avx2BitReversalEqualsPortable) {
    if (!tovra::audio::radix4_avx2_usable()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    // Lengths 1 and 2 have nothing to exchange, since reversing zero bits or one bit changes no
    // index; they check that the vector form leaves such short input alone.
    for (int n : {1, 2, 4, 8, 16, 32, 512, 4096}) {
        std::vector<float> a(2 * n);
        // Each float is different, so a misplaced value or a swapped real and imaginary part shows
        // up. The values are small whole numbers, exact in float, and plain equality is enough for
        // them.
        for (int i = 0; i < 2 * n; ++i) a[i] = float(i);
        std::vector<float> b = a;
        tovra::audio::bit_reverse_portable(a.data(), n);
        tovra::audio::bit_reverse_avx2(b.data(), n);
        EXPECT_EQ(a, b) << n;
    }
    // 8 values: 1 <-> 4 and 3 <-> 6 trade places.
    std::vector<float> v(16);
    // Integer division gives both parts of value k the number k, so an entry after the permutation
    // names the index it came from.
    for (int i = 0; i < 16; ++i) v[i] = float(i / 2);
    tovra::audio::bit_reverse_portable(v.data(), 8);
    // Entry i is i with its three bits read backwards: 3 is 011 and becomes 110, which is 6, while
    // 2 (010) and 5 (101) read the same both ways and stay.
    const float order[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v[2 * i], order[i]) << i;
}

TEST(AudioFftKernels, Avx2GeneralLengthStepsEqualPortable) {
    if (!tovra::audio::radix4_avx2_usable()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    struct Case {
        int n, len, factor;  // factor 1: a plain DFT block of len values
    };
    // With span = len * factor, the cases give between 1 block (97 of 97) and 142 blocks (1000 /
    // 7, rounded down). 7 does not divide 1000, which does not matter here: the test needs equal
    // arguments for both forms, not a true transform.
    for (const Case c : {Case{97, 97, 1}, Case{400, 5, 1}, Case{30, 3, 1}, Case{400, 5, 5}, Case{400, 200, 2},
                         Case{441, 49, 3}, Case{1000, 7, 1}, Case{1000, 5, 2}, Case{480, 3, 5}}) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " len " + std::to_string(c.len) + " factor " +
                     std::to_string(c.factor));
        const std::vector<float>& table = tovra::audio::FftTable::instance().ref_table(c.n);
        const int span = c.len * c.factor;
        const int count = c.n / span;
        std::vector<float> in(2 * size_t(span));
        for (size_t i = 0; i < in.size(); ++i) in[i] = float((i * 7919) % 1013) / 97.0f - 5.0f;
        std::vector<float> a(in.size(), 0.0f), b(in.size(), 0.0f);
        if (c.factor == 1) {
            tovra::audio::dft_block_portable(in.data(), a.data(), c.len, 0, table.data(), count);
            tovra::audio::dft_block_avx2(in.data(), b.data(), c.len, table.data(), count);
        } else {
            // One call handles a single q, so the loop over all factors is needed before the whole
            // span can be compared.
            for (int q = 0; q < c.factor; ++q) {
                tovra::audio::combine_block_portable(in.data(), a.data(), c.len, c.factor, q, 0, table.data(), count);
                tovra::audio::combine_block_avx2(in.data(), b.data(), c.len, c.factor, q, table.data(), count);
            }
        }
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));

        // Four blocks side by side give each block's own result.
        if (count >= 4) {
            // This needs at least four blocks in the transform, so the cases with a count of 1 or
            // 3 stop before it. The input is new, with four different blocks, so a block taken
            // from the wrong place changes the result.
            std::vector<float> in4(4 * in.size());
            for (size_t i = 0; i < in4.size(); ++i) in4[i] = float((i * 613) % 509) / 31.0f - 8.0f;
            std::vector<float> one(in4.size(), 0.0f), four(in4.size(), 0.0f);
            for (int blk = 0; blk < 4; ++blk) {
                // Blocks lie back to back, counted in floats: for len 5 and factor 1 a block has
                // 10 floats, and the four start at 0, 10, 20 and 30.
                const size_t at = blk * in.size();
                if (c.factor == 1) {
                    tovra::audio::dft_block_portable(in4.data() + at, one.data() + at, c.len, 0, table.data(), count);
                } else {
                    for (int q = 0; q < c.factor; ++q) {
                        tovra::audio::combine_block_portable(in4.data() + at, one.data() + at, c.len, c.factor, q, 0,
                                                             table.data(), count);
                    }
                }
            }
            if (c.factor == 1) {
                tovra::audio::dft_blocks4_avx2(in4.data(), four.data(), c.len, table.data(), count);
            } else {
                // There is no q argument here: one call has to give what the loop over q and over
                // the four blocks gave above.
                tovra::audio::combine_blocks4_avx2(in4.data(), four.data(), c.len, c.factor, table.data(), count);
            }
            EXPECT_EQ(0, std::memcmp(one.data(), four.data(), one.size() * sizeof(float)));
        }
    }
}

TEST(AudioFftKernels, Avx2SplitByTwoEqualsPortable) {
    if (!tovra::audio::radix4_avx2_usable()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    // Every length is even, as a split into two equal halves requires.
    for (int c : {2, 6, 8, 10, 50, 400}) {
        std::vector<float> in(2 * c);
        for (int i = 0; i < 2 * c; ++i) in[i] = float(i);
        // The input holds no negative number, so an entry that just one form leaves unwritten
        // stays at -1 and breaks the equality.
        std::vector<float> a(2 * c, -1.0f), b(2 * c, -1.0f);
        tovra::audio::split_block_portable(in.data(), a.data(), c, 2);
        tovra::audio::split_block2_avx2(in.data(), b.data(), c);
        EXPECT_EQ(a, b) << c;
    }
    // 3 interleaved sub-sequences of 2: 0 1 2 3 4 5 -> 0 3 1 4 2 5.
    std::vector<float> in(12), out(12);
    for (int i = 0; i < 12; ++i) in[i] = float(i / 2);
    tovra::audio::split_block_portable(in.data(), out.data(), 6, 3);
    const float order[6] = {0, 3, 1, 4, 2, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[2 * i], order[i]) << i;
}

TEST(AudioMelKernels, Avx2BandsEqualPortableBands) {
    if (!tovra::audio::mel_avx2_usable()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    using tovra::audio::kMelBandGroup;
    using tovra::audio::kMelFrameBlock;
    // All four lengths are odd, so a loop that takes bins in groups of an even size has a
    // remainder to handle; length 1 is nothing but remainder.
    for (int freq_n : {1, 7, 201, 257}) {
        for (int rows = 1; rows <= kMelBandGroup; ++rows) {
            std::vector<std::vector<float>> w(rows, std::vector<float>(freq_n));
            // Only the first rows pointers get set below. A kernel that read past rows would
            // follow an uninitialised pointer, so both forms have to respect the count.
            const float* rows_of[kMelBandGroup];
            for (int r = 0; r < rows; ++r) {
                for (int k = 0; k < freq_n; ++k) w[r][k] = float((k * 31 + r * 5) % 17) / 13.0f;
                rows_of[r] = w[r].data();
            }
            std::vector<float> block(size_t(freq_n) * kMelFrameBlock);
            for (size_t i = 0; i < block.size(); ++i) block[i] = float((i * 7919) % 1009) / 3.0f;
            float a[kMelBandGroup * kMelFrameBlock], b[kMelBandGroup * kMelFrameBlock];
            tovra::audio::mel_block_bands_portable(a, rows_of, rows, block.data(), freq_n);
            tovra::audio::mel_block_bands_avx2(b, rows_of, rows, block.data(), freq_n);
            // The comparison stops after rows * kMelFrameBlock floats, because a and b start
            // uninitialised and what lies beyond belongs to bands that were not asked for.
            EXPECT_EQ(0, std::memcmp(a, b, sizeof(float) * rows * kMelFrameBlock)) << freq_n << " " << rows;
        }
    }
}

}  // namespace
