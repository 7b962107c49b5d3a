// Small ONNX graphs and exported torchvision blocks built through the C
// interface with layer fusion on and off: both outputs must match torch's
// float64 result, the fused build's layer table must show the expected
// layers (names, types, blob indexes, or counts of types), and a declined
// pattern leaves the table as the unfused build has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/tovra.h"

namespace {

// The folder of the case being read or run.
std::string folder = TOVRA_FUSE_MODELS;

// Resolves names against the global `folder`, so whoever switches to another case must set
// `folder` before reading its files.
std::string path(const std::string& name) { return folder + "/" + name; }

// Reads raw values in the machine's byte order until a read comes up short, which drops a partial
// value at the end. A file that does not open records a test failure and gives an empty vector.
template <class T>
std::vector<T> readValues(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<T> v;
    for (T x; in.read(reinterpret_cast<char*>(&x), sizeof x);)
        v.push_back(x);
    return v;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    // getline yields no field after a final separator, so that empty field is added here: "a,b,"
    // gives "a", "b" and "". Empty text gives no fields at all.
    if (!text.empty() && text.back() == sep)
        parts.emplace_back();
    return parts;
}

// One expected layer, with blobs given by name; run turns the names into indexes, which are known
// only once a network is built.
struct Row {
    std::string layer, type;
    std::vector<std::string> inputs, outputs;
};

// One model with its inputs, outputs and whichever table expectations apply. Those left at their
// defaults are not checked: a rowCount of -1, empty lists, or declined false.
struct Case {
    std::string folder, name, model, prefix;
    std::vector<std::pair<std::string, std::vector<unsigned>>> inputs;
    std::vector<std::string> outputs;
    std::vector<Row> rows;
    bool declined = false;
    // Expectations by count, for exported models.
    int rowCount = -1;
    std::vector<std::pair<std::string, int>> typeCounts;
    std::vector<std::pair<std::string, std::string>> named;
};

// Lets gtest print a failing case by its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Parses cases.txt, whose fields are separated by tabs and whose first field is a keyword. A
// "case" line starts a new entry and the lines after it fill that entry, so it must come before
// them. Lines with another keyword are skipped.
std::vector<Case> readCases(const std::string& from) {
    folder = from;
    std::vector<Case> cases;
    std::ifstream in(path("cases.txt"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = split(line, '\t');
        if (f[0] == "case") {
            cases.emplace_back();
            cases.back().folder = from;
            cases.back().name = f[1];
            cases.back().model = f[2];
            // A "-" stands for no prefix, and run then skips the call that takes it.
            cases.back().prefix = f[3] == "-" ? "" : f[3];
        } else if (f[0] == "in") {
            std::vector<unsigned> dims;
            // Dimensions start at the third field: the fields "in", "x", "1", "3" give input x the
            // shape {1, 3}.
            for (size_t i = 2; i < f.size(); ++i)
                dims.push_back(static_cast<unsigned>(std::stoul(f[i])));
            cases.back().inputs.emplace_back(f[1], dims);
        } else if (f[0] == "out") {
            cases.back().outputs.push_back(f[1]);
        } else if (f[0] == "row") {
            // Blob names are separated by commas, and an empty name between two commas is kept as
            // an omitted input.
            cases.back().rows.push_back({f[1], f[2], split(f[3], ','), split(f[4], ',')});
        } else if (f[0] == "declined") {
            cases.back().declined = true;
        } else if (f[0] == "rows") {
            cases.back().rowCount = std::stoi(f[1]);
        } else if (f[0] == "type") {
            cases.back().typeCounts.emplace_back(f[1], std::stoi(f[2]));
        } else if (f[0] == "named") {
            cases.back().named.emplace_back(f[1], f[2]);
        }
    }
    return cases;
}

// One line of the summary's layer table: name, type, input and output
// blob indexes as printed.
struct TableRow {
    std::string layer, type, inputs, outputs;
    // Needed for comparing whole tables with EXPECT_EQ.
    bool operator==(const TableRow& o) const {
        return layer == o.layer && type == o.type && inputs == o.inputs && outputs == o.outputs;
    }
};

std::ostream& operator<<(std::ostream& out, const TableRow& r) {
    return out << r.layer << " " << r.type << " [" << r.inputs << "] [" << r.outputs << "]";
}

// Asks for the summary's length, fetches the text into a buffer of that size, and parses the rows
// of its first section.
std::vector<TableRow> layerTable(TOVRANetwork* net) {
    unsigned length = 0;
    EXPECT_EQ(tovraGetSummaryLength(net, &length), 0);
    std::string text(length, '\0');
    EXPECT_EQ(tovraSummary(net, &text[0], length), 0);
    std::vector<TableRow> rows;
    // Going through c_str() ends the text at the first null character, so no terminator reaches
    // the parser.
    std::istringstream in(text.c_str());
    std::string line;
    std::getline(in, line);  // ====LayerInfo====
    std::getline(in, line);  // column titles
    // The table ends at the next "====" heading, or at a line with fewer than five fields.
    while (std::getline(in, line) && line.rfind("====", 0) != 0) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() < 5)
            break;
        // Drops the first and last character around an index list, leaving the bare list that run
        // builds for the expected rows.
        auto strip = [](const std::string& s) { return s.substr(1, s.size() - 2); };
        rows.push_back({f[1], f[2], strip(f[3]), strip(f[4])});
    }
    return rows;
}

