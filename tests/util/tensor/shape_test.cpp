#include "util/tensor/shape.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"

using tovra::TensorUtil::Shape;
using namespace tovra::Util::Exceptions;
namespace tu = tovra::TensorUtil;

namespace {

using Sizes = std::vector<unsigned>;

struct ShapeCase {
    const char* name;
    Shape shape;
    Sizes sizes;
    Sizes strides;
    Sizes zeroStrides;
    bool unsettled;
    bool scalar;
    const char* printed;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ShapeForms : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeForms, SizesStridesFlagsAndPrintedForm) {
    const ShapeCase& c = GetParam();
    EXPECT_EQ(c.shape.toVecShape(), c.sizes);
    EXPECT_EQ(c.shape.toVecStride(), c.strides);
    EXPECT_EQ(c.shape.toVecZeroStride(), c.zeroStrides);
    EXPECT_EQ(c.shape.isUnsettled(), c.unsettled);
    EXPECT_EQ(c.shape.isScalar(), c.scalar);
    EXPECT_EQ(c.shape.toString(), c.printed);
    std::ostringstream os;
    os << c.shape;
    EXPECT_EQ(os.str(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShapeForms,
    ::testing::Values(
        ShapeCase{"default", Shape(), {}, {}, {}, true, false, "() (stride:())-UNSETTLED"},
        ShapeCase{"empty", Shape::empty(), {}, {}, {}, false, false, "() (stride:())"},
        ShapeCase{"scalar", Shape::scalar(), {}, {}, {}, false, true, "(scalar)"},
        ShapeCase{"emptyVector", Shape(Sizes{}), {}, {}, {}, false, true, "(scalar)"},
        ShapeCase{"twoByThree", Shape(2, 3), {2, 3}, {3, 1}, {3, 1}, false, false, "(2,3) (stride:(3,1))"},
        ShapeCase{"broadcastStrides", Shape{1, 3, 1, 4}, {1, 3, 1, 4}, {12, 4, 4, 1}, {0, 4, 0, 1}, false, false,
                  "(1,3,1,4) (stride:(12,4,4,1))"},
        ShapeCase{"one", Shape(1u), {1}, {1}, {0}, false, false, "(1) (stride:(1))"},
        ShapeCase{"legacyRank6", Shape(2, 3, 4, 5, 6), {2, 3, 4, 5}, {60, 20, 5, 1}, {60, 20, 5, 1}, false, false,
                  "(2,3,4,5) (stride:(60,20,5,1))"},
        ShapeCase{"legacyRank2", Shape(7, 8, 9, 10, 2), {9, 10}, {10, 1}, {10, 1}, false, false,
                  "(9,10) (stride:(10,1))"},
        ShapeCase{"legacyScalar", Shape(0, 0, 0, 1, 0), {}, {}, {}, false, true, "(scalar)"},
        ShapeCase{"legacyEmpty", Shape(0, 0, 0, 0, 0), {}, {}, {}, false, false, "() (stride:())"},
        ShapeCase{"zero3", Shape::zero(3), {0, 0, 0}, {0, 0, 1}, {0, 0, 0}, false, false,
                  "(0,0,0) (stride:(0,0,1))"},
        ShapeCase{"zero6", Shape::zero(6), {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, false, false,
                  "(0,0,0,0) (stride:(0,0,0,1))"},
        ShapeCase{"maybeUnsettled", Shape::makeMaybeUnsettled(Sizes{2, 0, 3}), {2, 0, 3}, {0, 3, 1}, {0, 0, 1}, true,
                  false, "(2,0,3) (stride:(0,3,1))-UNSETTLED"},
        ShapeCase{"stridesWrap", Shape{2, 65536, 65536}, {2, 65536, 65536}, {0, 65536, 1}, {0, 65536, 1}, false,
                  false, "(2,65536,65536) (stride:(0,65536,1))"},
        ShapeCase{"stuff", Shape::toStuffShape(Shape{1, 3, 1, 4}), {3, 4}, {4, 1}, {4, 1}, false, false,
                  "(3,4) (stride:(4,1))"},
        ShapeCase{"stuffOnes", Shape::toStuffShape(Shape(1, 1)), {}, {}, {}, false, true, "(scalar)"},
        ShapeCase{"stuffKeepsZero", Shape::toStuffShape(Shape{1, 0, 1}), {0}, {1}, {0}, false, false,
                  "(0) (stride:(1))"},
        ShapeCase{"extended", Shape(3, 4).getExtendedShape(4), {1, 1, 3, 4}, {12, 12, 4, 1}, {0, 0, 4, 1}, false,
                  false, "(1,1,3,4) (stride:(12,12,4,1))"},
        ShapeCase{"extendedEmptyIsScalar", Shape::empty().getExtendedShape(0), {}, {}, {}, false, true,
                  "(scalar)"},
        ShapeCase{"transposed", Shape(2, 3, 4).createTranspose({2, 0, 1}), {4, 2, 3}, {6, 3, 1}, {6, 3, 1}, false,
                  false, "(4,2,3) (stride:(6,3,1))"},
        ShapeCase{"transposeOfUnsettledIsSettled", Shape::makeMaybeUnsettled(Sizes{0, 2}).createTranspose({0, 1}),
                  {0, 2}, {2, 1}, {0, 1}, false, false, "(0,2) (stride:(2,1))"}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(Shape, CountsAndEmptiness) {
    EXPECT_EQ(Shape::scalar().len(), 1u);
    EXPECT_FALSE(Shape::scalar().isEmpty());
    EXPECT_EQ(Shape::empty().len(), 0u);
    EXPECT_TRUE(Shape::empty().isEmpty());
    EXPECT_EQ(Shape(2, 3, 4).len(), 24u);
    EXPECT_TRUE(Shape::zero(3).isEmpty());
    EXPECT_EQ(Shape({2, 65536, 65536}).len(), 0u);  // wraps
    EXPECT_THROW(Shape().len(), TovraUnsettledShape);
    EXPECT_THROW(Shape().isEmpty(), TovraUnsettledShape);
    EXPECT_FALSE(Shape().isScalar());
}

TEST(Shape, AxisRule) {
    const Shape s(2, 3, 4, 5);
    EXPECT_EQ(s.get(-1), 5u);
    EXPECT_EQ(s.get(-4), 2u);
    EXPECT_EQ(s.getStride(-2), 5u);
    EXPECT_EQ(Shape(1, 3).getZeroStride(0), 0u);
    for (int axis : {4, -5, 100, -100}) {
        try {
            s.get(axis);
            FAIL() << axis;
        } catch (const TovraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), "Axis is out of range.");
        }
        EXPECT_THROW(s.getStride(axis), TovraInternalLogicError);
        EXPECT_THROW(s.getZeroStride(axis), TovraInternalLogicError);
    }
    EXPECT_THROW(Shape::scalar().get(0), TovraInternalLogicError);
    EXPECT_THROW(Shape::scalar().get(-1), TovraInternalLogicError);
}

TEST(Shape, SetRefusesUnsettledBeforeAxisAndKeepsFlags) {
    Shape unsettled = Shape::makeMaybeUnsettled(Sizes{0, 3});
    EXPECT_THROW(unsettled.set(0, 2), TovraUnsettledShape);
    EXPECT_THROW(unsettled.set(9, 2), TovraUnsettledShape);
    EXPECT_EQ(unsettled.get(0), 0u);

    Shape s(2, 3);
    s.set(0, 0);
    EXPECT_FALSE(s.isUnsettled());
    EXPECT_EQ(s.len(), 0u);
    s.set(-1, 5);
    EXPECT_EQ(s.toVecStride(), (Sizes{5, 1}));
    EXPECT_THROW(s.set(2, 1), TovraInternalLogicError);
}

TEST(Shape, OuterAndInnerSizes) {
    const Shape s(2, 3, 4);
    const int axes[] = {0, 1, -1, 3, -3, -4};
    const unsigned outer[] = {1, 2, 6, 24, 1, 1};
    const unsigned inner[] = {24, 12, 4, 1, 24, 1};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(s.getOuterSize(axes[i]), outer[i]) << axes[i];
        EXPECT_EQ(s.getInnerSize(axes[i]), inner[i]) << axes[i];
    }
}

TEST(Shape, Equality) {
    EXPECT_EQ(Shape(), Shape());
    EXPECT_NE(Shape(), Shape::empty());
    EXPECT_NE(Shape(), Shape::scalar());
    EXPECT_NE(Shape::empty(), Shape::scalar());
    EXPECT_EQ(Shape(Sizes{}), Shape::scalar());
    EXPECT_EQ(Shape(2, 3), Shape({2, 3}));
    EXPECT_NE(Shape(2, 3), Shape(3, 2));
    EXPECT_NE(Shape(2, 3), Shape(1, 2, 3));
    // Same sizes, one unsettled.
    Shape a = Shape::makeMaybeUnsettled(Sizes{2, 0});
    Shape b = Shape(2, 0);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a == b);
}

// A cleared shape is the default one in every field, from any form, and
// takes new sizes as a fresh one would.
TEST(Shape, ClearedIsTheDefaultShape) {
    const Shape fresh;
    for (const Shape& from : {Shape(2, 3, 4, 5), Shape::scalar(), Shape::empty(),
                              Shape::makeMaybeUnsettled(Sizes{2, 0}), Shape(Sizes{7})}) {
        Shape s = from;
        s.clear();
        EXPECT_EQ(s, fresh) << from.toString();
        EXPECT_EQ(s.isUnsettled(), fresh.isUnsettled()) << from.toString();
        EXPECT_EQ(s.isScalar(), fresh.isScalar()) << from.toString();
        EXPECT_EQ(s.toVecShape(), fresh.toVecShape()) << from.toString();
        EXPECT_EQ(s.toVecStride(), fresh.toVecStride()) << from.toString();
        EXPECT_EQ(s.toVecZeroStride(), fresh.toVecZeroStride()) << from.toString();
        EXPECT_EQ(s.toString(), fresh.toString()) << from.toString();
        s = Shape(3, 2);
        EXPECT_EQ(s, Shape(3, 2)) << from.toString();
        EXPECT_EQ(s.toVecStride(), Shape(3, 2).toVecStride()) << from.toString();
    }
}

TEST(Shape, MakeMaybeUnsettledFromSixtyFourBitValues) {
    EXPECT_FALSE(Shape::makeMaybeUnsettled(std::vector<int64_t>{2, 3}).isUnsettled());
    EXPECT_TRUE(Shape::makeMaybeUnsettled(std::vector<int64_t>{2, 0}).isUnsettled());
    EXPECT_EQ(Shape::makeMaybeUnsettled(std::vector<int64_t>{4294967295}).get(0), 4294967295u);
    EXPECT_TRUE(Shape::makeMaybeUnsettled(std::vector<int64_t>{}).isScalar());
    for (const auto& bad : {std::vector<int64_t>{2, -1}, std::vector<int64_t>{4294967296}}) {
        try {
            Shape::makeMaybeUnsettled(bad);
            FAIL();
        } catch (const TovraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), "shape has out of range");
        }
    }
    EXPECT_TRUE(Shape::makeMaybeUnsettled(0, 2, 3, 4, 5).isUnsettled());
    EXPECT_FALSE(Shape::makeMaybeUnsettled(0, 2, 3, 4, 3).isUnsettled());
}

