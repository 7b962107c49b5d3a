/*
 * Checks how the ConstantLayer builders turn a model entry into the description of a blob: name,
 * data type, shape, flags and, for some kinds, values. ONNX entries come from a model through
 * graphEntry or, where that reader would not show a key, from text through prototxt; Caffe layers
 * come from text. Accepted entries are compared field by field with a table row in
 * expectDescribed, and refused ones by the exact code and text that failure() returns. No graph is
 * built and nothing is computed.
 */
#include "core/graph/layer/constant_layer.h"

#include <gtest/gtest.h>

#include "data_blob_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::ConstantLayer;
using TensorUtil::Shape;

// One expected description. values is filled only where the builder itself holds numbers; for
// entries backed by a tensor it stays empty, which does not mean that the tensor is empty.
struct Described {
    const char* name;
    unsigned datatype;
    std::vector<unsigned> sizes;
    bool scalar;
    bool unsettled;
    std::vector<float> values;
};

void expectDescribed(const core::DataBlobBuilder& b, const Described& d) {
    EXPECT_EQ(b.name, d.name);
    EXPECT_EQ(b.datatype, d.datatype);
    EXPECT_FALSE(b.isSequence);
    // A scalar and an empty shape both have no sizes, so this comparison cannot tell them apart;
    // the scalar flag is checked separately for that reason.
    EXPECT_EQ(b.shape.toVecShape(), d.sizes);
    EXPECT_EQ(b.shape.isScalar(), d.scalar);
    EXPECT_EQ(b.shape.isUnsettled(), d.unsettled);
    EXPECT_EQ(b.values, d.values);
}

TEST(ConstantLayerOnnx, DescribesInitializers) {
    // The data types are ONNX numbers: 1 is float, 7 is int64 and 11 is double. A zero dimension,
    // as in {2, 0}, marks the shape as unsettled.
    const Described cases[] = {
        {"w_matrix", 1, {2, 3}, false, false, {}},
        {"w_scalar", 1, {}, true, false, {}},
        {"w_unsettled", 1, {2, 0}, false, true, {}},
        {"w_int64", 7, {3}, false, false, {}},
        {"w_double", 11, {2}, false, false, {}},
        {"w_external", 1, {4}, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool listedAsInput : {false, true}) {
            // Initializers take no opset check, even outside the Constant range.
            ConstantLayer::OnnxBuilder b(graphEntry("initializer", c.name), 20, true, listedAsInput);
            expectDescribed(b, c);
            EXPECT_EQ(b.modelFormat, 1u);
            EXPECT_TRUE(b.isConstant);
            // Listed among the inputs: an input that holds a default value.
            EXPECT_EQ(b.isInput, listedAsInput);
        }
    }
}

