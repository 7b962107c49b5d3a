// Gather, GatherElements, GatherND and Where through the operator table and
// the graph runtime: results against plain index loops and known answers,
// the refusals of bad shapes and index values, and the thread split.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "elementwise_test_util.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using TensorUtil::Shape;
using Util::Protobufmodel::BOOL;
using Util::Protobufmodel::FLOAT;
using Util::Protobufmodel::INT32;
using Util::Protobufmodel::INT64;

// The thread count is set before the instance is handed out, so each graph a test builds on it
// already runs with n threads. The pool is reached through lock() and used directly, which relies
// on the new instance holding it alive.
std::shared_ptr<TovraInstance> instanceWithThreads(unsigned n) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(n);
    return instance;
}

// Consecutive values make an element name its own position: with the default start, a 7 in a
// result came from flat index 6. The lengths and starts used here stay within the integers a float
// holds exactly, so results can be compared with plain equality.
std::vector<float> ramp(size_t n, float first = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Substring match, so a test pins the telling part of a message and leaves the text around it
// free.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// numpy.take along an axis, positions as ONNX gives them (negative from the
// end, d and above wrapping), by a double loop over [outer, n, inner].
std::vector<float> takeReference(const std::vector<float>& data, const std::vector<unsigned>& shape, int axis,
                                 const std::vector<float>& indices) {
    const int r = static_cast<int>(shape.size());
    // A negative axis counts from the end: -1 on rank 2 becomes 1. The caller must pass an axis
    // within the rank, as there is no check here.
    const unsigned a = static_cast<unsigned>(axis < 0 ? axis + r : axis);
    // outer counts the blocks before the axis and inner the elements after it. Both start at 1, so
    // the first or last axis leaves one of them as an empty product: shape [2, 5, 3] with axis 1
    // gives outer 2 and inner 3.
    size_t outer = 1, inner = 1;
    for (unsigned i = 0; i < a; ++i)
        outer *= shape[i];
    for (size_t i = a + 1; i < shape.size(); ++i)
        inner *= shape[i];
    // Signed on purpose: with an unsigned size the remainder of a negative position would be taken
    // on a huge wrapped value.
    const long d = shape[a];
    std::vector<float> out;
    // Outer block, then index, then inner element is row-major order for an output whose axis has
    // been replaced by the index dimensions. Indices of higher rank need no special case, since
    // their flat order is already the order wanted.
    for (size_t o = 0; o < outer; ++o)
        for (float index : indices) {
            // The fraction is dropped towards zero first, then the inner remainder may be
            // negative, so d is added and the remainder taken again. With d = 4, -1 gives -1 + 4 =
            // 3, 5 gives 1 + 4 = 5 and then 1, and -4 gives 0 + 4 = 4 and then 0.
            const long p = ((static_cast<long>(std::trunc(index)) % d) + d) % d;
            for (size_t k = 0; k < inner; ++k)
                out.push_back(data[(o * d + p) * inner + k]);
        }
    return out;
}

TEST(GatherLayer, SelectsSlicesLikeTake) {
    struct Case {
        const char* label;
        std::vector<unsigned> data;
        int axis;
        Shape indexShape;
        std::vector<float> indices;
        // An empty list stands for a scalar result; the shape check below turns it into
        // Shape::scalar().
        std::vector<unsigned> out;
    };
    // The output shape is the data shape with the axis replaced by the whole index shape. For [2,
    // 5, 3] on axis 1 with [2, 2] indices that is [2, 2, 2, 3], and the index -2 there means
    // position 3. A scalar index contributes no dimension, so the axis disappears.
    const std::vector<Case> cases = {
        {"rows", {3, 4}, 0, Shape({2}), {0, 2}, {2, 4}},
        {"scalar index drops the axis", {2, 3}, -1, Shape::scalar(), {1}, {2}},
        {"scalar out of rank 1", {5}, 0, Shape::scalar(), {3}, {}},
        {"negative, d and d + 1", {4, 3}, 0, Shape({4}), {-1, 4, 5, -4}, {4, 3}},
        {"fractions truncate", {3, 2}, 0, Shape({2}), {1.9f, -0.5f}, {2, 2}},
        {"2-D indices inside", {2, 5, 3}, 1, Shape({2, 2}), {4, 0, -2, 1}, {2, 2, 2, 3}},
        {"last axis", {2, 3, 4}, 2, Shape({3}), {3, 3, 0}, {2, 3, 3}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Shape ds(c.data);
        const std::vector<float> data = ramp(ds.len());
        OpGraph g(instance, "Gather", {{"x", ds, data}, {"i", c.indexShape, c.indices, INT64}}, 13,
                  {{"axis", c.axis}});
        const std::vector<float> out = g.run();
        // The shape is checked apart from the values, because the reference returns a flat list
        // and would not notice a wrong rank with the right element count.
        EXPECT_EQ(g.output().getShape(), c.out.empty() ? Shape::scalar() : Shape(c.out));
        EXPECT_EQ(out, takeReference(data, c.data, c.axis, c.indices));
    }
}

TEST(GatherLayer, IntegerDataPassBitForBitAndKeepTheirType) {
    auto instance = TovraInstance::create();
    for (auto type : {INT32, INT64}) {
        // 16777215 is 2^24 - 1, close to the end of the range where a float holds each integer
        // exactly. The values travel as floats while the tensor is labelled as an integer type, so
        // a rounding or converting step on the way could show in these large values or in the sign
        // of zero.
        const std::vector<float> data = {16777215.0f, -16777215.0f, 3.0f, -0.0f};
        OpGraph g(instance, "Gather", {{"x", Shape({4}), data, type}, {"i", Shape({4}), {3, 1, 0, 2}, INT32}}, 13);
        const std::vector<float> out = g.run();
        EXPECT_EQ(g.output().getDatatype(), type);
        ASSERT_EQ(out.size(), 4u);
        // Compared as bit patterns because -0.0f == 0.0f is true, so a lost sign would pass an
        // ordinary comparison.
        EXPECT_EQ(bits(out[0]), bits(-0.0f));
        EXPECT_EQ(out[1], -16777215.0f);
        EXPECT_EQ(out[2], 16777215.0f);
    }
}

TEST(GatherLayer, EmptyIndicesMakeAnEmptyOutput) {
    auto instance = TovraInstance::create();
    OpGraph g(instance, "Gather", {{"x", Shape({3, 4}), ramp(12)}, {"i", Shape({0}), {}, INT64}}, 13);
    EXPECT_TRUE(g.run().empty());
    // The axis of size 3 is replaced by the index count 0 while the trailing 4 stays, so the shape
    // is still known although there are no elements.
    EXPECT_EQ(g.output().getShape(), Shape({0, 4}));
}

TEST(GatherLayer, RefusesIndicesBelowMinusDAndBadNodes) {
    auto instance = TovraInstance::create();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Positions that would read before the data: -d - 1, and values that
    // int32 cannot hold.
    for (float bad : {-4.0f, 3e9f, -3e9f, nan}) {
        SCOPED_TRACE(bad);
        // Index 0 is valid and stands first, so the message has to name position 1 and not merely
        // the first index. The graph is built outside failure(), which means the build must
        // succeed and the refusal must come from run(): the index values are judged there.
        OpGraph g(instance, "Gather", {{"x", Shape({3, 2}), ramp(6)}, {"i", Shape({2}), {0, bad}, INT64}}, 13);
        const auto f = failure([&] { g.run(); });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, "indices[1] is invalid")) << f.second;
    }
    // The same refusal from a task of a split run.
    {
        // The output has 2000 x 4 = 8000 elements and the bad index is the very last one, -11
        // against a lowest valid value of -10. The refusal must reach the caller with the same
        // code and with the position in the whole index list, not the position within a task.
        auto pooled = instanceWithThreads(8);
        std::vector<float> idx(2000, 1.0f);
        idx[1999] = -11.0f;
        OpGraph g(pooled, "Gather", {{"x", Shape({10, 4}), ramp(40)}, {"i", Shape({2000}), idx, INT64}}, 13);
        const auto f = failure([&] { g.run(); });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, "indices[1999] is invalid")) << f.second;
    }
    // No run() here: axis, index type, opset and attribute names are refused while the graph is
    // being built. Axis 2 is the first value past the end for rank 2.
    const auto axis = failure([&] {
        OpGraph g(instance, "Gather", {{"x", Shape({3, 2}), ramp(6)}, {"i", Shape({1}), {0}, INT64}}, 13,
                  {{"axis", 2}});
    });
    EXPECT_TRUE(contains(axis.second, "axis 2 is not in range(-2..1).")) << axis.second;
    const auto type = failure([&] {
        OpGraph g(instance, "Gather", {{"x", Shape({3, 2}), ramp(6)}, {"i", Shape({1}), {0}, FLOAT}}, 13);
    });
    EXPECT_TRUE(contains(type.second, "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."))
        << type.second;
    // The two opsets lie directly outside the supported range, one at each end.
    for (int opset : {0, 20}) {
        const auto f = failure([&] {
            OpGraph g(instance, "Gather", {{"x", Shape({3}), ramp(3)}, {"i", Shape({1}), {0}, INT64}}, opset);
        });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, "Supported opset is 1-19")) << f.second;
    }
    // The misspelt name must be reported; if it were skipped, the node would quietly run with the
    // default axis.
    const auto unknown = failure([&] {
        OpGraph g(instance, "Gather", {{"x", Shape({3}), ramp(3)}, {"i", Shape({1}), {0}, INT64}}, 13, {{"axes", 0}});
    });
    EXPECT_TRUE(contains(unknown.second, "Unknown attribute 'axes' is found.")) << unknown.second;
}

