// The pointwise kernels, every member through its creator, against a direct
// convolution in double precision: plane lengths that give every step width,
// channel counts that give one and two input-channel blocks and several
// output-channel splits, ranks 0 to 3, pools of 1, 3 and 8 threads with the
// same bits, the fused activations, the tensors' memory edges and failed
// allocations.
#include "core/simd/pointwise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "convolution_test_support.h"
#include "kernel_test_support.h"
#include "tile_recorder.h"
#include "core/graph/blob/buffer.h"
#include "core/simd/activation_creators.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

struct Family {
    using Member = KernelMember<decltype(&create_pointwise_nd_nosimd)>;
    static const std::vector<Member>& members() {
        static const std::vector<Member> m = isaMembers(create_pointwise_nd_avx512, create_pointwise_nd_avx2,
                                                        create_pointwise_nd_sse2, create_pointwise_nd_nosimd);
        return m;
    }
    static std::shared_ptr<Convolution> make(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                             const ConvGeometry& g) {
        return m.create(instance, g.nd(), g.out_channels(), g.in_per_group);
    }
};
using Harness = ConvolutionMembers<Family>;
using Member = Family::Member;
const std::vector<Member>& kMembers = Family::members();
constexpr auto expectNear = &Harness::expectNear;
constexpr auto load = &Harness::load;
constexpr auto run = &Harness::run;
constexpr auto make = &Family::make;

// A 1x...x1 convolution over these spatial extents.
ConvGeometry pw(std::string name, unsigned batch, unsigned in, unsigned out, std::vector<unsigned> sizes,
                bool bias = true) {
    ConvGeometry g;
    g.name = std::move(name);
    g.batch = batch;
    g.in_per_group = in;
    g.out_per_group = out;
    const size_t n = sizes.size();
    g.in_sizes = std::move(sizes);
    g.kernel = g.stride = g.dilation = std::vector<unsigned>(n, 1);
    g.pad_begin = g.pad_end = std::vector<unsigned>(n, 0);
    g.bias = bias;
    return g;
}