// Shapes from a model file or the C API whose element count does not fit in
// 32 bits would give a small allocation under large loops.
TEST(Shape, RefusesOutsideShapesWhoseCountDoesNotFit) {
    EXPECT_THROW(Shape::makeMaybeUnsettled(std::vector<int64_t>{65536, 65536}), TovraBroken);
    EXPECT_THROW(Shape::makeMaybeUnsettled(Sizes{2, 65536, 65536}), TovraBroken);
    EXPECT_THROW(Shape::makeMaybeUnsettled(Sizes{0, 65536, 65536}), TovraBroken);  // strides would wrap
    EXPECT_THROW(Shape::makeMaybeUnsettled(1u << 16, 1u << 16, 1, 1, 4), TovraBroken);
    _TOVRAShape record{65536, 65536, 1, 1, 2};
    EXPECT_THROW(Shape{record}, TovraBroken);
    EXPECT_EQ(Shape::makeMaybeUnsettled(Sizes{65535, 65537}).len(), 4294967295u);
}

TEST(Shape, PublicRecordRoundTrip) {
    struct Case {
        _TOVRAShape record;
        Sizes sizes;
        bool scalar;
    };
    const Case cases[] = {
        {{4, 3, 2, 1, 4}, {1, 2, 3, 4}, false}, {{4, 3, 2, 7, 3}, {2, 3, 4}, false},
        {{4, 3, 2, 7, 2}, {3, 4}, false},       {{4, 3, 2, 7, 1}, {4}, false},
        {{4, 3, 2, 7, 9}, {7, 2, 3, 4}, false}, {{0, 0, 1, 0, 0}, {}, true},
        {{0, 0, 0, 0, 0}, {}, false},
    };
    for (const Case& c : cases) {
        const Shape s(c.record);
        EXPECT_EQ(s.toVecShape(), c.sizes);
        EXPECT_EQ(s.isScalar(), c.scalar);
        EXPECT_FALSE(s.isUnsettled());
    }

    _TOVRAShape out{};
    Shape({2, 3, 4, 5, 6}).toTovraShape(&out);
    EXPECT_EQ((Sizes{out.x, out.y, out.z, out.w, out.dim}), (Sizes{6, 5, 4, 6, 4}));
    Shape(3, 4).toTovraShape(&out);
    EXPECT_EQ((Sizes{out.x, out.y, out.z, out.w, out.dim}), (Sizes{4, 3, 1, 1, 2}));
    Shape::empty().toTovraShape(&out);
    EXPECT_EQ((Sizes{out.x, out.y, out.z, out.w, out.dim}), (Sizes{1, 1, 1, 1, 0}));
}

