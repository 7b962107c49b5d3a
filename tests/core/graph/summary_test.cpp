/*
 * Checks the text that a graph and its summary printer produce: layer and blob tables, optional
 * log, memory and profile sections, view tables, and dot and text dumps. Most tests build a small
 * graph, settle its shapes, run it if data or timings matter, and split the output into lines that
 * are compared by position or searched by heading. Fixed rows are compared whole, while rows with
 * timings are matched by prefix or fragment. The memory and view tests skip the graph and hand
 * blobs straight to the printer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/graph/summary_printer.h"
#include "test_graph.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;

// Splits at newlines and drops them. A final newline adds no empty entry, and empty text gives an
// empty list, so line counts in the tests mean printed rows.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Matches a whole line, not a part of one, and returns the first hit or npos when the line is
// absent.
size_t lineOf(const std::vector<std::string>& text, const std::string& line) {
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == line)
            return i;
    return std::string::npos;
}

struct SummaryGraph {
    // The name conv/a holds a slash on purpose for the dot test, which expects it rewritten. The
    // weight has 16 values against 48 in x, so it repeats three times. Shapes are settled here,
    // but nothing is computed until run().
    explicit SummaryGraph(std::weak_ptr<TovraInstance> instance) : g{instance} {
        g.input("x", Shape({1, 3, 4, 4}));
        g.weight("w", Shape({4, 4}), std::vector<float>(16, 1.0f));
        g.output("y");
        g.add("conv/a", {"x", "w"}, {"h"}, std::make_shared<AddLayer>(1));
        g.add("act", {"h"}, {"y"}, std::make_shared<AddLayer>(2));
        graph = g.build();
        graph->updateShape(true);
    }
    void run() {
        graph->setInput(0, makeTensor(Shape({1, 3, 4, 4}), std::vector<float>(48, 0.0f), g.instance));
        graph->infer();
    }
    GraphMaker g;
    std::unique_ptr<core::Graph> graph;
};

// With no log set, no memory flag and no profiling, only the layer and blob sections may appear.
TEST(Summary, SectionsInOrderWithoutProfile) {
    auto instance = TovraInstance::create();
    SummaryGraph s(instance);
    s.run();
    auto text = lines(s.graph->summary());
    // Stops here if the text is short, because lines up to index 7 are read next.
    ASSERT_GE(text.size(), 8u);
    EXPECT_EQ(text[0], "====LayerInfo====");
    EXPECT_EQ(text[1], "Index\tLayerName\tLayerType\t[InputBlobIndexes]\t[OutputBlobIndexes]");
    // Blob indexes in builder order: x 0, w 1, y 2, h 3.
    EXPECT_EQ(text[2], "000\tconv/a\tAdd\t[0 1]\t[3]");
    EXPECT_EQ(text[3], "001\tact\tAdd\t[3]\t[2]");
    EXPECT_EQ(text[4], "====BlobInfo====");
    EXPECT_EQ(text[5], "Index\tName\tDatatype\tDim\tShape(4)\tShape(3)\tShape(2)\tShape(1)\tHasData\tOptimizeStatus");
    EXPECT_EQ(text[6], "000\tx\tFLOAT\t4\t1\t3\t4\t4\t1\tNORMAL");
    // The weight has two dimensions, so Dim says 2 and the unused leading shape columns are filled
    // with 1.
    EXPECT_EQ(text[7], "001\tw\tFLOAT\t2\t1\t1\t4\t4\t1\tNORMAL");
    EXPECT_EQ(lineOf(text, "====LayerLog===="), std::string::npos);
    EXPECT_EQ(lineOf(text, "====Memory(Blob only)===="), std::string::npos);
    EXPECT_EQ(lineOf(text, "====Profile(Summary)===="), std::string::npos);
}

TEST(Summary, LogMemoryAndProfileSections) {
    auto instance = TovraInstance::create();
    SummaryGraph s(instance);
    s.graph->getParameter()->printMemoryUsage = true;
    s.graph->getLayerManager().get("act")->setWarningLog("slow path");
    // Must come before the runs that are to be timed. It also changes the layer table at once: the
    // two time columns appear and read N/A until an inference has been measured.
    s.graph->setLayerInferTimeProfilingEnable(true);
    auto before = lines(s.graph->summary());
    EXPECT_EQ(before[1],
              "Index\tLayerName\tLayerType\tInferTime(Average)[us]\tVariance[us]\t[InputBlobIndexes]\t[OutputBlobIndexes]");
    EXPECT_EQ(before[2], "000\tconv/a\tAdd\tN/A\tN/A\t[0 1]\t[3]");
    s.run();
    s.run();
    auto text = lines(s.graph->summary());
    size_t log = lineOf(text, "====LayerLog====");
    size_t blobs = lineOf(text, "====BlobInfo====");
    size_t memory = lineOf(text, "====Memory(Blob only)====");
    size_t grouped = lineOf(text, "====Profile(Grouped by LayerType)====");
    size_t total = lineOf(text, "====Profile(Summary)====");
    ASSERT_NE(log, std::string::npos);
    // The first entry is two lines below the heading, and only the layer with a log is listed,
    // under its index in the layer table.
    EXPECT_EQ(text[log + 2], "001\tact\twarning:slow path");
    EXPECT_LT(log, blobs);
    EXPECT_LT(blobs, memory);
    EXPECT_LT(memory, grouped);
    EXPECT_LT(grouped, total);
    EXPECT_EQ(text[grouped + 1], "LayerType\tTotalInferTime(Average)[us]\tTimeRatio[%]");
    // rfind with position 0 tests for a prefix. The measured times after it differ from run to
    // run, so only the fixed start is compared.
    EXPECT_EQ(text[grouped + 2].rfind("Add\t", 0), 0u);
    EXPECT_EQ(text[total + 1].rfind("Predict Average Time[us]:", 0), 0u);
    // N counts the two profiled inferences; the summary taken before them does not add to it.
    EXPECT_NE(text[total + 1].find("\tN:2"), std::string::npos);
    EXPECT_EQ(text[2].find("N/A"), std::string::npos);
}

TEST(Summary, MemoryFiguresInWholeKiB) {
    auto instance = TovraInstance::create();
    struct Case {
        unsigned floats;
        const char* shown;
    };
    // 262144 floats are 1048576 bytes, or 1024 KiB, shown as 1.00; 786432 floats give 3.00. 383
    // floats are 1532 bytes, which is one whole KiB and rounds to 0.00.
    const Case cases[] = {{262144, "1.00"}, {383, "0.00"}, {786432, "3.00"}};
    for (const Case& c : cases) {
        auto blob = std::make_shared<core::Blob>("b", instance);
        blob->setDatatype(Util::Protobufmodel::FLOAT);
        blob->setShape(Shape({c.floats}));
        blob->setTensor(Tensor(Shape({c.floats}), instance));
        core::blob::SummaryPrinter::BlobList list{{"b", blob}};
        core::blob::SummaryPrinter printer(list);
        std::ostringstream out;
        printer.writeMemoryUsage(out);
        auto text = lines(out.str());
        ASSERT_EQ(text.size(), 3u);
        // The figure is the text before the first tab of the third line.
        EXPECT_EQ(text[2].substr(0, text[2].find('\t')), c.shown) << c.floats;
    }
}

TEST(Summary, ViewTables) {
    DnnSetup dnn;
    auto host = std::make_shared<core::Blob>("h", dnn.instance);
    host->setDatatype(Util::Protobufmodel::FLOAT);
    host->setShape(Shape({2}));
    host->setTensor(makeTensor(Shape({2}), {1, 2}, dnn.instance));
    // The cast picks the const toDnnMemory(). After it the CPU view still reads MAIN and the
    // device view reads REPLICA, as the rows below require.
    static_cast<const core::Blob&>(*host).toDnnMemory();  // a device replica
    auto none = std::make_shared<core::Blob>("n", dnn.instance);
    // One blob with data, one without, and one null entry: the latter two must be left out, so
    // each table has a title, a column line and a single row.
    core::blob::SummaryPrinter::BlobList list{{"h", host}, {"n", none}, {"gone", nullptr}};
    core::blob::SummaryPrinter printer(list);
    std::ostringstream cpu, device;
    printer.writeCpuViewSummary(cpu);
    printer.writeDnnViewSummary(device);
    auto cpuLines = lines(cpu.str()), dnnLines = lines(device.str());
    ASSERT_EQ(cpuLines.size(), 3u);
    EXPECT_EQ(cpuLines[0], "====CpuViews====");
    EXPECT_EQ(cpuLines[1], "Index\tId\tState\tBufferId\tBufferSize\tOwnerCount\tReferrerCount\tPrimaryOwnerId");
    const auto& view = core::AttorneyToBlobForBlobOptimizer::getCpuView(*host);
    // Ids are taken from the view and its buffer, since they are not fixed text. The 8 is the
    // buffer size of two floats, followed by one owner and no referrers.
    EXPECT_EQ(cpuLines[2], "000\t" + view.getViewId() + "\tMAIN\t" + view.getBuffer()->getId() + "\t8\t1\t0\t" +
                               view.getBuffer()->getPrimaryOwnerViewId());
    ASSERT_EQ(dnnLines.size(), 3u);
    EXPECT_EQ(dnnLines[0], "====DnnViews====");
    EXPECT_NE(dnnLines[2].find("\tREPLICA\t"), std::string::npos);
}

TEST(Summary, DotAndTextDumps) {
    auto instance = TovraInstance::create();
    SummaryGraph s(instance);
    const std::string dot = ::testing::TempDir() + "/graph.dot";
    const std::string txt = ::testing::TempDir() + "/graph.txt";
    s.graph->dumpAsDot(dot);
    s.graph->dumpAsText(txt);
    std::ifstream d(dot), t(txt);
    std::string dotText((std::istreambuf_iterator<char>(d)), {}), txtText((std::istreambuf_iterator<char>(t)), {});
    EXPECT_EQ(dotText.rfind("digraph tovraGraph {\n  ", 0), 0u);
    // The slash in conv/a becomes an underscore in the node name.
    EXPECT_NE(dotText.find("conv_a@CPU -> "), std::string::npos);
    // Only h has both a producing and a reading layer, so its edge is the last thing before the
    // closing brace.
    EXPECT_NE(dotText.find(" [label = \"h\"];\n}"), std::string::npos);
    EXPECT_EQ(txtText.rfind("Layer List: size = 2\n", 0), 0u);
    // Each input name is followed by a comma and a space, which leaves two spaces before the
    // arrow.
    EXPECT_NE(txtText.find(": x, w,  => h, CPU\n"), std::string::npos);
    s.graph->dumpAsText("/nonexistent-dir/x.txt");  // skipped, no error
}

// An output without a name (an ONNX output given as "") is no blob of the
// registry; the layer list shows it like an empty slot.
TEST(Summary, AnonymousOutputReadsAsEmpty) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x", Shape({2, 2}));
    g.output("y");
    auto drop = g.add("drop", {"x"}, {"y"}, std::make_shared<AddLayer>(1));
    // Added straight to the layer, past GraphMaker::blob(), so the blob never gets an entry in the
    // names or an index. AddLayer returns one shape per output, so this slot receives one too.
    drop->outputs.push_back(std::make_shared<core::Blob>("", instance));
    auto graph = g.build();
    graph->updateShape(true);
    auto text = lines(graph->summary());
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text[2], "000\tdrop\tAdd\t[0]\t[1 <empty>]");
}

// Each output lists its readers by their sorted names, whatever order they run in.
TEST(Summary, DotListsReadersInNameOrder) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x", Shape({2}));
    g.output("y");
    g.add("conv", {"x"}, {"h"}, std::make_shared<AddLayer>(1));
    g.add("zeta", {"h"}, {"z"}, std::make_shared<AddLayer>(1));
    g.add("alpha", {"h", "z"}, {"y"}, std::make_shared<AddLayer>(1));
    auto graph = g.build();
    graph->updateShape(true);
    // alpha reads z, which zeta writes, so it must run last. This makes the run order differ from
    // the name order that the edges of h must follow.
    ASSERT_EQ(order(graph->getLayerManager()), (std::vector<std::string>{"conv", "zeta", "alpha"}));
    const std::string dot = ::testing::TempDir() + "/readers.dot";
    graph->dumpAsDot(dot);
    std::ifstream d(dot);
    std::vector<std::string> edges;
    for (std::string line; std::getline(d, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        // The search starts at the arrow, which skips the '@' of the producing node on the left.
        const size_t at = line.find('@', arrow);
        const size_t label = line.find("label = \"");
        // The reader's layer name sits between the type name and the '@'.
        std::string reader = line.substr(arrow + 4, at - arrow - 4);
        for (const char* name : {"conv", "zeta", "alpha"})
            if (reader.size() >= std::strlen(name) && reader.compare(reader.size() - std::strlen(name), std::string::npos, name) == 0)
                reader = name;
        // The label marker is 9 characters long, so the blob name starts 9 past it and ends at the
        // next quote. An edge from conv to alpha labelled h becomes h:alpha.
        edges.push_back(line.substr(label + 9, line.find('"', label + 9) - label - 9) + ":" + reader);
    }
    EXPECT_EQ(edges, (std::vector<std::string>{"h:alpha", "h:zeta", "z:alpha"}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
