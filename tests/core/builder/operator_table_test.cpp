/*
 * Checks the lookup from operator names to builder functions: names must match exactly, ONNX and
 * Caffe rows are kept apart, and old Caffe type names are translated by a fixed map that passes
 * unknown names through.
 */
#include "core/builder/operator_table.h"

#include <gtest/gtest.h>

#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace {

TEST(OperatorTable, RowsAcceptTheirNamesExactly) {
    OperatorTable table;
    table.addOnnx({"Softmax", "LogSoftmax"},
                  [](const Util::PTree::IPTree&, const std::string&, int) { return DispatchedBuilder{}; });
    table.addCaffe({"ReLU"}, [](const Util::PTree::IPTree&, const std::string&) { return DispatchedBuilder{}; });
    EXPECT_NE(table.findOnnx("Softmax"), nullptr);
    // Names of one row share one entry, so both lookups return the same pointer.
    EXPECT_EQ(table.findOnnx("Softmax"), table.findOnnx("LogSoftmax"));
    for (const char* other : {"softmax", "Softmax ", "", "ReLU"}) EXPECT_EQ(table.findOnnx(other), nullptr) << other;
    EXPECT_NE(table.findCaffe("ReLU"), nullptr);
    EXPECT_EQ(table.findCaffe("Relu"), nullptr);
    // Gemm is new but LogSoftmax already belongs to the row above; the call must throw instead of
    // replacing that entry.
    EXPECT_THROW(table.addOnnx({"Gemm", "LogSoftmax"}, nullptr), Util::Exceptions::TovraInternalLogicError);
}

TEST(OperatorTable, OldCaffeTypesMapToTheirNewNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"INNER_PRODUCT", "InnerProduct"}, {"CONVOLUTION", "Convolution"}, {"POOLING", "Pooling"},
        {"RELU", "ReLU"}, {"LRN", "LRN"}, {"SIGMOID", "Sigmoid"}, {"SOFTMAX", "Softmax"}, {"DROPOUT", "Dropout"},
        {"DECONVOLUTION", "Deconvolution"}, {"ELTWISE", "Eltwise"}, {"FLATTEN", "Flatten"}, {"CONCAT", "Concat"},
        // Not in the map: dispatched unchanged.
        {"TANH", "TANH"}, {"ReLU", "ReLU"}, {"relu", "relu"}, {"", ""},
    };
    // The map goes one way and minds case: RELU becomes ReLU, while ReLU and relu come back as
    // they are.
    for (const auto& c : cases) EXPECT_EQ(OperatorTable::mapOldCaffeType(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace core
}  // namespace tovra
