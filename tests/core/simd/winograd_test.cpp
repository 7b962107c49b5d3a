// The Winograd kernels, every member through its creator: a case table
// against a direct convolution in double precision with bias and activation,
// the same bits for every split, tensors against guard pages, allocation
// failures during the set-up and the cached split.
#include "core/simd/winograd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "convolution_test_support.h"
#include "kernel_test_support.h"
#include "core/graph/blob.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

bool hasAvx512Vl() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return Util::CPUInfo::getInstance().avx512 && ((b >> 31) & 1u);
#else
    return false;
#endif
}

struct Family {
    using Member = KernelMember<decltype(&create_winograd_nosimd)>;
    static const std::vector<Member>& members() {
        static const std::vector<Member> m = isaMembers(create_winograd_avx512, create_winograd_avx2,
                                                        create_winograd_sse2, create_winograd_nosimd, hasAvx512Vl,
                                                        "AVX-512 with VL");
        return m;
    }
    static std::shared_ptr<Convolution> make(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                             const ConvGeometry& g) {
        return m.create(instance, g.pad_begin[0], g.pad_begin[1], g.group, g.out_channels(), g.in_per_group);
    }
};
using Harness = ConvolutionMembers<Family>;
using Member = Family::Member;
const std::vector<Member>& kMembers = Family::members();
constexpr auto make = &Family::make;
constexpr auto run = &Harness::run;

enum class Act { None, Relu, Clip, PreluChannel, PreluPosition };

struct WinoCase {
    std::string name;
    ConvGeometry g;
    int threads = 4;
    Act act = Act::None;
};

// Ordinary: the output oh x ow comes from pads (pt, pl) at the start and (pb,
// pr) at the end.
WinoCase ordinary(std::string name, unsigned batch, unsigned cin, unsigned cout, unsigned oh, unsigned ow,
                  unsigned pt = 1, unsigned pl = 1, unsigned pb = 1, unsigned pr = 1, int threads = 4,
                  Act act = Act::None, bool bias = true) {
    WinoCase c;
    c.name = std::move(name);
    c.g = geometry2D(c.name, batch, 1, cin, cout, oh + 2 - pt - pb, ow + 2 - pl - pr, 3, 3, 1, 1, pt, pl, pb, pr, 1,
                     1, bias);
    c.threads = threads;
    c.act = act;
    return c;
}

WinoCase depthwise(std::string name, unsigned batch, unsigned C, unsigned oh, unsigned ow, unsigned pad = 1,
                   Act act = Act::None) {
    WinoCase c;
    c.name = std::move(name);
    c.g = geometry2D(c.name, batch, C, 1, 1, oh + 2 - 2 * pad, ow + 2 - 2 * pad, 3, 3, 1, 1, pad, pad, pad, pad);
    c.act = act;
    return c;
}

// Output channels of a member's walk (below 8) and of its panel products.
const unsigned kWalkAndPanelChannels[] = {6, 12};