std::vector<ConvGeometry> cases() {
    return {
        // Planes of 1, 60 (16, 16, 16, 8, 4), 64 and 70 (64, then 4 and 2).
        pw("pl1", 1, 5, 7, {1}),
        pw("pl60", 1, 7, 9, {6, 10}),
        pw("pl64", 1, 8, 8, {8, 8}),
        pw("pl70", 1, 6, 5, {7, 10}),
        pw("pl70_no_bias", 1, 6, 5, {7, 10}, false),
        // Input-channel blocks: 3 (one of 4), 64, 256, 257 (130 and 127), 300 (150 and 150).
        pw("in3", 1, 3, 8, {5, 13}),
        pw("in64", 1, 64, 12, {70}),
        pw("in256", 1, 256, 9, {9, 9}),
        pw("in257", 1, 257, 6, {5, 13}),
        pw("in300", 1, 300, 7, {66}),
        // Output channels: 6 (4 and 2 rows); 33 on 4x4 (splits of 16, 16 and 1).
        pw("out6", 1, 5, 6, {3, 7}),
        pw("out33_4x4", 1, 12, 33, {4, 4}),
        pw("batch3", 3, 10, 11, {5, 7}),
        // Ranks 0 to 3.
        pw("nd0", 2, 9, 13, {}),
        pw("nd1", 1, 9, 13, {37}),
        pw("nd3", 2, 7, 10, {3, 4, 5}),
        // Work enough for several jobs: ranges start inside planes (at
        // position block 2 and 1 of an 8x8 plane on 3 threads) and cross
        // images and splits.
        pw("jobs_pl64_batch2", 2, 256, 384, {8, 8}),
        pw("jobs_in300_out96", 2, 300, 96, {12, 13}),
        pw("jobs_out40_split", 1, 520, 40, {7, 7}),
        // Ranges of output channels by runs of position blocks, moved to whole
        // 64-position steps where that is cheaper: splits that do not divide
        // the channels (130 and 44), runs that cross images of 7 and 100
        // blocks, and the 4-position block that ends a 14x14 plane.
        pw("split_pl196_out130_in300", 1, 300, 130, {14, 14}),
        pw("split_batch3_pl100_out64_in256", 3, 256, 64, {10, 10}),
        pw("split_pl784_out44_in200", 1, 200, 44, {28, 28}),
        pw("split_batch2_pl1600_out24_in64", 2, 64, 24, {40, 40}),
        // Ranges in multiples of 4 on 64-position steps, each ending in a
        // partial register tile (8 of 32 at 8 threads, 3 of 88 at 3).
        pw("split_pl169_out256_in64", 1, 64, 256, {13, 13}),
        // Register tiles of 12 channels by 32 positions read in place, with
        // reduction blocks of 256: one above and below each.
        pw("tile_pl33_out11", 1, 9, 11, {3, 11}),
        pw("tile_pl31_out13_in255", 1, 255, 13, {31}),
        pw("tile_pl97_out25_in257", 2, 257, 25, {97}),
        pw("tile_pl16_out12_in512", 1, 512, 12, {4, 4}),
        pw("tile_pl49_out36_in513", 1, 513, 36, {7, 7}),
        // Planes that end in 9 to 15 positions after whole 16-position steps:
        // 13x13 over two reduction blocks, 73 on two images, 31 over 257
        // channels.
        pw("tail_pl169_out320_in300", 1, 300, 320, {13, 13}),
        pw("tail_pl73_out70_in40_batch2", 2, 40, 70, {73}),
        pw("tail_pl31_out13_in257", 1, 257, 13, {31}),
        // The same on 6 channels by 16 positions (one pool thread only): 7
        // outputs stay on the blocks, 8 and 13 take the panels; planes one
        // below and above a panel of 16.
        pw("panel6_out7_pl63", 1, 9, 7, {7, 9}),
        pw("panel6_out8_pl15_in255", 1, 255, 8, {3, 5}),
        pw("panel6_out13_pl17_in257", 2, 257, 13, {17}),
        // On one thread the AVX2 panels also take any plane of more than one
        // position whose input has more channels than the output and than
        // the direct form reads (32): 33 to 8 on 3024 positions and 257 to
        // 100 on large planes, 32 to 8 and 8 to 8 stay on the blocks, one
        // position keeps the single-position form, and so do planes of 3025
        // positions (55x55) or more into 32 outputs or fewer (33 takes the
        // panels);
        // on the larger pools only planes of 196 positions or more (195
        // stays on the blocks) of 2^24 multiply-adds or more (one on each
        // side of it on 196 and 784 positions).
        pw("narrow_in33_out8_pl3136", 1, 33, 8, {56, 56}),
        pw("narrow_in33_out8_pl3135", 1, 33, 8, {55, 57}),
        pw("narrow_in33_out8_pl3025", 1, 33, 8, {55, 55}),
        pw("narrow_in33_out8_pl3024", 1, 33, 8, {54, 56}),
        pw("narrow_in48_out32_pl3136", 1, 48, 32, {56, 56}),
        pw("narrow_in48_out33_pl3136", 1, 48, 33, {56, 56}),
        pw("narrow_in32_out8_pl130", 1, 32, 8, {10, 13}),
        pw("narrow_in8_out8_pl193", 1, 8, 8, {193}),
        pw("narrow_in257_out100_pl197_batch2", 2, 257, 100, {197}),
        pw("narrow_in300_out64_pl1_batch3", 3, 300, 64, {1, 1}),
        pw("narrow_in300_out80_pl783", 1, 300, 80, {27, 29}),
        pw("narrow_in300_out80_pl784_batch2", 2, 300, 80, {28, 28}),
        pw("narrow_in257_out83_pl784", 1, 257, 83, {28, 28}),
        pw("narrow_in256_out84_pl784", 1, 256, 84, {28, 28}),
        pw("narrow_in600_out150_pl195", 1, 600, 150, {13, 15}),
        pw("narrow_in600_out150_pl196_batch2", 2, 600, 150, {14, 14}),
        pw("narrow_in401_out213_pl196", 1, 401, 213, {14, 14}),
        pw("narrow_in401_out214_pl196", 1, 401, 214, {14, 14}),
        // At one thread on AVX2 each 6-row tile takes every 64-position step
        // of a plane in turn where the weights pass 32 KiB and the plane's
        // source takes at most a quarter of L2: 170 outputs (a last tile of
        // 2 rows) on 14x14 over two images, 420 on 28x28 (12 steps and a
        // 16-position tail), 130 from 64 inputs; 32 KiB of weights and 200
        // inputs on 14x14 (a source over 128 KiB) keep the steps.
        pw("tile_rows_in100_out170_pl196_batch2", 2, 100, 170, {14, 14}),
        pw("tile_rows_in40_out420_pl784", 1, 40, 420, {28, 28}),
        pw("tile_rows_in64_out130_pl196", 1, 64, 130, {14, 14}),
        pw("tile_rows_kept_in64_out128_pl196", 1, 64, 128, {14, 14}),
        pw("tile_rows_kept_in200_out700_pl196", 1, 200, 700, {14, 14}),
        // The 64-position steps read chunks of up to 96 input rows in place
        // on AVX2 where the pitch is whole lines and not a multiple of 512
        // bytes: 144 inputs in two chunks whose partial sums pass through the
        // rows, 97 in chunks of 49 and 48 with a last tile of one row, 40 on
        // 28x28; 100 inputs on 28x28 and a pitch of 1024 floats are copied.
        pw("inplace_in144_out24_pl3136", 1, 144, 24, {56, 56}),
        pw("inplace_in97_out25_pl3136", 1, 97, 25, {56, 56}),
        pw("inplace_in40_out120_pl784", 1, 40, 120, {28, 28}),
        pw("inplace_copied_in100_out110_pl784", 1, 100, 110, {28, 28}),
        pw("inplace_copied_in40_out44_pl1024", 1, 40, 44, {32, 32}),
        // The panels also take planes of 196 positions or more from 256
        // input channels or more into as many or more outputs at one thread,
        // and from 160 where the weights take at most 2^17 floats; 159
        // inputs, 160 into 820 outputs and 195 positions stay on the blocks.
        pw("wide_in256_out259_pl196", 1, 256, 259, {14, 14}),
        pw("wide_in255_out255_pl784", 1, 255, 255, {28, 28}),
        pw("wide_in300_out300_pl195", 1, 300, 300, {5, 39}),
        pw("wide_in160_out160_pl196", 1, 160, 160, {14, 14}),
        pw("wide_in159_out163_pl784", 1, 159, 163, {28, 28}),
        pw("wide_in160_out819_pl196", 1, 160, 819, {14, 14}),
        pw("wide_in160_out820_pl196", 1, 160, 820, {14, 14}),
        // The panels take planes of 169 to 195 positions from 256 inputs
        // into as many or more at one thread (195 above); 168 positions stay
        // on the blocks.
        pw("wide_in256_out263_pl169", 1, 256, 263, {13, 13}),
        pw("wide_in256_out256_pl168", 1, 256, 256, {12, 14}),
        // There weights past half a 1 MiB L2 go channel tile by channel tile,
        // each over every panel of its image: 45 tiles, the last of 2 rows,
        // over 6 panels, the last of 9 positions.
        pw("tile_major_in512_out530_pl169_batch2", 2, 512, 530, {13, 13}),
        // And planes of 3025 positions or more (the last panel of one
        // position) from 128 inputs into as many or more; 127 inputs and
        // 3024 positions stay on the blocks.
        pw("large_in128_out130_pl3025", 1, 128, 130, {55, 55}),
        pw("large_in127_out130_pl3136", 1, 127, 130, {56, 56}),
        pw("large_in128_out128_pl3024", 1, 128, 128, {54, 56}),
        // On the pool such planes take the panels from 784 positions on
        // (783, 196 and 195 stay on the blocks; 196 in one block of 256
        // inputs and in two of 150), and from 64 inputs at 784; 63 inputs
        // stay on the blocks.
        pw("wide_pool_in256_out256_pl784", 1, 256, 256, {28, 28}),
        pw("wide_pool_in256_out260_pl783", 1, 256, 260, {27, 29}),
        pw("wide_pool_in256_out256_pl196", 1, 256, 256, {14, 14}),
        pw("wide_pool_in256_out260_pl195", 1, 256, 260, {13, 15}),
        pw("wide_pool_in300_out301_pl196", 1, 300, 301, {14, 14}),
        pw("wide_pool_in255_out256_pl783", 1, 255, 256, {27, 29}),
        pw("wide_pool_in64_out256_pl784_batch2", 2, 64, 256, {28, 28}),
        pw("wide_pool_in63_out64_pl784", 1, 63, 64, {28, 28}),
        // From 196 positions into as many outputs with 2^20 floats of
        // weights or more too. On AVX2 the pool takes such planes of up to
        // 20 panels as even chunks of channel tiles, each over every panel:
        // 171 tiles in 8 chunks of 21 or 22 over 13 panels at 8 threads (6
        // chunks of 28 or 29 at 3, two a thread); 225 positions, a last
        // panel of one; two images of 10x10 narrowing to 1000 outputs (167
        // tiles, the last of 4 rows, each plane's last panel of 4); 768 ->
        // 192 on 17x17 at 8 threads (19 panels, chunks of 4 tiles).
        pw("wide_pool_even_in1024_out1024_pl196", 1, 1024, 1024, {14, 14}),
        pw("chunks_in1024_out1024_pl225", 1, 1024, 1024, {15, 15}),
        pw("chunks_in1024_out1000_pl100_batch2", 2, 1024, 1000, {10, 10}),
        pw("chunks_in768_out192_pl289", 1, 768, 192, {17, 17}),
        // Under more than 2^17 floats of weights, a last round of units
        // fewer than half the threads goes in pieces of channel tiles: 50
        // position tiles at 8 threads, the last of 6 positions, 57 channel
        // tiles the last of 4 rows.
        pw("wide_pool_tail_in400_out340_pl790", 1, 400, 340, {10, 79}),
        // So do weights of 2^17 floats: 512 -> 256 on 28x28, 49 position
        // tiles, the last unit of 43 channel tiles in 8 pieces of 5 or 6.
        pw("wide_pool_tail_in512_out256_pl784", 1, 512, 256, {28, 28}),
        // On planes of whole panels from 2^15 floats: 256 -> 128 on 28x28,
        // the last unit of 22 channel tiles in 5 pieces of 4 or 5.
        pw("wide_pool_tail_in256_out128_pl784", 1, 256, 128, {28, 28}),
        // Under more than 2^17 floats of weights so does a last round of
        // units more than 8 a thread: 1400 -> 96 on 28x28 in 2 chunks of 8
        // channel tiles over 49 position tiles at 8 threads, 98 units, the
        // last two in 2 pieces of 4 tiles each.
        pw("wide_pool_tail_in1400_out96_pl784", 1, 1400, 96, {28, 28}),
        // Weights of more than 2^17 floats on planes of at most 8 panels at
        // one thread: each block of a channel tile's weights serves every
        // panel of the plane in turn (8 panels, the last of 9 positions; 2
        // outputs in the last tile).
        pw("plane_in600_out302_pl121", 1, 600, 302, {11, 11}),
        // Such planes read in place take up to 2048 input channels in one
        // block (a last panel of one position), more in blocks of 256.
        pw("plane_whole_in2048_out70_pl49", 1, 2048, 70, {7, 7}),
        pw("plane_blocks_in2049_out70_pl36", 1, 2049, 70, {6, 6}),
        // Planes read in place copy panels of up to 2048 input channels
        // whole (2048, a last panel of 4 positions), longer ones in blocks
        // of 256 (2049: a last block of one), on one thread and on planes
        // the pool gives the panels.
        pw("panel_whole_in2048_out20_pl100", 1, 2048, 20, {10, 10}),
        pw("panel_blocks_in2049_out20_pl100_batch2", 2, 2049, 20, {10, 10}),
        pw("panel_whole_in2048_out12_pl784", 1, 2048, 12, {28, 28}),
        pw("panel_blocks_in2049_out12_pl784", 1, 2049, 12, {28, 28}),
        // Few input channels read in place: chunks of 256 positions with a
        // masked tail, ranges over images at 8 threads, and output-channel
        // splits crossed by ranges that start inside a plane.
        pw("rows_in16_out96_pl460_batch2", 2, 16, 96, {20, 23}),
        pw("rows_jobs_in32_out130", 2, 32, 130, {32, 64}),
        pw("rows_splits_in32_out3200", 1, 32, 3200, {8, 8}),
        // Chunks of about 128 KiB of input on AVX2 (1344 positions of 24
        // channels): two whole chunks and one of 53 positions, a masked tail.
        pw("rows_chunks_in24_out9_pl2741_batch2", 2, 24, 9, {2741}),
        // Small planes with 16 or more outputs: channels in the lanes, tiles
        // of up to 8 positions by 48 channels, even reduction blocks of at
        // most 128 (129 as 65 + 64, 257 as 86 + 86 + 85); one above and
        // below each, planes of 63 (the largest) and 64 (blocks).
        pw("points_out16_pl1", 1, 5, 16, {1, 1}),
        pw("points_out17_pl7", 1, 9, 17, {7}),
        pw("points_out47_pl9_in127", 1, 127, 47, {3, 3}),
        pw("points_out48_pl15_in128", 1, 128, 48, {3, 5}),
        pw("points_out49_pl17_in129", 2, 129, 49, {17}),
        pw("points_out97_pl63_in257", 1, 257, 97, {7, 9}),
        pw("points_out50_pl64_in40", 1, 40, 50, {8, 8}),
        pw("points_out33_pl49_no_bias", 2, 70, 33, {7, 7}, false),
        // Enough work for the pool: ranges of positions narrowed for the
        // threads, crossing chunks and images.
        pw("points_jobs_out64_pl49_in1000", 2, 1000, 64, {7, 7}),
        pw("points_jobs_out2000_pl14_in300", 1, 300, 2000, {2, 7}),
        // Runs of even cost over 43 chunks at 8 threads, cut inside chunks
        // where whole chunks would leave ranges of 5 and 6.
        pw("points_jobs_out2048_pl49_in64", 1, 64, 2048, {7, 7}),
        // Jobs of whole ranges of one chunk after another: 49 positions in
        // 2 ranges of 25 and 24 at 8 threads, 45 in 3 of 15 on 5 jobs.
        pw("points_jobs_out100_pl49_in2000", 1, 2000, 100, {7, 7}),
        pw("points_jobs_out100_pl45_in600", 1, 600, 100, {5, 9}),
        // 4-position steps over several groups at once (4 on AVX2, 8 on
        // AVX-512): 7 groups, the last of 3 rows, with partial sums read
        // back; 10 groups on one trailing position (AVX2); 4 groups of 3
        // valid positions; 15 groups after a first block.
        pw("quad_pl196_out27_in300", 1, 300, 27, {14, 14}),
        pw("quad_pl49_out40_in70", 2, 70, 40, {7, 7}),
        pw("quad_pl67_out14", 1, 9, 14, {67}),
        pw("quad_pl68_out59_in300", 1, 300, 59, {68}),
        // On one thread 7x7 into more channels takes the 16-position steps
        // where the weights take over a quarter of L2 and fit in it with
        // the rows (1 MiB: 160 -> 966, three steps and one position, a last
        // group of 2 rows); the pools take the panels.
        pw("steps_in160_out966_pl49_batch2", 2, 160, 966, {7, 7}),
        // A plane's last position alone on the pool, the output channels in
        // the lanes: 400 -> 400 on 7x7 (two input blocks, whose partial sums
        // that position reads back; ranges of 52 channels at 8 threads, 13
        // groups as runs of 8 and 5), and 5 groups the last of 2 rows.
        pw("one_in400_out400_pl49", 1, 400, 400, {7, 7}),
        pw("one_in300_out18_pl33_no_bias", 1, 300, 18, {33}, false),
        // One position per image summed straight from the input's channels
        // in runs of up to 8 groups of 4 outputs: one above and below a run
        // (31, 32, 33 outputs), partial groups, several input blocks (576 as
        // 3 of 192, 257), images split over the ranges, no bias, rank 0.
        pw("single_out31_in9", 1, 9, 31, {1, 1}),
        pw("single_out32_in1", 1, 1, 32, {1, 1}),
        pw("single_out33_in16", 2, 16, 33, {1, 1}),
        pw("single_out144_in576", 1, 576, 144, {1, 1}),
        pw("single_out576_in144_batch3", 3, 144, 576, {1, 1}),
        pw("single_out1000_in257_no_bias", 2, 257, 1000, {1}, false),
        pw("single_nd0_out70_in600", 4, 600, 70, {}),
        // Outputs larger than a core's L2 (21 channels of 128x128), from
        // tiles and from input rows read in place.
        pw("large_out21_pl16384_in33", 1, 33, 21, {128, 128}),
        pw("large_rows_out21_pl16384_in16", 1, 16, 21, {128, 128}),
        // Inputs larger than a core's L2: 64-position steps in chunks of at
        // most 128 input channels (127; 129 as 65 and 64; 256; two blocks of
        // 150 as 75 and 75), the next step's lines fetched meanwhile; groups
        // fewer and more than the chunk's rows, planes ending in 16- and
        // 1-position steps, runs that cross images.
        pw("far_in127_out70_pl2601", 1, 127, 70, {51, 51}),
        pw("far_in129_out12_pl3136", 1, 129, 12, {56, 56}),
        pw("far_in256_out20_pl3136", 1, 256, 20, {56, 56}),
        pw("far_in300_out7_pl1681_batch2", 2, 300, 7, {41, 41}),
        // Inputs between half L2 and L2 into at most 32 outputs, which one
        // thread takes as far (150 as 75 and 75); 33 outputs do not.
        pw("half_far_in72_out24_pl3136", 1, 72, 24, {56, 56}),
        pw("half_far_in150_out31_pl1225_batch2", 2, 150, 31, {35, 35}),
        pw("half_far_in72_out33_pl3136", 1, 72, 33, {56, 56}),
        // A plane's last 8 to 15 positions as one 16-position step over
        // several groups on AVX-512, the lanes past the plane summing zeros:
        // 13x13 in two blocks (partial sums read back), two images of 27x27,
        // 15 positions into a last group of one row, 8 positions without a
        // bias, 9 positions alone.
        pw("tail16_in384_out48_pl169", 1, 384, 48, {13, 13}),
        pw("tail16_in64_out20_pl729_batch2", 2, 64, 20, {27, 27}),
        pw("tail16_in40_out13_pl143", 1, 40, 13, {11, 13}),
        pw("tail16_in70_out30_pl392_no_bias", 1, 70, 30, {392}, false),
        pw("tail16_in33_out6_pl9", 1, 33, 6, {3, 3}),
        // Register tiles of 6 output rows on 64-position steps (rows 1, 3, 5,
        // 15, 16, 17, 100: tiles short of 6, and tiles starting at lane 2 of
        // a group of 4), over 1, 3, 5, 15, 16, 17 and 100 input channels, on
        // planes of 1x1, 7x7, odd lengths and 56x56.
        pw("tall_in100_out1_pl3136", 1, 100, 1, {56, 56}),
        pw("tall_in100_out3_pl65", 1, 100, 3, {65}),
        pw("tall_in100_out5_pl49", 1, 100, 5, {7, 7}),
        pw("tall_in33_out15_pl143", 2, 33, 15, {11, 13}),
        pw("tall_in100_out16_pl3136_no_bias", 1, 100, 16, {56, 56}, false),
        pw("tall_in100_out17_pl135", 1, 100, 17, {9, 15}),
        pw("tall_in100_out100_pl1", 2, 100, 100, {1, 1}),
        pw("tall_in100_out100_pl193", 1, 100, 100, {193}),
        pw("tall_in1_out100_pl129", 1, 1, 100, {129}),
        pw("tall_in3_out17_pl3136", 1, 3, 17, {56, 56}),
        pw("tall_in5_out15_pl49_no_bias", 1, 5, 15, {7, 7}, false),
        pw("tall_in15_out16_pl1", 3, 15, 16, {1, 1}),
        pw("tall_in16_out5_pl3136", 1, 16, 5, {56, 56}),
        pw("tall_in17_out100_pl81", 1, 17, 100, {9, 9}),
        // Ranges of channels in multiples of 4 where that fills fewer tiles
        // than multiples of 12: at 8 threads 100 outputs as 52 and 48 on
        // 64-position steps (tiles of 6 rows), 64 as 32 and 32 on 16-position
        // steps (tiles of 4).
        pw("tall_jobs_out100_pl333_in64", 1, 64, 100, {9, 37}),
        pw("tall_jobs_out64_pl49_in700", 1, 700, 64, {7, 7}),
        // Planes of 8 to 15 blocks where the layer does not widen and its
        // weights fit in L2: on AVX2 each range takes every output channel
        // over one or two blocks (13 blocks in 8 and 3 ranges, 3 input
        // blocks; 26 over two images; 8 and 15 blocks, the last of one
        // position), or over one block, the first of every thread's share
        // handed out first, where there are more blocks than jobs and the
        // layer narrows by half or more (576 -> 96 in 6 ranges, in halves of
        // the channels at 8 threads, see below; 15 blocks in 15; 200 -> 100
        // at the bound, 199 -> 100 below it).
        // Widening, weights above 512 KiB and 16 blocks keep the grid of
        // channels by positions.
        pw("positions_in576_out96_pl196", 1, 576, 96, {14, 14}),
        pw("positions_half_in200_out100_pl196", 1, 200, 100, {14, 14}),
        pw("positions_above_half_in199_out100_pl196", 1, 199, 100, {14, 14}),
        pw("positions_in160_out160_pl196_batch2", 2, 160, 160, {14, 14}),
        pw("positions_in300_out70_pl128", 1, 300, 70, {8, 16}),
        pw("positions_in300_out37_pl225", 1, 300, 37, {15, 15}),
        // Ranges of every output channel on 9 to 15 whole blocks at 8
        // threads: halves of the channels, three or so a thread (80 outputs
        // in halves of 40; 116 -> 116 as 60 and 56; 13x13 ending in 9
        // positions, 37 outputs as 20 and 17; 12x12 without a partial block).
        pw("halves_in480_out80_pl196", 1, 480, 80, {14, 14}),
        pw("halves_in116_out116_pl196", 1, 116, 116, {14, 14}),
        pw("halves_in300_out37_pl169", 1, 300, 37, {13, 13}),
        pw("halves_in200_out100_pl144", 1, 200, 100, {12, 12}),
        // The last partial block in one slice of its channels a thread, in
        // whole groups of 4, to the threads with the fewest halves: 14x14
        // ending in 4 positions (slices of 20), 193 ending in 1 (100
        // outputs, 25 groups over 8 slices), 199 ending in 7 (27 groups), 197
        // ending in 5 (99 outputs, the last slice ending in 3 rows), 13x13
        // ending in 9 (4 slices); 88 outputs, fewer than three groups a
        // slice, keep the halves of the last block.
        pw("halves_slices_in160_out160_pl196", 1, 160, 160, {14, 14}),
        pw("halves_slices_in200_out100_pl193", 1, 200, 100, {193}),
        pw("halves_slices_in128_out108_pl199", 1, 128, 108, {199}),
        pw("halves_slices_in150_out99_pl197", 1, 150, 99, {197}),
        pw("halves_slices_in300_out61_pl169", 1, 300, 61, {13, 13}),
        pw("halves_whole_last_in240_out88_pl196", 1, 240, 88, {14, 14}),
        pw("grid_in96_out100_pl196", 1, 96, 100, {14, 14}),
        pw("grid_in700_out200_pl196", 1, 700, 200, {14, 14}),
        pw("grid_in300_out70_pl256", 1, 300, 70, {16, 16}),
        // Narrowing grids on 14x14-class planes with weights past a 1 MiB L2
        // take each step's tiles up to mid-range and then down at 8 threads
        // in the blocks after the first: 1024 -> 512 (16 tiles a range), and
        // 5 blocks into 270 outputs on 13x17 (ranges of an odd count of
        // tiles, the last of 2 rows; 14 blocks ending in 13 positions).
        pw("meet_in1024_out512_pl196", 1, 1024, 512, {14, 14}),
        pw("meet_in1030_out270_pl221", 1, 1030, 270, {13, 17}),
        // Grids of 2 channel splits on 28x28 take the last 8 tiles of the
        // lower split's steps down at 8 threads: 15 tiles over two blocks,
        // 13 (more down than up), 25 in one block.
        pw("turn_in480_out118_pl784", 1, 480, 118, {28, 28}),
        pw("turn_in300_out100_pl784", 1, 300, 100, {28, 28}),
        pw("turn_in128_out200_pl784", 1, 128, 200, {28, 28}),
        // The one chunk of such grids that ends in a lone block leaves that
        // block's channels in two slices at 8 threads, the second to the next
        // chunk: 2 splits of 4 chunks, the upper of 15 groups, its last of 2
        // rows; 4 splits of 2 chunks. One split of 8 chunks of 25 and 24
        // blocks in turn (56x56): each chunk of 25 slices its last block
        // with the next.
        pw("slices_in512_out122_pl784", 1, 512, 122, {28, 28}),
        pw("slices_in256_out512_pl784", 1, 256, 512, {28, 28}),
        pw("slices_in128_out256_pl3136", 1, 128, 256, {56, 56}),
        // A grid of 2 splits by 4 chunks whose last chunk holds the 4-position
        // tail alone gives way at 8 threads to one or two rectangles a
        // thread (400 outputs, the last register tile of 4 rows); on the
        // member with tiles of 4 rows so do layers that would take ranges of
        // positions with weights past half of L2 (700 -> 190, the last tile
        // of 2 rows).
        pw("rects_in160_out400_pl196", 1, 160, 400, {14, 14}),
        pw("rects_weights_in700_out190_pl196", 1, 700, 190, {14, 14}),
        // Those cuts charge a thread's second rectangle: 1024 -> 256 leaves
        // one thread two, 13x15 ends in three positions, and 257 outputs end
        // in a register tile of one row.
        pw("rects_weights_in1024_out256_pl196", 1, 1024, 256, {14, 14}),
        pw("rects_weights_in600_out250_pl195", 1, 600, 250, {13, 15}),
        pw("rects_weights_in1000_out257_pl196", 1, 1000, 257, {14, 14}),
        // Layers of a few jobs of 2^17 multiply-adds at 8 threads: 13 blocks
        // in 5 ranges of every output channel, a widening grid of 7 jobs, the
        // direct form on 8, and a layer just below one job's work.
        pw("jobs_in96_out40_pl196", 1, 96, 40, {14, 14}),
        pw("jobs_in40_out120_pl196", 1, 40, 120, {14, 14}),
        pw("jobs_direct_in24_out96_pl784", 1, 24, 96, {28, 28}),
        pw("jobs_below_in64_out32_pl60", 1, 64, 32, {6, 10}),
        // Layers that do not widen, below 2^24 multiply-adds on at most 49
        // blocks, where every range takes every output channel: on AVX2 two
        // ranges a thread, all first halves handed out before the second
        // (49 blocks of 28x28 in 16 and 6 ranges; 27x29 ending in 15
        // positions; 19 blocks an image, ranges crossing the two images on 3
        // threads, and at 8 halves that would split the channels, which keep
        // one range a thread, as do 50 blocks and a widening layer).
        pw("parts_in64_out64_pl784", 1, 64, 64, {28, 28}),
        pw("parts_in120_out40_pl783", 1, 120, 40, {27, 29}),
        pw("parts_in100_out100_pl289_batch2", 2, 100, 100, {17, 17}),
        pw("parts_above_in64_out64_pl800", 1, 64, 64, {25, 32}),
        pw("parts_widening_in40_out44_pl784", 1, 40, 44, {28, 28}),
        // The direct form past 49 blocks that widens: on AVX2 three ranges a
        // thread (53x59 ending in 7 positions, 67 outputs; 29 inputs into
        // 61 over two images of 31x37, ranges crossing them).
        pw("parts_direct_in32_out67_pl3127", 1, 32, 67, {53, 59}),
        pw("parts_direct_in29_out61_pl1147_batch2", 2, 29, 61, {31, 37}),
        // Narrowing planes of 49 to 195 positions take the panels on a pool
        // from 2^17 floats of weights: at the bound on 7x7, one channel
        // below it, one position below 7x7, and 195 positions into 130
        // outputs (masked tiles, a partial register tile).
        pw("pool_small_in1024_out128_pl49", 1, 1024, 128, {7, 7}),
        pw("pool_small_in1023_out128_pl49", 1, 1023, 128, {7, 7}),
        pw("pool_small_in1024_out128_pl48", 1, 1024, 128, {6, 8}),
        pw("pool_small_in1152_out130_pl195_batch2", 2, 1152, 130, {13, 15}),
        // On the pool a last panel of one position goes with the panel
        // before it: two images of 7x7, 65 positions (the fifth panel), and
        // 2049 input channels, whose blocks of 256 keep that position's sums
        // between them.
        pw("pool_last_in1100_out140_pl49_batch2", 2, 1100, 140, {7, 7}),
        pw("pool_last_in1100_out140_pl65", 1, 1100, 140, {5, 13}),
        pw("pool_last_in2049_out70_pl49", 1, 2049, 70, {7, 7}),
        // 8 threads, chunks of 32 channel tiles halved to 4 over 7x7: one
        // unit a range, the last position folded.
        pw("pool_chunks_in1152_out192_pl49", 1, 1152, 192, {7, 7}),
        // Panels read in place that end in 2 to 4 positions sum those with
        // the output channels in the lanes on one thread, two channel tiles
        // at a time, with the bits of the register tiles of the pool: 18
        // and 35 positions (ending in 2 and 3; 4 tiles, 12 tiles the last
        // of 4 rows), 10x10 over 5 tiles without a bias.
        pw("few_in40_out20_pl18", 1, 40, 20, {9, 2}),
        pw("few_in33_out70_pl35", 1, 33, 70, {5, 7}),
        pw("few_in64_out30_pl100_no_bias", 1, 64, 30, {10, 10}, false),
        // Planes of 49 to 63 positions that do not narrow take them on a pool
        // from 2^18 floats of weights up to 2^19: at each bound and one
        // below, 63 positions into a partial register tile, and 64
        // positions, which keep the blocks.
        pw("pool_wide_in256_out1024_pl49", 1, 256, 1024, {7, 7}),
        pw("pool_wide_in255_out1028_pl49", 1, 255, 1028, {7, 7}),
        pw("pool_wide_in511_out1026_pl49", 1, 511, 1026, {7, 7}),
        pw("pool_wide_in512_out1024_pl49", 1, 512, 1024, {7, 7}),
        pw("pool_wide_in400_out700_pl63_batch2", 2, 400, 700, {7, 9}),
        pw("pool_wide_in400_out700_pl64", 1, 400, 700, {8, 8}),
        // Channel runs of whole register tiles on 7x7 and one range of the
        // channels left (8 of 48 and 16 at 8 threads, 3 of 132 and 4 at 3).
        pw("tile_runs_in400_out400_pl49", 1, 400, 400, {7, 7}),
        // Ranges of more rows than a block's weights of half a 1 MiB L2 hold,
        // on planes of 512 positions or more, go in even runs, each over
        // every block and position: 513 rows of 256 inputs in two runs, the
        // last partial (a plane ending in 4 and 2 positions), and two blocks
        // of 150 into 1000 rows in two.
        pw("row_runs_in256_out513_pl518", 1, 256, 513, {518}),
        pw("row_runs_in300_out1000_pl520", 1, 300, 1000, {520}),
        // Widening layers of 2^26 multiply-adds a thread or more split for
        // two ranges a thread: three blocks of 174 inputs into 1322 rows (a
        // last register tile of 2) on 28x28, 8 runs of channels by 2 chunks
        // at 8 threads with the last block of the first chunk in slices.
        pw("two_ranges_in520_out1322_pl784", 1, 520, 1322, {28, 28}),
        // Layers that narrow into 16 or 32 outputs on one thread, the output
        // channels in the lanes (AVX-512: steps of 16 positions by one
        // vector, of 12 by two; AVX2, 16 outputs: 6 by two), with the bits
        // of the pool's tiles: 55x55 ending in 1 position, 27x27 in 9, two
        // images of 13x13 from two blocks of inputs ending in 1, 8x8 of
        // whole steps of 16 without a bias, a row of 100 from 40 inputs
        // (ending in 4 of 6), 7x11 ending in 13, 5 and 5; 64 outputs on
        // 14x14 keep the steps.
        pw("narrow_in128_out16_pl3025", 1, 128, 16, {55, 55}),
        pw("narrow_in256_out32_pl729", 1, 256, 32, {27, 27}),
        pw("narrow_in512_out32_pl169_batch2", 2, 512, 32, {13, 13}),
        pw("narrow_in384_out64_pl196", 1, 384, 64, {14, 14}),
        pw("narrow_in300_out16_pl64_no_bias", 1, 300, 16, {8, 8}, false),
        pw("narrow_in40_out16_pl100", 1, 40, 16, {100}),
        pw("narrow_in70_out16_pl77", 1, 70, 16, {7, 11}),
    };
}

