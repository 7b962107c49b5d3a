// Chained execution through the C interface: the chained and the unchained
// run of each model give the same bits in every blob the memory mode keeps
// readable, and the summary and profile list every layer either way.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "api/chained_run.h"

namespace {

using chaintest::ChainedRun;
using chaintest::readFloatFile;
using chaintest::runChained;

const std::string kFixtures = TOVRA_API_FIXTURES;

struct ChainCase {
    const char* model;
    std::vector<unsigned> shape;
    // Layers of the model (named after their outputs), all of which the
    // summary and profile list.
    std::vector<const char*> layers;
    unsigned memoryMode;
    int threads;
    // A second input shape for three more inferences (none when empty): the
    // per-tile forms kept from the first shape must not serve the second.
    std::vector<unsigned> reshaped = {};
    // The second inference walks where the others take tiles, or the reverse.
    bool switched = false;
    // Told apart from the model's other rows of the same kind by this.
    const char* label = "";
};

std::string caseName(const ::testing::TestParamInfo<ChainCase>& info) {
    return std::string(info.param.model) + (info.param.reshaped.empty() ? "" : "_reshaped") +
           (info.param.switched ? "_switched" : "") + (*info.param.label ? "_" : "") + info.param.label + "_mode" +
           std::to_string(info.param.memoryMode) + "_threads" + std::to_string(info.param.threads);
}

std::string path(const ChainCase& c, const char* suffix) { return kFixtures + "/chained_" + c.model + suffix; }

// The profile line of each layer: its name, then a mean time.
void expectProfiledLayers(const ChainedRun& run, const std::vector<const char*>& layers) {
    for (const char* layer : layers) {
        std::istringstream lines(run.summary);
        std::string line;
        bool listed = false;
        while (std::getline(lines, line))
            if (line.find(std::string("\t") + layer + "\t") != std::string::npos) {
                listed = true;
                EXPECT_EQ(line.find("N/A"), std::string::npos) << line;
            }
        EXPECT_TRUE(listed) << layer << " missing from\n" << run.summary;
    }
}

class ChainedExecution : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainedExecution, MatchesTheUnchainedRunBitForBit) {
    const ChainCase& c = GetParam();
    const std::vector<float> input = readFloatFile(path(c, "_input.bin"));
    const ChainedRun chained =
        runChained(path(c, ".onnx"), c.shape, input, c.memoryMode, c.threads, true, 0, nullptr, c.reshaped, false, c.switched);
    // The chains take the tiles of the producers that report them.
    const ChainedRun tiled =
        runChained(path(c, ".onnx"), c.shape, input, c.memoryMode, c.threads, true, 0, nullptr, c.reshaped, true, c.switched);
    const ChainedRun plain =
        runChained(path(c, ".onnx"), c.shape, input, c.memoryMode, c.threads, false, 0, nullptr, c.reshaped, false, c.switched);
    EXPECT_GT(chained.chainedLayers, 0u);
    EXPECT_EQ(tiled.chainedLayers, chained.chainedLayers);
    EXPECT_EQ(plain.chainedLayers, 0u);
    chaintest::expectSameBlobs(chained, plain, c.memoryMode == 1);
    chaintest::expectSameBlobs(tiled, plain, c.memoryMode == 1);
    expectProfiledLayers(chained, c.layers);
    expectProfiledLayers(tiled, c.layers);
    expectProfiledLayers(plain, c.layers);