TEST(Shape, AcceleratorRecord) {
    auto fields = [](const tovra::dnn::_DnnShape& d) { return Sizes{d.x, d.y, d.z, d.w, d.len, d.dim}; };
    EXPECT_EQ(fields(Shape({2, 3, 4, 5, 6}).toDnnShape()), (Sizes{6, 5, 4, 6, 720, 4}));
    EXPECT_EQ(fields(Shape(3, 4).toDnnShape()), (Sizes{4, 3, 1, 1, 12, 2}));
    EXPECT_EQ(fields(Shape::empty().toDnnShape()), (Sizes{1, 1, 1, 1, 1, 0}));  // len 1 without elements
    EXPECT_EQ(fields(Shape::scalar().toDnnShape()), (Sizes{1, 1, 1, 1, 1, 0}));
}

TEST(Shape, ExtendAndTransposeRefusals) {
    EXPECT_EQ(Shape(5u).getExtendedShape(2), Shape(1, 5));
    try {
        Shape(2, 3).getExtendedShape(1);
        FAIL();
    } catch (const TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "shape shrinking is not supported.");
    }
    try {
        Shape(2, 3).createTranspose({0});
        FAIL();
    } catch (const TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Transpose requires same shape/order rank.");
    }
    // Orders that are not permutations would read sizes outside the shape.
    for (const Sizes& order : {Sizes{0, 0}, Sizes{1, 2}, Sizes{7, 0}})
        EXPECT_THROW(Shape(2, 3).createTranspose(order), TovraInternalLogicError);
    EXPECT_EQ(Shape::scalar().createTranspose({}), Shape::scalar());
}