using CaseParam = Harness::CaseParam;
class PointwiseMember : public NanFilledMemberTest<CaseParam> {};

TEST_P(PointwiseMember, MatchesDirectConvolutionWithTheSameBitsForPoolsOf1_3And8) {
    Harness::matchesWithTheSameBitsForPoolsOf1_3And8(kMembers[size_t(std::get<0>(GetParam()))],
                                                      std::get<1>(GetParam()), 21);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointwiseMember,
                         ::testing::Combine(::testing::Range(0, Harness::count()), ::testing::ValuesIn(cases())),
                         Harness::caseName);

// Channel splits of 7x7 at 8 threads, one run a thread, which the pool's
// paces size once noted: runs sized by paces up to 40 times apart still
// write every channel, with the bits of one thread.
void expectPacedRunsKeepTheBitsOfOneThread(const ConvGeometry& g) {
    const ConvData d(g, 23, false);
    const double skews[][8] = {{8, 1, 1, 1, 1, 1, 1, 0.2},
                               {0.2, 1, 1, 1, 1, 1, 1, 8},
                               {1, 40, 1, 1, 1, 1, 1, 1},
                               {1, 1, 1, 1, 1, 1, 1, 1}};
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        const auto one = instanceWithThreads(1);
        const std::vector<float> expected = run(make(m, one, g), one, g, d);
        const auto instance = instanceWithThreads(8);
        const auto kernel = make(m, instance, g);
        load(*kernel, instance, g, d);
        const std::shared_ptr<Util::ThreadPool> pool = convolution_pool(instance);
        for (const auto& skew : skews) {
            // A compute notes its own times and then sizes the runs of the next.
            for (int k = 0; k < 40; ++k) pool->notePaces(skew, 8);
            for (int rep = 0; rep < 2; ++rep) {
                const std::vector<float> got = Harness::compute(*kernel, instance, g, d);
                ASSERT_EQ(0, std::memcmp(expected.data(), got.data(), got.size() * sizeof(float)))
                    << m.name << " paces " << skew[0] << " " << skew[1] << " ... " << skew[7];
            }
        }
    }
}

