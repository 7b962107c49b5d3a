// One-node model files with their cases (inputs to feed, outputs to expect
// within a tolerance or bit for bit, or the refusal to meet), as the fixture
// scripts write them in cases.txt, read and run through the graph builder.
// A case checked "alias" also wants output 0 to be input 0's buffer; one
// checked "refused" wants any negative status. One checked "in_place" is
// built with buffer reuse and in-place computing on.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/model/onnx_model.h"
#include "util/model/proto_text_reader.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace model_cases {

// One tensor of a run, either fed to graph input index or expected from graph output index. exact
// is set by "exact" lines and makes close compare bits even when the case has a tolerance.
struct Data {
    unsigned index = 0;
    TensorUtil::Shape shape;
    std::vector<float> values;
    bool exact = false;
};

struct Run {
    std::vector<Data> inputs, outputs;
};

struct Case {
    std::string name;
    unsigned threads = 1;
    // Decides how runAll judges the case: "error" wants status and detail to match, "refused"
    // wants a negative status, and other words want status 0. runCase itself acts only on
    // "in_place" and "alias".
    std::string check;
    double tolerance = 0.0;
    int status = 0;
    std::string detail;
    std::vector<Run> runs;
};

// Parses the rest of an "in", "out" or "exact" line: index, rank, the dimensions, a value count
// and the values. "0 2 1 3 3 5 6 7" gives index 0, shape 1x3 and the values 5, 6, 7.
inline Data readData(std::istringstream& line) {
    Data d;
    unsigned rank = 0, count = 0;
    line >> d.index >> rank;
    std::vector<unsigned> dims(rank);
    for (unsigned& v : dims)
        line >> v;
    line >> count;
    // Values are read as words and converted by strtof, which accepts "nan", "inf" and hexadecimal
    // floats; extracting a float straight from the stream does not do so reliably.
    std::string word;
    for (unsigned i = 0; i < count && line >> word; ++i)
        d.values.push_back(std::strtof(word.c_str(), nullptr));
    // Rank 0 covers two cases told apart by the count: one value means a scalar, any other count
    // means the empty shape.
    d.shape = rank > 0 ? TensorUtil::Shape(dims) : count == 1 ? TensorUtil::Shape::scalar() : TensorUtil::Shape::empty();
    return d;
}

// Each line adds to the most recent case or run, so a "case" line must come before its "error" and
// "run" lines, and a "run" line before its tensors. If the file can't be opened the list is empty,
// which the minimum count in runAll turns into a failure.
inline std::vector<Case> readCases(const std::string& folder) {
    std::ifstream in(folder + "/cases.txt");
    std::vector<Case> cases;
    for (std::string text; std::getline(in, text);) {
        std::istringstream line(text);
        std::string kind;
        line >> kind;
        if (kind == "case") {
            cases.emplace_back();
            line >> cases.back().name >> cases.back().threads >> cases.back().check >> cases.back().tolerance;
        } else if (kind == "error") {
            line >> cases.back().status;
            std::getline(line, cases.back().detail);
            // getline continues right after the status digits, so the first character is the
            // separating space: "-10 some text" leaves "some text".
            cases.back().detail.erase(0, 1);
        } else if (kind == "run") {
            cases.back().runs.emplace_back();
        } else if (kind == "in") {
            cases.back().runs.back().inputs.push_back(readData(line));
        } else if (kind == "out" || kind == "exact") {
            cases.back().runs.back().outputs.push_back(readData(line));
            cases.back().runs.back().outputs.back().exact = kind == "exact";
        }
    }
    return cases;
}

// Loads a model file and builds its graph. The stream, source and tree remain members, so they
// live as long as the graph does; graph is declared last and is therefore destroyed first.
struct ModelRun {
    std::istringstream stream;
    std::shared_ptr<Util::BlobDataSource> source;
    std::unique_ptr<Util::PTree::IPTree> tree;
    std::unique_ptr<core::Graph> graph;