TEST(Shape, IterAllElementsVisitsEveryIndexAxisZeroFastest) {
    std::vector<Sizes> seen;
    Sizes sizes{2, 3};
    tu::iter_all_elements(sizes, [&](Sizes& index) { seen.push_back(index); });
    EXPECT_EQ(seen, (std::vector<Sizes>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}));

    seen.clear();
    Sizes ones{1, 1};
    tu::iter_all_elements(ones, [&](Sizes& index) { seen.push_back(index); });
    EXPECT_EQ(seen, (std::vector<Sizes>{{0, 0}}));

    seen.clear();
    Sizes none;
    tu::iter_all_elements(none, [&](Sizes& index) { seen.push_back(index); });
    EXPECT_EQ(seen, (std::vector<Sizes>{{}}));

    // An axis of size 0 has no index to visit.
    for (Sizes withZero : {Sizes{0}, Sizes{3, 0}, Sizes{0, 2, 2}}) {
        int visits = 0;
        tu::iter_all_elements(withZero, [&](Sizes&) { ++visits; });
        EXPECT_EQ(visits, 0);
    }
}

TEST(Shape, ElementIndexAndIterators) {
    Sizes strides{12, 4, 1}, index{1, 2, 3}, none;
    EXPECT_EQ(tu::calc_element_index(strides, index), 23u);
    EXPECT_EQ(tu::calc_element_index(strides, none), 0u);

    float values[4] = {1, 2, 3, 4};
    tu::RangeDataIterator it(values, 2, 4);
    EXPECT_EQ(it.ptr, values + 2);
    EXPECT_EQ(it.getIndex(), 2u);
    EXPECT_EQ(it.step, 1u);
    tu::ConstRangeDataIterator copy(it);
    EXPECT_TRUE(copy == it);
    EXPECT_FALSE(tu::NumericIterator(values, 0, 1) != tu::NumericIterator(values, 5, 9));
}