    // Memory mode 1 keeps every blob readable.
    if (c.memoryMode == 1) {
        for (const auto& blob : chained.blobs)
            EXPECT_EQ(blob.status, 0) << blob.name;
    }
    // And the result is numpy's (given for the first shape).
    if (!c.reshaped.empty())
        return;
    const std::vector<float> expected = readFloatFile(path(c, "_output.bin"));
    for (const auto& blob : chained.blobs)
        if (blob.name == "y") {
            ASSERT_EQ(blob.values.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_NEAR(blob.values[i], expected[i], 1e-4f * (1.0f + std::fabs(expected[i]))) << i;
        }
}

std::vector<ChainCase> cases() {
    const std::vector<unsigned> image{1, 16, 40, 40};
    const std::vector<ChainCase> models{
        {"residual", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "y"}, 0, 0},
        {"clip_mul", image, {"cpu_c", "cpu_d", "cpu_e", "cpu_f", "cpu_g", "y"}, 0, 0},
        {"blocks", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "cpu_e", "cpu_f", "y"}, 0, 0},
        {"stages", image, {"cpu_p", "cpu_q", "cpu_e", "cpu_g", "cpu_h", "cpu_u", "cpu_s", "cpu_z", "y"}, 0, 0},
        {"output", image, {"cpu_c", "y"}, 0, 0},
        {"two_readers", image, {"cpu_c", "cpu_r", "cpu_e", "y"}, 0, 0},
        {"late_reader", image, {"cpu_c", "cpu_d", "cpu_r", "cpu_e", "y"}, 0, 0},
        {"matmul", {1, 64, 48}, {"cpu_p", "cpu_q", "cpu_t", "y"}, 0, 0},
        {"squeeze", image, {"cpu_c", "cpu_p", "cpu_q", "cpu_m", "cpu_r", "y"}, 0, 0},
        {"over", image, {"cpu_c", "cpu_h", "cpu_m", "cpu_n", "cpu_s", "y"}, 0, 0},
        // A 1x1 producer handing the chain its tiles: two input blocks, its
        // output a graph output too; and one behind the planar 3-D kernel.
        {"wide", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "y"}, 0, 0},
        {"planar", {1, 16, 2, 40, 40}, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "cpu_e", "y"}, 0, 0},
        {"gates", image, {"cpu_c", "cpu_s", "cpu_m", "cpu_h", "cpu_g", "y"}, 0, 0},
        {"depthwise", image, {"cpu_c", "cpu_h", "cpu_g", "cpu_d", "cpu_k", "y"}, 0, 0},
        {"stem", {1, 3, 40, 40}, {"cpu_c", "cpu_h", "cpu_g", "y"}, 0, 0},
        // A batch normalisation heading the chain: planes of 899 and of 4757
        // positions (over one block), 37 channels, one task or several.
        {"batchnorm", {1, 37, 29, 31}, {"cpu_b", "cpu_r", "y"}, 0, 0},
        {"batchnorm", {1, 37, 29, 31}, {"cpu_b", "cpu_r", "y"}, 0, 0, {2, 37, 67, 71}},
        {"bn_add", {1, 37, 29, 31}, {"cpu_b", "cpu_d", "y"}, 0, 0},
        {"bn_add", {1, 37, 29, 31}, {"cpu_b", "cpu_d", "y"}, 0, 0, {2, 37, 67, 71}},
        {"bn_relu", {1, 37, 29, 31}, {"cpu_b", "cpu_r", "y"}, 0, 0},
        {"bn_relu", {1, 37, 29, 31}, {"cpu_b", "cpu_r", "y"}, 0, 0, {2, 37, 67, 71}},
        // Planes of 196 positions (no whole lines, 7x7 tasks on eight
        // threads), of 16, the narrowest its pass takes in one run across
        // planes, and of 15, taken plane by plane.
        {"bn_relu", {1, 37, 29, 31}, {"cpu_b", "cpu_r", "y"}, 0, 0, {2, 37, 14, 14}, false, "plane196"},
        {"bn_relu", {1, 37, 29, 31}, {"cpu_b", "cpu_r", "y"}, 0, 0, {3, 37, 4, 4}, false, "plane16"},
        {"bn_relu", {1, 37, 29, 31}, {"cpu_b", "cpu_r", "y"}, 0, 0, {3, 37, 3, 5}, false, "plane15"},
        // Other planes, and a batch over which the constants broadcast.
        {"residual", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "y"}, 0, 0, {1, 16, 24, 32}},
        // A walk past 256 KiB on eight threads streams the Add's kept sums:
        // 37 pieces and one of 336 elements, in segments of five.
        {"residual", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "y"}, 0, 0, {1, 16, 67, 71}, false, "streamed"},
        // 25 walk pieces and one of 16 elements: on eight threads segments of
        // four in parts of two, the last segment's parts short or empty.
        {"blocks", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "cpu_e", "cpu_f", "y"}, 0, 0, {1, 16, 33, 97}},
        // Walks on eight threads: 32752 elements, just under two pieces a
        // thread, in eight even ranges the last one shorter; 32768, two
        // pieces a thread, in segments; 1104 in two ranges of part of a piece.
        {"stages", image, {"cpu_p", "cpu_q", "cpu_e", "cpu_g", "cpu_h", "cpu_u", "cpu_s", "cpu_z", "y"}, 0, 0, {1, 16, 23, 89}},
        {"two_readers", image, {"cpu_c", "cpu_r", "cpu_e", "y"}, 0, 0, {1, 16, 32, 64}},
        {"output", image, {"cpu_c", "y"}, 0, 0, {1, 16, 3, 23}},
        {"clip_mul", image, {"cpu_c", "cpu_d", "cpu_e", "cpu_f", "cpu_g", "y"}, 0, 0, {2, 16, 20, 12}},
        {"matmul", {1, 64, 48}, {"cpu_p", "cpu_q", "cpu_t", "y"}, 0, 0, {3, 64, 48}},
        // Past 1 MiB: on one thread the kept bias sums and Tanh output go
        // through scratch, the last piece of 512, streamed to their blobs.
        {"matmul", {1, 64, 48}, {"cpu_p", "cpu_q", "cpu_t", "y"}, 0, 0, {103, 64, 48}, false, "copied"},
        // A product that widens its rows, on one thread in blocks of 1080
        // rows handed to the chain as it goes: 2560 rows in two blocks, the
        // last also taking the 400 left over, and 6400 in five.
        {"widening", {1, 64, 24}, {"cpu_p", "cpu_q", "cpu_t", "y"}, 0, 0},
        {"widening", {1, 64, 24}, {"cpu_p", "cpu_q", "cpu_t", "y"}, 0, 0, {40, 64, 24}, false, "blocks2"},
        {"widening", {1, 64, 24}, {"cpu_p", "cpu_q", "cpu_t", "y"}, 0, 0, {100, 64, 24}, false, "blocks5"},
        // Planes of 143 positions end in steps narrower than 16.
        {"wide", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "y"}, 0, 0, {2, 16, 13, 11}},
        // Small planes on the panels' points form, which hands the chain its
        // units of 48 channels (the last of 12) by a range of positions: 49
        // positions in ranges on eight threads, two images of 63 (the largest
        // plane it takes), and 5 positions, under one tile.
        {"wide", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "y"}, 0, 0, {1, 16, 7, 7}, false, "points49"},
        {"wide", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "y"}, 0, 0, {2, 16, 9, 7}, false, "points63"},
        {"wide", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "y"}, 0, 0, {1, 16, 1, 5}, false, "points5"},
        {"depthwise", image, {"cpu_c", "cpu_h", "cpu_g", "cpu_d", "cpu_k", "y"}, 0, 0, {2, 16, 23, 37}},
        // A stem over rows of 25 outputs: its units hold every channel of a band.
        {"stem", {1, 3, 40, 40}, {"cpu_c", "cpu_h", "cpu_g", "y"}, 0, 0, {2, 3, 23, 50}},
        // 1x1 producers that sum the chain's Add in their registers (outputs
        // past L2; the shapes past 2 MiB): an input past L2 over planes of
        // 1600 positions, streamed, and two images of 1681, whose rows are no
        // whole lines, in chunks, the last steps taking 16 and 1; 37
        // channels (the last register tile one row) over 4 images of 4757
        // positions (16, 4 and 1 at the end) and 128 of 143 (8, 4 and 3).
        {"pointwise_add", {1, 180, 40, 40}, {"cpu_a", "cpu_c", "cpu_d", "cpu_r", "cpu_e", "y"}, 0, 0},
        {"pointwise_add", {1, 180, 40, 40}, {"cpu_a", "cpu_c", "cpu_d", "cpu_r", "cpu_e", "y"}, 0, 0, {2, 180, 41, 41}},
        // The producer's output as the Add's right operand.
        {"pointwise_right", {1, 180, 40, 40}, {"cpu_a", "cpu_c", "cpu_d", "y"}, 0, 0},
        {"pointwise_odd", {1, 37, 29, 31}, {"cpu_c", "cpu_d", "y"}, 0, 0, {4, 37, 67, 71}},
        {"pointwise_odd", {1, 37, 29, 31}, {"cpu_c", "cpu_d", "y"}, 0, 0, {128, 37, 11, 13}, false, "plane143"},
        // 1040 rows, too many a range: the chain walks what the producer
        // planned to take.
        {"pointwise_tall", {1, 1040, 16, 32}, {"cpu_c", "cpu_d", "y"}, 0, 0},
        // Winograd producers that add the chain's skip as their outputs go
        // out (on the pool): 255 tiles of 2x2 outputs, ending in half tiles
        // (8 AVX-512 panels of 32), then three images of 600 tiles, past a
        // quarter of an L2 of up to 2 MiB, which the AVX2 member takes too;
        // grids 3 tiles wide, whose panels span more tile rows than their
        // runs hold; 16 tiles, whose Add the walk takes.
        {"winograd_add", {1, 20, 29, 33}, {"cpu_c", "cpu_d", "cpu_r", "cpu_e", "y"}, 0, 0, {3, 20, 47, 49}},
        {"winograd_add", {1, 20, 29, 33}, {"cpu_c", "cpu_d", "cpu_r", "cpu_e", "y"}, 0, 0, {1, 20, 40, 6}, false, "narrow"},
        {"winograd_add", {1, 20, 29, 33}, {"cpu_c", "cpu_d", "cpu_r", "cpu_e", "y"}, 0, 0, {2, 20, 7, 7}, false, "lanes"},
        {"winograd_add", {1, 20, 29, 33}, {"cpu_c", "cpu_d", "cpu_r", "cpu_e", "y"}, 0, 0, {1, 20, 28, 28}, false, "split"},
        // Strided 1x1 producers that add the chain's skip as their outputs
        // go out (on the pool), the skip either side; then two images, and
        // planes of 63 and 20 positions, which the points form takes and
        // adds the skip to as it turns them out (on the pool), of one image
        // and of two.
        {"strided_add", {1, 24, 30, 34}, {"cpu_c", "cpu_p", "cpu_s", "cpu_r", "cpu_d", "cpu_q", "y"}, 0, 0},
        {"strided_add", {1, 24, 30, 34}, {"cpu_c", "cpu_p", "cpu_s", "cpu_r", "cpu_d", "cpu_q", "y"}, 0, 0,
         {2, 24, 30, 34}},
        {"strided_add", {1, 24, 30, 34}, {"cpu_c", "cpu_p", "cpu_s", "cpu_r", "cpu_d", "cpu_q", "y"}, 0, 0,
         {1, 24, 18, 14}, false, "points"},
        {"strided_add", {1, 24, 30, 34}, {"cpu_c", "cpu_p", "cpu_s", "cpu_r", "cpu_d", "cpu_q", "y"}, 0, 0,
         {2, 24, 18, 14}, false, "points2"},
        // Planes of whole lines of 16 positions: 768 and 192, then two images
        // of 384 and 96; and 134 channels (past the dense copies, so the
        // panels gather; a last register tile of 2 rows) on 640 and 160.
        {"strided_add", {1, 24, 30, 34}, {"cpu_c", "cpu_p", "cpu_s", "cpu_r", "cpu_d", "cpu_q", "y"}, 0, 0,
         {1, 24, 64, 48}, false, "lined"},
        {"strided_add", {1, 24, 30, 34}, {"cpu_c", "cpu_p", "cpu_s", "cpu_r", "cpu_d", "cpu_q", "y"}, 0, 0,
         {2, 24, 32, 48}, false, "lined_images"},
        {"strided_wide", {1, 24, 64, 40}, {"cpu_c", "cpu_p", "cpu_s", "cpu_r", "cpu_d", "cpu_q", "y"}, 0, 0},
        // Bottleneck blocks whose projections run before the other branch:
        // the Adds' chains then start at the branch's last 1x1; a second
        // shape, planes of 21 x 19 and 11 x 10 after the strided layers.
        {"projection", image, {"cpu_c", "cpu_p", "cpu_s", "cpu_n", "cpu_q", "cpu_t", "y"}, 0, 0},
        {"projection", image, {"cpu_c", "cpu_p", "cpu_s", "cpu_n", "cpu_q", "cpu_t", "y"}, 0, 0, {2, 16, 21, 19}},
        // Residual Adds with no clamp, whose sums the next block reads: each
        // producer's output read by its Add alone, also after it, or a graph
        // output, the skip either side; planes of 784, 3136 (whole 64-position
        // steps), 196 in two images and 851.
        {"inverted", {1, 24, 28, 28},
         {"cpu_c1", "cpu_s1", "cpu_s2", "cpu_s3", "cpu_c4", "cpu_s4", "cpu_s5", "cpu_c6", "y"}, 0, 0},
        {"inverted", {1, 24, 28, 28},
         {"cpu_c1", "cpu_s1", "cpu_s2", "cpu_s3", "cpu_c4", "cpu_s4", "cpu_s5", "cpu_c6", "y"}, 0, 0, {1, 24, 56, 56}},
        {"inverted", {1, 24, 28, 28},
         {"cpu_c1", "cpu_s1", "cpu_s2", "cpu_s3", "cpu_c4", "cpu_s4", "cpu_s5", "cpu_c6", "y"}, 0, 0, {2, 24, 14, 14},
         false, "plane196"},
        {"inverted", {1, 24, 28, 28},
         {"cpu_c1", "cpu_s1", "cpu_s2", "cpu_s3", "cpu_c4", "cpu_s4", "cpu_s5", "cpu_c6", "y"}, 0, 0, {1, 24, 23, 37},
         false, "plane851"},
        // Chains kept from the first inference meet one that walks or tiles the other way.
        {"blocks", image, {"cpu_a", "cpu_r", "cpu_c", "cpu_d", "cpu_e", "cpu_f", "y"}, 0, 0, {}, true},
        {"clip_mul", image, {"cpu_c", "cpu_d", "cpu_e", "cpu_f", "cpu_g", "y"}, 0, 0, {2, 16, 20, 12}, true},
    };
    return chaintest::inModesAndThreads(models, {1u, 12u, 13u}, {1, 8});
}