TEST(ConstantLayerOnnx, DescribesConstantNodes) {
    // value_float and value_int attributes give a scalar whose number is kept in values, while the
    // tensor and sparse forms give only type and shape.
    const Described cases[] = {
        {"c_value", 1, {2, 3}, false, false, {}},
        {"c_value_int32", 6, {4}, false, false, {}},
        {"c_value_scalar", 1, {}, true, false, {}},
        {"c_float", 1, {}, true, false, {2.5f}},
        {"c_int", 7, {}, true, false, {3.0f}},
        // Held as a float: 2^24 + 1 rounds to 2^24.
        {"c_int_beyond_float", 7, {}, true, false, {16777216.0f}},
        {"c_int_negative", 7, {}, true, false, {-40.0f}},
        // A sparse constant has the dense shape and the type of its values.
        {"c_sparse_coordinates", 6, {3, 4}, false, false, {}},
        {"c_sparse_linear", 1, {2, 4}, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConstantLayer::OnnxBuilder b(graphEntry("node", c.name), 13, false, false);
        expectDescribed(b, c);
        EXPECT_EQ(b.modelFormat, 1u);
        EXPECT_FALSE(b.isInput);
        EXPECT_TRUE(b.isConstant);
    }
}

TEST(ConstantLayerOnnx, ConstantNodeOpsetRange) {
    // Both ends of the range are accepted; 0 and 20 below are the first opsets outside it.
    for (int opset : {1, 19})
        EXPECT_NO_THROW(ConstantLayer::OnnxBuilder(graphEntry("node", "c_value"), opset, false, false)) << opset;
    for (int opset : {0, 20}) {
        const auto f = failure([&] { ConstantLayer::OnnxBuilder(graphEntry("node", "c_value"), opset, false, false); });
        EXPECT_EQ(f, Failure(-10, "Supported opset is 1-19")) << opset;
    }
}

TEST(ConstantLayerOnnx, RefusesWhatItCannotDescribe) {
    // An attribute of an unsupported kind is refused with -10, whereas a node without attributes
    // fails earlier on the missing key, with -15.
    const struct {
        const char* name;
        int code;
        const char* text;
    } cases[] = {
        {"c_floats", -10, "Unsupported attribute of constant layer (value_floats)"},
        {"c_ints", -10, "Unsupported attribute of constant layer (value_ints)"},
        {"c_string", -10, "Unsupported attribute of constant layer (value_string)"},
        {"c_sparse_rank3", -10, "Invalid indices dimension."},
        {"c_no_attribute", -15, "Unknown key \"attribute\" in onnx file."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { ConstantLayer::OnnxBuilder(graphEntry("node", c.name), 13, false, false); }),
                  Failure(c.code, c.text))
            << c.name;
    // Kept out of the table because it is an initializer, and the table's loop looks up nodes.
    const auto huge = failure([] { ConstantLayer::OnnxBuilder(graphEntry("initializer", "w_huge_dim"), 13, true, false); });
    EXPECT_EQ(huge, Failure(-128, "shape has out of range"));
}

// Tensor trees that the ONNX reader does not show, read as text.
TEST(ConstantLayerOnnx, ChecksTensorLocationAndKeys) {
    const struct {
        const char* tree;
        int code;
        const char* text;
    } cases[] = {
        {"name: \"w\" dims: 2 data_type: 1 data_location: 1", -15,
         "Tensors with data_location set to other than  DEFAULT is not supported."},
        {"name: \"w\" dims: 2 data_type: 1 segment { begin: 0 }", -4,
         "An unsupported keyword is present in the subtree: segment"},
        {"name: \"w\" dims: 2 data_type: 1 string_data: \"a\"", -4,
         "An unsupported keyword is present in the subtree: string_data"},
    };
    for (const auto& c : cases) {
        const auto tree = prototxt(c.tree);
        EXPECT_EQ(failure([&] { ConstantLayer::OnnxBuilder(*tree, 13, true, false); }), Failure(c.code, c.text))
            << c.tree;
    }
    // Shows the accepted side of the same checks: an explicit data_location of 0 passes,
    // doc_string is a known key, and type 10 (float16) is carried over unchanged.
    const auto plain = prototxt("name: \"w\" dims: 2 dims: 5 data_type: 10 data_location: 0 doc_string: \"d\"");
    ConstantLayer::OnnxBuilder b(*plain, 13, true, false);
    expectDescribed(b, {"w", 10, {2, 5}, false, false, {}});
}

TEST(ConstantLayerCaffe, DummyDataIsZerosOfItsShape) {
    const auto layer = prototxt(
        "name: \"z\" type: \"DummyData\" top: \"zeros\" dummy_data_param { shape { dim: 1 dim: 3 dim: 4 dim: 4 } }");
    ConstantLayer::CaffeBuilder b(*layer);
    // The blob is named after the top, not after the layer "z", and it holds 1 * 3 * 4 * 4 = 48
    // zeros.
    expectDescribed(b, {"zeros", 1, {1, 3, 4, 4}, false, false, std::vector<float>(48, 0.0f)});
    EXPECT_EQ(b.modelFormat, 0u);
    EXPECT_FALSE(b.isInput);
    EXPECT_TRUE(b.isConstant);

    // Leaving out dummy_data_param altogether is accepted and gives an empty shape, while a block
    // that is present but empty is refused in the next test.
    const auto bare = prototxt("name: \"z\" type: \"DummyData\" top: \"zeros\"");
    ConstantLayer::CaffeBuilder empty(*bare);
    EXPECT_EQ(empty.shape, Shape::empty());
    EXPECT_TRUE(empty.values.empty());
}

TEST(ConstantLayerCaffe, RefusesDummyDataItCannotFill) {
    // Exactly one shape is required, so none and two meet the same message. 65536 * 65536 is 2^32,
    // one more than an unsigned 32-bit count can hold.
    const struct {
        const char* param;
        int code;
        const char* text;
    } cases[] = {
        {"data_filler { type: \"constant\" } shape { dim: 2 }", -4,
         "An unsupported keyword is present in the subtree: data_filler"},
        {"num: 1 channels: 3", -4, "An unsupported keyword is present in the subtree: channels"},
        {"shape { dim: 2 } shape { dim: 3 }", -10, "Multiple shapes not supported."},
        {"", -10, "Multiple shapes not supported."},
        {"shape { dim: 2 dim: 0 }", -18, "TOVRA UNSETTLED SHAPE"},
        {"shape { dim: -2 }", -128, "shape has out of range"},
        {"shape { dim: 65536 dim: 65536 }", -4, "Shape has too many elements."},
    };
    for (const auto& c : cases) {
        const auto layer =
            prototxt(std::string("name: \"z\" type: \"DummyData\" top: \"z\" dummy_data_param { ") + c.param + " }");
        EXPECT_EQ(failure([&] { ConstantLayer::CaffeBuilder b(*layer); }), Failure(c.code, c.text)) << c.param;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
