// Every activation operator with an ONNX form, as a one-node model file read
// and built by the graph builder (and one chain of four of them), run on the
// generated input vector at every length and compared with the expected
// output written at generation time.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "util/blob_data_source.h"
#include "util/instance/tovra_instance.h"
#include "util/model/onnx_model.h"
#include "util/model/proto_text_reader.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

// The folder comes from a macro that has to be defined when the test is compiled.
std::string modelPath(const std::string& name) { return std::string(TOVRA_ACTIVATION_MODELS) + "/" + name; }

std::vector<float> readFloats(const std::string& name) {
    std::ifstream in(modelPath(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<float> v;
    // Reads raw floats in the machine's own byte order and drops an incomplete one at the end. A
    // missing file is recorded as a failure and gives an empty vector, which the size check in the
    // test then stops on.
    for (float f; in.read(reinterpret_cast<char*>(&f), sizeof f);)
        v.push_back(f);
    return v;
}

struct Case {
    std::string name;
    // Zero asks for equality. Otherwise the larger of this many float steps and the absolute bound
    // below is allowed.
    int ulp;
    double abs;
};

std::vector<Case> readCases() {
    std::ifstream in(modelPath("cases.txt"));
    std::vector<Case> cases;
    // Reads name, step count and bound separated by white space and stops at the first entry that
    // does not parse. The test's check on the number of cases catches a missing or cut-off list.
    for (Case c; in >> c.name >> c.ulp >> c.abs;)
        cases.push_back(c);
    return cases;
}

// A model file, its tree and the graph the builder makes of it.
struct ModelRun {
    // Members are destroyed in reverse order, so the graph goes first and the stream it was read
    // from goes last.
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
        // Weights are handed to the builder before build(), which makes the graph.
        builder.loadWeights(*model->graph, source);
        graph = builder.build(instance, nullptr);
    }

    std::vector<float> run(const std::vector<float>& x, const std::shared_ptr<TovraInstance>& instance) {
        const TensorUtil::Shape shape({static_cast<unsigned>(x.size())});
        graph->setInput(0, Tensor(shape, x.data(), static_cast<unsigned>(x.size()), instance));
        graph->infer();
        unsigned bytes = 0;
        const float* y = graph->getOutputBuffer(0, &bytes);
        // The buffer size comes back in bytes, hence the division. Copying lets the result outlive
        // the graph.
        return std::vector<float>(y, y + bytes / sizeof(float));
    }
};

// Units in the last place of a float of magnitude |v|.
double ulpOf(float v) {
    const float a = std::fabs(v);
    // The step to the next float, taken in double. At 1 it is about 1.2e-7 and at 0 about 1.4e-45,
    // which is why the absolute bound is needed near zero.
    return double(std::nextafter(a, std::numeric_limits<float>::infinity())) - double(a);
}

TEST(ActivationModels, EveryOperatorAtEveryLengthMatchesItsFormula) {
    const std::vector<float> input = readFloats("input.bin");
    const std::vector<Case> cases = readCases();
    ASSERT_EQ(cases.size(), 18u);
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(4);
    for (const Case& c : cases) {
        const std::vector<float> expected = readFloats(c.name + ".bin");
        // Expected output exists once per operator at full length. Each shorter run is compared
        // with its prefix, which works because output i depends on input i alone.
        ASSERT_EQ(expected.size(), input.size()) << c.name;
        for (unsigned n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 8193u}) {
            ModelRun model(modelPath(c.name + "_" + std::to_string(n) + ".onnx"), instance);
            const std::vector<float> x(input.begin(), input.begin() + n);
            const std::vector<float> y = model.run(x, instance);
            ASSERT_EQ(y.size(), n) << c.name;
            for (unsigned i = 0; i < n; ++i) {
                const float want = expected[i];
                const std::string where = c.name + " n=" + std::to_string(n) + " x=" + std::to_string(x[i]);
                // NaN has to be sorted out first, since no comparison with it would hold.
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(y[i])) << where << " y=" << y[i];
                } else if (c.ulp == 0 || std::isinf(want)) {
                    // Infinities are also compared directly, because subtracting two equal ones
                    // gives NaN and not 0.
                    ASSERT_EQ(y[i], want) << where;
                } else {
                    const double error = std::fabs(double(y[i]) - double(want));
                    // With 4 steps allowed and 0.5 wanted, the step is about 6e-8 and the limit
                    // about 2.4e-7, unless the absolute bound is larger.
                    ASSERT_LE(error, std::max(c.ulp * ulpOf(want), c.abs)) << where << " y=" << y[i] << " want=" << want;
                }
            }
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