// Counts are saturated at 2^31, never wrapped: 641 x 6700417 is 2^32 + 1.
TEST(Shape, CheckedElementCountSaturatesInsteadOfWrapping) {
    const uint64_t limit = tu::ELEMENT_LIMIT;
    const struct {
        std::vector<int64_t> sizes;
        uint64_t count;
    } cases[] = {
        {{}, 1},
        {{2, 3, 4}, 24},
        {{0, 5}, 0},
        {{2147483647}, 2147483647},
        {{65536, 32768}, limit},
        {{641, 6700417}, limit},
        {{65536, 65536, 65536, 65536, 65536}, limit},
        {{2147483648}, limit},
        {{0, 4294967296}, limit},
        {{3, -1}, limit},
        {{0, -2}, limit},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tu::checked_element_count(c.sizes), c.count) << ::testing::PrintToString(c.sizes);
        if (c.count >= limit)
            EXPECT_THROW(tu::checked_shape(c.sizes, "n", "T"), TovraInvalidLayer);
    }
    EXPECT_EQ(tu::checked_shape({2, 3}, "n", "T"), Shape(2, 3));
    EXPECT_TRUE(tu::checked_shape({}, "n", "T").isScalar());
    try {
        tu::check_element_count(Shape(65536, 65537), "tile1", "Tile");
        FAIL() << "no refusal";
    } catch (const TovraInvalidLayer& e) {
        EXPECT_EQ(e.errorCode(), -10);
        EXPECT_NE(std::string(e.errorDetail()).find("tile1"), std::string::npos) << e.errorDetail();
        EXPECT_NE(std::string(e.what()).find("Shape (65536, 65537) is out of range"), std::string::npos) << e.what();
    }
}

}  // namespace
