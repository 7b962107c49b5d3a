/*
 * Checks how model trees become descriptions of graph inputs, and which trees are refused. Entries
 * from the ONNX fixture or short prototxt texts go to one of the DataLayer builders, whose
 * constructor does all the parsing; the tests then read its public fields. Refusals are compared
 * as an exact pair of status and message, so rewording an error breaks a test. The last test goes
 * through the operator table instead, and covers constants as well as inputs.
 */
#include "core/graph/layer/data_layer.h"

#include <gtest/gtest.h>

#include "core/builder/operator_table.h"
#include "data_blob_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::DataLayer;
using TensorUtil::Shape;

// What every input has in common whatever its source: it is no constant and holds no values, since
// the application supplies them. The format is 1 for ONNX and 0 for Caffe.
void expectInputRole(const core::DataBlobBuilder& b, unsigned format) {
    EXPECT_EQ(b.modelFormat, format);
    EXPECT_TRUE(b.isInput);
    EXPECT_FALSE(b.isConstant);
    EXPECT_TRUE(b.values.empty());
}

// The expected description of one fixture input. A scalar has an empty size list, so the list
// alone can't identify it and the flag is checked separately.
struct OnnxInputCase {
    const char* name;
    unsigned datatype;
    std::vector<unsigned> sizes;
    bool scalar;
    bool unsettled;
};

TEST(DataLayerOnnx, DescribesTensorInputs) {
    // A size that isn't known is stored as 0, and one such size is enough to make the whole shape
    // unsettled: {1, 0, 224} is unsettled though two of its sizes are fixed. 2147483647 is the
    // largest size a signed 32-bit integer holds and must still pass.
    const OnnxInputCase cases[] = {
        {"x_mixed", 1, {1, 0, 224}, false, true},  // a symbolic size is not known yet
        {"x_zero_negative", 1, {0, 0, 5}, false, true},
        {"x_largest", 1, {2147483647}, false, false},
        {"x_scalar", 1, {}, true, false},
        {"x_int64", 7, {2, 3}, false, false},
        {"x_string", 8, {2}, false, false},  // element types pass unchecked
        {"x_undefined", 0, {1}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataLayer::OnnxBuilder b(graphEntry("input", c.name));
        expectInputRole(b, 1);
        EXPECT_EQ(b.name, c.name);
        EXPECT_EQ(b.datatype, c.datatype);
        EXPECT_FALSE(b.isSequence);
        EXPECT_EQ(b.shape.toVecShape(), c.sizes);
        EXPECT_EQ(b.shape.isScalar(), c.scalar);
        EXPECT_EQ(b.shape.isUnsettled(), c.unsettled);
    }
}

TEST(DataLayerOnnx, SequenceInputCarriesElementType) {
    DataLayer::OnnxBuilder b(graphEntry("input", "x_sequence"));
    expectInputRole(b, 1);
    EXPECT_EQ(b.name, "x_sequence");
    EXPECT_TRUE(b.isSequence);
    // For a sequence the datatype is that of the tensors inside it.
    EXPECT_EQ(b.datatype, 1u);
}

TEST(DataLayerOnnx, RefusesInputsItCannotDescribe) {
    const struct {
        const char* name;
        int code;
        const char* text;
    } cases[] = {
        {"x_no_shape", -4, "Required key \"shape\" is not found."},
        // The reader shows map and sparse types as a type without children.
        {"x_map", -10, "Multiple child names found."},
        {"x_sparse", -10, "Multiple child names found."},
        // Sizes beyond 32 signed bits are refused, not cut to their low bits.
        {"x_low_bits", -128, "shape has out of range"},
        {"x_above_int32", -128, "shape has out of range"},
    };
    // Constructing the builder is the whole test. If it threw nothing, failure() would return {0,
    // ""}, which matches no row.
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { DataLayer::OnnxBuilder b(graphEntry("input", c.name)); }), Failure(c.code, c.text))
            << c.name;
}

TEST(DataLayerOnnx, ChecksValueInfoAndTypeKeys) {
    // A type must have exactly one kind of child. None at all and two different kinds give the
    // same message, while a single child of an unknown kind is named in the error.
    const struct {
        const char* tree;
        int code;
        const char* text;
    } cases[] = {
        {"name: \"x\" doc_string: \"d\" type { tensor_type { elem_type: 1 shape { } } }", -4,
         "An unsupported keyword is present in the subtree: doc_string"},
        {"name: \"x\" type { map_type { key_type: 7 } }", -10, "Unknown key of child \"map_type\""},
        {"name: \"x\" type { tensor_type { elem_type: 1 shape { } } sequence_type { } }", -10,
         "Multiple child names found."},
        {"name: \"x\" type { }", -10, "Multiple child names found."},
    };
    for (const auto& c : cases) {
        const auto tree = prototxt(c.tree);
        EXPECT_EQ(failure([&] { DataLayer::OnnxBuilder b(*tree); }), Failure(c.code, c.text)) << c.tree;
    }
    // Two entries of one kind are one child name.
    const auto repeated = prototxt(
        "name: \"x\" type { tensor_type { elem_type: 6 shape { dim { dim_value: 3 } } } tensor_type { elem_type: 1 } }");
    // The first of the repeated entries is used: element type 6 with shape {3}, not the later type
    // 1 without a shape.
    DataLayer::OnnxBuilder b(*repeated);
    EXPECT_EQ(b.datatype, 6u);
    EXPECT_EQ(b.shape, Shape({3}));
}

