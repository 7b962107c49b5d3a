// Caffe networks read from prototxt and caffemodel by the graph builder, fed
// the generated inputs and compared with OpenCV dnn's outputs: whole SSD
// heads (two PriorBox layers, a Concat, DetectionOutput), whose rows are
// compared as sets (ordered by image, class and descending score, as the
// scores are distinct), and BatchNorm and InnerProduct with their blobs.
#include <algorithm>
#include <tuple>

#include "model_cases.h"
#include "util/model/caffe_net.h"

namespace tovra {
namespace test {
namespace {

using Row = std::vector<float>;

std::vector<Row> sortedRows(const float* v, size_t n) {
    std::vector<Row> rows;
    for (size_t r = 0; r < n; ++r)
        rows.emplace_back(v + r * 7, v + r * 7 + 7);
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::make_tuple(a[0], a[1], -a[2]) < std::make_tuple(b[0], b[1], -b[2]);
    });
    return rows;
}

TEST(CaffeModels, AgainstOpenCv) {
    const std::string folder = TOVRA_CAFFE_MODELS;
    const std::vector<model_cases::Case> cases = model_cases::readCases(folder);
    ASSERT_EQ(cases.size(), 5u);
    for (const model_cases::Case& c : cases) {
        auto instance = TovraInstance::create();
        std::ifstream text(folder + "/" + c.name + ".prototxt"),
            model(folder + "/" + c.name + ".caffemodel", std::ios::binary);
        const std::string weights{std::istreambuf_iterator<char>(model), std::istreambuf_iterator<char>()};
        auto tree = Util::ProtoTextReader::readPrototxt(
            std::make_shared<std::istringstream>(std::string{std::istreambuf_iterator<char>(text), {}}));
        core::GraphBuilder builder(*tree);
        std::istringstream stream(weights);
        builder.loadWeights(Util::ProtoTextReader::readCaffeModel(stream),
                            Util::BlobDataSource::create(weights.data(), weights.size(), false));
        auto graph = builder.build(instance, nullptr);
        const model_cases::Run& run = c.runs.at(0);
        for (const model_cases::Data& d : run.inputs) {
            graph->setInputShape(d.index, d.shape);
            graph->setInput(d.index, Tensor(d.shape, d.values.data(), unsigned(d.values.size()), instance));
        }
        graph->infer();
        const model_cases::Data& want = run.outputs.at(0);
        ASSERT_EQ(graph->getOutputShape(0), want.shape) << c.name;
        unsigned bytes = 0;
        const float* y = graph->getOutputBuffer(0, &bytes);
        if (c.check == "values") {
            EXPECT_TRUE(model_cases::close(want, y, bytes / sizeof(float), c.tolerance)) << c.name;
            continue;
        }
        const std::vector<Row> got = sortedRows(y, bytes / sizeof(float) / 7);
        const std::vector<Row> expected = sortedRows(want.values.data(), want.values.size() / 7);
        ASSERT_EQ(got.size(), expected.size()) << c.name;
        for (size_t r = 0; r < got.size(); ++r)
            for (unsigned k = 0; k < 7; ++k)
                EXPECT_NEAR(got[r][k], expected[r][k], c.tolerance) << c.name << " row " << r << " column " << k;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
