/*
 * Checks how a tensor is turned into text, how its elements are copied out, and how it is filled
 * with normal random values. Text tests use tensors holding 1, 2, 3 and so on in storage order, so
 * the expected strings show both layout and element order. They compare whole strings, down to the
 * blank after each comma, so any change of format must be made here too. The random test is
 * statistical and judges a large sample by its mean, deviation and spread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;
using namespace tovra::Util::Exceptions;

namespace {

std::string text(const Tensor& t) {
    std::ostringstream os;
    os << t;
    return os.str();
}

// Starts at 1 rather than 0, so an element left at zero can't pass for a counted one.
Tensor counting(const Shape& s) {
    Tensor t(s, TovraInstance::getDefault());
    for (unsigned i = 0; i < t.count; ++i) t[i] = float(i + 1);
    return t;
}

TEST(TensorText, NestedBracketsAfterTheHeader) {
    struct Case {
        Shape shape;
        const char* text;
    };
    // The number after "Tensor" is the element count, followed by the shape and the strides. Shape
    // (2,0) has no elements yet prints two empty rows, because the outer axis still has size 2.
    const Case cases[] = {
        {Shape(3u), "Tensor 3:(3) (stride:(1))\n[1, 2, 3]"},
        {Shape(2, 2), "Tensor 4:(2,2) (stride:(2,1))\n[\n  [1, 2], \n  [3, 4]\n]"},
        {Shape(2, 0), "Tensor 0:(2,0) (stride:(0,1))\n[\n  [], \n  []\n]"},
        {Shape(2, 3, 2),
         "Tensor 12:(2,3,2) (stride:(6,2,1))\n[\n  [\n    [1, 2], \n    [3, 4], \n    [5, 6]\n  ], \n"
         "  [\n    [7, 8], \n    [9, 10], \n    [11, 12]\n  ]\n]"},
        // Every axis before the last three prints as one level.
        {Shape({2, 1, 1, 1, 2}),
         "Tensor 4:(2,1,1,1,2) (stride:(2,2,2,2,1))\n[\n  [\n    [\n      [1, 2]\n    ]\n  ], \n"
         "  [\n    [\n      [3, 4]\n    ]\n  ]\n]"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(counting(c.shape)), c.text);

    Tensor scalar(Shape::scalar(), TovraInstance::getDefault());
    scalar.fill(2.5f);
    EXPECT_EQ(text(scalar), "Tensor : isScalar()==true : value=2.5");
}

TEST(TensorText, DumpShapePrintsTheRank) {
    ::testing::internal::CaptureStdout();
    // dumpShape puts the number of axes where the streamed text has the element count: this tensor
    // prints 2, not 6.
    counting(Shape(2, 3)).dumpShape();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tensor 2:(2,3) (stride:(3,1))\n");
    ::testing::internal::CaptureStdout();
    counting(Shape(3u)).dump();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tensor 3:(3) (stride:(1))\n[1, 2, 3]\n");
}

TEST(TensorText, DumpToFileTruncatesAndIgnoresUnopenablePaths) {
    const std::string path = ::testing::TempDir() + "tensor_dump.txt";
    { std::ofstream(path) << "old content that is longer than the tensor text\n"; }
    // The old content is longer than the new text, so a write without truncation would leave a
    // tail that the exact comparison below catches.
    counting(Shape(2u)).dumpToFile(path);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "Tensor 2:(2) (stride:(1))\n[1, 2]\n");
    // A path that cannot be opened gets nothing, and nothing is raised.
    const std::string unopenable = ::testing::TempDir() + "no-such-dir/y.txt";
    EXPECT_NO_THROW(counting(Shape(2u)).dumpToFile(unopenable));
    EXPECT_FALSE(std::ifstream(unopenable).good());
}

TEST(TensorMemory, DumpMemCopiesTheElementCount) {
    const Tensor t = counting(Shape(2, 2));
    std::vector<float> dst(4, 0.0f);
    t.dumpMem(dst.data(), 4);
    EXPECT_EQ(dst, (std::vector<float>{1, 2, 3, 4}));
    std::vector<float> shortDst(3, -1.0f);
    try {
        t.dumpMem(shortDst.data(), 3);
        FAIL();
    } catch (const TovraMemoryInsufficient& e) {
        EXPECT_STREQ(e.what(), "Unexpected data length.");
        EXPECT_EQ(e.errorCode(), -5);
    }
    // The length is checked before copying: the filler is intact, not even the three elements that
    // would have fitted were written.
    EXPECT_EQ(shortDst, std::vector<float>(3, -1.0f));
}

// Mean and deviation near 0 and 1, and the share within one deviation near
// the normal distribution's 68.27 %, on one thread and on a pool of four.
TEST(TensorRandom, StandardNormalValuesDifferingPerCall) {
    const std::shared_ptr<TovraInstance> pooled = TovraInstance::create();
    pooled->getThreadPool().lock()->setThreadNum(4);
    // The list holds weak pointers, so pooled must stay in scope for the whole loop.
    const std::vector<std::weak_ptr<TovraInstance>> instances = {TovraInstance::getDefault(), pooled};
    for (const std::weak_ptr<TovraInstance>& inst : instances) {
        const Tensor a = Tensor::createRandN(Shape(1000000u), inst);
        // Summed in double, since a float total over a million values would lose digits of its
        // own.
        double sum = 0, squares = 0;
        unsigned within = 0;
        for (unsigned i = 0; i < a.count; ++i) {
            ASSERT_TRUE(std::isfinite(a[i])) << i;
            sum += a[i];
            squares += double(a[i]) * a[i];
            within += std::fabs(a[i]) < 1.0f;
        }
        const double mean = sum / a.count, sd = std::sqrt(squares / a.count - mean * mean);
        // The standard error of the mean is 1 / sqrt(1000000) = 0.001, so the bound allows ten of
        // them. The share's error is about 0.0005 against a bound of 0.005. A much smaller sample
        // would need wider bounds.
        EXPECT_NEAR(mean, 0.0, 0.01);
        EXPECT_NEAR(sd, 1.0, 0.01);
        EXPECT_NEAR(double(within) / a.count, 0.6827, 0.005);
    }
    Tensor b(Shape(16u), TovraInstance::getDefault()), c(Shape(16u), TovraInstance::getDefault());
    b.setRandN();
    c.setRandN();
    // Sixteen equal values in a row would mean that the second call repeated the first one's
    // sequence.
    EXPECT_NE(std::vector<float>(b.data.get(), b.data.get() + 16), std::vector<float>(c.data.get(), c.data.get() + 16));
    // A tensor without elements is left as it is.
    Tensor empty(Shape(0u), TovraInstance::getDefault());
    EXPECT_NO_THROW(empty.setRandN());
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.shape, Shape(0u));
}

}  // namespace