// Runs of whole register tiles and the channels left (400 -> 400), of 120
// (160 -> 960) and of 16 (544 -> 128); on 14x14 and 13x14 planes of widening
// layers past half of L2, runs of 4-row tiles (256 -> 1024) and a last run
// of a partial tile (260 -> 1030, 12 blocks ending in 6 positions).
TEST(PointwisePacedRuns, RunsSizedBySkewedPacesKeepEveryChannelAndTheBitsOfOneThread) {
    for (const ConvGeometry& g : {pw("paced_in400_out400_pl49", 1, 400, 400, {7, 7}),
                                  pw("paced_in160_out960_pl49", 1, 160, 960, {7, 7}),
                                  pw("paced_in544_out128_pl49", 1, 544, 128, {7, 7}),
                                  pw("paced_in256_out1024_pl196", 1, 256, 1024, {14, 14}),
                                  pw("paced_in260_out1030_pl182", 1, 260, 1030, {13, 14})}) {
        SCOPED_TRACE(g.name);
        expectPacedRunsKeepTheBitsOfOneThread(g);
    }
}

// On small integers every sum is exact, so the members agree bit for bit.
TEST(PointwiseMembers, SmallIntegersGiveTheExactSumInEveryMember) {
    auto instance = instanceWithThreads(3);
    for (const ConvGeometry& g : cases()) {
        ConvData d(g, 5, true);
        const Reference ref = directConvolution(g, d);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            const std::vector<float> got = run(make(m, instance, g), instance, g, d);
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] != float(ref.value[i])) {
                    ADD_FAILURE() << m.name << " " << g.name << " output " << i << ": " << got[i] << " vs "
                                  << ref.value[i];
                    break;
                }
            }
        }
    }
}

TEST(PointwiseMembers, CreatorsMakeTheirMemberAndTheFactoryTheBestOne) {
    auto instance = instanceWithThreads(1);
    EXPECT_FALSE(create_pointwise_nd_neon(instance, 2, 4, 4));
    auto best = PointwiseND::create(instance, 2, 4, 4);
    ASSERT_TRUE(best);
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const Member& expected = cpu.avx512 ? kMembers[0] : cpu.fma ? kMembers[1] : cpu.sse2 ? kMembers[2] : kMembers[3];
    EXPECT_EQ(typeid(*expected.create(instance, 2, 4, 4)), typeid(*best));
}

TEST(PointwiseAvailable, OnlyUnitKernelsStridesAndDilationsWithoutBeginPadsInOneGroup) {
    const unsigned one[3] = {1, 1, 1}, zero[3] = {0, 0, 0}, two[3] = {1, 2, 1};
    EXPECT_TRUE(PointwiseND::available(0, nullptr, nullptr, nullptr, nullptr, 1, 8, 8));
    EXPECT_FALSE(PointwiseND::available(0, nullptr, nullptr, nullptr, nullptr, 2, 8, 8));
    EXPECT_TRUE(PointwiseND::available(3, one, one, zero, one, 1, 8, 8));
    EXPECT_FALSE(PointwiseND::available(3, two, one, zero, one, 1, 8, 8));
    EXPECT_FALSE(PointwiseND::available(3, one, two, zero, one, 1, 8, 8));
    EXPECT_FALSE(PointwiseND::available(3, one, one, one, one, 1, 8, 8));
    EXPECT_FALSE(PointwiseND::available(3, one, one, zero, two, 1, 8, 8));
    EXPECT_FALSE(PointwiseND::available(3, one, one, zero, one, 2, 8, 8));
}

