/*
 * Checks the Tensor class from construction to destruction: which inputs it accepts, which it
 * refuses and with what message, and who holds its float array after each operation. Most tests
 * build tensors on the shared default instance, flatten them with a helper and compare the result
 * with a literal or counted-up list. Comparing raw data pointers before and after a call tells an
 * operation that reuses the array from one that allocates. Refusals go through a helper that
 * checks both exception class and text, often followed by a check that the tensor kept its old
 * state. Tests of borrowed memory follow the external flag, which decides whether the array may be
 * replaced.
 */
#include "util/tensor/tensor.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdint>
#include <new>
#include <numeric>
#include <random>
#include <vector>

#include "core/graph/buffer.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"
#include "util/sanitized_build.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;
using namespace tovra::Util::Exceptions;

namespace {

using Sizes = std::vector<unsigned>;
using Values = std::vector<float>;

// Copies exactly count elements, so a tensor reshaped to fewer elements than its array holds
// yields only the visible ones, and one that holds nothing yields an empty list.
Values valuesOf(const Tensor& t) { return Values(t.data.get(), t.data.get() + t.count); }

// Consecutive whole numbers are exact in a float and all differ, so a misplaced element shows up
// in a comparison.
Values iota(size_t n, float start = 0.0f) {
    Values v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// E must be named by the caller, while F is deduced from the callable. An exception that is not an
// E passes through and fails the test by itself, so the class is checked as well as the text.
template <class E, class F>
void expectMessage(const F& f, const char* message) {
    try {
        f();
        // Reached only if f returned normally. Without this line a missing refusal would pass
        // unnoticed.
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

const std::weak_ptr<TovraInstance> kDefault = TovraInstance::getDefault();

TEST(Tensor, InstanceOnlyConstructorHoldsNothing) {
    Tensor t(kDefault);
    EXPECT_EQ(t.shape, Shape::empty());
    EXPECT_EQ(t.count, 0u);
    EXPECT_FALSE(t);
    // Filling a tensor without an array must neither crash nor allocate one, which the second
    // check confirms.
    t.fill(3.0f);
    EXPECT_FALSE(t);
}

TEST(Tensor, AllocatedArraysAreAlignedAndSized) {
    const Tensor tensors[] = {Tensor(5, kDefault),       Tensor(2, 3, kDefault),
                              Tensor(2, 3, 4, kDefault), Tensor(2, 3, 4, 5, kDefault),
                              Tensor(7, 8, 9, 10, 2, kDefault), Tensor(Shape::scalar(), kDefault)};
    // Expected sizes, paired by index with the tensors above. In the fifth tensor the trailing 2
    // is the rank: only the last two of the four sizes count, so 7, 8, 9, 10 becomes {9, 10} with
    // 90 elements. The scalar has no sizes, yet it must still own an array.
    const Sizes counts[] = {{5}, {2, 3}, {2, 3, 4}, {2, 3, 4, 5}, {9, 10}, {}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(tensors[i].shape.toVecShape(), counts[i]);
        EXPECT_EQ(tensors[i].count, tensors[i].shape.len());
        ASSERT_TRUE(tensors[i]);
        // The array must start on a 64-byte boundary, which plain new of floats does not promise.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tensors[i].data.get()) % 64, 0u);
    }
    // A default-made Shape is not the same as an empty or a scalar one: building a tensor from it
    // throws.
    EXPECT_THROW(Tensor(Shape(), kDefault), TovraUnsettledShape);
}

// With the address space held below the block's size the allocation fails;
// the tensor keeps its shape, count and values rather than a new shape over
// the old block.
TEST(Tensor, FailedAllocationLeavesTheTensorAsItWas) {
#if TOVRA_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve address space of their own; the limit would stop them";
#elif defined(_WIN32)
    GTEST_SKIP() << "the address-space limit is a Linux one (setrlimit)";
#else
    Tensor t(Sizes{2, 2}, Values{1, 2, 3, 4}, kDefault);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    // The shift is done in rlim_t because 4 << 30 does not fit an int. Only the soft limit is
    // lowered, so the process may raise it again afterwards.
    tight.rlim_cur = rlim_t(4) << 30;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    bool failed = false;
    try {
        // 65536 * 32767 is 2147418112 elements, still below 2^31, so the count itself does not
        // overflow. At four bytes each that is just under 8 GiB, well above the 4 GiB limit, so it
        // is the allocation that fails.
        t.init(kDefault, Shape(65536, 32767), true);  // 8 GiB
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    // The limit is restored before the outcome is asserted: a failing ASSERT returns from the
    // test, and the rest of the process would then run under the tight limit.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(t.shape, Shape(2, 2));
    EXPECT_EQ(t.count, 4u);
    EXPECT_EQ(valuesOf(t), (Values{1, 2, 3, 4}));
#endif
}

TEST(Tensor, ValueConstructors) {
    EXPECT_EQ(valuesOf(Tensor({2, 2}, 1.5f, kDefault)), Values(4, 1.5f));
    // Five values for four elements: the vector constructor takes the first four and ignores the
    // surplus.
    EXPECT_EQ(valuesOf(Tensor(Sizes{2, 2}, Values{1, 2, 3, 4, 5}, kDefault)), (Values{1, 2, 3, 4}));
    EXPECT_EQ(valuesOf(Tensor(Values{1, 2, 3}, kDefault)), (Values{1, 2, 3}));

    // The first row sets the width. The second row is longer, so its third value, 9, is dropped.
    const Tensor rows(std::vector<Values>{{1, 2}, {3, 4, 9}}, kDefault);
    EXPECT_EQ(rows.shape, Shape(2, 2));
    EXPECT_EQ(valuesOf(rows), (Values{1, 2, 3, 4}));
    const Tensor planes(std::vector<std::vector<Values>>{{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}}, kDefault);
    EXPECT_EQ(planes.shape, Shape(2, 2, 2));
    EXPECT_EQ(valuesOf(planes), iota(8, 1));

    const Tensor l1({1.f, 2.f, 3.f}, kDefault);
    EXPECT_EQ(l1.shape, Shape(3u));
    const Tensor l2({{1.f, 2.f, 3.f}, {4.f, 5.f, 6.f}}, kDefault);
    EXPECT_EQ(l2.shape, Shape(2, 3));
    EXPECT_EQ(valuesOf(l2), iota(6, 1));
    // The nesting depth of the braces gives the rank: three blocks of one row with two values make
    // 3x1x2.
    const Tensor l3({{{1.f, 2.f}}, {{3.f, 4.f}}, {{5.f, 6.f}}}, kDefault);
    EXPECT_EQ(l3.shape, Shape(3, 1, 2));
    EXPECT_EQ(valuesOf(l3), iota(6, 1));
    const Tensor l4({{{{1.f, 2.f}}}, {{{3.f, 4.f}}}}, kDefault);
    EXPECT_EQ(l4.shape, Shape(2, 1, 1, 2));
    EXPECT_EQ(valuesOf(l4), iota(4, 1));

    const float raw[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(valuesOf(Tensor(Shape(2, 3), raw, 6, kDefault)), iota(6, 1));
    const Tensor src(Values{1, 2, 3, 4, 5, 6}, kDefault);
    // No instance is passed here. The shape may differ from the source's as long as the element
    // count agrees, and the values land in a new array.
    const Tensor copied(Shape(3, 2), src);
    EXPECT_EQ(copied.shape, Shape(3, 2));
    EXPECT_EQ(valuesOf(copied), iota(6, 1));
    EXPECT_NE(copied.data, src.data);

    // The array form of the deleter is needed because the memory comes from new[].
    std::shared_ptr<float> shared(new float[6](), std::default_delete<float[]>());
    // A copy of the pointer is handed over so that shared can still be compared afterwards. The
    // tensor adopts this array without copying it, and does not count it as external, so a later
    // init may replace it.
    Tensor over(Shape(2, 3), std::shared_ptr<float>(shared), 6, kDefault);
    EXPECT_EQ(over.data, shared);
    EXPECT_FALSE(over.external);
}

// Every constructor that copies values refuses a source shorter than the
// shape, before it allocates: reading past it would be out of bounds.
TEST(Tensor, RefusesShortValueSources) {
    const float raw[] = {1, 2, 3};
    const Tensor five(Values{1, 2, 3, 4, 5}, kDefault);
    // A source tensor must match the shape exactly: five values are refused for 2x3 and for 2x2
    // alike. Braced lists are just as strict, since a second row longer than the first is refused,
    // whereas nested vectors have such a row cut. The null pointer is refused for its stated
    // length, 3 against 4 elements.
    auto shortSources = {
        std::function<void()>([&] { Tensor(Shape(2, 2), raw, 3, kDefault); }),
        std::function<void()>([&] { Tensor(Shape(2, 3), five); }),
        std::function<void()>([&] { Tensor(Shape(2, 2), five); }),
        std::function<void()>([&] { Tensor(Shape(2, 2), std::shared_ptr<float>(), 3, kDefault); }),
        std::function<void()>([&] { Tensor(Sizes{2, 3}, Values{1, 2}, kDefault); }),
        std::function<void()>([&] { Tensor(std::vector<Values>{{1, 2}, {3}}, kDefault); }),
        std::function<void()>([&] { Tensor(std::vector<std::vector<Values>>{{{1, 2}}, {}}, kDefault); }),
        std::function<void()>([&] { Tensor(std::vector<std::vector<Values>>{{{1, 2}, {3, 4}}, {{5, 6}, {7}}}, kDefault); }),
        std::function<void()>([&] { Tensor({{1.f, 2.f}, {3.f}}, kDefault); }),
        std::function<void()>([&] { Tensor({{1.f}, {3.f, 4.f}}, kDefault); }),
        std::function<void()>([&] { Tensor({{{1.f, 2.f}}, {{3.f}}}, kDefault); }),
        std::function<void()>([&] { Tensor({{}, {1.f, 2.f}}, kDefault); }),
    };
    for (const auto& f : shortSources) expectMessage<TovraInternalInitializeFailed>(f, "Unexpected data length.");
}

TEST(Tensor, ScatteredValues) {
    const float values[] = {5, 6, 7};
    // Flat positions: 5 goes to element 4, 6 to element 0 and 7 to element 2. Elements that no
    // index names must read zero.
    const unsigned flat[] = {4, 0, 2};
    const Tensor byFlat(Shape(2, 3), values, 3, Shape(3u), flat, kDefault);
    EXPECT_EQ(valuesOf(byFlat), (Values{6, 0, 7, 0, 5, 0}));

    // Three row and column pairs, (1,2), (0,1) and (1,0). With three columns they are the flat
    // positions 5, 1 and 3.
    const unsigned multi[] = {1, 2, 0, 1, 1, 0};
    const Tensor byIndex(Shape(2, 3), values, 3, Shape(3, 2), multi, kDefault);
    EXPECT_EQ(valuesOf(byIndex), (Values{0, 6, 0, 7, 0, 5}));

    // Indices of width zero both address the scalar's one element, so the later value, 6,
    // overwrites 5.
    const unsigned zeros[] = {0, 0};
    const Tensor scalar(Shape::scalar(), values, 2, Shape(2, 0), zeros, kDefault);
    EXPECT_EQ(valuesOf(scalar), (Values{6}));

    // Six elements have positions 0 to 5, so 6 is the first one out of range.
    const unsigned atEnd[] = {6};
    expectMessage<TovraLayerInitializeFailed>([&] { Tensor(Shape(2, 3), values, 1, Shape(1u), atEnd, kDefault); },
                                              "Indices out of range.");
    // Row 2 of a tensor with rows 0 and 1.
    const unsigned pastEnd[] = {2, 0};
    expectMessage<TovraLayerInitializeFailed>(
        [&] { Tensor(Shape(2, 3), values, 1, Shape(1, 2), pastEnd, kDefault); }, "Indices out of range.");
    // Multi-indices narrower than the tensor's rank would read the next one.
    expectMessage<TovraLayerInitializeFailed>(
        [&] { Tensor(Shape(2, 3), values, 1, Shape(1, 1), pastEnd, kDefault); }, "Indices out of range.");
}

TEST(Tensor, CopyAndMove) {
    Tensor a(Values{1, 2, 3}, kDefault);
    const Tensor copy(a);
    EXPECT_EQ(valuesOf(copy), valuesOf(a));
    EXPECT_NE(copy.data, a.data);

    const auto other = TovraInstance::create();
    Tensor target(Shape(2, 2), other);
    target = a;  // another shape: reallocated on the source's instance
    EXPECT_EQ(target.shape, a.shape);
    EXPECT_EQ(target.instance.lock(), a.instance.lock());
    EXPECT_EQ(valuesOf(target), valuesOf(a));

    Tensor same(Shape(3u), other);
    // Recorded before the assignment to show that equal shapes copy into the existing array.
    float* before = same.data.get();
    same = a;  // same shape: the array and the instance stay
    EXPECT_EQ(same.data.get(), before);
    EXPECT_EQ(same.instance.lock(), other);
    EXPECT_EQ(valuesOf(same), valuesOf(a));

    // A scalar has rank zero but one element, which assignment must still copy.
    Tensor s(Shape::scalar(), kDefault);
    Tensor s2(Shape::scalar(), kDefault);
    s2.fill(4.5f);
    s = s2;
    EXPECT_EQ(s[0], 4.5f);

    // Both moves below must hand on this very array. The first leaves its source empty but still
    // bound to its instance.
    float* array = a.data.get();
    Tensor moved(std::move(a));
    EXPECT_EQ(moved.data.get(), array);
    EXPECT_EQ(a.shape, Shape::empty());
    EXPECT_FALSE(a);
    EXPECT_FALSE(a.external);
    EXPECT_EQ(a.instance.lock(), kDefault.lock());

    Tensor assigned(kDefault);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data.get(), array);
    EXPECT_EQ(assigned.shape, Shape(3u));
}

TEST(Tensor, CopyAssignmentOfLargeTensorsGoesThroughTheLoop) {
    // The same copy must come out right with one thread and with four.
    for (int threads : {1, 4}) {
        const auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        Tensor src(Shape(3, 70000), instance);
        // Values run from -500 to 499 and neighbours differ, so a range that is skipped or copied
        // from a nearby offset shows.
        for (unsigned i = 0; i < src.count; ++i) src[i] = float(i % 1000) - 500.0f;
        Tensor dst(Shape(3, 70000), instance);
        dst = src;
        EXPECT_EQ(valuesOf(dst), valuesOf(src));
    }
}

TEST(Tensor, FillAndFactories) {
    Tensor t(Shape(2, 3), kDefault);
    t.fill(2.0f);
    EXPECT_EQ(valuesOf(t), Values(6, 2.0f));
    EXPECT_EQ(valuesOf(Tensor::zerosLike(t)), Values(6, 0.0f));
    // Only the shape is compared, not the values.
    EXPECT_EQ(Tensor::emptyLike(t).shape, t.shape);
    EXPECT_EQ(valuesOf(Tensor::createFilled(Shape(4u), 7.0f, kDefault)), Values(4, 7.0f));
    // The test keeps no handle of its own to this instance. The fill must still reach all 200000
    // elements.
    Tensor big(Shape(200000u), TovraInstance::create());
    big.fill(-1.0f);
    EXPECT_EQ(valuesOf(big), Values(200000, -1.0f));
    Tensor scalar(Shape::scalar(), kDefault);
    scalar.fill(9.0f);
    EXPECT_EQ(scalar[0], 9.0f);
}

TEST(Tensor, ReshapeKeepsTheArray) {
    Tensor t(Shape(2, 3, 4), kDefault);
    float* array = t.data.get();
    // The size given as -1 is worked out from the others: 24 / 6 = 4. Below, 24 / (2 * 2 * 3)
    // gives 2 in the same way.
    t.reshape(-1, 6);
    EXPECT_EQ(t.shape, Shape(4, 6));
    EXPECT_EQ(t.data.get(), array);
    t.reshape(2, 3, 4);
    EXPECT_EQ(t.shape, Shape(2, 3, 4));
    t.reshape(-1);
    EXPECT_EQ(t.shape, Shape(24u));
    t.reshape(2, -1, 2, 3);
    EXPECT_EQ(t.shape, Shape(2, 2, 2, 3));
    t.reshape(Shape(3, 8));
    EXPECT_EQ(t.data.get(), array);
    // Fewer elements, then back: the array still holds them.
    t.reshape(Shape(5u));
    EXPECT_EQ(t.count, 5u);
    // 24 elements are accepted although the count is 5 at this point: the bound is what the array
    // can hold, not the current count.
    t.reshape(Shape(6, 4));
    EXPECT_EQ(t.data.get(), array);
    const Tensor view = t.toReshaped(Shape(24u));
    EXPECT_EQ(view.data.get(), array);
    EXPECT_FALSE(view.external);
}

// Reshapes to more elements than the array holds, and -1 against a zero
// divisor, are refused instead of reading or writing past the array.
TEST(Tensor, RefusesReshapesTheArrayCannotHold) {
    Tensor t(Shape(2, 3, 4), kDefault);
    // The rank says how many of the trailing sizes count; the ones before are padding. In order:
    // 24 is not divisible by 5; 25 elements exceed 24; two sizes are left open; -1 meets a zero;
    // two negative sizes multiply to 24; and 65536 * 65536 * 24 is a multiple of 2^32, so a 32-bit
    // product would wrap to 0 and seem to fit.
    const struct {
        int a, b, c, d;
        unsigned rank;
    } bad[] = {{1, 1, 5, -1, 2}, {1, 1, 5, 5, 2}, {-1, -1, 4, 6, 4}, {1, 0, -1, 24, 3},
               {1, 1, -2, -12, 2}, {1, 65536, 65536, 24, 3}};
    for (const auto& r : bad)
        expectMessage<TovraInternalLogicError>([&] { t.reshape(r.a, r.b, r.c, r.d, r.rank); },
                                               "Invalid length for reshape.");
    EXPECT_EQ(t.shape, Shape(2, 3, 4));
    expectMessage<TovraInternalLogicError>([&] { t.reshape(Shape(5, 5)); }, "Invalid length for reshape.");
    expectMessage<TovraInternalLogicError>([&] { t.toReshaped(Shape(25u)); }, "Invalid length for reshape.");
    Tensor none(kDefault);
    EXPECT_THROW(none.reshape(Shape(2u)), TovraInternalLogicError);
    // A tensor without an array can still be reshaped to the empty shape, which must not throw.
    none.reshape(Shape::empty());
}

TEST(Tensor, InitRefusesToReplaceABorrowedArrayOnlyWhenExternal) {
    Tensor t(Shape(2u), kDefault);
    t.external = true;  // as the blob constructors leave it
    expectMessage<TovraInternalLogicError>([&] { t.init(kDefault, Shape(3u), true); },
                                           "realloc tensor are forbidden");
    // Set anew so that this step does not depend on what the refused init left in the flag.
    t.external = true;
    const Tensor other(Shape(2u), kDefault);
    expectMessage<TovraInternalLogicError>([&] { t.setInternalData(other, Tensor::Share); },
                                           "realloc tensor are forbidden");
    t.external = true;
    t.fill(1.0f);
    t.reshape(Shape(1, 2));  // every init ends the borrowing
    EXPECT_FALSE(t.external);
    // The same call that was refused at the start succeeds now that the flag is cleared.
    t.init(kDefault, Shape(3u), true);
    EXPECT_EQ(t.count, 3u);

    // Copying needs equal element counts: t has 3 by now and other has 2. Sharing, below, makes
    // both tensors point at one array.
    expectMessage<TovraInternalLogicError>([&] { t.setInternalData(other, Tensor::Copy); },
                                           "Unexpected data length.");
    Tensor dst(Shape(2u), kDefault);
    Tensor src(Values{4, 5}, kDefault);
    dst.setInternalData(src, Tensor::Copy);
    EXPECT_EQ(valuesOf(dst), (Values{4, 5}));
    dst.setInternalData(src, Tensor::Share);
    EXPECT_EQ(dst.data, src.data);
}

// Reference: output index i holds input element at the permuted position.
Values transposeReference(const Values& in, const Sizes& sizes, const Sizes& order) {
    const size_t rank = sizes.size();
    Sizes inStrides(rank, 1), outSizes(rank);
    for (size_t i = rank - 1; i-- > 0;) inStrides[i] = inStrides[i + 1] * sizes[i + 1];
    for (size_t i = 0; i < rank; ++i) outSizes[i] = sizes[order[i]];
    Values out(in.size());
    for (size_t flat = 0; flat < in.size(); ++flat) {
        size_t rest = flat, offset = 0;
        // Splits the flat position into coordinates from the last axis, which varies fastest, and
        // weights each one with the stride of the input axis it came from.
        for (size_t i = rank; i-- > 0;) {
            offset += (rest % outSizes[i]) * inStrides[order[i]];
            rest /= outSizes[i];
        }
        out[flat] = in[offset];
    }
    return out;
}

TEST(Tensor, TransposeMatchesReference) {
    // The fixed seed repeats the same cases on every run with a given standard library.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        // Ranks 2 to 5 with sizes 1 to 4, so at most 1024 elements.
        const unsigned rank = 2 + rng() % 4;
        Sizes sizes(rank);
        for (auto& s : sizes) s = 1 + rng() % 4;
        // Every tenth round is sure to have an axis of size 1.
        if (round % 10 == 0) sizes[rng() % rank] = 1;
        Sizes order(rank);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), rng);
        Tensor t(Shape(sizes), kDefault);
        const Values in = iota(t.count);
        std::copy(in.begin(), in.end(), t.data.get());
        const float* old = t.data.get();
        t.transpose(order);
        EXPECT_EQ(t.shape, Shape(sizes).createTranspose(order));
        EXPECT_EQ(valuesOf(t), transposeReference(in, sizes, order)) << ::testing::PrintToString(sizes)
                                                                       << ::testing::PrintToString(order);
        // With more than one element the result goes to a new array, even if the shuffle happened
        // to give the identity order.
        if (t.count > 1) {
            EXPECT_NE(t.data.get(), old);
        }
    }
}

TEST(Tensor, TransposeEdgeCases) {
    Tensor t({{1.f, 2.f, 3.f}, {4.f, 5.f, 6.f}}, kDefault);
    t.transpose({1, 0});
    EXPECT_EQ(t.shape, Shape(3, 2));
    EXPECT_EQ(valuesOf(t), (Values{1, 4, 2, 5, 3, 6}));

    Tensor v(Values{1, 2, 3}, kDefault);
    float* array = v.data.get();
    // The only order for rank 1 is the identity, and here the array stays in place.
    v.transpose({0});
    EXPECT_EQ(v.data.get(), array);

    Tensor c(Shape(2, 3, 4), kDefault);
    // Without an order, the last two axes are swapped.
    c.trans();
    EXPECT_EQ(c.shape, Shape(2, 4, 3));

    // With no elements to move, the sizes must still be permuted.
    Tensor empty(Shape(0, 3), kDefault);
    empty.transpose({1, 0});
    EXPECT_EQ(empty.shape, Shape(3, 0));

    // Three bad orders: too few axes, an axis named twice and an axis beyond the rank. The last
    // check shows that t kept its shape.
    expectMessage<TovraInternalLogicError>([&] { t.transpose({0}); },
                                           "The specified ordered dimension differs from that of Tensor.");
    EXPECT_THROW(t.transpose({1, 1}), TovraInternalLogicError);
    EXPECT_THROW(v.transpose({3}), TovraInternalLogicError);
    EXPECT_EQ(t.shape, Shape(3, 2));
}

TEST(Tensor, ExternalTensorsOverABlobsHostBuffer) {
    // 24 bytes, room for exactly six floats.
    auto buffer = std::make_shared<tovra::core::blob::CpuBuffer>(24);
    Tensor t(Shape(2, 3), buffer, kDefault);
    EXPECT_TRUE(t.external);
    EXPECT_EQ(static_cast<void*>(t.data.get()), buffer->get().get());
    const Tensor values(Sizes{2, 3}, Values{1, 2, 3, 4, 5, 6}, kDefault);
    t = values;  // same shape: the values go into the blob's memory
    EXPECT_TRUE(t.external);
    EXPECT_EQ(static_cast<float*>(buffer->get().get())[5], 6.0f);
    const Tensor three(Shape(3u), kDefault);
    // Three elements would need another array, which a borrowed one forbids, and the refused
    // assignment leaves the tensor borrowed.
    expectMessage<TovraInternalLogicError>([&] { t = three; }, "realloc tensor are forbidden");
    EXPECT_TRUE(t.external);

    Tensor moved(std::move(t));
    EXPECT_TRUE(moved.external);
    EXPECT_FALSE(t.external);
    // Reshaping keeps the blob's memory but ends the borrowing, which is why the init below may
    // allocate.
    moved.reshape(Shape(6u));
    EXPECT_FALSE(moved.external);
    moved.init(kDefault, Shape(4u), true);  // no longer borrowed: a new array
    EXPECT_NE(static_cast<void*>(moved.data.get()), buffer->get().get());

    // The tensor keeps the memory alive after the buffer is gone.
    std::weak_ptr<void> memory = buffer->get();
    // By now moved has its own array, so once buffer is reset this tensor is what keeps the memory
    // alive. The fill then writes into it.
    Tensor survivor(Shape(6u), buffer, kDefault);
    buffer.reset();
    EXPECT_FALSE(memory.expired());
    survivor.fill(1.0f);

    // Seven floats need 28 bytes and the buffer has 24.
    expectMessage<TovraInternalInitializeFailed>(
        [&] { Tensor(Shape(7u), std::make_shared<tovra::core::blob::CpuBuffer>(24), kDefault); },
        "Unexpected data length.");
}

TEST(Tensor, ExternalTensorsOverAWeightBuffer) {
    const float stored[] = {1, 2, 3, 4};
    auto source = tovra::Util::BlobDataSource::create(stored, sizeof stored, false);
    auto weights = std::make_shared<tovra::core::blob::CpuWeightBuffer>(
        source->getView(0, sizeof stored), tovra::Util::Protobufmodel::PlainValues, tovra::Util::Protobufmodel::FLOAT, 4);
    const Tensor t(Shape(2, 2), weights, kDefault);
    EXPECT_TRUE(t.external);
    // The tensor reads the stored weights in place, without a copy.
    EXPECT_EQ(t.data.get(), weights->get());
    EXPECT_EQ(valuesOf(t), (Values{1, 2, 3, 4}));
    expectMessage<TovraInternalInitializeFailed>([&] { Tensor(Shape(5u), weights, kDefault); },
                                                 "Unexpected data length.");
}

TEST(Tensor, BroadcastabilityAndRank) {
    // Sizes are matched from the last axis: 1 stretches to 4, 3 equals 3, and the absent first
    // axis is allowed. The next two fail because 5 cannot become 4, and because the source has
    // more axes than the target.
    EXPECT_TRUE(Tensor::isBroadcastableTo({3, 1}, {2, 3, 4}, false));
    EXPECT_FALSE(Tensor::isBroadcastableTo({5}, {4}, true));
    EXPECT_FALSE(Tensor::isBroadcastableTo({1, 2, 3}, {2, 3}, false));
    const Tensor t(Shape(2, 3), kDefault);
    // A matching rank returns quietly; an exception here would fail the test.
    Tensor::expectND(t, 2);
    expectMessage<TovraInternalLogicError>([&] { Tensor::expectND(t, 1); },
                                           "Tensor has unexpected rank. (expected: 1)");
    auto it = t.createRangeDataIterator();
    EXPECT_EQ(it.ptr, t.data.get());
    EXPECT_EQ(it.count, 6u);
}

}  // namespace
