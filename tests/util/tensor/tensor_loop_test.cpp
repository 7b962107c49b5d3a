/*
 * Tests the loop that runs a kernel over broadcast tensors, first the plan it makes and then the
 * walk itself. The plan tests compare the merged axis sizes and strides with a table. The walk
 * tests pass kernels that count calls, record pointers or note the thread, and so check that each
 * element is visited once with the right inputs. Sizes around 65536 elements matter, since that is
 * where work may begin to be split over the pool.
 */
#include "util/tensor/tensor_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "broadcast_reference.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

using namespace tovra::TensorUtil;
using tovra::TovraInstance;

namespace {

using Sizes = std::vector<unsigned>;
using Levels = std::vector<unsigned>;

Levels levels(const std::deque<unsigned>& d) { return Levels(d.begin(), d.end()); }

// One expected plan, listed from the outermost level to the innermost. An empty in2 stands for a
// scalar input.
struct PlanCase {
    const char* name;
    Sizes out, in1, in2;
    Levels outSizes, in1Strides, in2Strides;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class LoopPlan : public ::testing::TestWithParam<PlanCase> {};

// Neighbouring axes merge when each input is either broadcast on both or on neither. In rowVector
// the second input repeats over 2 and 3, so they become one level of 6. In columnVector it is
// broadcast, kept, broadcast, so nothing merges and three levels remain.
TEST_P(LoopPlan, MergesAxesWithTheSameBroadcastPattern) {
    const PlanCase& c = GetParam();
    const Shape in2 = c.in2.empty() ? Shape::scalar() : Shape(c.in2);
    const WorkShape plan = TensorLoop::_core_workshape(true, Shape(c.out), Shape(c.in1), in2);
    EXPECT_EQ(levels(plan.outSizes), c.outSizes);
    EXPECT_EQ(levels(plan.in1Strides), c.in1Strides);
    EXPECT_EQ(levels(plan.in2Strides), c.in2Strides);
    // A stride is 0 exactly where its size is 1.
    for (size_t i = 0; i < plan.outSizes.size(); ++i) {
        EXPECT_EQ(plan.outStrides[i] == 0, plan.outSizes[i] == 1);
        EXPECT_EQ(plan.in1Strides[i] == 0, plan.in1Sizes[i] == 1);
        EXPECT_EQ(plan.in2Strides[i] == 0, plan.in2Sizes[i] == 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoopPlan,
    ::testing::Values(PlanCase{"columnVector", {2, 3, 4}, {2, 3, 4}, {3, 1}, {2, 3, 4}, {12, 4, 1}, {0, 1, 0}},
                      PlanCase{"rowVector", {2, 3, 4}, {2, 3, 4}, {1, 1, 4}, {6, 4}, {4, 1}, {0, 1}},
                      PlanCase{"scalarInput", {4, 5}, {4, 5}, {}, {20}, {1}, {0}},
                      PlanCase{"unitAxisJoinsInnermost", {2, 1, 3}, {2, 1, 3}, {1, 1, 3}, {2, 3}, {3, 1}, {0, 1}},
                      PlanCase{"outerProduct", {2, 3}, {2, 1}, {1, 3}, {2, 3}, {1, 0}, {0, 1}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(LoopPlan, OutputWithoutElementsPlansWithoutFailing) {
    const WorkShape plan = TensorLoop::_core_workshape(true, Shape(2, 0, 3), Shape(2, 0, 3), Shape(1, 1, 3));
    // Even an empty output must yield at least one level; the loop below then has to make no
    // kernel call at all.
    EXPECT_FALSE(plan.outSizes.empty());
    std::vector<float> none;
    int calls = 0;
    TensorLoop::loop(none.data(), static_cast<const float*>(nullptr), static_cast<const float*>(nullptr),
                     Shape(2, 0, 3), Shape(2, 0, 3), Shape(1, 1, 3), TovraInstance::getDefault(),
                     [&](float*, const float*, const float*) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Loop, RankZeroRunsTheKernelOnceOnElementZero) {
    float out = 0, a = 2, b = 3;
    int calls = 0;
    // The instance pointer is empty, so a single element has to be handled without a thread pool.
    TensorLoop::loop(&out, static_cast<const float*>(&a), static_cast<const float*>(&b), Shape::scalar(),
                     Shape::scalar(), Shape::scalar(), std::weak_ptr<TovraInstance>(),
                     [&](float* o, const float* x, const float* y) {
                         ++calls;
                         *o = *x * *y;
                     });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out, 6.0f);
}

TEST(Loop, EqualShapesWalkFlatAndAbsentInputsGetNull) {
    std::vector<float> out(6), a{1, 2, 3, 4, 5, 6};
    // Filled without a lock and compared in order, which works only because six elements run one
    // after another on the calling thread.
    std::vector<const float*> seen;
    // An absent input is passed as nullptr and reaches the kernel as std::nullptr_t, so the
    // kernel's parameter type must match.
    TensorLoop::loop(out.data(), static_cast<const float*>(a.data()), nullptr, Shape(2, 3), Shape(2, 3), Shape(),
                     TovraInstance::getDefault(), [&](float* o, const float* x, std::nullptr_t b) {
                         seen.push_back(x);
                         EXPECT_EQ(b, nullptr);
                         *o = -*x;
                     });
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(seen[i], a.data() + i);
        EXPECT_EQ(out[i], -a[i]);
    }
}

// Element index i must be visited exactly once and read its own broadcast
// inputs, whatever the thread count and around the 65536-element unit.
TEST(Loop, LargeOutputsVisitEveryElementOnceOnAnyPool) {
    struct Case {
        Sizes out, in2;
    };
    const Case cases[] = {{{65535}, {65535}}, {{65536}, {1}}, {{65537}, {65537}},
                          {{1000000}, {1}},   {{3, 70001}, {3, 1}}, {{4, 1, 40000}, {1, 1, 40000}}};
    for (int threads : {1, 4, 8}) {
        const auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        for (const Case& c : cases) {
            const Shape outShape(c.out), in2Shape(c.in2);
            const unsigned n = outShape.len();
            std::vector<float> out(n, -1.0f), in1(n), in2(in2Shape.len());
            for (unsigned i = 0; i < n; ++i) in1[i] = float(i);
            for (size_t i = 0; i < in2.size(); ++i) in2[i] = float(i) * 0.5f;
            // Atomic because kernels may run on several threads at once. A skipped element would
            // leave 0 and an overlap between units would leave 2.
            std::vector<std::atomic<int>> visits(n);
            TensorLoop::loop(out.data(), static_cast<const float*>(in1.data()), static_cast<const float*>(in2.data()),
                             outShape, outShape, in2Shape, instance,
                             [&](float* o, const float* x, const float* y) {
                                 // The kernel gets no index, so it is recovered from the distance
                                 // between its output pointer and the start of the buffer.
                                 visits[o - out.data()].fetch_add(1);
                                 *o = *x + *y;
                             });
            for (unsigned i = 0; i < n; ++i) {
                ASSERT_EQ(visits[i].load(), 1) << i;
                const size_t j = tovra::testing::broadcastOffset(c.out, c.in2, i);
                // For {3, 70001} with {3, 1}, element 70001 starts row 1 and reads in2[1], so the
                // sum is 70001.5. The sums here are small enough for a float to hold their halves
                // exactly, so plain equality works.
                ASSERT_EQ(out[i], float(i) + float(j) * 0.5f) << i;
            }
        }
    }
}

TEST(Loop, SmallWorkStaysOnTheCallingThread) {
    const auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(8);
    // One element short of the 65536 unit, so the work must not be handed out even with eight
    // threads available.
    std::vector<float> out(65535);
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    TensorLoop::loop(out.data(), nullptr, nullptr, Shape(65535u), Shape(), Shape(), instance,
                     [&](float* o, std::nullptr_t, std::nullptr_t) {
                         if (std::this_thread::get_id() != caller) elsewhere = true;
                         *o = 1;
                     });
    EXPECT_FALSE(elsewhere);
}

}  // namespace