// ---- activations ----

// A slope per channel and position, 0.5 on every other one: a slope applied
// twice (to a partial sum, then again) shows as 0.25.
float slopeAt(unsigned c, unsigned p) { return (c + p) % 2 ? 0.5f : 0.125f * float(1 + c % 5); }

TEST(PointwiseActivation, ReluOnce) {
    // Rows of 70 take the activation in a scratch tile, rows of 80 in place;
    // outputs larger than a core's L2 take it before they are streamed.
    for (const ConvGeometry& g : {pw("relu_in300", 1, 300, 10, {5, 13}), pw("relu_pl70", 2, 7, 6, {70}),
                                  pw("relu_pl80", 2, 16, 6, {80}), pw("relu_points_pl63", 2, 130, 50, {7, 9}),
                                  pw("relu_large_rows_in16", 1, 16, 21, {128, 128}),
                                  pw("relu_large_in40", 1, 40, 21, {128, 128}),
                                  pw("relu_far_in200", 1, 200, 9, {45, 45}),
                                  pw("relu_tall_in100_out17_pl130", 2, 100, 17, {130}),
                                  pw("relu_single_out37_in576", 2, 576, 37, {1, 1}),
                                  pw("relu_pool_last_in1100_out140_pl49", 1, 1100, 140, {7, 7}),
                                  pw("relu_tail_in300_out20_pl169", 1, 300, 20, {13, 13}),
                                  pw("relu_few_in300_out20_pl100", 1, 300, 20, {10, 10}),
                                  pw("relu_steps_in160_out962_pl49", 1, 160, 962, {7, 7})}) {
        ConvData d(g, 8, false);
        const Reference ref = directConvolution(g, d, true);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 3}) {
                auto instance = instanceWithThreads(threads);
                auto kernel = make(m, instance, g);
                kernel->set_activation(create_relu_nosimd());
                expectNear(g, ref, run(kernel, instance, g, d), m.name);
            }
        }
    }
}

// A fused Clip, which the AVX2 and AVX-512 members apply in registers as the
// last sums go out, on the
// input rows read in place (chunks with a masked tail, blocks of 1, 2 and 3
// vectors ending a plane, 29 channels summed in a loop, a plane shorter
// than one block, rows off the vector alignment, a last group of 3 rows) and on 64-position
// steps (tiles short of 6 or 4 rows, planes ending in 16- and 4-position
// steps and in 9 to 15 positions, far inputs in chunks of channels: 300
// inputs past a 1 MiB L2 in two blocks of two chunks, whose partial sums
// must go unclamped), with the output channels in the lanes (384 -> 32 on
// 13x13), and on panels
// read in place (a last
// panel of 5 positions, a last tile of 4 rows, a last panel of 4 positions); bounds that cut both ends
// and bounds the wrong way round. The outputs lie within the rounding of the clamped
// double sums and carry the bits of the unfused outputs clamped as the Clip
// does, MIN(MAX(x, lower), upper).
TEST(PointwiseActivation, ClipKeepsTheBitsOfTheClampedSums) {
    for (const ConvGeometry& g : {pw("clip_rows_in16_out7_pl2741", 1, 16, 7, {2741}),
                                  pw("clip_rows_in24_out12_pl3136_batch2", 2, 24, 12, {56, 56}),
                                  pw("clip_rows_in32_out9_pl1003", 1, 32, 9, {1003}),
                                  pw("clip_rows_in29_out13_pl1201", 1, 29, 13, {1201}),
                                  pw("clip_rows_in16_out5_pl23_batch2", 2, 16, 5, {23}),
                                  pw("clip_tall_in40_out47_pl130", 2, 40, 47, {130}),
                                  pw("clip_tall_in64_out100_pl196", 1, 64, 100, {14, 14}),
                                  pw("clip_far_in100_out101_pl1600", 1, 100, 101, {40, 40}),
                                  pw("clip_far_in300_out22_pl1600", 1, 300, 22, {40, 40}),
                                  pw("clip_panel_in300_out40_pl197", 1, 300, 40, {197}),
                                  pw("clip_tile_rows_in100_out170_pl196", 1, 100, 170, {14, 14}),
                                  pw("clip_pool_last_in1100_out140_pl49", 2, 1100, 140, {7, 7}),
                                  pw("clip_tail_in300_out50_pl169", 1, 300, 50, {13, 13}),
                                  pw("clip_one_in400_out400_pl49", 1, 400, 400, {7, 7}),
                                  pw("clip_few_in300_out40_pl196", 1, 300, 40, {14, 14}),
                                  pw("clip_narrow_in384_out32_pl169", 1, 384, 32, {13, 13})}) {
        ConvData d(g, 17, false);
        const Reference plain = directConvolution(g, d);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 3}) {
                auto instance = instanceWithThreads(threads);
                const std::vector<float> unfused = run(make(m, instance, g), instance, g, d);
                const float bounds[][2] = {{-0.25f, 0.5f}, {0.5f, -0.25f}};
                for (const auto& b : bounds) {
                    SCOPED_TRACE(std::string(m.name) + " " + g.name + " " + std::to_string(threads) + " threads, " +
                                 std::to_string(b[0]) + " .. " + std::to_string(b[1]));
                    auto kernel = make(m, instance, g);
                    kernel->set_activation(Util::CPUInfo::getInstance().avx2 ? create_clip_avx2(b[0], b[1])
                                                                             : create_clip_nosimd(b[0], b[1]));
                    const std::vector<float> got = run(kernel, instance, g, d);
                    Reference ref = plain;
                    for (double& v : ref.value) v = std::min(std::max(v, double(b[0])), double(b[1]));
                    expectNear(g, ref, got, m.name);
                    ASSERT_EQ(got.size(), unfused.size());
                    EXPECT_EQ(clampedBitsDiffer(unfused, got, b[0], b[1]), 0u);
                }
            }
        }
    }
}

// A fused HardSwish or Swish, which the AVX2 member applies in registers on
// the 64-position steps (input read in place, far inputs in chunks, every
// register tile over a plane's steps, tiles short of 6 rows), the
// 16-position steps and the last 9 to 15 positions, and the AVX-512 member
// on the input rows read in place (16, 24 and 32 channels: chunks with a
// masked tail, rows off the vector alignment, a last group of 3 rows, and on
// one thread 16 -> 48 in chunks whose input stays in L1, four of 512
// positions and a last of 37) and
// on its 64-position steps (tiles short of 4 rows, two blocks of two chunks
// past a 1 MiB L2); the
// 4-position ends and the panels take the activation pass. The outputs carry the bits of the
// unfused outputs run through the same activation and lie near the
// activation of the double sums.
TEST(PointwiseActivation, LaneActivationsKeepTheBitsOfTheActivatedSums) {
    for (const ConvGeometry& g : {pw("direct_in16_out7_pl2741", 1, 16, 7, {2741}),
                                  pw("direct_in24_out12_pl3136_batch2", 2, 24, 12, {56, 56}),
                                  pw("direct_in32_out9_pl1003", 1, 32, 9, {1003}),
                                  pw("direct_in16_out48_pl2085", 1, 16, 48, {2085}),
                                  pw("tall_in40_out47_pl130", 2, 40, 47, {130}),
                                  pw("tall_in80_out100_pl196", 1, 80, 100, {14, 14}),
                                  pw("far_in100_out101_pl1600", 1, 100, 101, {40, 40}),
                                  pw("far_in300_out22_pl1600", 1, 300, 22, {40, 40}),
                                  pw("tile_rows_in100_out170_pl196", 1, 100, 170, {14, 14}),
                                  pw("tail_in300_out50_pl169", 1, 300, 50, {13, 13}),
                                  pw("panel_in300_out40_pl197", 1, 300, 40, {197}),
                                  pw("pool_last_in160_out140_pl49", 1, 160, 140, {7, 7})}) {
        ConvData d(g, 23, false);
        const Reference plain = directConvolution(g, d);
        for (const LaneActivation& a : kLaneActivations) {
            const Reference ref = activated(plain, a);
            for (const Member& m : kMembers) {
                if (!m.usable()) continue;
                for (int threads : {1, 3}) {
                    SCOPED_TRACE(std::string(a.name) + " " + m.name + " " + g.name + " " + std::to_string(threads) +
                                 " threads");
                    auto instance = instanceWithThreads(threads);
                    const std::vector<float> unfused = run(make(m, instance, g), instance, g, d);
                    auto kernel = make(m, instance, g);
                    kernel->set_activation(a.kernel());
                    const std::vector<float> got = run(kernel, instance, g, d);
                    expectNear(g, ref, got, m.name);
                    EXPECT_EQ(activatedBitsDiffer(a, unfused, got), 0u);
                }
            }
        }
    }
}

// Outputs past L2 go out by streaming stores unless the next layer reads
// them at once (set_output_read_next, on one thread, or on the pool too
// where pooled): the direct form (16 and 24 inputs, two images) and the
// 64-position steps, bare, clamped and under Swish, at 1 and 8 threads,
// give the same bits every way, near the double sums.
TEST(PointwiseStreaming, OutputsKeptForTheNextLayerGiveTheBitsOfStreamedOnes) {
    for (const ConvGeometry& g : {pw("direct_in16_out48_pl12544", 1, 16, 48, {112, 112}),
                                  pw("direct_in24_out144_pl3136", 1, 24, 144, {56, 56}),
                                  pw("direct_batch2_in16_out21_pl8192", 2, 16, 21, {64, 128}),
                                  pw("steps_in40_out100_pl4096", 1, 40, 100, {64, 64})}) {
        ConvData d(g, 29, false);
        const Reference plain = directConvolution(g, d);
        Reference clamped = plain;
        for (double& v : clamped.value) v = std::min(std::max(v, 0.0), 0.5);
        const LaneActivation& swish = kLaneActivations[1];
        const bool avx2 = Util::CPUInfo::getInstance().avx2;
        const struct {
            const char* name;
            std::function<std::shared_ptr<Activation>()> make;
            Reference ref;
        } acts[] = {{"none", [] { return std::shared_ptr<Activation>(); }, plain},
                    {"clip", [&] { return avx2 ? create_clip_avx2(0.0f, 0.5f) : create_clip_nosimd(0.0f, 0.5f); },
                     clamped},
                    {swish.name, [&] { return swish.kernel(); }, activated(plain, swish)}};
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 8}) {
                auto instance = instanceWithThreads(threads);
                for (const auto& a : acts) {
                    SCOPED_TRACE(std::string(m.name) + " " + g.name + " " + a.name + " " +
                                 std::to_string(threads) + " threads");
                    std::vector<float> got[3];
                    for (int next = 0; next < 3; ++next) {
                        auto kernel = make(m, instance, g);
                        if (const auto act = a.make()) kernel->set_activation(act);
                        kernel->set_output_read_next(next >= 1, next == 2);
                        got[next] = run(kernel, instance, g, d);
                        expectNear(g, a.ref, got[next], m.name);
                    }
                    for (int next = 1; next < 3; ++next) {
                        ASSERT_EQ(got[0].size(), got[next].size());
                        EXPECT_EQ(std::memcmp(got[0].data(), got[next].data(), got[0].size() * sizeof(float)), 0)
                            << "read next " << next;
                    }
                }
            }
        }
    }
}