// One Caffe text with its outcome. A nonzero code means the builder must refuse the text, and then
// name, sizes and unsettled are not looked at.
struct CaffeCase {
    const char* text;
    const char* name;
    std::vector<unsigned> sizes;
    bool unsettled;
    int code;
    const char* error;
};

// Shared by both Caffe builders. The text is passed apart from the case because the net-level test
// appends a layer to it.
template <class Builder>
void checkCaffeCase(const CaffeCase& c, const std::string& text) {
    SCOPED_TRACE(text);
    const auto tree = prototxt(text);
    // A refused text leaves no builder to inspect, so the check ends here.
    if (c.code != 0) {
        EXPECT_EQ(failure([&] { Builder b(*tree); }), Failure(c.code, c.error));
        return;
    }
    Builder b(*tree);
    expectInputRole(b, 0);
    EXPECT_EQ(b.name, c.name);
    // These Caffe texts state no element type; the builder reports 1, the ONNX number for float.
    EXPECT_EQ(b.datatype, 1u);
    EXPECT_EQ(b.shape.toVecShape(), c.sizes);
    EXPECT_EQ(b.shape.isUnsettled(), c.unsettled);
}

TEST(DataLayerCaffe, InputLayerShapes) {
    // The blob is named after the first top, not after the layer, and a second top is ignored.
    // Exactly one shape is accepted, so an empty input_param fails like one with two shapes.
    // 4294967296 is 2^32: cut to 32 bits it would become 0 and pass for an unknown size, so it has
    // to be refused by range.
    const CaffeCase cases[] = {
        {"name: \"in\" type: \"Input\" top: \"data\" top: \"more\" input_param { shape { dim: 1 dim: 3 dim: 224 "
         "dim: 224 } }",
         "data", {1, 3, 224, 224}, false, 0, ""},
        {"name: \"in\" type: \"Input\" top: \"data\" input_param { shape { dim: 1 dim: 3 dim: 0 dim: 0 } }", "data",
         {1, 3, 0, 0}, true, 0, ""},
        {"name: \"in\" type: \"Input\" top: \"data\" input_param { shape { dim: 1 } shape { dim: 2 } }", "", {},
         false, -10, "Multiple shapes not supported."},
        {"name: \"in\" type: \"Input\" top: \"data\" input_param { }", "", {}, false, -10,
         "Multiple shapes not supported."},
        {"name: \"in\" type: \"Input\" top: \"data\" input_param { shape { dim: 1 dim: -1 } }", "", {}, false, -128,
         "shape has out of range"},
        {"name: \"in\" type: \"Input\" top: \"data\" input_param { shape { dim: 4294967296 } }", "", {}, false,
         -128, "shape has out of range"},
        {"name: \"in\" type: \"Input\" top: \"data\" input_param { shape { dim: 1 } mean_value: 3 }", "", {}, false,
         -4, "An unsupported keyword is present in the subtree: mean_value"},
    };
    for (const auto& c : cases)
        checkCaffeCase<DataLayer::CaffeBuilder>(c, c.text);
}

// Leaving out input_param altogether is accepted, unlike an empty input_param. The result is the
// empty shape, which must stay distinct from a scalar and from a shape with unknown sizes.
TEST(DataLayerCaffe, InputLayerWithoutParamsIsEmpty) {
    const auto tree = prototxt("name: \"in\" type: \"Input\" top: \"data\"");
    DataLayer::CaffeBuilder b(*tree);
    EXPECT_EQ(b.name, "data");
    EXPECT_EQ(b.shape, Shape::empty());
    EXPECT_FALSE(b.shape.isScalar());
    EXPECT_FALSE(b.shape.isUnsettled());
    EXPECT_TRUE(b.shape.isEmpty());
}

