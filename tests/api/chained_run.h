// One model through the C interface with chained execution on or off: every
// blob after the last of three inferences (with its read status), the
// summary, and how many layers ran chained.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "core/graph/layer_chain.h"

namespace chaintest {

struct BlobRead {
    std::string name;
    int status = 0;
    bool graphOutput = false;
    std::vector<float> values;
};

struct ChainedRun {
    std::vector<BlobRead> blobs;
    std::string summary;
    unsigned long long chainedLayers = 0;
};

inline std::vector<float> readFloatFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// Blob b's float values, sized by its shape; returns tovraGetBlobData's status.
inline int readBlobValues(TOVRANetwork* net, unsigned b, std::vector<float>& values) {
    unsigned dim = 0;
    EXPECT_EQ(tovraGetBlobDim(net, &dim, b), 0);
    std::vector<unsigned> extents(dim + 1, 0);
    EXPECT_EQ(tovraGetBlobShapeND(net, extents.data(), dim, b), 0);
    size_t elements = 1;
    for (unsigned d = 0; d < dim; ++d)
        elements *= extents[d];
    values.assign(elements, 0.0f);
    return tovraGetBlobData(net, values.data(), unsigned(elements * sizeof(float)), b);
}

// forceCpu, when given, keeps the layers whose names begin with it on the CPU.
// With a second shape, three more inferences follow at that shape, their
// input the first one's values over again, and the blobs are theirs. tiles:
// the chains take the tiles of every producer that reports them, else they
// walk. switched: the second of the first three inferences runs with the
// tiles switch the other way, between two that keep chains.
inline ChainedRun runChained(const std::string& model, const std::vector<unsigned>& shape,
                             const std::vector<float>& input, unsigned memoryMode, int threads, bool chained,
                             int env = 0, const char* forceCpu = nullptr,
                             const std::vector<unsigned>& reshaped = {}, bool tiles = false,
                             bool switched = false) {
    using tovra::core::graph::LayerChain;
    ChainedRun run;
    const LayerChain::Tiles tilesBefore = LayerChain::test_tiles();
    LayerChain::test_setTiles(tiles ? LayerChain::Tiles::All : LayerChain::Tiles::None);
    LayerChain::test_setEnabled(chained);
    const unsigned long long before = LayerChain::test_chainedLayerCount();
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, env, threads), 0);
    if (!net) {
        LayerChain::test_setEnabled(true);
        LayerChain::test_setTiles(tilesBefore);
        return run;
    }
    auto detail = [&] { return std::string(tovraGetErrorDetail(net) ? tovraGetErrorDetail(net) : ""); };
    EXPECT_EQ(tovraSetMemoryMode(net, memoryMode), 0) << detail();
    if (forceCpu) {
        EXPECT_EQ(tovraSetForceCpuExcecutionLayersFwdMatching(net, forceCpu), 0) << detail();
    }
    EXPECT_EQ(tovraOpenWeightFileA(net, model.c_str()), 0) << detail();
    EXPECT_EQ(tovraSetProfileMode(net, 1), 0) << detail();
    unsigned in = 0;
    EXPECT_EQ(tovraGetBlobIndexByInputIndex(net, &in, 0), 0);
    EXPECT_EQ(tovraSetInputBlobShapeND(net, shape.data(), unsigned(shape.size()), in), 0) << detail();
    // The first run records the buffer plan, the later ones apply it; the
    // input is fed each time so that nothing folds. The first two take it
    // negated: a blob that the last run should write but leaves as it was
    // does not then hold its right values.
    std::vector<float> negated(input);
    for (float& v : negated)
        v = -v;
    for (int i = 0; i < 3; ++i) {
        LayerChain::test_setTiles((switched && i == 1) != tiles ? LayerChain::Tiles::All : LayerChain::Tiles::None);
        const std::vector<float>& fed = i < 2 ? negated : input;
        EXPECT_EQ(tovraSetInputBlobData(net, fed.data(), unsigned(fed.size() * sizeof(float)), in), 0) << detail();
        EXPECT_EQ(tovraUpdate(net), 0) << detail();
    }
    LayerChain::test_setTiles(tiles ? LayerChain::Tiles::All : LayerChain::Tiles::None);
    if (!reshaped.empty()) {
        size_t elements = 1;
        for (unsigned extent : reshaped)
            elements *= extent;
        std::vector<float> again(elements);
        for (size_t i = 0; i < elements; ++i)
            again[i] = input[i % input.size()];
        EXPECT_EQ(tovraSetInputBlobShapeND(net, reshaped.data(), unsigned(reshaped.size()), in), 0) << detail();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(tovraSetInputBlobData(net, again.data(), unsigned(elements * sizeof(float)), in), 0)
                << detail();
            EXPECT_EQ(tovraUpdate(net), 0) << detail();
        }
    }
    unsigned count = 0, outputs = 0;
    EXPECT_EQ(tovraGetBlobCount(net, &count), 0);
    EXPECT_EQ(tovraGetOutputBlobCount(net, &outputs), 0);
    std::vector<unsigned> outputIndexes(outputs);
    for (unsigned o = 0; o < outputs; ++o)
        EXPECT_EQ(tovraGetBlobIndexByOutputIndex(net, &outputIndexes[o], o), 0);
    for (unsigned b = 0; b < count; ++b) {
        BlobRead read;
        unsigned length = 0;
        EXPECT_EQ(tovraGetBlobNameLengthByIndex(net, b, &length), 0);
        std::vector<char> name(length + 1, '\0');
        EXPECT_EQ(tovraFindBlobNameByIndex(net, name.data(), length + 1, b), 0);
        read.name = name.data();
        for (unsigned index : outputIndexes)
            read.graphOutput = read.graphOutput || index == b;
        read.status = readBlobValues(net, b, read.values);
        run.blobs.push_back(std::move(read));
    }
    unsigned length = 0;
    if (tovraGetSummaryLength(net, &length) == 0 && length > 0) {
        std::vector<char> text(length + 1, '\0');
        EXPECT_EQ(tovraSummary(net, text.data(), length + 1), 0);
        run.summary = text.data();
    }
    tovraDestroy(net);
    run.chainedLayers = LayerChain::test_chainedLayerCount() - before;
    LayerChain::test_setEnabled(true);
    LayerChain::test_setTiles(tilesBefore);
    return run;
}