TEST(PointwiseActivation, PReluWithASlopePerChannelAndPositionAppliesOnce) {
    // Plane widths 13 and 70: not multiples of 16; 300 channels make two blocks.
    for (const ConvGeometry& g : {pw("prelu_2d", 2, 300, 9, {5, 13}), pw("prelu_1d", 1, 20, 7, {70}),
                                  pw("prelu_2d_one_block", 1, 16, 6, {3, 21}), pw("prelu_0d", 3, 6, 5, {}),
                                  pw("prelu_2d_tiles", 1, 30, 25, {5, 9}),
                                  pw("prelu_2d_points", 2, 140, 50, {7, 7}),
                                  pw("prelu_2d_tall", 1, 100, 17, {9, 15}),
                                  pw("prelu_2d_tile_rows", 2, 100, 170, {14, 14}),
                                  pw("prelu_2d_pool_last", 1, 1100, 140, {7, 7}),
                                  // An output past L2: the tiles go out by streaming stores.
                                  pw("prelu_2d_streamed", 1, 40, 136, {64, 64})}) {
        const unsigned C = g.out_channels();
        unsigned plane = 1;
        for (unsigned s : g.in_sizes) plane *= s;
        std::vector<float> slope(size_t(C) * plane);
        for (unsigned c = 0; c < C; ++c)
            for (unsigned p = 0; p < plane; ++p) slope[size_t(c) * plane + p] = slopeAt(c, p);
        std::vector<unsigned> slope_sizes = {C};
        if (g.nd() == 1) slope_sizes.push_back(1);
        for (unsigned s : g.in_sizes) slope_sizes.push_back(s);
        if (g.nd() == 0) slope_sizes = {C, 1, 1};
        ConvData d(g, 9, false);
        Reference ref = directConvolution(g, d);
        for (size_t i = 0; i < ref.value.size(); ++i) {
            const unsigned c = unsigned(i / plane % C), p = unsigned(i % plane);
            if (ref.value[i] < 0) ref.value[i] *= slopeAt(c, p);
        }
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 3}) {
                auto instance = instanceWithThreads(threads);
                auto kernel = make(m, instance, g);
                kernel->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), slope_sizes)));
                expectNear(g, ref, run(kernel, instance, g, d), m.name);
            }
        }
    }
}

TEST(PointwiseActivation, PReluOnThreeAxesIsRefusedAtEveryComputeUntilReset) {
    const ConvGeometry g = pw("prelu_3d", 1, 4, 5, {2, 3, 4});
    ConvData d(g, 10, true);
    std::vector<float> slope(g.out_channels(), 0.5f);
    auto instance = instanceWithThreads(2);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        load(*kernel, instance, g, d);
        kernel->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), {g.out_channels(), 1, 1})));
        Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        out.fill(7.0f);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                kernel->compute(out, in);
                ADD_FAILURE() << m.name << ": PRelu accepted";
            } catch (const Util::Exceptions::TovraUnsupportLayer& e) {
                EXPECT_EQ(-9, e.errorCode());
                EXPECT_STREQ("ConvolutionND isn't support PRelu fusion", e.what());
            }
            for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(7.0f, out[i]) << m.name;
        }
        kernel->reset_activation();
        kernel->compute(out, in);
        const Reference ref = directConvolution(g, d);
        for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), out[i]) << m.name;
    }
}

// ---- weights kept by the kernel ----

// A small plane moves the weight into the panels (channels in the lanes),
// one position into the single-position form's units; it comes back bit for
// bit, and the other planes, in any order, still run on it.
TEST(PointwiseWeights, SmallPlanesGiveTheWeightBackAndLargerPlanesRunOnIt) {
    const ConvGeometry small = pw("give_small", 1, 130, 50, {7, 7}), large = pw("give_large", 1, 130, 50, {9, 9});
    const ConvGeometry one = pw("give_one", 3, 130, 50, {1, 1});
    const ConvData ds(small, 14, false);
    ConvData dl(large, 15, false), d1(one, 16, false);
    dl.weight = d1.weight = ds.weight;
    dl.bias = d1.bias = ds.bias;
    const Reference rs = directConvolution(small, ds), rl = directConvolution(large, dl);
    const Reference r1 = directConvolution(one, d1);
    auto instance = instanceWithThreads(3);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, small);
        load(*kernel, instance, small, ds);
        for (const ConvGeometry* g : {&small, &large, &one, &small, &one, &large, &one}) {
            const ConvData& d = g == &small ? ds : g == &large ? dl : d1;
            expectNear(*g, g == &small ? rs : g == &large ? rl : r1, Harness::compute(*kernel, instance, *g, d),
                       m.name);
            std::vector<float> back(ds.weight.size(), -1.0f);
            ASSERT_TRUE(kernel->get_weight(back.data())) << m.name;
            EXPECT_EQ(0, std::memcmp(back.data(), ds.weight.data(), sizeof(float) * back.size()))
                << m.name << " after " << g->name;
        }
    }
}

#if defined(__linux__)
// Weights packed and planned in a LastingBlocks scope come from the arena,
// on the blocks (9x9), the panels (5x5) and the single-position form's units
// (1x1), and stay there through a compute: 512 -> 1024 takes 2 MiB of each,
// a chunk of its own, given back with the kernel. The sums keep the bits of
// the kernel made outside the scope.
TEST(PointwiseWeights, LastingWeightsComeFromTheArenaWithTheSameBits) {
    auto instance = instanceWithThreads(1);
    const ConvGeometry geometries[] = {pw("lasting_blocks", 1, 512, 1024, {9, 9}),
                                       pw("lasting_panels", 1, 512, 1024, {5, 5}),
                                       pw("lasting_one", 1, 512, 1024, {1, 1})};
    for (const ConvGeometry& g : geometries) {
        const ConvData d(g, 21, false);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            const std::vector<float> plain = run(make(m, instance, g), instance, g, d);
            const uint64_t start = blob::hugePageArena::mappedBytes();
            {
                auto kernel = make(m, instance, g);
                {
                    LastingBlocks lasting;
                    load(*kernel, instance, g, d);
                    kernel->plan(g.out_shape());
                }
                const uint64_t held = blob::hugePageArena::mappedBytes() - start;
                if (blob::hugePageArena::kServesBuffers)
                    EXPECT_GE(held, uint64_t(2) << 20) << m.name << " " << g.name;
                else
                    EXPECT_EQ(held, 0u) << m.name << " " << g.name;
                const std::vector<float> got = Harness::compute(*kernel, instance, g, d);
                EXPECT_EQ(0, std::memcmp(got.data(), plain.data(), sizeof(float) * got.size()))
                    << m.name << " " << g.name;
                EXPECT_EQ(blob::hugePageArena::mappedBytes() - start, held) << m.name << " " << g.name;
                std::vector<float> back(d.weight.size(), -1.0f);
                ASSERT_TRUE(kernel->get_weight(back.data())) << m.name;
                EXPECT_EQ(0, std::memcmp(back.data(), d.weight.data(), sizeof(float) * back.size()))
                    << m.name << " " << g.name;
            }
            EXPECT_EQ(blob::hugePageArena::mappedBytes(), start) << m.name << " " << g.name;
        }
    }
}
#endif

// ---- degenerate channel counts ----

TEST(PointwiseDegenerate, NoInputChannelsGiveTheActivatedBiasNoOutputChannelsNothing) {
    auto instance = instanceWithThreads(3);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        // Planes of 16-position steps and of 64-position steps.
        for (const ConvGeometry& g : {pw("in0", 2, 0, 6, {5, 7}), pw("in0_pl130", 2, 0, 13, {10, 13})}) {
            ConvData d(g, 4, false);
            const Reference ref = directConvolution(g, d, true);
            auto kernel = make(m, instance, g);
            kernel->set_activation(create_relu_nosimd());
            const std::vector<float> got = run(kernel, instance, g, d);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(float(ref.value[i]), got[i]) << m.name << " " << g.name << " " << i;
        }

        ConvGeometry none = pw("out0", 2, 5, 0, {5, 7});
        ConvData dn(none, 4, false);
        auto empty = make(m, instance, none);
        EXPECT_TRUE(run(empty, instance, none, dn).empty());
    }
}

// ---- chained execution ----

// The walks report every output element once, with its final value (bias
// and activation in), from any thread: 64-, 16-, 8- and 4-position steps,
// two input blocks, the direct form in place and through its tile, ranges
// that start inside planes and cross images and splits, rectangles of
// channels by positions, outputs above L2
// (streamed when not chained), one position per image. A compute on the
// panels reports nothing and says so.
TEST(PointwiseChain, EveryOutputReportedOnceWithItsFinalValue) {
    for (const ConvGeometry& g :
         {pw("tiles_pl70_in300", 1, 300, 10, {7, 10}), pw("tiles_pl3136_in144_out24", 1, 144, 24, {56, 56}),
          pw("tiles_pl196_in64_out256", 2, 64, 256, {14, 14}), pw("tiles_direct_in16_pl460", 2, 16, 96, {20, 23}),
          pw("tiles_direct_in7_pl70", 2, 7, 6, {70}), pw("tiles_pl13_in40_out20", 3, 40, 20, {13}),
          pw("tiles_large_in40", 1, 40, 21, {128, 128}), pw("tiles_single_out37_in576", 2, 576, 37, {1, 1}),
          pw("tiles_pl49_in520_out40", 1, 520, 40, {7, 7}), pw("tiles_parts_pl784_in72_out40", 1, 72, 40, {28, 28}),
          pw("tiles_halves_pl196_in480_out80", 1, 480, 80, {14, 14}),
          pw("tiles_planes_pl49_in400_out400", 1, 400, 400, {7, 7}),
          pw("tiles_rects_pl196_in80_out184", 1, 80, 184, {14, 14})}) {
        ConvData d(g, 5, false);
        for (bool relu : {false, true}) {
            const Reference ref = directConvolution(g, d, relu);
            for (const Member& m : kMembers) {
                if (!m.usable()) continue;
                for (int threads : {1, 3, 8}) {
                    SCOPED_TRACE(std::string(m.name) + " " + g.name + " relu " + std::to_string(relu) + " threads " +
                                 std::to_string(threads));
                    auto instance = instanceWithThreads(threads);
                    auto kernel = make(m, instance, g);
                    if (relu) kernel->set_activation(create_relu_nosimd());
                    load(*kernel, instance, g, d);
                    size_t misreported = 0;
                    const std::vector<float> got = computeRecorded(*kernel, instance, g, d.input, misreported);
                    expectNear(g, ref, got, m.name);
                    const bool reported = kernel->reported_output_tiles();
                    EXPECT_EQ(misreported, 0u) << "reported " << reported;
                    // The members without panels always report.
                    const std::string member = m.name;
                    if (member == "sse2" || member == "nosimd") EXPECT_TRUE(reported);
                }
            }
        }
    }
}