TEST(GatherLayer, SplitRunsEqualTheSingleThreadRun) {
    // An embedding lookup of 3 x 400 rows of 7 (8400 elements), and outputs
    // of 1024 and 1025 elements on either side of the split.
    struct Case {
        std::vector<unsigned> data;
        unsigned n;
    };
    for (const Case& c : std::vector<Case>{{{50, 7}, 1200}, {{4, 256}, 4}, {{1025, 1}, 1025}}) {
        const Shape ds(c.data);
        const std::vector<float> data = ramp(ds.len(), -100.0f);
        std::vector<float> idx(c.n);
        // The step of 37 scatters the rows, and one index in three is shifted down by the axis
        // size to its negative form. For 50 rows the list begins -50, 37, 24, -39, so the lowest
        // valid index, -d, is covered as well.
        for (unsigned i = 0; i < c.n; ++i)
            idx[i] = float((i * 37) % c.data[0]) - (i % 3 == 0 ? float(c.data[0]) : 0.0f);
        std::vector<std::vector<float>> results;
        // The thread count is the sole difference between the two runs, and the results are stored
        // in this order, single thread first.
        for (unsigned threads : {1u, 8u}) {
            auto instance = instanceWithThreads(threads);
            OpGraph g(instance, "Gather", {{"x", ds, data}, {"i", Shape({c.n}), idx, INT64}}, 13);
            // The run is wrapped so that an error shows its message, and the ASSERT then leaves
            // the test: the comparisons below read results[0] and results[1] and need both runs to
            // have stored a vector.
            const auto f = failure([&] { results.push_back(g.run()); });
            ASSERT_EQ(f.first, 0) << f.second;
        }
        // Exact equality is right because elements are copied and not computed. The reference
        // check that follows catches the case where both runs are wrong in the same way.
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(results[0], takeReference(data, c.data, 0, idx));
    }
}

