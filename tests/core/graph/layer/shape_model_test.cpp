// The shape and data-movement operators as one-node model files read and
// built by the graph builder, fed the generated inputs and compared bit for
// bit with numpy's outputs, or refused with the expected status and detail.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/model/onnx_model.h"
#include "util/model/proto_text_reader.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

using TensorUtil::Shape;

std::string modelPath(const std::string& name) { return std::string(TOVRA_SHAPE_MODELS) + "/" + name; }

struct Data {
    unsigned index = 0;
    Shape shape;
    std::vector<float> values;
};

struct Run {
    std::vector<Data> inputs, outputs;
};

struct Case {
    std::string name;
    unsigned threads = 1;
    std::string check;
    int status = 0;
    std::string detail;
    std::vector<Run> runs;
};

Data readData(std::istringstream& line) {
    Data d;
    unsigned rank = 0, count = 0;
    line >> d.index >> rank;
    std::vector<unsigned> dims(rank);
    for (unsigned& v : dims)
        line >> v;
    line >> count;
    std::string word;
    for (unsigned i = 0; i < count && line >> word; ++i)
        d.values.push_back(std::strtof(word.c_str(), nullptr));
    d.shape = rank > 0 ? Shape(dims) : count == 1 ? Shape::scalar() : Shape::empty();
    return d;
}

std::vector<Case> readCases() {
    std::ifstream in(modelPath("cases.txt"));
    std::vector<Case> cases;
    for (std::string text; std::getline(in, text);) {
        std::istringstream line(text);
        std::string kind;
        line >> kind;
        if (kind == "case") {
            cases.emplace_back();
            line >> cases.back().name >> cases.back().threads >> cases.back().check;
        } else if (kind == "error") {
            line >> cases.back().status;
            std::getline(line, cases.back().detail);
            cases.back().detail.erase(0, 1);
        } else if (kind == "run") {
            cases.back().runs.emplace_back();
        } else if (kind == "in") {
            cases.back().runs.back().inputs.push_back(readData(line));
        } else if (kind == "out") {
            cases.back().runs.back().outputs.push_back(readData(line));
        }
    }
    return cases;
}

struct ModelRun {
    std::istringstream stream;
    std::shared_ptr<Util::BlobDataSource> source;
    std::unique_ptr<Util::PTree::IPTree> tree;
    std::unique_ptr<core::Graph> graph;

    ModelRun(const std::string& path, const std::shared_ptr<TovraInstance>& instance) {
        std::ifstream in(path, std::ios::binary);
        stream.str(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        source = Util::BlobDataSource::create(stream, tovra::filesystem::path(path));
        tree = Util::ProtoTextReader::readOnnx(stream, source);
        core::GraphBuilder builder(*tree);
        auto* model = dynamic_cast<Util::Protobufmodel::OnnxModel*>(tree.get());
        builder.loadWeights(*model->graph, source);
        graph = builder.build(instance, nullptr);
    }
};

bool sameBits(const std::vector<float>& a, const float* b, size_t n) {
    return a.size() == n && (n == 0 || std::memcmp(a.data(), b, n * sizeof(float)) == 0);
}

// Runs one case; the status and detail of a refusal, {0, ""} otherwise.
std::pair<int, std::string> runCase(const Case& c) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(c.threads);
    try {
        ModelRun model(modelPath(c.name + ".onnx"), instance);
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
                if (d.shape.isEmpty())
                    continue;
                unsigned bytes = 0;
                const float* y = model.graph->getOutputBuffer(d.index, &bytes);
                EXPECT_TRUE(sameBits(d.values, y, bytes / sizeof(float))) << where;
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
        const size_t mark = detail.find(") Error:");
        if (detail.rfind("Layer:", 0) == 0 && mark != std::string::npos)
            detail.erase(0, mark + 8);
        return {e.errorCode(), detail};
    }
    return {0, ""};
}

TEST(ShapeModels, EveryCaseGivesNumpysOutputOrItsRefusal) {
    const std::vector<Case> cases = readCases();
    ASSERT_GT(cases.size(), 200u);
    for (const Case& c : cases) {
        const std::pair<int, std::string> got = runCase(c);
        if (c.check == "error") {
            EXPECT_EQ(got.first, c.status) << c.name << ": " << got.second;
            EXPECT_EQ(got.second, c.detail) << c.name;
        } else {
            EXPECT_EQ(got.first, 0) << c.name << ": " << got.second;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