// What one run leaves behind once its network is destroyed: copied outputs, the parsed table and,
// for a fused run, the expected rows.
struct Build {
    std::vector<std::vector<float>> outputs;
    std::vector<TableRow> table;
    std::string expectedTable;  // the case's rows, with indexes resolved
    std::vector<TableRow> expected;
};

// Builds the model once and collects its results. Fusion and the prefix are set before the model
// is opened, input shapes and data before the update, and everything that queries the network
// comes before tovraDestroy.
Build run(const Case& c, bool fusion) {
    Build b;
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, 0, 2), 0);
    if (!fusion)
        EXPECT_EQ(tovraDisableLayerFusion(net), 0);
    if (!c.prefix.empty())
        EXPECT_EQ(tovraSetForceCpuExcecutionLayersFwdMatching(net, c.prefix.c_str()), 0);
    const int opened = tovraOpenWeightFileA(net, path(c.model + ".onnx").c_str());
    EXPECT_EQ(opened, 0) << tovraGetErrorDetail(net);
    // Without an open model the later calls mean nothing, so the run returns an empty Build and
    // the caller's check on the number of outputs stops the test.
    if (opened != 0) {
        tovraDestroy(net);
        return b;
    }
    for (unsigned i = 0; i < c.inputs.size(); ++i) {
        unsigned index = 0;
        EXPECT_EQ(tovraGetBlobIndexByInputIndex(net, &index, i), 0);
        const auto& dims = c.inputs[i].second;
        EXPECT_EQ(tovraSetInputBlobShapeND(net, dims.data(), static_cast<unsigned>(dims.size()), index), 0)
            << tovraGetErrorDetail(net);
        const std::vector<float> x = readValues<float>(c.model + ".in" + std::to_string(i) + ".bin");
        EXPECT_EQ(tovraSetInputBlobData(net, x.data(), static_cast<unsigned>(x.size() * 4), index), 0)
            << tovraGetErrorDetail(net);
    }
    EXPECT_EQ(tovraUpdate(net), 0) << tovraGetErrorDetail(net);
    for (unsigned i = 0; i < c.outputs.size(); ++i) {
        unsigned index = 0;
        EXPECT_EQ(tovraFindBlobIndexByName(net, &index, c.outputs[i].c_str()), 0) << c.outputs[i];
        // The float64 reference file supplies only the element count here; 10 reference values
        // mean a request for 40 bytes of float output.
        const size_t count = readValues<double>(c.model + ".out" + std::to_string(i) + ".bin").size();
        std::vector<float> y(count);
        EXPECT_EQ(tovraGetBlobData(net, y.data(), static_cast<unsigned>(count * 4), index), 0)
            << tovraGetErrorDetail(net);
        b.outputs.push_back(y);
    }
    b.table = layerTable(net);
    // Turns names into the summary's form, with indexes separated by spaces. If x has index 0 and
    // w has index 3, the names x, "" and w give "0 <empty> 3".
    auto indexes = [net](const std::vector<std::string>& names) {
        std::string text;
        for (size_t i = 0; i < names.size(); ++i) {
            unsigned index = 0;
            std::string item = "<empty>";
            if (!names[i].empty()) {
                EXPECT_EQ(tovraFindBlobIndexByName(net, &index, names[i].c_str()), 0) << names[i];
                item = std::to_string(index);
            }
            text += (i ? " " : "") + item;
        }
        return text;
    };
    // Only the fused table is compared with the listed rows, so an unfused run resolves none of
    // them.
    for (const Row& r : fusion ? c.rows : std::vector<Row>())
        b.expected.push_back({r.layer, r.type, indexes(r.inputs), indexes(r.outputs)});
    tovraDestroy(net);
    return b;
}