// A tile callback that checks the fetches ahead: each element fetched is
// one the fetching thread reports later, and none is fetched after its
// report or outside the output.
class FetchRecorder : public OutputTiles {
public:
    explicit FetchRecorder(size_t len) : fetcher(len), reported(len, false) {}

    void fetch(size_t first, size_t rows, size_t cols, size_t stride) const override {
        std::lock_guard<std::mutex> hold(lock);
        ++fetches;
        for_tile_elements(first, rows, cols, stride, [&](size_t i) {
            if (i >= reported.size() || reported[i]) {
                ++wrong;
                return;
            }
            fetched += fetcher[i] == std::thread::id();
            fetcher[i] = std::this_thread::get_id();
        });
    }
    void tile(size_t first, size_t rows, size_t cols, size_t stride) const override {
        std::lock_guard<std::mutex> hold(lock);
        for_tile_elements(first, rows, cols, stride, [&](size_t i) {
            if (i >= reported.size()) {
                ++wrong;
                return;
            }
            if (fetcher[i] != std::thread::id() && fetcher[i] != std::this_thread::get_id()) ++wrong;
            fetcher[i] = std::thread::id();
            reported[i] = true;
        });
    }
    // Fetched elements reported by another thread, before the fetch or never.
    size_t misfetched() const {
        size_t n = wrong;
        for (const std::thread::id& id : fetcher) n += id != std::thread::id();
        return n;
    }
    size_t fetchCount() const { return fetches; }
    // Elements fetched (each once before its report).
    size_t fetchedElements() const { return fetched; }

private:
    mutable size_t fetches = 0, fetched = 0;
    mutable std::mutex lock;
    mutable std::vector<std::thread::id> fetcher;
    mutable std::vector<bool> reported;
    mutable size_t wrong = 0;
};

// On a pool the steps of ranges of whole planes fetch their tiles' lines
// ahead (the 400 -> 400 on 7x7 on the AVX2 member at 8 threads: all but
// the plane's last position, which no 16-position step takes), and every
// member fetches only what the same thread reports after: ranges of whole
// planes of one and two images, of parts of planes, and rectangles.
TEST(PointwiseChain, FetchesAheadOnlyTilesTheSameThreadReportsLater) {
    for (const ConvGeometry& g :
         {pw("fetch_pl49_in400_out400", 1, 400, 400, {7, 7}), pw("fetch_n2_pl49_in160_out160", 2, 160, 160, {7, 7}),
          pw("fetch_pl196_in160_out160", 1, 160, 160, {14, 14}), pw("fetch_pl70_in300_out10", 1, 300, 10, {7, 10}),
          pw("fetch_pl196_in80_out184", 1, 80, 184, {14, 14})}) {
        ConvData d(g, 7, false);
        const Reference ref = directConvolution(g, d, true);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(std::string(m.name) + " " + g.name + " threads " + std::to_string(threads));
                auto instance = instanceWithThreads(threads);
                auto kernel = make(m, instance, g);
                kernel->set_activation(create_relu_nosimd());
                load(*kernel, instance, g, d);
                Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                Tensor out(g.out_shape(), instance);
                FetchRecorder tiles(out.shape.len());
                kernel->set_output_tiles(&tiles);
                kernel->compute(out, in);
                expectNear(g, ref, std::vector<float>(out.data.get(), out.data.get() + out.shape.len()), m.name);
                EXPECT_EQ(tiles.misfetched(), 0u);
                if (std::string(m.name) == "avx2" && threads == 8 && g.name == "fetch_pl49_in400_out400") {
                    EXPECT_GT(tiles.fetchCount(), 0u);
                    EXPECT_EQ(tiles.fetchedElements(), out.shape.len() / 49 * 48);
                }
            }
        }
    }
}

// The checks read the pool's thread count once while held (holds nest, the
// first check reads it) and afresh once the last hold or a compute, which
// holds it for its length, has ended: a count left held would keep a
// layer's forms for a pool it no longer runs on. Whether tiles pay answers
// for a pool only.
TEST(PointwiseThreads, HeldCountKeptUntilTheLastHoldEndsAndReadAfreshAfter) {
    const ConvGeometry g = pw("narrow_pl196_in64_out16", 1, 64, 16, {14, 14});
    ConvData d(g, 3, false);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        SCOPED_TRACE(m.name);
        auto instance = instanceWithThreads(1);
        auto kernel = make(m, instance, g);
        const auto threads = [&](int n) { instance->getThreadPool().lock()->setThreadNum(n); };
        const auto pays = [&] { return kernel->output_tiles_pay_for(g.out_shape()); };
        ASSERT_FALSE(pays());
        threads(4);
        ASSERT_TRUE(pays()) << "no pool check for this geometry";
        // (action, tiles pay after it)
        const std::vector<std::pair<std::function<void()>, bool>> steps = {
            {[&] { kernel->hold_thread_count(true); }, true},
            {[&] { threads(1); }, true},
            {[&] { kernel->hold_thread_count(true); }, true},
            {[&] { kernel->hold_thread_count(false); }, true},
            {[&] { kernel->hold_thread_count(false); }, false},
            {[&] { kernel->hold_thread_count(true); }, false},
            {[&] { threads(4); }, false},
            {[&] { kernel->hold_thread_count(false); }, true},
            {[&] { load(*kernel, instance, g, d); }, true},
            {[&] { run(kernel, instance, g, d); }, true},
            {[&] { threads(1); }, false},
            {[&] {
                 ThreadCountHold hold(*kernel);
                 EXPECT_FALSE(pays());
                 threads(4);
                 EXPECT_FALSE(pays());
             },
             true},
        };
        for (size_t k = 0; k < steps.size(); ++k) {
            steps[k].first();
            EXPECT_EQ(pays(), steps[k].second) << "step " << k;
        }
    }
}

// Calls each(m, threads, instance, unfused) for every usable member on 1 and
// on 8 threads whose kernel for g takes an output residual, unfused being its
// output of g without one.
template <typename Each>
void forEachResidualKernel(const ConvGeometry& g, const ConvData& d, Each&& each) {
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (int threads : {1, 8}) {
            auto instance = instanceWithThreads(threads);
            auto probe = make(m, instance, g);
            const std::vector<float> unfused = run(probe, instance, g, d);
            if (probe->takes_output_residual(g.out_shape())) each(m, threads, instance, unfused);
        }
    }
}

