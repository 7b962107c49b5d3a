// Validation of the layers that take tensors refuses a sequence in any input
// slot, with the layer's name and type.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../graph_test_util.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "core/graph/layer/softmax_layer.h"
#include "core/graph/layer/top_k_layer.h"
#include "data_blob_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::Blob;
using TensorUtil::Shape;

// A plain float tensor of ones in [2, 3], the valid input for the slots that aren't under test.
// Type and shape are set before the tensor, and commit comes last.
std::shared_ptr<Blob> tensorBlob(const std::string& name, const std::shared_ptr<TovraInstance>& instance) {
    auto b = std::make_shared<Blob>(name, instance);
    b->setDatatype(Util::Protobufmodel::FLOAT);
    b->setShape(Shape({2, 3}));
    b->setTensor(makeTensor(Shape({2, 3}), std::vector<float>(6, 1.0f), instance));
    b->commit();
    return b;
}

// Holds one real element that matches its declared shape [2, 3], so the sequence is well formed
// and the refusal can rest on its kind alone.
std::shared_ptr<Blob> sequenceBlob(const std::shared_ptr<TovraInstance>& instance) {
    auto s = std::make_shared<Blob>("seq", instance);
    s->setDatatype(Util::Protobufmodel::FLOAT);
    s->setSequence({Shape({2, 3})});
    s->pushBlobIntoSequence(tensorBlob("e0", instance));
    return s;
}

TEST(SequenceInputRefusal, ValidationRefusesASequenceInAnySlot) {
    // The factory builds a new layer per slot, so inputs pushed in one pass don't remain for the
    // next. ReluLayer reports its type by slope: 0 gives Relu_DNN and 0.1 gives LeakyRelu_DNN.
    struct Case {
        const char* type;
        std::function<std::shared_ptr<core::LayerBase>()> make;
        unsigned inputs;
    } cases[] = {
        {"Relu_DNN", [] { return std::make_shared<core::Activation::ReluLayer>(0.0f); }, 1},
        {"LeakyRelu_DNN", [] { return std::make_shared<core::Activation::ReluLayer>(0.1f); }, 1},
        {"Softmax_DNN", [] { return std::make_shared<core::SoftMax>(13, 1, core::SoftMax::Softmax); }, 1},
        {"LogSoftmax_DNN", [] { return std::make_shared<core::SoftMax>(13, 1, core::SoftMax::LogSoftmax); }, 1},
        {"Eltwise_DNN", [] { return std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::SUM); }, 2},
        {"TopK", [] { return std::make_shared<core::TopKLayer>(); }, 2},
    };
    for (const Case& c : cases) {
        // One slot at a time gets the sequence. For the two-input layers, slot 1 proves that the
        // check goes beyond the first input.
        for (unsigned slot = 0; slot < c.inputs; ++slot) {
            SCOPED_TRACE(std::string(c.type) + " slot " + std::to_string(slot));
            auto instance = TovraInstance::create();
            auto layer = c.make();
            layer->construct("n", 1, instance);
            for (unsigned i = 0; i < c.inputs; ++i)
                layer->inputs.push_back(i == slot ? sequenceBlob(instance)
                                                  : tensorBlob("x" + std::to_string(i), instance));
            layer->outputs = {std::make_shared<Blob>("y", instance)};
            // Validation is called directly on a layer wired by hand, without graph or run. The
            // name "n" given to construct comes back in the expected text.
            const Failure f = failure([&] { layer->_validate(); });
            EXPECT_EQ(f.first, -10);
            EXPECT_EQ(f.second, std::string("Layer:n(") + c.type + ") Error:input blob type should not be Sequence");
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