TEST(GatherElementsLayer, KnownAnswersAndWrap) {
    struct Case {
        const char* label;
        std::vector<unsigned> data;
        int axis;
        std::vector<unsigned> indexShape;
        std::vector<float> indices;
        std::vector<float> out;
    };
    // The output takes the index shape, and an index replaces just the coordinate on the axis. In
    // "-1 and d" the data rows are 1 2 3 and 4 5 6: -1 picks 3, 3 wraps to the start and picks 1,
    // then 1 picks 5 and -3 picks 4. In "narrower indices" the third data column is not reached,
    // and index 2 at [0, 0] reads data[2][0] = 7.
    const std::vector<Case> cases = {
        {"axis 1", {2, 2}, 1, {2, 2}, {0, 0, 1, 0}, {1, 1, 4, 3}},
        {"axis 0", {2, 2}, 0, {1, 2}, {1, 0}, {3, 2}},
        {"axis -1 as 1", {2, 2}, -1, {2, 2}, {0, 0, 1, 0}, {1, 1, 4, 3}},
        {"-1 and d", {2, 3}, 1, {2, 2}, {-1, 3, 1, -3}, {3, 1, 5, 4}},
        {"narrower indices", {3, 3}, 0, {2, 2}, {2, 0, 1, 1}, {7, 2, 4, 5}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Shape ds(c.data);
        OpGraph g(instance, "GatherElements", {{"x", ds, ramp(ds.len())}, {"i", Shape(c.indexShape), c.indices, INT64}},
                  13, {{"axis", c.axis}});
        EXPECT_EQ(g.run(), c.out);
        EXPECT_EQ(g.output().getShape(), Shape(c.indexShape));
    }
}

TEST(GatherElementsLayer, RefusesShapesThatWouldReadOutsideTheData) {
    struct Case {
        const char* label;
        std::vector<unsigned> data;
        int axis;
        Shape indexShape;
        std::string message;
    };
    // Off the axis the output coordinate is used unchanged as the data coordinate, so an index
    // tensor of width 3 over data of width 2 would read past a row. That is why the first case is
    // refused on dimension 1 although the axis is 0.
    const std::vector<Case> cases = {
        {"wider than the data", {2, 2}, 0, Shape({2, 3}), "dimension 1 of indices is larger than that of data"},
        {"axis 2 on rank 2", {2, 2}, 2, Shape({2, 2}), "axis 2 is not in range(-2..1)."},
        {"axis -3 on rank 2", {2, 2}, -3, Shape({2, 2}), "axis -3 is not in range(-2..1)."},
        {"ranks differ", {2, 2}, 0, Shape({2, 2, 1}), "rank of data and indices is not equal"},
        {"scalar indices", {2, 2}, 0, Shape::scalar(), "rank of data or indices is 0"},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto f = failure([&] {
            // Zero is a valid position on the axis, so the index values cannot cause the refusal
            // and the shapes or the axis must.
            const std::vector<float> idx(c.indexShape.len(), 0.0f);
            OpGraph g(instance, "GatherElements", {{"x", Shape(c.data), ramp(4)}, {"i", c.indexShape, idx, INT64}}, 13,
                      {{"axis", c.axis}});
            // Build and run are both inside failure(), so the table does not fix which of the two
            // steps refuses.
            g.run();
        });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, c.message)) << f.second;
    }
    // Opset 10 lies one below the supported range.
    const auto opset = failure([&] {
        OpGraph g(instance, "GatherElements", {{"x", Shape({2}), ramp(2)}, {"i", Shape({1}), {0}, INT64}}, 10);
    });
    EXPECT_TRUE(contains(opset.second, "Supported opset is 11-19")) << opset.second;
    const auto type = failure([&] {
        OpGraph g(instance, "GatherElements", {{"x", Shape({2, 2}), ramp(4)}, {"i", Shape({2, 2}), {0, 0, 0, 0}, FLOAT}},
                  13);
    });
    EXPECT_EQ(type.first, -10);
    EXPECT_TRUE(contains(type.second, "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."))
        << type.second;
}