// The chain's Add of the output and a skip tensor, and the clamp after it,
// applied as the last sums go out, by the members that take it: the sums and
// the clamped sums carry the bits of the unfused output plus the skip,
// clamped as the Clip does, and the output keeps its bits; with own off
// (the target over the output itself) the target holds them alone; the skip
// as the left operand or the right one; the output and sums read by nobody
// after (which the AVX2 direct form on a pool streams where its rows start
// on whole vectors, else stores; on one thread it streams the kept output
// alone where the sums are read). A member that declines it writes the
// output alone. Outputs past 2 MiB; one
// range of 511, 512, 513 and 1040 rows on one thread, ranges of fewer on 8
// threads, one and two input blocks, planes ending in 16-, 1-, 4- and
// 8 + 4 + 1-position steps, two images.
TEST(PointwiseResidual, SumsAndClampedSumsCarryTheBitsOfTheUnfusedAddAndClamp) {
    using Form = ResidualForm;
    const Form forms[] = {{"sums_clamped", true, true, false, false},
                          {"clamped", false, true, false, false},
                          {"sums", true, false, false, false},
                          {"clamped_over_output", false, true, true, false},
                          {"sums_over_output", true, false, true, false},
                          {"skip_first_sums_clamped", true, true, false, true},
                          {"skip_first_clamped_over_output", false, true, true, true},
                          {"unread_sums_clamped", true, true, false, false, true},
                          {"unread_clamped", false, true, false, false, true},
                          {"unread_skip_first_sums_clamped", true, true, false, true, true}};
    const float lower = -0.25f, upper = 0.5f;
    // The members whose 64-position steps take it, and how often they did.
    std::map<std::string, size_t> applied = {{"avx512", 0}, {"avx2", 0}};
    for (const ConvGeometry& g : {pw("res_out511_pl1104", 1, 64, 511, {48, 23}),
                                  pw("res_out512_pl1089", 1, 40, 512, {33, 33}),
                                  pw("res_out513_in260_pl1092", 1, 260, 513, {1092}),
                                  pw("res_out1040_pl512", 1, 40, 1040, {16, 32}),
                                  pw("res_batch2_out520_pl525", 2, 48, 520, {25, 21}),
                                  // Past half L2 and under it, which a pool takes: 14x14 (the
                                  // 4-position tail), 13x13 (1 position), 7x7 (under half).
                                  pw("res_out1024_pl196", 1, 40, 1024, {14, 14}),
                                  pw("res_out804_pl169", 1, 44, 804, {13, 13}),
                                  pw("res_out2048_pl49", 1, 48, 2048, {7, 7}),
                                  // Under half L2, which a pool takes where its ranges split the
                                  // output channels, and AVX-512 on one thread where the rows
                                  // start on lines and the output and sums are unread, streaming
                                  // them (28x28; 27x27 with a 9-position tail, two
                                  // images; on AVX-512 14x14 and 15x15, a 1-position tail and a
                                  // last register tile of 3 rows, into as many outputs; 14x14
                                  // in a grid of even chunks, one with a last tile of 1 row).
                                  pw("res_pool_in64_out64_pl784", 1, 64, 64, {28, 28}),
                                  pw("res_pool_in60_out60_batch2_pl729", 2, 60, 60, {27, 27}),
                                  pw("res_pool_in160_out160_pl196", 1, 160, 160, {14, 14}),
                                  pw("res_pool_in161_out161_pl196", 1, 161, 161, {14, 14}),
                                  pw("res_pool_in163_out163_pl225", 1, 163, 163, {15, 15}),
                                  // Planes of whole 16-position panels that a pool takes on
                                  // the panels: a narrowing one with a last channel tile of 3
                                  // rows, and one into as many outputs over two images.
                                  pw("res_panel_in480_out83_pl784", 1, 480, 83, {28, 28}),
                                  pw("res_panel_in96_out96_batch2_pl784", 2, 96, 96, {28, 28}),
                                  // Planes under 64 positions that AVX-512 takes with the channels
                                  // in the lanes, which on one thread streams each chunk's run of
                                  // outputs where unread: 8 chunks of 48 and one of 16 on 7x7; a
                                  // last chunk of 2 and a second image starting inside a line
                                  // (runs with both ends partial); a last chunk of 1 channel on
                                  // 5x5; one chunk of 20 channels on 63 positions.
                                  pw("res_points_in400_out400_pl49", 1, 400, 400, {7, 7}),
                                  pw("res_points_in50_out50_batch2_pl49", 2, 50, 50, {7, 7}),
                                  pw("res_points_in33_out97_pl25", 1, 33, 97, {5, 5}),
                                  pw("res_points_in20_out20_pl63", 1, 20, 20, {7, 9}),
                                  // Work a pool splits in the same form, each range's whole
                                  // planes streamed in one run (42 chunks of 48, a last of 32
                                  // spread over the ranges).
                                  pw("res_points_pool_in512_out2048_pl49", 1, 512, 2048, {7, 7}),
                                  // Two blocks of 150 inputs from the caches, each in two
                                  // chunks on one thread: the Add goes with the last.
                                  pw("res_near_in300_out1400_pl196", 1, 300, 1400, {14, 14}),
                                  // One block of 256 on 14x14 (the steps at 8 threads too),
                                  // a last register tile of 3 rows.
                                  pw("res_in256_out1029_pl196", 1, 256, 1029, {14, 14}),
                                  // An input past L2 in two chunks of 80 channels: the Add goes
                                  // with the last.
                                  pw("res_far_in160_out256_pl1640", 1, 160, 256, {40, 41}),
                                  // Past L2 on rows of whole lines: one thread streams the
                                  // output and sums, 256 input channels holding each
                                  // sub-block's lines for the next (a last register tile of 2 rows).
                                  pw("res_held_in256_out344_pl784", 1, 256, 344, {28, 28}),
                                  // Grids of 4 splits by 2 chunks and 2 by 4 on 28x28 at 8
                                  // threads, a chunk's lone block in two slices of its rows;
                                  // one split of chunks of 25 and 24 blocks in turn on 56x56.
                                  pw("res_slices_in128_out512_pl784", 1, 128, 512, {28, 28}),
                                  pw("res_slices_in512_out122_pl784", 1, 512, 122, {28, 28}),
                                  pw("res_slices_in128_out256_pl3136", 1, 128, 256, {56, 56}),
                                  // The direct form: it writes the Add's results over the output, and
                                  // on one thread, where the member streams, beside the kept output,
                                  // which streams where its rows start on whole vectors.
                                  pw("res_direct_in16_out16_batch2_pl667", 2, 16, 16, {23, 29}),
                                  pw("res_direct_in24_out21_pl3201", 1, 24, 21, {33, 97}),
                                  pw("res_direct_in32_out7_pl100_no_bias", 1, 32, 7, {10, 10}, false),
                                  pw("res_direct_in5_out13_pl67", 1, 5, 13, {67}),
                                  // Rows on whole vectors (planes of 8 k positions): 56x56, a
                                  // plane ending in 8 (two images, 30 rows: a last group of 2),
                                  // and one of 1048 into 9 rows.
                                  pw("res_direct_in32_out32_pl3136", 1, 32, 32, {56, 56}),
                                  pw("res_direct_in20_out30_batch2_pl392", 2, 20, 30, {14, 28}),
                                  pw("res_direct_in24_out9_pl1048", 1, 24, 9, {8, 131})}) {
        ConvData d(g, 31, false);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
        const size_t n = g.out_shape().len();
        std::vector<float> skip(n);
        for (float& v : skip) v = spread(rng);
        forEachResidualKernel(g, d, [&](const Member& m, int threads, const std::shared_ptr<TovraInstance>& instance,
                                        const std::vector<float>& unfused) {
            for (const Form& f : forms) {
                SCOPED_TRACE(std::string(m.name) + " " + g.name + " " + f.name + " " + std::to_string(threads) +
                             " threads");
                auto kernel = make(m, instance, g);
                load(*kernel, instance, g, d);
                Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                ResidualTargets targets(g.out_shape(), skip, instance);
                Tensor &out = targets.out, &sums = targets.sums, &clamped = targets.clamped;
                OutputResidual residual = targets.residual(f, lower, upper);
                kernel->set_output_residual(&residual);
                kernel->compute(out, in);
                if (!kernel->applied_output_residual()) {
                    expectResidualDeclined(out.data.get(), sums.data.get(), clamped.data.get(), unfused);
                    continue;
                }
                if (applied.count(m.name)) ++applied[m.name];
                expectResidualApplied(f, out.data.get(), sums.data.get(), clamped.data.get(), unfused, skip, lower,
                                      upper);
            }
        });
    }
    for (const Member& m : kMembers)
        if (m.usable() && applied.count(m.name)) EXPECT_GT(applied[m.name], 0u) << m.name;
}

// A residual whose skip, sums or clamped sums lie elsewhere in their lines
// than the output does (1 to 15 floats off) gives the same bits as one that
// lies alike, on one thread and on a pool: two images of 50 channels on 7x7
// and 400 channels (the last chunk of 16).
TEST(PointwiseResidual, TargetsOffTheOutputsPlaceInTheirLinesCarryTheSameBits) {
    const ResidualForm f = {"unread_sums_clamped", true, true, false, false, true};
    const float lower = -0.25f, upper = 0.5f;
    for (const ConvGeometry& g : {pw("res_points_off_in50_out50_batch2_pl49", 2, 50, 50, {7, 7}),
                                  pw("res_points_off_in400_out400_pl49", 1, 400, 400, {7, 7})}) {
        ConvData d(g, 17, false);
        const size_t n = g.out_shape().len();
        std::vector<float> skip(n);
        for (size_t i = 0; i < n; ++i) skip[i] = 0.001f * float(int(i * 37 % 1999) - 999);
        forEachResidualKernel(g, d, [&](const Member& m, int threads, const std::shared_ptr<TovraInstance>& instance,
                                        const std::vector<float>& unfused) {
            // Floats each of skip, sums and clamped sums lie past a line.
            for (const std::array<size_t, 3> shift : std::vector<std::array<size_t, 3>>{
                     {1, 0, 0}, {0, 15, 0}, {0, 0, 4}, {3, 3, 3}}) {
                SCOPED_TRACE(std::string(m.name) + " " + g.name + " shifts " + std::to_string(shift[0]) + "/" +
                             std::to_string(shift[1]) + "/" + std::to_string(shift[2]) + " " +
                             std::to_string(threads) + " threads");
                std::vector<float> held[3];
                float* at[3];
                for (int t = 0; t < 3; ++t) {
                    held[t].assign(n + 32, std::numeric_limits<float>::quiet_NaN());
                    const uintptr_t base = (reinterpret_cast<uintptr_t>(held[t].data()) + 63) & ~uintptr_t(63);
                    at[t] = reinterpret_cast<float*>(base) + shift[size_t(t)];
                }
                std::copy(skip.begin(), skip.end(), at[0]);
                auto kernel = make(m, instance, g);
                load(*kernel, instance, g, d);
                Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                Tensor out(g.out_shape(), instance);
                out.fill(std::numeric_limits<float>::quiet_NaN());
                OutputResidual residual = residualOf(f, out.data.get(), at[1], at[2], at[0], lower, upper);
                kernel->set_output_residual(&residual);
                kernel->compute(out, in);
                if (!kernel->applied_output_residual()) {
                    expectResidualDeclined(out.data.get(), at[1], at[2], unfused);
                    continue;
                }
                expectResidualApplied(f, out.data.get(), at[1], at[2], unfused, skip, lower, upper);
            }
        });
    }
}

// ---- memory edges ----

// Planes of 1-17 x 1-5 positions give every step width and every short last
// step.
TEST(PointwiseBoundary, EveryOutputWrittenAndNothingOutsideTouched) {
    std::vector<std::pair<ConvGeometry, unsigned>> geometries;
    for (unsigned w = 1; w <= 17; ++w)
        for (unsigned h = 1; h <= 5; ++h)
            geometries.push_back(
                {pw("guard_" + std::to_string(h) + "x" + std::to_string(w), 1, 3, 5, {h, w}), w * 7 + h});
    // Channels in the lanes: partial vectors and chunks, planes up to 63.
    for (unsigned out : {17u, 49u})
        for (unsigned w : {1u, 7u, 9u})
            geometries.push_back({pw("guard_points_out" + std::to_string(out) + "_7x" + std::to_string(w), 1, 6,
                                     out, {7, w}), out + w});
    Harness::bordersWriteEveryOutputAndTouchNothingOutside(geometries);
}

// One thread reads the rows of the 64-position steps in place where they
// start off the lines: planes ending 1 and 4 positions past the last such
// step, one block and two (chunks read at an offset), the last channel's row
// against the inaccessible page.
TEST(PointwiseBoundary, RowsReadInPlaceStayInsideTheInput) {
    std::vector<std::pair<ConvGeometry, unsigned>> geometries;
    for (unsigned in : {70u, 300u})
        for (unsigned plane : {65u, 193u, 196u})
            geometries.push_back({pw("guard_in_place_in" + std::to_string(in) + "_pl" + std::to_string(plane), 1, in,
                                     9, {plane}),
                                  in + plane});
    Harness::bordersWriteEveryOutputAndTouchNothingOutside(geometries, 1);
}

// ---- allocation failures ----

class PointwiseAllocation : public AllocationHookTest {};

// Three jobs of scratch on a pool of 4.
TEST_F(PointwiseAllocation, FailedSplitIsMadeAgainWithTheSameShapes) {
    const ConvGeometry small = pw("small", 1, 256, 384, {2, 2});  // one job
    const ConvGeometry big = pw("big", 2, 256, 384, {8, 8});
    Harness::failedSetUpIsMadeAgainWithTheSameShapes(4, small, big, ConvData(small, 3, true), ConvData(big, 3, true),
                                                     3);
}

TEST_F(PointwiseAllocation, FailedPackingKeepsTheOldWeightsAndBias) {
    Harness::failedPackingKeepsTheOldWeightsAndBias(pw("pack", 1, 300, 7, {5, 5}), 1, true);
    Harness::failedPackingKeepsTheOldWeightsAndBias(pw("pack_points", 1, 300, 20, {5, 5}), 1, true);
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