// The blobs the memory mode keeps readable (every one in memory mode 1, else
// the graph outputs) are readable after both runs, with the same bits. Where
// the mode releases intermediates, the chained run need not write those
// that only later members of its chain read.
inline void expectSameBlobs(const ChainedRun& chained, const ChainedRun& plain, bool everyBlob) {
    ASSERT_EQ(chained.blobs.size(), plain.blobs.size());
    for (size_t b = 0; b < plain.blobs.size(); ++b) {
        const BlobRead& c = chained.blobs[b];
        const BlobRead& p = plain.blobs[b];
        EXPECT_EQ(c.name, p.name);
        if (!everyBlob && !p.graphOutput)
            continue;
        EXPECT_EQ(p.status, 0) << p.name;
        EXPECT_EQ(c.status, 0) << p.name;
        if (c.status != 0 || c.values.size() != p.values.size())
            continue;
        EXPECT_EQ(std::memcmp(c.values.data(), p.values.data(), p.values.size() * sizeof(float)), 0) << p.name;
    }
}

// Each model's row in every memory mode on every thread count given.
template <class Case>
std::vector<Case> inModesAndThreads(const std::vector<Case>& models, std::initializer_list<unsigned> modes,
                                    std::initializer_list<int> threadCounts) {
    std::vector<Case> all;
    for (const Case& m : models)
        for (unsigned mode : modes)
            for (int threads : threadCounts) {
                Case c = m;
                c.memoryMode = mode;
                c.threads = threads;
                all.push_back(c);
            }
    return all;
}

}  // namespace chaintest