    ModelRun(const std::string& path, const std::shared_ptr<TovraInstance>& instance,
             std::shared_ptr<core::GraphParameter> parameter = nullptr) {
        std::ifstream in(path, std::ios::binary);
        stream.str(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        source = Util::BlobDataSource::create(stream, tovra::filesystem::path(path));
        tree = Util::ProtoTextReader::readOnnx(stream, source);
        core::GraphBuilder builder(*tree);
        auto* model = dynamic_cast<Util::Protobufmodel::OnnxModel*>(tree.get());
        builder.loadWeights(*model->graph, source);
        graph = builder.build(instance, std::move(parameter));
    }
};

// Equal bits where exact, else within tolerance x (1 + |expected|); infinities
// and NaN must match in kind.
inline bool close(const Data& want, const float* got, size_t n, double tolerance) {
    if (want.values.size() != n)
        return false;
    // A case tolerance of 0 asks for equal bits too. memcmp tells -0 from +0 and compares NaN
    // payloads; the n == 0 test keeps it from being called on buffers that may be null.
    if (want.exact || tolerance == 0.0)
        return n == 0 || std::memcmp(want.values.data(), got, n * sizeof(float)) == 0;
    for (size_t i = 0; i < n; ++i) {
        const double a = want.values[i], b = got[i];
        if (std::isnan(a) || std::isnan(b) || std::isinf(a) || std::isinf(b)) {
            // a == b accepts infinities of the same sign, and two NaNs pass whatever their
            // payload. These pairs must skip the test below, where inf - inf would give NaN.
            if (!(a == b || (std::isnan(a) && std::isnan(b))))
                return false;
            continue;
        }
        // With tolerance 0.001 and an expected 9, a difference of up to 0.01 passes. The added 1
        // keeps the allowance from vanishing for expected values near 0.
        if (std::fabs(a - b) > tolerance * (1.0 + std::fabs(a)))
            return false;
    }
    return true;
}

// Runs one case in folder; the status and detail of a refusal, {0, ""}
// otherwise. Value mismatches are reported as test failures.
inline std::pair<int, std::string> runCase(const std::string& folder, const Case& c) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(c.threads);
    try {
        // Stays null unless the case is "in_place", so other cases are built without a parameter
        // object.
        std::shared_ptr<core::GraphParameter> parameter;
        if (c.check == "in_place") {
            parameter = core::GraphParameter::create();
            parameter->reuseIntermediateBuffers = true;
            parameter->inPlace = true;
        }
        ModelRun model(folder + "/" + c.name + ".onnx", instance, parameter);
        // All runs share one graph, so a later run with other shapes also tests that the graph
        // adapts to them.
        for (size_t r = 0; r < c.runs.size(); ++r) {
            const Run& run = c.runs[r];
            for (const Data& d : run.inputs)
                model.graph->setInputShape(d.index, d.shape);
            for (const Data& d : run.inputs)
                model.graph->setInput(d.index, Tensor(d.shape, d.values.data(),
                                                      static_cast<unsigned>(d.values.size()), instance));
            model.graph->infer();
            for (const Data& d : run.outputs) {
                const std::string where = c.name + " run " + std::to_string(r) + " output " + std::to_string(d.index);
                EXPECT_EQ(model.graph->getOutputShape(d.index), d.shape) << where;
                // For an empty output the shape is the whole check, and its buffer is not
                // requested.
                if (d.shape.isEmpty())
                    continue;
                unsigned bytes = 0;
                const float* y = model.graph->getOutputBuffer(d.index, &bytes);
                EXPECT_TRUE(close(d, y, bytes / sizeof(float), c.tolerance)) << where;
                if (c.check == "alias" && d.index == 0) {
                    unsigned inBytes = 0;
                    EXPECT_EQ(static_cast<const void*>(model.graph->getInputBuffer(0, &inBytes)),
                              static_cast<const void*>(y))
                        << where << ": the output is a copy";
                }
            }
        }
    } catch (const Util::Exceptions::TovraException& e) {
        // Layer refusals carry "Layer:<name>(<type>) Error:" before the text.
        std::string detail = e.errorDetail();
        // The mark is 8 characters long, so "Layer:a(Relu) Error:text" is cut down to "text".
        // Details without this prefix stay as they are.
        const size_t mark = detail.find(") Error:");
        if (detail.rfind("Layer:", 0) == 0 && mark != std::string::npos)
            detail.erase(0, mark + 8);
        return {e.errorCode(), detail};
    }
    return {0, ""};
}

// Runs every case of the folder and checks values or refusals.
inline void runAll(const std::string& folder, size_t atLeast) {
    const std::vector<Case> cases = readCases(folder);
    ASSERT_GE(cases.size(), atLeast) << folder;
    for (const Case& c : cases) {
        const std::pair<int, std::string> got = runCase(folder, c);
        if (c.check == "error") {
            EXPECT_EQ(got.first, c.status) << c.name << ": " << got.second;
            EXPECT_EQ(got.second, c.detail) << c.name;
        } else if (c.check == "refused") {
            EXPECT_LT(got.first, 0) << c.name << " was not refused";
        } else {
            EXPECT_EQ(got.first, 0) << c.name << ": " << got.second;
        }
    }
}

}  // namespace model_cases
}  // namespace test
}  // namespace tovra