std::vector<WinoCase> cases() {
    std::vector<WinoCase> c;
    // Output sizes: odd and even, odd tiles_w (5, 6), one tile column (1, 2),
    // one tile (1x1, 2x2), a four-tile step with 7 valid columns.
    for (unsigned oh : {5u, 8u})
        for (unsigned ow : {1u, 2u, 5u, 6u, 7u, 9u, 16u, 17u})
            c.push_back(ordinary("h" + std::to_string(oh) + "w" + std::to_string(ow), 1, 3, 5, oh, ow));
    c.push_back(ordinary("out1x1", 1, 4, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(ordinary("out2x2", 1, 4, 3, 2, 2));
    c.push_back(ordinary("out1x1_no_pads", 1, 4, 3, 1, 1, 0, 0, 0, 0));
    // Input channels: one block, exactly 32, several passes.
    for (unsigned cin : {1u, 31u, 32u, 33u, 70u})
        c.push_back(ordinary("cin" + std::to_string(cin), 1, cin, 6, 7, 11, 1, 1, 1, 1, 4, Act::Relu));
    // Output channels with 8 threads (blocks of 64 and 36 for 100) and 1.
    for (int threads : {8, 1})
        for (unsigned cout : {1u, 3u, 33u, 100u})
            c.push_back(ordinary("cout" + std::to_string(cout) + "_t" + std::to_string(threads), 1, 5, cout, 6, 9,
                                 1, 1, 1, 1, threads));
    // Pads: tiles wholly in the padding give act(bias); end pads differ.
    for (unsigned pad : {0u, 1u, 2u, 3u})
        c.push_back(ordinary("pads" + std::to_string(pad), 1, 3, 4, 9, 11, pad, pad, pad, pad, 4, Act::Relu));
    c.push_back(ordinary("pads_0_2_then_3_1", 1, 3, 4, 8, 13, 0, 2, 3, 1));
    c.push_back(ordinary("pads_3_0_then_0_2", 1, 3, 4, 7, 10, 3, 0, 0, 2));
    c.push_back(ordinary("batch3_cin40", 3, 40, 7, 6, 13, 1, 1, 1, 1, 3, Act::Clip));
    c.push_back(ordinary("no_bias", 1, 3, 4, 6, 7, 1, 1, 1, 1, 4, Act::None, false));
    // Activations, the per-position ones on every step kind.
    for (Act act : {Act::Relu, Act::Clip, Act::PreluChannel, Act::PreluPosition}) {
        const std::string a = act == Act::Relu ? "relu" : act == Act::Clip ? "clip" : act == Act::PreluChannel
                                                                                       ? "prelu_channel"
                                                                                       : "prelu_position";
        c.push_back(ordinary(a + "_w13", 2, 35, 5, 7, 13, 1, 1, 1, 1, 4, act));
        c.push_back(ordinary(a + "_w2", 1, 3, 3, 5, 2, 1, 1, 1, 1, 4, act));
        c.push_back(depthwise("dw_" + a + "_w11", 2, 5, 7, 11, 1, act));
        // Panels of 32 tiles of 2x2 that wrap rows, 13 channels: 20 and 35
        // tiles.
        c.push_back(ordinary(a + "_tiles20_c13", 1, 6, 13, 7, 9, 1, 1, 1, 1, 4, act));
        c.push_back(ordinary(a + "_tiles35_c13", 1, 6, 13, 10, 13, 1, 1, 1, 1, 4, act));
    }
    // Register tiles of 12 channels by 32 tiles of 2x2: one above and below.
    c.push_back(ordinary("tiles15_c11", 1, 7, 11, 6, 10));
    c.push_back(ordinary("tiles16_c12", 1, 9, 12, 8, 8));
    c.push_back(ordinary("tiles32_c25", 1, 5, 25, 8, 16, 1, 1, 1, 1, 8));
    c.push_back(ordinary("tiles33_c24_t1", 2, 3, 24, 6, 22, 1, 1, 1, 1, 1));
    c.push_back(ordinary("tiles17_c8_odd", 1, 2, 8, 5, 13, 0, 2, 3, 1));
    c.push_back(ordinary("tiles64_c14", 1, 4, 14, 16, 16));
    // Rows of 16 or more tiles: 16 tiles of one row read as whole input rows,
    // at both edges and with pads 0, 1 and 2.
    c.push_back(ordinary("row_tiles20_c9", 2, 3, 9, 5, 40, 1, 1, 1, 1, 3, Act::Relu));
    c.push_back(ordinary("row_tiles17_c10_no_pads", 1, 2, 10, 4, 33, 0, 0, 0, 0));
    c.push_back(ordinary("row_tiles16_c8_pads2", 1, 3, 8, 6, 32, 2, 2, 2, 2));
    c.push_back(ordinary("tiles65_c7x2_t1", 1, 5, 20, 10, 26, 1, 1, 1, 1, 1));
    // Half panels over up to 4 tile rows read and write rows, over more
    // they gather and scatter: rows of 3 and 1 tiles, pads 2 and 0.
    c.push_back(ordinary("tile_rows4_w3_c9", 1, 3, 9, 8, 6, 2, 2, 0, 0));
    c.push_back(ordinary("tile_rows7_w3_c13", 1, 3, 13, 14, 6, 2, 2, 0, 0));
    c.push_back(ordinary("tile_rows20_w1_c9", 1, 3, 9, 40, 1, 0, 0, 2, 2, 1, Act::PreluPosition));
    c.push_back(ordinary("tile_rows7_w3_c13_clip", 1, 3, 13, 14, 6, 2, 2, 0, 0, 4, Act::Clip));
    c.push_back(ordinary("tile_rows20_w1_c9_relu", 1, 3, 9, 40, 1, 0, 0, 2, 2, 1, Act::Relu));
    // Grids of up to 16 tiles: four channel tiles in the lanes by up to 8
    // tiles, input channels in blocks of 128; one above and below each, a
    // last group of 1 to 4 tiles, each activation.
    c.push_back(ordinary("lanes_tiles16_c47_cin129", 1, 129, 47, 7, 7, 1, 1, 1, 1, 1));
    c.push_back(ordinary("lanes_tiles16_c48_cin128", 1, 128, 48, 8, 8, 1, 1, 1, 1, 1, Act::Relu));
    c.push_back(ordinary("lanes_tiles9_c49_cin257", 1, 257, 49, 5, 6, 1, 1, 1, 1, 1, Act::Clip));
    c.push_back(ordinary("lanes_tiles1_c40", 1, 20, 40, 2, 2, 1, 1, 1, 1, 1, Act::PreluPosition));
    c.push_back(ordinary("lanes_tiles12_c97_no_bias", 1, 30, 97, 6, 7, 1, 1, 1, 1, 1, Act::None, false));
    c.push_back(ordinary("lanes_tiles16_c60_t8", 1, 40, 60, 7, 7, 0, 0, 2, 2, 8, Act::PreluChannel));
    // The same grids on the pool, from shared transforms: 3x3 and 1x16 tiles.
    c.push_back(ordinary("pool_tiles9_c50_t8", 1, 128, 50, 5, 6, 1, 1, 1, 1, 8, Act::PreluPosition));
    c.push_back(ordinary("pool_tiles16_c30_t3", 1, 128, 30, 2, 31, 1, 1, 1, 1, 3, Act::Relu));
    // On the pool each element of each four channel tiles is a unit, and the
    // outputs come from the sums 16 channels at a time: groups of 48 one
    // below, at and above, last groups of 1 to 4 tiles, 16-channel slices
    // past the last channel, input blocks of 128 one below and above, two
    // images, 3 threads.
    c.push_back(ordinary("elements_tiles16_c47_cin129_t8", 1, 129, 47, 7, 7, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("elements_tiles16_c48_cin127_t8", 1, 127, 48, 8, 8, 1, 1, 1, 1, 8, Act::PreluChannel));
    c.push_back(ordinary("elements_tiles9_c49_cin128_t8", 1, 128, 49, 5, 6, 1, 1, 1, 1, 8, Act::PreluPosition));
    c.push_back(ordinary("elements_tiles1_c97_cin320_t8", 1, 320, 97, 2, 2, 1, 1, 1, 1, 8, Act::Clip));
    c.push_back(ordinary("elements_tiles4_c13_cin600_t8", 1, 600, 13, 4, 4, 0, 0, 2, 2, 8));
    c.push_back(ordinary("elements_batch2_c100_t8", 2, 64, 100, 7, 7, 1, 1, 1, 1, 8, Act::PreluChannel));
    c.push_back(ordinary("elements_tiles12_c25_t3_no_bias", 1, 200, 25, 6, 7, 1, 1, 1, 1, 3, Act::None, false));
    // Larger grids: 7 panels on 8 threads transform their own, 5 share.
    c.push_back(ordinary("own_panels7_c20_t8", 1, 8, 20, 28, 28, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("shared_panels5_c20_t8", 1, 12, 20, 19, 27, 1, 1, 1, 1, 8, Act::Clip));
    // Few panels for the pool: the transforms are made once, in channel
    // ranges, and each channel tile is a unit (partial last tile of 1 or 5).
    c.push_back(ordinary("shared_tiles36_c37_t8", 2, 64, 37, 12, 12, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("shared_tiles16_c29_t3", 1, 131, 29, 7, 7, 1, 1, 1, 1, 3, Act::PreluPosition));
    // Shared transforms of three panels of 200 channels (more than one panel
    // of 512), units chunk by chunk over the panels.
    c.push_back(ordinary("shared_panels3_cin200_c30_t8", 1, 200, 30, 12, 12, 1, 1, 1, 1, 8, Act::Relu));
    // Shared only where the units' own chunks would transform each panel
    // more than once, from 256 input channels: 255 and 256 channels of one
    // panel by 8 channel tiles (and 63, 64: the edge before), on 8 threads
    // and on 1; DenseNet's 128 -> 32 (one chunk) on 13 panels.
    c.push_back(ordinary("share_edge_cin63_c48_t8", 1, 63, 48, 7, 7, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("share_edge_cin64_c48_t8", 1, 64, 48, 7, 7, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("share_edge_cin255_c48_t8", 1, 255, 48, 7, 7, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("share_edge_cin256_c48_t8", 1, 256, 48, 7, 7, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("share_edge_cin256_c48_t1", 1, 256, 48, 7, 7, 1, 1, 1, 1, 1, Act::Relu));
    c.push_back(ordinary("own_one_chunk_cin128_c32_t8", 1, 128, 32, 28, 28, 1, 1, 1, 1, 8));
    // Two panels (the last of 17 tiles) without the chain's residual: their
    // own chunks up to 256 input channels, the element split from 257.
    c.push_back(ordinary("own_plain_cin129_c40_t8", 1, 129, 40, 14, 14, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("own_plain_cin256_c40_t8", 1, 256, 40, 14, 14, 1, 1, 1, 1, 8, Act::Clip));
    c.push_back(ordinary("share_plain_cin257_c40_t8", 1, 257, 40, 14, 14, 1, 1, 1, 1, 8, Act::Relu));
    // At most a panel a thread on the pool: units of (panel, channel tile),
    // each panel's transforms made once by whichever thread reaches it
    // first; 7 panels on 8 threads with a last panel of 1, 2, 7 and 8 tiles,
    // 8 panels (the last of 31 tiles), two images of 3 (the last of 7 tiles)
    // on 8 and one of 3 on 3,
    // last channel tiles of 1, 5 and 11 channels, and the same rows on 1
    // thread.
    for (int threads : {8, 1}) {
        const std::string t = "_t" + std::to_string(threads);
        c.push_back(ordinary("claims_panels7_last1_c37" + t, 1, 9, 37, 2, 386, 1, 1, 1, 1, threads, Act::Relu));
        c.push_back(ordinary("claims_panels7_last2_c29" + t, 1, 11, 29, 4, 194, 1, 1, 1, 1, threads,
                             Act::PreluPosition));
        c.push_back(ordinary("claims_panels7_last7_c23" + t, 1, 7, 23, 2, 398, 0, 0, 2, 2, threads, Act::Clip));
        c.push_back(ordinary("claims_panels7_last8_c24" + t, 1, 8, 24, 20, 40, 1, 1, 1, 1, threads));
        c.push_back(ordinary("claims_panels8_c47" + t, 1, 5, 47, 30, 34, 1, 1, 1, 1, threads, Act::PreluChannel));
        c.push_back(ordinary("claims_images2_panels3_c25" + t, 2, 13, 25, 2, 142, 1, 1, 1, 1, threads, Act::Relu));
    }
    c.push_back(ordinary("claims_panels3_c25_t3", 1, 20, 25, 2, 142, 1, 1, 1, 1, 3, Act::Relu));
    // A last panel of at most 16 tiles shared by its range and the first
    // range past the panels: 6 full panels and a last of 15, 16 and 17
    // tiles, 5 and a last of 4; 2, 3, 4 and 13 channel tiles; on 8, 7, 2
    // and 1 threads.
    for (int threads : {8, 7, 2, 1}) {
        const std::string t = "_t" + std::to_string(threads);
        c.push_back(ordinary("claims_split_last15_c24" + t, 1, 8, 24, 18, 46, 1, 1, 1, 1, threads, Act::Relu));
        c.push_back(ordinary("claims_split_last16_c36" + t, 1, 5, 36, 26, 32, 1, 1, 1, 1, threads, Act::Clip));
        c.push_back(ordinary("claims_split_last17_c150" + t, 1, 4, 150, 22, 38, 1, 1, 1, 1, threads));
        c.push_back(ordinary("claims_split_panels6_last4_c37" + t, 1, 7, 37, 8, 82, 1, 1, 1, 1, threads,
                             Act::PreluChannel));
    }
    // Up to two panels a thread, a run of them a range: 9 (the last of 1
    // tile), 11 (the last of 4) and 16 panels on 8 threads and on 1.
    for (int threads : {8, 1}) {
        const std::string t = "_t" + std::to_string(threads);
        c.push_back(ordinary("claims_runs_panels9_last1_c25" + t, 1, 5, 25, 2, 514, 1, 1, 1, 1, threads, Act::Relu));
        c.push_back(ordinary("claims_runs_panels11_c37" + t, 1, 3, 37, 35, 35, 1, 1, 1, 1, threads,
                             Act::PreluPosition));
        c.push_back(ordinary("claims_runs_panels16_c29" + t, 1, 2, 29, 32, 64, 1, 1, 1, 1, threads, Act::Clip));
    }
    // The same over panels of 16 tiles, one or two panels a thread: 8
    // panels with a last of 1, 2, 7 and 8 tiles, 13 (the last of 4), 16, two
    // images of 6 (the last of 1) on 8 threads and of 2 on 3, last channel
    // tiles of 1, 5 and 2 channels of 6, and the same rows on 1 thread.
    for (int threads : {8, 1}) {
        const std::string t = "_t" + std::to_string(threads);
        c.push_back(ordinary("claims16_panels8_last1_c49" + t, 1, 7, 49, 2, 226, 1, 1, 1, 1, threads, Act::Relu));
        c.push_back(ordinary("claims16_panels8_last2_c53" + t, 1, 6, 53, 4, 114, 1, 1, 1, 1, threads,
                             Act::PreluPosition));
        c.push_back(ordinary("claims16_panels8_last7_c47" + t, 1, 6, 47, 14, 34, 0, 0, 2, 2, threads, Act::Clip));
        c.push_back(ordinary("claims16_panels8_last8_c50" + t, 1, 5, 50, 20, 24, 1, 1, 1, 1, threads));
        c.push_back(ordinary("claims16_panels13_c50" + t, 1, 3, 50, 28, 28, 1, 1, 1, 1, threads, Act::PreluChannel));
        c.push_back(ordinary("claims16_panels16_c49" + t, 1, 3, 49, 32, 32, 1, 1, 1, 1, threads, Act::Relu));
        c.push_back(ordinary("claims16_images2_panels6_c53" + t, 2, 4, 53, 18, 18, 1, 1, 1, 1, threads, Act::Relu));
    }
    c.push_back(ordinary("claims16_images2_panels2_c49_t3", 2, 10, 49, 10, 12, 1, 1, 1, 1, 3, Act::Clip));
    // At most two chunks of the output channels where the panels alone are
    // as many as the threads: 13 panels by 2 chunks of 11 channel tiles (a
    // last tile of 2).
    c.push_back(ordinary("own_chunks2_cin8_c128_t8", 1, 8, 128, 28, 28, 1, 1, 1, 1, 8, Act::Relu));
    // From two panels per thread each unit transforms its own: 18 panels on 8;
    // past four a thread, four jobs a thread of 1 or 2 panels: 15 on 3.
    c.push_back(ordinary("own_panels18_c30_t8", 1, 8, 30, 48, 48, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("own_panels15_jobs12_c20_t3", 1, 24, 20, 40, 48, 1, 1, 1, 1, 3, Act::Relu));
    // More ranges of own panels than threads: each thread's own pieces take
    // one run of them of even work along the plane, empty pieces where it
    // has fewer: 25 panels (the last of 16 tiles) on 8 threads and on 1, 9
    // on 8 (one slot of two), 33 in 11 ranges of 3 on 8, 4 on 3 (the last of
    // 14 tiles, one slot of two), two images of 5 panels on 3.
    c.push_back(ordinary("dealt_panels25_c20_t8", 1, 8, 20, 56, 56, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("dealt_panels25_c20_t1", 1, 8, 20, 56, 56, 1, 1, 1, 1, 1, Act::Relu));
    c.push_back(ordinary("dealt_panels9_c20_t8", 1, 8, 20, 32, 34, 1, 1, 1, 1, 8, Act::PreluPosition));
    c.push_back(ordinary("dealt_panels33_ranges11_c20_t8", 1, 8, 20, 64, 66, 1, 1, 1, 1, 8, Act::Clip));
    c.push_back(ordinary("dealt_panels4_c40_t3", 1, 16, 40, 20, 22, 1, 1, 1, 1, 3, Act::PreluChannel));
    c.push_back(ordinary("dealt_images2_panels5_c20_t3", 2, 8, 20, 20, 30, 1, 1, 1, 1, 3, Act::Relu));
    // Dealt where the panels of 16 tiles are the units: two images of 10
    // (the last of 6 tiles) in 12 ranges on 3 threads.
    c.push_back(ordinary("dealt_images2_panels10_c40_t3", 2, 16, 40, 20, 30, 1, 1, 1, 1, 3, Act::Relu));
    // Fewer panels of 16 tiles than two per thread: their transforms are
    // made once on the pool in ranges of input channels (one panel; two
    // images of three).
    c.push_back(ordinary("shared_cin300_c100_t8", 1, 300, 100, 7, 7, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("shared_cin148_c40_t8", 2, 148, 40, 9, 13, 0, 0, 2, 2, 8, Act::PreluPosition));
    // Shared transforms split by element, the sums of every panel kept for
    // the outputs: 4 panels (the last of one tile), two images of 2 panels
    // (the last of 9) on 3 threads, a last channel tile of 2.
    c.push_back(ordinary("elements_panels4_cin256_c50_t8", 1, 256, 50, 14, 14, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("elements_images2_cin260_c100_t3", 2, 260, 100, 10, 10, 1, 1, 1, 1, 3, Act::PreluPosition));
    // Larger grids split by element with the panels' register tiles, the
    // sums of every (panel, channel tile) kept for the outputs: 2 panels
    // (the last of 17 tiles) by 22 channel tiles, two images of 2 panels
    // (the last of 1 tile), 2 panels on 3 threads, a half panel that
    // scatters over 6 tile rows, last channel tiles of 1, 4, 6 and 11, each
    // activation, 129 input channels.
    c.push_back(ordinary("panel_elements_tiles49_cin256_c256_t8", 1, 256, 256, 14, 14, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("panel_elements_images2_tiles33_cin140_c37_t8", 2, 140, 37, 6, 22, 1, 1, 1, 1, 8,
                         Act::PreluPosition));
    c.push_back(ordinary("panel_elements_tiles40_cin140_c30_t3", 1, 140, 30, 10, 16, 1, 1, 1, 1, 3));
    c.push_back(ordinary("panel_elements_scatter_tiles18_cin200_c59_t8", 1, 200, 59, 12, 6, 2, 2, 0, 0, 8,
                         Act::Clip));
    c.push_back(ordinary("panel_elements_tiles42_cin160_c49_t8_no_bias", 1, 160, 49, 13, 12, 1, 1, 1, 1, 8,
                         Act::PreluChannel, false));
    c.push_back(ordinary("panel_elements_tiles49_cin129_c64_t8", 1, 129, 64, 14, 14, 1, 1, 1, 1, 8, Act::Relu));
    // The same grids with at most 128 input channels: units of one panel by
    // a chunk of channel tiles, each making its panel's transforms: chunks
    // of 2 over two images of 2 panels (a last tile of 1 channel), of 2 and
    // 1 on 3 threads, of 2, 2 and 1 (no bias), of 6, 6, 6 and 4 (a last tile
    // of 4 channels), of 4 on 13x13, of 2 and 2 over two images of 2
    // panels padded at the bottom and right only.
    c.push_back(ordinary("panel_chunks_images2_tiles33_cin70_c37_t8", 2, 70, 37, 6, 22, 1, 1, 1, 1, 8,
                         Act::PreluPosition));
    c.push_back(ordinary("panel_chunks_tiles40_cin40_c30_t3", 1, 40, 30, 10, 16, 1, 1, 1, 1, 3));
    c.push_back(ordinary("panel_chunks_tiles42_cin96_c49_t8_no_bias", 1, 96, 49, 13, 12, 1, 1, 1, 1, 8,
                         Act::PreluChannel, false));
    c.push_back(ordinary("panel_chunks_tiles49_cin128_c256_t8", 1, 128, 256, 14, 14, 1, 1, 1, 1, 8, Act::Relu));
    c.push_back(ordinary("panel_chunks_tiles49_cin48_c192_t8", 1, 48, 192, 13, 13, 1, 1, 1, 1, 8, Act::Clip));
    c.push_back(ordinary("panel_chunks_images2_cin48_c40_t8", 2, 48, 40, 9, 13, 0, 0, 2, 2, 8, Act::PreluPosition));
    // A last panel of 17 tiles: the lone 17th takes sums of its own (four
    // elements at a time in a panel's products, the group's tiles at a time
    // in the element split): 49 and 81 tiles on 1 thread (groups of 3
    // tiles, the last of 6 or 4 channels), claimed panels of 209 tiles on 8,
    // two images of 49 tiles on 3.
    c.push_back(ordinary("lone_tiles49_cin40_c30_t1", 1, 40, 30, 14, 14, 1, 1, 1, 1, 1, Act::PreluPosition));
    c.push_back(ordinary("lone_tiles81_cin20_c28_t1_no_bias", 1, 20, 28, 18, 18, 1, 1, 1, 1, 1, Act::Relu, false));
    c.push_back(ordinary("lone_claims_tiles209_cin20_c40_t8", 1, 20, 40, 22, 38, 1, 1, 1, 1, 8, Act::Clip));
    c.push_back(ordinary("lone_images2_tiles49_cin24_c50_t3", 2, 24, 50, 13, 13, 1, 1, 1, 1, 3));
    // A last half of 2 to 4 tiles: their own sums, each element and channel
    // tile: 196 tiles (a last panel of 4) on 1 thread in groups of 3 channel
    // tiles and claimed on 8, 51 (a full half, then 3) and 34 (a last panel
    // of 2) on 1.
    c.push_back(ordinary("few_tiles196_cin20_c30_t1", 1, 20, 30, 28, 28, 1, 1, 1, 1, 1, Act::PreluPosition));
    c.push_back(ordinary("few_claims_tiles196_cin32_c64_t8", 1, 32, 64, 28, 28, 1, 1, 1, 1, 8, Act::Clip));
    c.push_back(ordinary("few_tiles51_cin16_c40_t1_no_bias", 1, 16, 40, 6, 34, 1, 1, 1, 1, 1, Act::Relu, false));
    c.push_back(ordinary("few_tiles34_cin24_c28_t1", 1, 24, 28, 4, 34, 1, 1, 1, 1, 1));
    // Many panels and jobs with many input channels: the transforms are made
    // in blocks of 128 channels (a last partial one of 72), the sums kept
    // between them; the last panel holds 15 tiles.
    c.push_back(ordinary("blocks_cin200_c20_t8", 1, 200, 20, 34, 30, 1, 1, 1, 1, 8, Act::Clip));
    // Weights of 16 MiB and more on the pool: units of up to 4 panels (5
    // images of one tile in groups of 2 and 3; 2 images of 9 tiles) by 11
    // channel tiles (a last chunk of 9, a last tile of 5 channels), input
    // blocks of 512 (a last one of 6), each range in one of a scratch slot
    // per thread; 512 -> 512, the least weights so run, in one block over 2
    // images of one panel.
    c.push_back(ordinary("grouped_images5_out2x2_cin1030_c515_t8", 5, 1030, 515, 2, 2, 1, 1, 1, 1, 8,
                         Act::PreluPosition));
    c.push_back(ordinary("grouped_images2_out5x6_cin1030_c515_t3", 2, 1030, 515, 5, 6, 1, 1, 1, 1, 3, Act::Relu));
    c.push_back(ordinary("grouped_images2_out7x7_cin512_c512_t8", 2, 512, 512, 7, 7, 1, 1, 1, 1, 8, Act::Relu));
    // Winograd weights of 16 MiB and more on the pool, beside their own
    // panels: units of a span of panels by a chunk of channel tiles, input
    // blocks of 128 (a last one of 6), the sums kept between them; two
    // images of 2 panels (the last of one tile) by chunks of 6, 6, 5 and 5
    // channel tiles (a last tile of 7 channels); on 8 threads three images
    // of 2 panels by chunks of 3 and 2 channel tiles.
    c.push_back(ordinary("spans_images2_tiles33_cin1030_c259_t3", 2, 1030, 259, 6, 22, 1, 1, 1, 1, 3,
                         Act::PreluPosition));
    c.push_back(ordinary("spans_images3_tiles33_cin1030_c259_t8", 3, 1030, 259, 6, 22, 1, 1, 1, 1, 8, Act::Relu));
    // Channels around the register tiles (6 or 12 output channels, pairs)
    // and the input blocks, every pair of counts, on 7x7 (16 tiles: one
    // panel, two half panels).
    const unsigned channels[] = {1, 3, 8, 17, 64};
    int i = 0;
    for (unsigned cin : channels)
        for (unsigned cout : channels) {
            const bool odd = i++ % 2 != 0;
            c.push_back(ordinary("ch_cin" + std::to_string(cin) + "_cout" + std::to_string(cout), 1, cin, cout, 7, 7,
                                 1, 1, 1, 1, odd ? 8 : 1, odd ? Act::Relu : Act::None, !odd || cin == 17));
        }
    // Planes of one tile, one tile row, half a panel and odd sizes, pads 0
    // and 1, with and without bias and ReLU, 1 and 8 threads.
    const unsigned planes[][2] = {{1, 1}, {2, 2}, {5, 5}, {7, 7}, {9, 13}};
    for (const auto& pl : planes)
        for (unsigned pad : {0u, 1u})
            for (int threads : {1, 8}) {
                const bool relu = (pad + unsigned(threads)) % 2 == 0;
                c.push_back(ordinary("plane" + std::to_string(pl[0]) + "x" + std::to_string(pl[1]) + "_pad" +
                                         std::to_string(pad) + "_t" + std::to_string(threads) + (relu ? "_relu" : ""),
                                     1, 17, 17, pl[0], pl[1], pad, pad, pad, pad, threads,
                                     relu ? Act::Relu : Act::None, pad == 1 || threads == 1));
            }
    // Depthwise: N = 2, C = 5 and 32, widths 1, 2, 3, 17.
    for (unsigned C : {5u, 32u})
        for (unsigned ow : {1u, 2u, 3u, 17u})
            c.push_back(depthwise("dw_c" + std::to_string(C) + "_w" + std::to_string(ow), 2, C, 5, ow));
    c.push_back(depthwise("dw_pads2", 1, 3, 6, 9, 2));
    c.push_back(depthwise("dw_pads0", 1, 3, 6, 9, 0));
    return c;
}

std::shared_ptr<Blob> blobOf(const std::string& name, const std::vector<unsigned>& sizes,
                             const std::vector<float>& values, const std::shared_ptr<TovraInstance>& instance) {
    auto blob = std::make_shared<Blob>(name, instance);
    blob->setShape(TensorUtil::Shape(sizes));
    Tensor& t = blob->toTensor();
    for (size_t i = 0; i < values.size(); ++i) t[unsigned(i)] = values[i];
    return blob;
}

// The activation of a case, its blobs, and the same function in double.
struct Activated {
    std::vector<std::shared_ptr<Blob>> blobs;
    ActivationPtr kernel;
    std::vector<float> slope;
    std::vector<unsigned> slope_sizes;  // [C, H, W] with broadcast 1s
    double lo = -0.4, hi = 0.7;

    Activated(Act act, const ConvGeometry& g, const std::shared_ptr<TovraInstance>& instance) {
        const std::vector<unsigned> o = g.out_sizes();
        switch (act) {
            case Act::None:
                break;
            case Act::Relu:
                kernel = create_relu(instance);
                break;
            case Act::Clip:
                blobs.push_back(blobOf("lo", {1}, {float(lo)}, instance));
                blobs.push_back(blobOf("hi", {1}, {float(hi)}, instance));
                kernel = create_clip(instance, blobs[0], blobs[1]);
                break;
            case Act::PreluChannel:
            case Act::PreluPosition: {
                slope_sizes = act == Act::PreluChannel ? std::vector<unsigned>{g.out_channels(), 1, 1}
                                                       : std::vector<unsigned>{1, o[0], o[1]};
                const unsigned n = slope_sizes[0] * slope_sizes[1] * slope_sizes[2];
                for (unsigned i = 0; i < n; ++i) slope.push_back(0.05f + 0.1f * float(i % 13));
                blobs.push_back(blobOf("slope", slope_sizes, slope, instance));
                kernel = create_prelu(instance, blobs[0]);
                break;
            }
        }
        act_ = act;
    }

    double apply(double v, unsigned c, unsigned y, unsigned x) const {
        switch (act_) {
            case Act::Relu:
                return v < 0 ? 0.0 : v;
            case Act::Clip:
                return std::min(std::max(v, double(float(lo))), double(float(hi)));
            case Act::PreluChannel:
            case Act::PreluPosition: {
                const unsigned sc = slope_sizes[0] == 1 ? 0 : c, sy = slope_sizes[1] == 1 ? 0 : y,
                               sx = slope_sizes[2] == 1 ? 0 : x;
                const double s = slope[(sc * slope_sizes[1] + sy) * slope_sizes[2] + sx];
                return v < 0 ? v * s : v;
            }
            default:
                return v;
        }
    }

private:
    Act act_ = Act::None;
};

// F(2x2,3x3) adds a few transform terms to each of the 9 * C_in products, so
// its rounding grows like that of direct summation with a larger constant:
// sqrt(9 C_in) eps max|x| max|w| times 32, plus the rounding of the bias and
// of the final additions.
// The bound of each output from the largest input and weight magnitudes,
// found once per case.
struct WinogradBound {
    WinogradBound(const ConvGeometry& g, const ConvData& d) {
        double mx = 0, mw = 0;
        for (float v : d.input) mx = std::max(mx, double(std::fabs(v)));
        for (float v : d.weight) mw = std::max(mw, double(std::fabs(v)));
        base = 32.0 * std::sqrt(9.0 * g.in_per_group) * eps * mx * mw;
    }
    double operator()(double ref, double bias) const { return base + 4.0 * eps * (std::fabs(ref) + std::fabs(bias)); }
    static constexpr double eps = std::numeric_limits<float>::epsilon();
    double base = 0;
};

using CaseParam = std::tuple<int, WinoCase>;

class WinogradMember : public ::testing::TestWithParam<CaseParam> {
protected:
    void SetUp() override { alloc_hook::fill_nan(true); }
    void TearDown() override { alloc_hook::reset(); }
};

TEST_P(WinogradMember, MatchesDirectConvolution) {
    const Member& m = kMembers[size_t(std::get<0>(GetParam()))];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const WinoCase& wc = std::get<1>(GetParam());
    const ConvGeometry& g = wc.g;
    auto instance = instanceWithThreads(wc.threads);
    ConvData d(g, 17, false);
    const Reference ref = directConvolution(g, d);
    Activated act(wc.act, g, instance);
    auto kernel = make(m, instance, g);
    kernel->set_activation(act.kernel);
    const std::vector<float> got = run(kernel, instance, g, d);
    ASSERT_EQ(ref.value.size(), got.size());
    const std::vector<unsigned> o = g.out_sizes();
    const size_t plane = size_t(o[0]) * o[1];
    const WinogradBound bound(g, d);
    for (size_t i = 0; i < got.size(); ++i) {
        const unsigned c = unsigned((i / plane) % g.out_channels());
        const unsigned y = unsigned(i % plane / o[1]), x = unsigned(i % o[1]);
        const double want = act.apply(ref.value[i], c, y, x);
        const double bias = g.bias ? d.bias[c] : 0.0;
        ASSERT_LE(std::fabs(double(got[i]) - want), bound(want, bias))
            << wc.name << " output " << i << " (c " << c << ", y " << y << ", x " << x << "): " << got[i] << " vs "
            << want;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WinogradMember,
                         ::testing::Combine(::testing::Range(0, Harness::count()), ::testing::ValuesIn(cases())),
                         [](const ::testing::TestParamInfo<CaseParam>& info) {
                             return std::string(Harness::member(std::get<0>(info.param)).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST(WinogradMembers, SmallIntegersGiveExactResults) {
    // U holds quarters of integers and V integers: every step is exact.
    auto instance = instanceWithThreads(3);
    for (const WinoCase& wc : cases()) {
        if (wc.act != Act::None) continue;
        ConvData d(wc.g, 5, true);
        const Reference ref = directConvolution(wc.g, d);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            const std::vector<float> got = run(make(m, instance, wc.g), instance, wc.g, d);
            for (size_t i = 0; i < got.size(); ++i)
                if (got[i] != float(ref.value[i])) {
                    ADD_FAILURE() << m.name << " " << wc.name << " output " << i << ": " << got[i] << " vs "
                                  << ref.value[i];
                    break;
                }
        }
    }
}

// Every member gives its weight back bit for bit from its transforms and the
// values they do not hold as they are (so the layer drops its converted
// copy), over several blocks of input and output channels and depthwise;
// before any weight it has none to give, and a later weight replaces it.
TEST(WinogradMembers, GiveTheWeightBackBitForBit) {
    const WinoCase table[] = {ordinary("blocks_cin70_cout131", 1, 70, 131, 4, 5, 1, 1, 1, 1, 3),
                              ordinary("cin1_cout1", 1, 1, 1, 3, 3), depthwise("dw_c13", 1, 13, 5, 6)};
    for (const WinoCase& wc : table) {
        auto instance = instanceWithThreads(wc.threads);
        ConvData d(wc.g, 11, false);
        d.weight[0] = -0.0f;
        d.weight[d.weight.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        d.weight.back() = std::numeric_limits<float>::denorm_min();
        const std::vector<float> second(d.weight.rbegin(), d.weight.rend());
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            SCOPED_TRACE(std::string(m.name) + " " + wc.name);
            auto kernel = make(m, instance, wc.g);
            EXPECT_FALSE(kernel->get_weight(nullptr));
            for (const std::vector<float>* w : {static_cast<const std::vector<float>*>(&d.weight), &second}) {
                kernel->set_weight(Tensor(wc.g.weight_shape(), const_cast<float*>(w->data()), unsigned(w->size()),
                                          instance));
                ASSERT_TRUE(kernel->get_weight(nullptr));
                std::vector<float> back(w->size() + 1, 7.0f);
                ASSERT_TRUE(kernel->get_weight(back.data()));
                EXPECT_EQ(0, std::memcmp(back.data(), w->data(), w->size() * sizeof(float)));
                EXPECT_EQ(back.back(), 7.0f);
            }
        }
    }
}

TEST(WinogradMembers, SameBitsForPoolsOf1_3And8) {
    // Odd tiles_w, two images, several passes: ranges start mid-row and end
    // after odd numbers of pairs.
    // A grid of 16 tiles keeps the channels in the lanes on one thread and
    // shares its transforms on the pool; weights of 16 MiB over 3 panels
    // take their own panels on one thread, spans on 3 and shared
    // transforms by element on 8; 9 own panels go to the threads in runs
    // on 3 and 8; 7 panels of 32 tiles and 8 of 16 take claimed units on 8;
    // two panels of 160 input channels take own chunks on 8, of 300 the
    // element split.
    const WinoCase geometries[] = {ordinary("split", 2, 40, 9, 27, 25), ordinary("split_shared", 2, 64, 29, 13, 11),
                                   ordinary("split_panel_elements", 1, 160, 70, 14, 14),
                                   ordinary("split_panel_elements_cin300", 1, 300, 70, 14, 14),
                                   ordinary("split_spans", 1, 1030, 259, 10, 26),
                                   ordinary("split_jobs", 1, 24, 20, 40, 48),
                                   ordinary("split_dealt", 1, 8, 20, 32, 34),
                                   ordinary("split_claims", 1, 11, 29, 4, 194),
                                   ordinary("split_claims16", 1, 5, 50, 20, 24),
                                   depthwise("split_dw", 3, 24, 29, 27), ordinary("split_lanes", 1, 300, 100, 7, 7)};
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (const WinoCase& wc : geometries) {
            ConvData d(wc.g, 9, false);
            std::vector<std::vector<float>> outputs;
            for (int threads : {1, 3, 8}) {
                auto instance = instanceWithThreads(threads);
                outputs.push_back(run(make(m, instance, wc.g), instance, wc.g, d));
            }
            for (size_t p = 1; p < outputs.size(); ++p)
                EXPECT_EQ(0, std::memcmp(outputs[0].data(), outputs[p].data(), outputs[0].size() * sizeof(float)))
                    << m.name << " " << wc.name << " pool " << p;
        }
    }
}

// The chain's Add and clamp taken on grids past 16 tiles on the pool: the
// sums and the clamped sums carry the bits of the unfused output plus the
// skip, the output keeps its bits, the target over the output holds them
// alone, the skip either operand. Two panels (the last of 17 tiles) of 200
// and 256 input channels (own chunks) and of 300 (the element split), 7
// panels of 64 (claimed units), 25 of 32 (own panels). A member that
// declines writes the output alone.
TEST(WinogradResidual, SumsAndClampedSumsCarryTheBitsOfTheUnfusedAddAndClamp) {
    const ResidualForm forms[] = {{"sums_clamped", true, true, false, false, false},
                                  {"clamped_over_output", false, true, true, false, false},
                                  {"skip_first_sums", true, false, false, true, false}};
    const float lower = -0.25f, upper = 0.5f;
    size_t applied = 0;
    for (const WinoCase& wc : {ordinary("res_own_cin200_c30", 1, 200, 30, 14, 14),
                               ordinary("res_own_cin256_c40", 1, 256, 40, 14, 14),
                               ordinary("res_elements_cin300_c30", 1, 300, 30, 14, 14),
                               ordinary("res_claims_cin64_c40", 1, 64, 40, 28, 28),
                               ordinary("res_own_panels_cin32_c20", 1, 32, 20, 56, 56)}) {
        const ConvGeometry& g = wc.g;
        ConvData d(g, 23, false);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
        std::vector<float> skip(g.out_shape().len());
        for (float& v : skip) v = spread(rng);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 8}) {
                auto instance = instanceWithThreads(threads);
                const std::vector<float> unfused = run(make(m, instance, g), instance, g, d);
                for (const ResidualForm& f : forms) {
                    SCOPED_TRACE(std::string(m.name) + " " + wc.name + " " + f.name + " " + std::to_string(threads) +
                                 " threads");
                    auto kernel = make(m, instance, g);
                    kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
                    if (g.bias) kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
                    Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                    ResidualTargets targets(g.out_shape(), skip, instance);
                    OutputResidual residual = targets.residual(f, lower, upper);
                    const bool takes = kernel->takes_output_residual(g.out_shape());
                    kernel->set_output_residual(takes ? &residual : nullptr);
                    kernel->compute(targets.out, in);
                    if (!takes || !kernel->applied_output_residual()) {
                        expectResidualDeclined(targets.out.data.get(), targets.sums.data.get(),
                                               targets.clamped.data.get(), unfused);
                        continue;
                    }
                    ++applied;
                    expectResidualApplied(f, targets.out.data.get(), targets.sums.data.get(),
                                          targets.clamped.data.get(), unfused, skip, lower, upper);
                }
            }
        }
    }
    if (Util::CPUInfo::getInstance().avx512) {
        EXPECT_GT(applied, 0u);
    }
}

// Widths 1-17 and heights 1-5, ordinary (5 output channels, and 9 for the
// panel products) and depthwise: the masked loads and stores of every step
// kind.
TEST(WinogradMembers, BordersWriteEveryOutputAndTouchNothingOutside) {
    std::vector<std::pair<ConvGeometry, unsigned>> geometries;
    for (int kind = 0; kind < 3; ++kind)
        for (unsigned ow = 1; ow <= 17; ++ow)
            for (unsigned oh = 1; oh <= 5; ++oh) {
                const char* prefix[] = {"guard_", "guard_dw_", "guard_c9_"};
                const std::string name = prefix[kind] + std::to_string(oh) + "x" + std::to_string(ow);
                geometries.push_back({(kind == 1   ? depthwise(name, 1, 3, oh, ow)
                                       : kind == 0 ? ordinary(name, 1, 3, 5, oh, ow)
                                                   : ordinary(name, 1, 3, 9, oh, ow))
                                          .g,
                                      ow * 7 + oh});
            }
    Harness::bordersWriteEveryOutputAndTouchNothingOutside(geometries);
}

TEST(WinogradMembers, EmptyOutputWritesNothing) {
    auto instance = instanceWithThreads(4);
    for (const Member& m : kMembers)
        for (unsigned cout : kWalkAndPanelChannels) {
            if (!m.usable()) continue;
            const WinoCase wc = ordinary("empty", 0, 3, cout, 5, 5);
            ConvData d(wc.g, 3, true);
            auto kernel = make(m, instance, wc.g);
            kernel->set_weight(Tensor(wc.g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
            Tensor in(wc.g.in_shape(), instance);
            Tensor out(wc.g.out_shape(), instance);
            EXPECT_NO_THROW(kernel->compute(out, in)) << m.name;
        }
}

TEST(WinogradMembers, RankBelowFourIsRefusedBeforeAnyOutput) {
    // The batch stride is that of axis -4: tensors of rank 3 and 2 have none.
    // One job (one thread) and several (four threads, a larger plane).
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (int threads : {1, 4})
            for (int dw = 0; dw < 2; ++dw)
                for (unsigned rank : {3u, 2u}) {
                    const WinoCase wc = dw ? depthwise("rank", 1, rank == 2 ? 1 : 6, 20, 20)
                                           : ordinary("rank", 1, rank == 2 ? 1 : 5, rank == 2 ? 1 : 6, 20, 20);
                    auto instance = instanceWithThreads(threads);
                    ConvData d(wc.g, 3, true);
                    auto kernel = make(m, instance, wc.g);
                    kernel->set_weight(Tensor(wc.g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
                    auto lower = [rank](const TensorUtil::Shape& s) {
                        std::vector<unsigned> sizes;
                        for (int a = int(4 - rank); a < 4; ++a) sizes.push_back(s.get(a));
                        return TensorUtil::Shape(sizes);
                    };
                    Tensor in(lower(wc.g.in_shape()), d.input.data(), unsigned(d.input.size()), instance);
                    Tensor out(lower(wc.g.out_shape()), instance);
                    out.fill(7.0f);
                    try {
                        kernel->compute(out, in);
                        ADD_FAILURE() << m.name << " computed on rank " << rank;
                    } catch (const Util::Exceptions::TovraInternalLogicError& e) {
                        EXPECT_STREQ("Axis is out of range.", e.what()) << m.name;
                    }
                    for (unsigned i = 0; i < out.shape.len(); ++i)
                        ASSERT_EQ(7.0f, out[i]) << m.name << " rank " << rank << " wrote output " << i;
                }
    }
}

TEST(WinogradMembers, GoneInstanceIsReportedWhenThePoolIsNeeded) {
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (int dw = 0; dw < 2; ++dw)
            for (bool cached : {false, true}) {
                // Large enough for several jobs: a single one runs inline.
                const WinoCase wc = dw ? depthwise("gone_dw", 2, 16, 40, 40) : ordinary("gone", 1, 40, 8, 24, 24);
                auto instance = instanceWithThreads(4);
                ConvData d(wc.g, 3, true);
                auto kernel = make(m, instance, wc.g);
                kernel->set_weight(Tensor(wc.g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
                Tensor in(wc.g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                Tensor out(wc.g.out_shape(), instance);
                if (cached) kernel->compute(out, in);
                instance.reset();
                try {
                    kernel->compute(out, in);
                    ADD_FAILURE() << m.name << " computed without an instance";
                } catch (const Util::Exceptions::TovraInvalidState& e) {
                    EXPECT_EQ(-7, e.errorCode()) << m.name;
                    EXPECT_STREQ("Instance is not available.", e.what()) << m.name;
                }
            }
    }
}

// ---- cached split and allocation failures ----

class WinogradAllocation : public AllocationHookTest {};

using Computation = ConvComputation;

TEST_F(WinogradAllocation, SameShapesAllocateNothingNewShapesSplitAgain) {
    auto instance = instanceWithThreads(4);
    for (const Member& m : kMembers)
        for (unsigned cout : kWalkAndPanelChannels) {
            if (!m.usable()) continue;
            SCOPED_TRACE(cout);
            Computation a(ordinary("a", 1, 40, cout, 20, 20).g, instance);
            auto kernel = make(m, instance, a.g);
            kernel->set_weight(Tensor(a.g.weight_shape(), a.d.weight.data(), unsigned(a.d.weight.size()), instance));
            kernel->set_bias(Tensor(a.g.bias_shape(), a.d.bias.data(), unsigned(a.d.bias.size()), instance));
            kernel->compute(a.out, a.in);
            alloc_hook::reset_count();
            kernel->compute(a.out, a.in);
            EXPECT_EQ(0u, alloc_hook::count()) << m.name;
            a.expect_right("same shapes");

            Computation b(ordinary("b", 2, 40, cout, 22, 19).g, instance);
            b.d.weight = a.d.weight;
            b.d.bias = a.d.bias;
            // A split kept from a's shapes would leave b's second image and
            // wider rows unwritten or wrong; the scratch may come from the
            // instance's block unchanged.
            b.out.fill(std::numeric_limits<float>::quiet_NaN());
            kernel->compute(b.out, b.in);
            b.expect_right("new shapes");
        }
}

// The kernels of one instance run one after another and take their scratch
// from the instance: a second kernel computes within the block the first
// grew, and a kernel of another instance grows its own.
TEST_F(WinogradAllocation, KernelsOfAnInstanceShareItsScratch) {
    for (const Member& m : kMembers)
        for (unsigned cout : kWalkAndPanelChannels) {
            if (!m.usable()) continue;
            SCOPED_TRACE(cout);
            auto instance = instanceWithThreads(4);
            Computation a(ordinary("a", 1, 40, cout, 20, 20).g, instance);
            auto make_set = [&](const std::shared_ptr<TovraInstance>& in) {
                auto kernel = make(m, in, a.g);
                kernel->set_weight(Tensor(a.g.weight_shape(), a.d.weight.data(), unsigned(a.d.weight.size()), in));
                kernel->set_bias(Tensor(a.g.bias_shape(), a.d.bias.data(), unsigned(a.d.bias.size()), in));
                return kernel;
            };
            make_set(instance)->compute(a.out, a.in);
            auto second = make_set(instance);
            alloc_hook::reset_count();
            a.out.fill(std::numeric_limits<float>::quiet_NaN());
            second->compute(a.out, a.in);
            EXPECT_EQ(0u, alloc_hook::count()) << m.name;
            a.expect_right("second kernel");

            auto other = instanceWithThreads(4);
            auto third = make_set(other);
            alloc_hook::reset_count();
            a.out.fill(std::numeric_limits<float>::quiet_NaN());
            third->compute(a.out, a.in);
            EXPECT_LT(0u, alloc_hook::count()) << m.name;
            a.expect_right("another instance");
        }
}

TEST_F(WinogradAllocation, FailedSetUpIsRedoneByTheNextCompute) {
    auto instance = instanceWithThreads(4);
    for (const Member& m : kMembers)
        for (unsigned cout : kWalkAndPanelChannels) {
            if (!m.usable()) continue;
            SCOPED_TRACE(cout);
            Computation a(ordinary("a", 1, 40, cout, 20, 20).g, instance);
            // Each kernel on an instance of its own, whose scratch its first
            // compute makes.
            std::vector<std::shared_ptr<TovraInstance>> instances;
            auto fresh = [&] {
                instances.push_back(instanceWithThreads(4));
                const auto& instance = instances.back();
                auto kernel = make(m, instance, a.g);
                kernel->set_weight(
                    Tensor(a.g.weight_shape(), a.d.weight.data(), unsigned(a.d.weight.size()), instance));
                kernel->set_bias(Tensor(a.g.bias_shape(), a.d.bias.data(), unsigned(a.d.bias.size()), instance));
                return kernel;
            };
            auto counted = fresh();
            alloc_hook::reset_count();
            counted->compute(a.out, a.in);
            const uint64_t setups = alloc_hook::count();
            ASSERT_LE(1u, setups) << m.name << ": the compute should make its scratch";
            // Each of the set-up's allocations in turn fails; the same kernel then
            // computes the same shapes.
            for (uint64_t nth = 1; nth <= setups; ++nth) {
                auto kernel = fresh();
                alloc_hook::fail_nth(int64_t(nth));
                EXPECT_THROW(kernel->compute(a.out, a.in), std::bad_alloc) << m.name << " allocation " << nth;
                alloc_hook::fail_nth(0);
                a.out.fill(std::numeric_limits<float>::quiet_NaN());
                kernel->compute(a.out, a.in);
                a.expect_right("after a failed set-up");
            }
        }
}

TEST(WinogradFactory, ServesThe3x3Stride1Geometries) {
    EXPECT_TRUE(Winograd::available(3, 3, 1, 1, 1, 8, 4));
    EXPECT_TRUE(Winograd::available(3, 3, 1, 1, 8, 8, 1));
    EXPECT_FALSE(Winograd::available(3, 3, 1, 1, 2, 8, 4));  // grouped, not depthwise
    EXPECT_FALSE(Winograd::available(3, 3, 1, 1, 4, 8, 1));  // a multiplier of 2
    EXPECT_FALSE(Winograd::available(3, 3, 2, 1, 1, 8, 4));
    EXPECT_FALSE(Winograd::available(3, 5, 1, 1, 1, 8, 4));
    auto instance = instanceWithThreads(2);
    // The best member the processor has, in the order of the table.
    const std::shared_ptr<Winograd> best = Winograd::create(instance, 1, 1, 1, 8, 4);
    ASSERT_NE(nullptr, best);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        const std::shared_ptr<Winograd> direct = m.create(instance, 1, 1, 1, 8, 4);
        EXPECT_TRUE(typeid(*best) == typeid(*direct)) << "the factory passed over " << m.name;
        break;
    }
    EXPECT_EQ(nullptr, create_winograd_neon(instance, 1, 1, 1, 8, 4));
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