TEST(DataLayerCaffe, NetLevelInputDeclarations) {
    // Appended to every text, so the declarations are read from a net that also contains a layer.
    const std::string layer = " layer { name: \"r\" type: \"ReLU\" bottom: \"data\" top: \"y\" }";
    // input_dim must give four sizes in total: three, none, or eight from two inputs all fail with
    // the same message. input_shape may have another rank in principle but must occur only once,
    // and when present it decides alone, so {2, 1, 8, 8} replaces {1, 3, 224, 224}.
    const CaffeCase cases[] = {
        {"input: \"data\" input_dim: 1 input_dim: 3 input_dim: 224 input_dim: 224", "data", {1, 3, 224, 224},
         false, 0, ""},
        {"input: \"data\" input_dim: 1 input_dim: 3 input_dim: 0 input_dim: 0", "data", {1, 3, 0, 0}, true, 0, ""},
        // input_shape wins over input_dim.
        {"input: \"data\" input_dim: 1 input_dim: 3 input_dim: 224 input_dim: 224 input_shape { dim: 2 dim: 1 "
         "dim: 8 dim: 8 }",
         "data", {2, 1, 8, 8}, false, 0, ""},
        {"input: \"data\" input_shape { dim: 1 dim: 2 dim: 3 dim: 4 }", "data", {1, 2, 3, 4}, false, 0, ""},
        {"input: \"data\" input_dim: 1 input_dim: 3 input_dim: 224", "", {}, false, -10,
         "Support only 4D input_dim. Use Input Layer instead."},
        {"input: \"data\"", "", {}, false, -10, "Support only 4D input_dim. Use Input Layer instead."},
        // The sizes of every declared input run together into one list.
        {"input: \"a\" input: \"b\" input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1 "
         "input_dim: 1 input_dim: 1",
         "", {}, false, -10, "Support only 4D input_dim. Use Input Layer instead."},
        {"input: \"data\" input_shape { dim: 1 dim: 2 dim: 3 dim: 4 } input_shape { dim: 1 dim: 2 dim: 3 dim: 4 }",
         "", {}, false, -10, "Unsupport multi shape."},
        // A negative size is refused, not wrapped to a huge one.
        {"input: \"data\" input_dim: 1 input_dim: 1 input_dim: 1 input_dim: -1", "", {}, false, -128,
         "shape has out of range"},
        {"input: \"data\" input_shape { dim: 1 dim: 1 dim: -3 dim: 1 }", "", {}, false, -128,
         "shape has out of range"},
    };
    for (const auto& c : cases)
        checkCaffeCase<DataLayer::OldInputCaffeBuilder>(c, c.text + layer);
}

TEST(DataBlobRows, TableDispatchesConstantInputAndDummyData) {
    const auto& table = core::OperatorTable::get();
    const auto* constant = table.findOnnx("Constant");
    ASSERT_NE(constant, nullptr);
    // A table entry returns either a layer or a data blob. For a constant the layer stays null and
    // the value is already in the blob.
    const auto built = (*constant)(graphEntry("node", "c_float"), "Constant", 13);
    EXPECT_EQ(built.layer, nullptr);
    ASSERT_NE(built.data, nullptr);
    EXPECT_EQ(built.data->name, "c_float");
    EXPECT_EQ(built.data->values, std::vector<float>{2.5f});
    // 20 is one past the last accepted opset; the same node was built with 13 above.
    const auto opset = failure([&] { (*constant)(graphEntry("node", "c_float"), "Constant", 20); });
    EXPECT_EQ(opset, Failure(-10, "Supported opset is 1-19"));

    const auto* input = table.findCaffe("Input");
    ASSERT_NE(input, nullptr);
    const auto inputLayer = prototxt("name: \"in\" type: \"Input\" top: \"data\" input_param { shape { dim: 2 } }");
    // Caffe entries take no opset, only the layer and its type.
    const auto in = (*input)(*inputLayer, "Input");
    ASSERT_NE(in.data, nullptr);
    EXPECT_TRUE(in.data->isInput);
    EXPECT_EQ(in.data->shape, Shape({2}));

    const auto* dummy = table.findCaffe("DummyData");
    ASSERT_NE(dummy, nullptr);
    const auto dummyLayer = prototxt("name: \"z\" type: \"DummyData\" top: \"z\" dummy_data_param { shape { dim: 2 } }");
    const auto zeros = (*dummy)(*dummyLayer, "DummyData");
    ASSERT_NE(zeros.data, nullptr);
    // The layer names no filler, so its one dimension of 2 gives two zeros.
    EXPECT_EQ(zeros.data->values, std::vector<float>(2, 0.0f));

    // The two formats are looked up separately: a type known to one is not found through the
    // other, and the lookup returns null instead of throwing.
    EXPECT_EQ(table.findOnnx("Input"), nullptr);
    EXPECT_EQ(table.findCaffe("Constant"), nullptr);
}

}  // namespace
}  // namespace test
}  // namespace tovra