TEST(GatherNDLayer, ElementsSlicesAndBatches) {
    struct Case {
        const char* label;
        std::vector<unsigned> data;
        int batchDims;
        std::vector<unsigned> indexShape;
        std::vector<float> indices;
        std::vector<unsigned> outShape;
        std::vector<float> out;
    };
    // The last index dimension k is the tuple length, b is batch_dims, and the output shape is the
    // index shape without its last dimension followed by the data dimensions from b + k on. In
    // "batch 2" the four tuples of length 1 read [0,0,2], [0,1,0], [1,0,-1] and [1,1,1], which are
    // the flat positions 2, 3, 8 and 10.
    const std::vector<Case> cases = {
        {"elements", {2, 2}, 0, {2, 2}, {0, 0, 1, 1}, {2}, {0, 3}},
        {"rows", {2, 2}, 0, {2, 1}, {1, 0}, {2, 2}, {2, 3, 0, 1}},
        {"batch 1", {2, 2, 2}, 1, {2, 1}, {1, 0}, {2, 2}, {2, 3, 4, 5}},
        {"batch 2", {2, 2, 3}, 2, {2, 2, 1}, {2, 0, -1, 1}, {2, 2}, {2, 3, 8, 10}},
        {"negative component", {2, 3}, 0, {1, 2}, {-1, -1}, {1}, {5}},
        {"tuples of slices", {3, 2, 2}, 0, {2, 2, 1}, {2, 0, 1, 1}, {2, 2, 2, 2},
         {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Shape ds(c.data);
        // The ramp starts at 0 here, so an expected value is the flat position of the element that
        // was read.
        OpGraph g(instance, "GatherND", {{"x", ds, ramp(ds.len(), 0.0f)}, {"i", Shape(c.indexShape), c.indices, INT64}},
                  13, {{"batch_dims", c.batchDims}});
        EXPECT_EQ(g.run(), c.out);
        EXPECT_EQ(g.output().getShape(), Shape(c.outShape));
    }
    // No tuples, but a tuple length of 2 that covers the whole data rank: no slice dimensions are
    // left, so the shape is [0] and not [0, 3].
    OpGraph empty(instance, "GatherND", {{"x", Shape({2, 3}), ramp(6)}, {"i", Shape({0, 2}), {}, INT64}}, 13);
    EXPECT_TRUE(empty.run().empty());
    EXPECT_EQ(empty.output().getShape(), Shape({0}));
}

TEST(GatherNDLayer, RefusesBadTuplesAndShapes) {
    struct Case {
        const char* label;
        std::vector<unsigned> data;
        int batchDims;
        std::vector<unsigned> indexShape;
        std::vector<float> indices;
        std::string message;
        // Carried per case because one row passes int32 indices; GatherND takes int64 alone, where
        // Gather and GatherElements name both types in their messages.
        Util::Protobufmodel::OnnxTensorDataType type;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An index equal to the size is refused here, whereas Gather above wraps it to 0. The number
    // in the message counts through the flat index list: in {0, 0, 2, 1} the bad 2 opens the
    // second tuple and is reported as indices[2]. The rank rows test b + k against the data rank,
    // such as 1 + 2 = 3 on rank 2.
    const std::vector<Case> cases = {
        {"index equal to the size", {2, 2}, 0, {2, 2}, {0, 0, 2, 1}, "indices[2] is invalid", INT64},
        {"below -size", {2, 2}, 0, {1, 2}, {0, -3}, "indices[1] is invalid", INT64},
        {"3e9", {2, 2}, 0, {1, 1}, {3e9f}, "indices[0] is invalid", INT64},
        {"NaN", {2, 2}, 0, {1, 1}, {nan}, "indices[0] is invalid", INT64},
        {"b + k beyond the rank", {2, 2}, 0, {1, 3}, {0, 0, 0}, "indices_shape[-1] is invalid", INT64},
        {"b + k beyond with batches", {2, 2}, 1, {2, 2}, {0, 0, 0, 0}, "indices_shape[-1] is invalid", INT64},
        {"b at the rank", {2}, 1, {2, 1}, {0, 0}, "batch_dims is not less than rank of data or indices", INT64},
        {"batch sizes differ", {2, 3}, 1, {3, 1}, {0, 0, 0}, "dimension 0 of shape of data and indicies is not equal (batch_dims = 1)",
         INT64},
        {"int32 indices", {2, 2}, 0, {1, 2}, {0, 0}, "Unexpected input[1] datatype. Expected is int64 but actual is int32 .",
         INT32},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto f = failure([&] {
            const Shape ds(c.data);
            OpGraph g(instance, "GatherND", {{"x", ds, ramp(ds.len())}, {"i", Shape(c.indexShape), c.indices, c.type}},
                      13, {{"batch_dims", c.batchDims}});
            g.run();
        });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, c.message)) << f.second;
    }
    // At opset 11 batch_dims is not a known attribute, so it is refused even with the value 0,
    // which would change nothing.
    const auto old = failure([&] {
        OpGraph g(instance, "GatherND", {{"x", Shape({2}), ramp(2)}, {"i", Shape({1, 1}), {0}, INT64}}, 11,
                  {{"batch_dims", 0}});
    });
    EXPECT_TRUE(contains(old.second, "Unknown attribute 'batch_dims' is found.")) << old.second;
    // The sign is checked while the graph is built; no run is needed to get the refusal.
    const auto negative = failure([&] {
        OpGraph g(instance, "GatherND", {{"x", Shape({2}), ramp(2)}, {"i", Shape({1, 1}), {0}, INT64}}, 13,
                  {{"batch_dims", -1}});
    });
    EXPECT_TRUE(contains(negative.second, "batch_dims is negative (-1)")) << negative.second;
}

// Where by index arithmetic over the broadcast shapes.
std::vector<float> whereReference(const std::vector<Shape>& shapes, const std::vector<std::vector<float>>& v,
                                  const Shape& out) {
    const unsigned r = out.getDim();
    std::vector<float> result(out.len());
    for (size_t e = 0; e < result.size(); ++e) {
        size_t off[3] = {0, 0, 0};
        size_t rest = e;
        std::vector<unsigned> idx(r);
        // Splits the flat output position into coordinates, last axis first because it varies
        // fastest. For an output of [2, 3], position 4 gives 4 % 3 = 1 and then 1 % 2 = 1, so idx
        // is [1, 1].
        for (int j = static_cast<int>(r) - 1; j >= 0; --j) {
            idx[j] = unsigned(rest % out.get(j));
            rest /= out.get(j);
        }
        for (unsigned i = 0; i < 3; ++i) {
            // The operand is brought to the output's rank first, so that axis j means the same in
            // both: [3] against [2, 3] has to be read as [1, 3].
            const Shape s = shapes[i].getExtendedShape(r);
            size_t o = 0;
            // An axis of size 1 adds 0 to the offset, so its one element is reused along the
            // output axis. At idx [1, 1] a [2, 1] operand gives offset 1 and a [3] operand, read
            // as [1, 3], also gives 1. For rank 0 the loop does not run and the offset stays 0.
            for (unsigned j = 0; j < r; ++j)
                o = o * s.get(j) + (s.get(j) == 1 ? 0 : idx[j]);
            off[i] = o;
        }
        // The comparison is strict, so 0.5 and NaN select the third operand, in line with the
        // scalar test further down.
        result[e] = v[0][off[0]] > 0.5f ? v[1][off[1]] : v[2][off[2]];
    }
    return result;
}

TEST(WhereLayer, BroadcastsAndSplitsLikeTheIndexLoop) {
    struct Case {
        const char* label;
        Shape c, x, y, out;
    };
    // The element counts lie below, at and above 65536, and the larger shapes place the broadcast
    // axis first, in the middle or last, so an offset that is wrong at the start of a task shows
    // as a wrong element.
    const std::vector<Case> cases = {
        {"[2,1] against [3]", Shape({2, 1}), Shape({3}), Shape({3}), Shape({2, 3})},
        {"rank 5", Shape({2, 1, 2, 3, 4}), Shape({1, 1, 2, 3, 4}), Shape({4}), Shape({2, 1, 2, 3, 4})},
        {"65535 elements", Shape({65535}), Shape({1}), Shape({65535}), Shape({65535})},
        {"65536 rows of 1", Shape({65536, 1}), Shape({65536, 1}), Shape({1}), Shape({65536, 1})},
        {"65537 by columns", Shape({1, 65537}), Shape({3, 1}), Shape({3, 65537}), Shape({3, 65537})},
        {"rows of 3 split", Shape({40000, 1}), Shape({40000, 3}), Shape({3}), Shape({40000, 3})},
        {"per-channel condition, rows cut by the split", Shape({1, 64, 1, 1}), Shape({1, 64, 30, 30}),
         Shape({30, 30}), Shape({1, 64, 30, 30})},
        {"middle axis broadcast, rows cut by the split", Shape({8, 1, 4100}), Shape({8, 5, 4100}), Shape({1, 5, 1}),
         Shape({8, 5, 4100})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The second operand counts up from 1 and the third from -500000. The longest third
        // operand has 196611 elements and so ends at -303390, still negative: the sign of a result
        // shows which side it was taken from.
        std::vector<std::vector<float>> v = {std::vector<float>(c.c.len()), ramp(c.x.len()), ramp(c.y.len(), -5e5f)};
        // The i / 5 term shifts the period-of-three pattern after each five elements, so it does
        // not line up with rows of 3. True falls on 0, 3 and 5 at the start, where i * 7 alone
        // would give 0, 3 and 6.
        for (size_t i = 0; i < v[0].size(); ++i)
            v[0][i] = float((i * 7 + i / 5) % 3 == 0);
        // Computed once per case, so both thread counts are held to the same answer and not merely
        // to each other.
        const std::vector<float> expected = whereReference({c.c, c.x, c.y}, v, c.out);
        for (unsigned threads : {1u, 8u}) {
            auto instance = instanceWithThreads(threads);
            OpGraph g(instance, "Where",
                      {{"c", c.c, v[0], BOOL}, {"a", c.x, v[1]}, {"b", c.y, v[2]}}, 16);
            EXPECT_EQ(g.run(), expected) << threads << " threads";
            EXPECT_EQ(g.output().getShape(), c.out);
        }
    }
}

TEST(WhereLayer, ScalarsAndConditionsThatAreNotTrue) {
    auto instance = TovraInstance::create();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Pairs of condition value and expected result. Just 1 selects the first branch; 0.5 lies on
    // the threshold and NaN fails the comparison, so both give 20.
    for (auto cv : std::vector<std::pair<float, float>>{{1.0f, 10.0f}, {0.0f, 20.0f}, {0.5f, 20.0f}, {nan, 20.0f}}) {
        OpGraph g(instance, "Where",
                  {{"c", Shape::scalar(), {cv.first}, BOOL}, {"a", Shape::scalar(), {10}, INT64},
                   {"b", Shape::scalar(), {20}, INT64}},
                  16);
        EXPECT_EQ(g.run(), std::vector<float>{cv.second}) << cv.first;
        EXPECT_EQ(g.output().getShape(), Shape::scalar());
        EXPECT_EQ(g.output().getDatatype(), INT64);
    }
}

TEST(WhereLayer, RefusesBadNodes) {
    auto instance = TovraInstance::create();
    struct Case {
        const char* label;
        std::vector<Operand> in;
        std::string message;
    };
    // The third operand is checked against the type of the second, hence float32 is expected at
    // input[2]. An operand without a type is float32, as the first message shows. In the last case
    // the leading sizes 2 and 4 differ and neither is 1.
    const std::vector<Case> cases = {
        {"float condition",
         {{"c", Shape({2}), {1, 0}}, {"a", Shape({2}), {1, 2}}, {"b", Shape({2}), {3, 4}}},
         "Unexpected input[0] datatype. Expected is bool, but actual is float32 ."},
        {"types differ",
         {{"c", Shape({2}), {1, 0}, BOOL}, {"a", Shape({2}), {1, 2}}, {"b", Shape({2}), {3, 4}, INT64}},
         "Unexpected input[2] datatype. Expected is float32 but actual is int64 ."},
        {"two inputs",
         {{"c", Shape({2}), {1, 0}, BOOL}, {"a", Shape({2}), {1, 2}}},
         "Expected 3 input and 1output blobs, but 2 input and 1 output blobs specified."},
        {"shapes that do not broadcast",
         {{"c", Shape({2, 3}), std::vector<float>(6), BOOL}, {"a", Shape({4, 3}), std::vector<float>(12)},
          {"b", Shape({3}), {1, 2, 3}}},
         "Unacceptable broadcast size pair"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto f = failure([&] {
            OpGraph g(instance, "Where", c.in, 16);
            g.run();
        });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, c.message)) << f.second;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