// The tolerance grows with the value and with the largest magnitude in the output, so small
// entries beside large ones are not held to their own scale. For a wanted value of 2 and a largest
// of 10 it is 1e-4 * 12 + 1e-6 = 0.001201; for an all-zero reference it is 1e-6.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double largest = 0.0;
    for (double v : want)
        largest = std::max(largest, std::fabs(v));
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-4 * (std::fabs(want[i]) + largest) + 1e-6) << what << " at " << i;
}

class FusionModel : public testing::TestWithParam<Case> {};

TEST_P(FusionModel, FusedAndUnfusedMatchTorchAndTheTableShowsTheRewrite) {
    const Case& c = GetParam();
    // Cases from both model folders are read before the tests run, so the global must be set back
    // to this case's folder.
    folder = c.folder;
    const Build fused = run(c, true);
    const Build unfused = run(c, false);
    ASSERT_EQ(fused.outputs.size(), c.outputs.size());
    ASSERT_EQ(unfused.outputs.size(), c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const std::vector<double> want = readValues<double>(c.model + ".out" + std::to_string(i) + ".bin");
        expectNear(fused.outputs[i], want, "fused " + c.outputs[i]);
        expectNear(unfused.outputs[i], want, "unfused " + c.outputs[i]);
    }
    // A declined case compares the two builds with each other and ignores any listed rows;
    // otherwise the rows must match the whole fused table in order.
    if (c.declined) {
        EXPECT_EQ(fused.table, unfused.table);
    } else if (!c.rows.empty()) {
        EXPECT_EQ(fused.table, fused.expected);
    }
    if (c.rowCount >= 0)
        EXPECT_EQ(fused.table.size(), static_cast<size_t>(c.rowCount)) << testing::PrintToString(fused.table);
    // Counts are exact, so a count of 0 requires that no layer of that type remains.
    for (const auto& t : c.typeCounts)
        EXPECT_EQ(std::count_if(fused.table.begin(), fused.table.end(),
                                [&t](const TableRow& r) { return r.type == t.first; }),
                  t.second)
            << t.first << " in " << testing::PrintToString(fused.table);
    // At least one row must have both this name and this type; its position and blobs do not
    // matter.
    for (const auto& n : c.named)
        EXPECT_TRUE(std::any_of(fused.table.begin(), fused.table.end(),
                                [&n](const TableRow& r) { return r.layer == n.first && r.type == n.second; }))
            << n.first << " " << n.second << " in " << testing::PrintToString(fused.table);
}

// Case names become test names, so within one folder they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Onnx, FusionModel, testing::ValuesIn(readCases(TOVRA_FUSE_MODELS)),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Torch, FusionModel, testing::ValuesIn(readCases(TOVRA_TORCH_BLOCKS)),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