INSTANTIATE_TEST_SUITE_P(Graphs, ChainedExecution, ::testing::ValuesIn(cases()), caseName);

// The summary lists each projection where the layer list has it, after the
// other branch, though the run takes it first.
TEST(ChainedProjection, SummaryKeepsTheListedOrder) {
    const std::vector<unsigned> shape{1, 16, 40, 40};
    const std::vector<float> input = readFloatFile(kFixtures + "/chained_projection_input.bin");
    for (unsigned mode : {1u, 12u})
        for (int threads : {1, 8}) {
            const ChainedRun run =
                runChained(kFixtures + "/chained_projection.onnx", shape, input, mode, threads, true);
            const auto line = [&](const char* layer) {
                std::istringstream lines(run.summary);
                std::string text;
                for (int n = 0; std::getline(lines, text); ++n)
                    if (text.find(std::string("\t") + layer + "\t") != std::string::npos &&
                        text.find("====") == std::string::npos)
                        return n;
                return -1;
            };
            SCOPED_TRACE("mode " + std::to_string(mode) + ", threads " + std::to_string(threads));
            EXPECT_LT(line("cpu_a"), line("cpu_c")) << run.summary;
            EXPECT_LT(line("cpu_c"), line("cpu_p")) << run.summary;
            EXPECT_LT(line("cpu_p"), line("cpu_s")) << run.summary;
            EXPECT_LT(line("cpu_s"), line("cpu_n")) << run.summary;
            EXPECT_LT(line("cpu_n"), line("cpu_q")) << run.summary;
            EXPECT_LT(line("cpu_q"), line("cpu_t")) << run.summary;
        }
}

}  // namespace
