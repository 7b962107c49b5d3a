// The classifier and the feature extractor over small generated networks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/task_handle.h"
#include "api/tovra.h"

namespace {

// Directory of the generated models and of the binary files with the expected scores. The uses
// below put the slash in themselves, so the macro must expand to a string without relying on one
// at its end.
const std::string kTaskFixtures = TOVRA_TASK_FIXTURES;

// A CPU network with one of the generated models opened.
struct Network {
    // EXPECT is used because gtest's ASSERT returns from the enclosing function and does not
    // compile in a constructor. After a failed open the test body therefore still runs, with the
    // network's detail text printed beside the failure.
    explicit Network(const std::string& model) {
        EXPECT_EQ(tovraCreate(&net, -1, 1), 0);
        const std::string path = kTaskFixtures + "/" + model + ".onnx";
        EXPECT_EQ(tovraOpenWeightFileA(net, path.c_str()), 0) << tovraGetErrorDetail(net);
    }
    ~Network() { tovraDestroy(net); }
    TOVRANetwork* net = nullptr;
};

// The test image of the fixture script: 4x4 RGB, bytes (i * 53 + 7) mod 256.
std::vector<uint8_t> testImage() {
    // Gives 48 bytes, three per pixel and 12 per row. Byte 0 is 7, byte 1 is 60, and byte 5 wraps:
    // 5 * 53 + 7 = 272, stored as 16.
    std::vector<uint8_t> b(4 * 4 * 3);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 53 + 7) % 256);
    return b;
}

// Copies out the classes held by the handle: the count first, then one entry per index. It returns
// a value, which rules out ASSERT, so callers check the size before they index the result.
std::vector<_TOVRAClassifierClass> classes(TOVRAClassifier* c) {
    unsigned count = 0;
    EXPECT_EQ(tovraClassifierGetClassCount(c, &count), 0);
    std::vector<_TOVRAClassifierClass> out(count);
    for (unsigned i = 0; i < count; ++i)
        EXPECT_EQ(tovraClassifierGetClass(c, &out[i], i, TOVRA_CLASSIFIER_CLASS_VERSION), 0);
    return out;
}

// Each case replaces one more bad code with 0: first the three are bad, then channel and range,
// then the range 5 alone.
TEST(Classifier, CreateChecksItsCodesInOrderAndLeavesTheHandleNull) {
    Network n("cls_const");
    struct Case { unsigned format, channel, range; };
    for (const Case& c : {Case{4, 2, 5}, Case{0, 2, 5}, Case{0, 0, 5}}) {
        // A non-null marker that is not a real handle. If create left the output alone on refusal,
        // the null check below would fail.
        TOVRAClassifier* h = reinterpret_cast<TOVRAClassifier*>(&n);
        EXPECT_EQ(tovraCreateClassifier(&h, n.net, c.format, c.channel, c.range), -1);
        EXPECT_EQ(h, nullptr);
    }
    TOVRAClassifier* h = nullptr;
    EXPECT_EQ(tovraCreateClassifier(&h, nullptr, 0, 0, 0), -1);
    EXPECT_EQ(tovraCreateClassifier(nullptr, n.net, 0, 0, 0), -1);
    // There is no status to compare; the test passes if destroying a null handle simply returns.
    tovraDestroyClassifier(nullptr);
}

TEST(Classifier, OrdersByTheExchangeSortAndCutsToTheRequestedCount) {
    Network n("cls_const");
    TOVRAClassifier* c = nullptr;
    ASSERT_EQ(tovraCreateClassifier(&c, n.net, TOVRA_NETWORK_IMAGE_FORMAT_RGB, 0, 2), 0);
    unsigned count = 0;
    _TOVRAClassifierClass k{};
    // No compute has run yet, so there is no result to read and both readers answer -7.
    EXPECT_EQ(tovraClassifierGetClassCount(c, &count), -7);
    EXPECT_EQ(tovraClassifierGetClass(c, &k, 0, 1), -7);
    const std::vector<uint8_t> img = testImage();
    // The row step is 12 bytes, 4 pixels of 3 bytes. Ten classes are requested but the model has
    // three scores, so three come back.
    ASSERT_EQ(tovraClassifierCompute(c, img.data(), 12, 4, 4, TOVRA_IMAGE_FORMAT_RGB, 10), 0)
        << tovraGetErrorDetail(n.net);
    const auto got = classes(c);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ((std::vector<int>{got[0].category, got[1].category, got[2].category}), (std::vector<int>{2, 1, 0}));
    EXPECT_FLOAT_EQ(got[0].prob, 0.9f);
    // The version is refused with its own code, -3. Index 3 equals the count, one past the last
    // entry, and gives -1 like a null output.
    EXPECT_EQ(tovraClassifierGetClass(c, &k, 0, 0), -3);
    EXPECT_EQ(tovraClassifierGetClass(c, &k, 3, 1), -1);
    EXPECT_EQ(tovraClassifierGetClass(c, nullptr, 0, 1), -1);
    // Requesting zero classes is a success, and it replaces the three entries of the previous
    // compute with an empty result.
    ASSERT_EQ(tovraClassifierCompute(c, img.data(), 12, 4, 4, TOVRA_IMAGE_FORMAT_RGB, 0), 0);
    EXPECT_TRUE(classes(c).empty());
    tovraDestroyClassifier(c);
}

TEST(Classifier, KeepsTheBestFiveOfAThousandScores) {
    Network n("cls_1000");
    TOVRAClassifier* c = nullptr;
    ASSERT_EQ(tovraCreateClassifier(&c, n.net, TOVRA_NETWORK_IMAGE_FORMAT_RGB, TOVRA_NETWORK_IMAGE_CHANNEL_FIRST,
                                    TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_FP32),
              0);
    const std::vector<uint8_t> img = testImage();
    ASSERT_EQ(tovraClassifierCompute(c, img.data(), 12, 4, 4, TOVRA_IMAGE_FORMAT_RGB, 5), 0)
        << tovraGetErrorDetail(n.net);
    std::ifstream in(kTaskFixtures + "/cls_1000_top5.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Five records of 8 bytes, a 4-byte class number followed by a 4-byte float. A missing file
    // reads as an empty string and stops here, before the copies below could run past its end.
    ASSERT_EQ(bytes.size(), 40u);
    const auto got = classes(c);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        int32_t category;
        float prob;
        // memcpy, because a char buffer promises no alignment for an int or a float.
        std::memcpy(&category, bytes.data() + 8 * i, 4);
        std::memcpy(&prob, bytes.data() + 8 * i + 4, 4);
        EXPECT_EQ(got[i].category, category) << i;
        // The tolerance is absolute near zero and relative for large scores: 1.5e-4 at 0.5, but
        // 1e-3 at 9.
        EXPECT_NEAR(got[i].prob, prob, 1e-4f * (1 + std::abs(prob))) << i;
    }
    tovraDestroyClassifier(c);
}

TEST(Classifier, RefusesBadArgumentsAndAFourChannelInput) {
    Network four("cls_4ch");
    TOVRAClassifier* c = nullptr;
    ASSERT_EQ(tovraCreateClassifier(&c, four.net, 1, 0, 0), 0);
    const std::vector<uint8_t> img = testImage();
    // The arguments are valid here, so -9 comes from the network's four-channel input. The calls
    // after it break one argument each and get -1 instead, which shows that arguments are checked
    // before the input shape.
    EXPECT_EQ(tovraClassifierCompute(c, img.data(), 12, 4, 4, 2, 5), -9);
    EXPECT_EQ(tovraClassifierCompute(c, img.data(), 12, 4, 4, 5, 5), -1);
    EXPECT_STREQ(tovraGetErrorDetail(four.net), "");
    EXPECT_EQ(tovraClassifierCompute(c, nullptr, 12, 4, 4, 2, 5), -1);
    EXPECT_EQ(tovraClassifierCompute(c, img.data(), 0, 4, 4, 2, 5), -1);
    EXPECT_EQ(tovraClassifierCompute(c, img.data(), 12, 0, 4, 2, 5), -1);
    EXPECT_EQ(tovraClassifierCompute(c, img.data(), 12, 4, 0, 2, 5), -1);
    EXPECT_EQ(tovraClassifierCompute(nullptr, img.data(), 12, 4, 4, 2, 5), -1);
    tovraDestroyClassifier(c);
}

// Puts the tasks' network calls back when a test has replaced some of them.
struct NetworkCallsOverride {
    // Copies the whole table by value. networkCalls() returns a reference to the shared one, so a
    // saved reference would follow the changes.
    NetworkCallsOverride() : saved(tovra::task::networkCalls()) {}
    // Runs on an early ASSERT return too, so a failed test does not leak its replacements into the
    // next one.
    ~NetworkCallsOverride() { tovra::task::networkCalls() = saved; }
    tovra::task::NetworkCalls& calls() { return tovra::task::networkCalls(); }
    tovra::task::NetworkCalls saved;
};

// Refuses batch 1 and forwards other shapes to the real call, so a batch of 2 or 0 still gets
// through.
int refuseBatchOne(TOVRANetwork* net, const _TOVRAShape* shape, unsigned version) {
    return shape->w == 1 ? -1 : tovraSetInputShape(net, shape, version);
}
// Fits both the input and the output reference call. Its failure makes the task fall back to
// copying blob data.
int noReference(TOVRANetwork*, float**, unsigned*, unsigned) { return -7; }

// Reads the same 8-byte records as above. The division drops an incomplete tail and a missing file
// gives an empty vector, so callers must check the size.
std::vector<std::pair<int, float>> fixtureClasses(const std::string& file) {
    std::ifstream in(kTaskFixtures + "/" + file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<int, float>> out(bytes.size() / 8);
    for (size_t i = 0; i < out.size(); ++i) {
        std::memcpy(&out[i].first, bytes.data() + 8 * i, 4);
        std::memcpy(&out[i].second, bytes.data() + 8 * i + 4, 4);
    }
    return out;
}

// A network whose batch cannot be set to 1 keeps batch 2: the image fills the
// first half of the input, zeros the second, and the first half of the
// output is read; on copies (no in-place access) the same.
TEST(Classifier, BatchThatStaysTwoUsesTheFirstImageOnly) {
    Network n("cls_batch2");
    NetworkCallsOverride override;
    // Replaced before the classifier exists, so neither create nor compute can reach the real
    // function through the table.
    override.calls().setInputShape = refuseBatchOne;
    TOVRAClassifier* c = nullptr;
    ASSERT_EQ(tovraCreateClassifier(&c, n.net, TOVRA_NETWORK_IMAGE_FORMAT_RGB, TOVRA_NETWORK_IMAGE_CHANNEL_FIRST,
                                    TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_FP32),
              0);
    const std::vector<uint8_t> img = testImage();
    const auto expected = fixtureClasses("cls_batch2_top.bin");
    ASSERT_EQ(expected.size(), 4u);
    // In-place access goes first, because the replacements made for the copying pass stay until
    // the test ends.
    for (bool copies : {false, true}) {
        if (copies) override.calls().refInputBlobBuffer = override.calls().refOutputBlobBuffer = noReference;
        ASSERT_EQ(tovraClassifierCompute(c, img.data(), 12, 4, 4, TOVRA_IMAGE_FORMAT_RGB, 10), 0)
            << tovraGetErrorDetail(n.net);
        const auto got = classes(c);
        ASSERT_EQ(got.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].category, expected[i].first) << copies << " " << i;
            EXPECT_NEAR(got[i].prob, expected[i].second, 1e-4f * (1 + std::abs(expected[i].second)));
        }
        unsigned index = 0;
        ASSERT_EQ(tovraGetBlobIndexByInputIndex(n.net, &index, 0), 0);
        // Two images of 3 * 4 * 4 = 48 floats. The -1 fill exposes elements that the read does not
        // deliver.
        std::vector<float> input(96, -1.0f);
        ASSERT_EQ(tovraGetBlobData(n.net, input.data(), 96 * 4, index), 0);
        // Byte 7 of the test image scaled by 255. Channel-first order puts the 16 reds of an image
        // before its greens.
        EXPECT_FLOAT_EQ(input[0], 7.0f / 255.0f);  // red of pixel 0, planar
        EXPECT_EQ(std::vector<float>(input.begin() + 48, input.end()), std::vector<float>(48, 0.0f));
    }
    tovraDestroyClassifier(c);
}

// Batch 0 (kept because batch 1 is refused) or a size 0: no image, and no
// division by the batch.
TEST(Classifier, RefusesAnInputWithoutElements) {
    Network n("cls_batch2");
    NetworkCallsOverride override;
    override.calls().setInputShape = refuseBatchOne;
    TOVRAClassifier* c = nullptr;
    ASSERT_EQ(tovraCreateClassifier(&c, n.net, TOVRA_NETWORK_IMAGE_FORMAT_RGB, 0, 2), 0);
    const std::vector<uint8_t> img = testImage();
    for (const _TOVRAShape& shape : {_TOVRAShape{4, 4, 3, 0, 4}, _TOVRAShape{0, 4, 3, 2, 4}, _TOVRAShape{4, 0, 3, 2, 4}}) {
        // Calls the network directly, not through the replaced table, so the shape is set as
        // given.
        ASSERT_EQ(tovraSetInputShape(n.net, &shape, 1), 0);
        EXPECT_EQ(tovraClassifierCompute(c, img.data(), 12, 4, 4, TOVRA_IMAGE_FORMAT_RGB, 10), -9)
            << shape.x << "x" << shape.y << " batch " << shape.w;
    }
    tovraDestroyClassifier(c);
}

// A null or empty layer selects the network's output. An unknown name is accepted here and
// reported by compute, as the last part of the next test shows.
TOVRAFeatureExtractor* extractor(TOVRANetwork* net, const char* layer) {
    TOVRAFeatureExtractor* e = nullptr;
    EXPECT_EQ(tovraCreateFeatureExtractor(&e, net, TOVRA_NETWORK_IMAGE_FORMAT_RGB, 0, 0, layer), 0);
    return e;
}

TEST(FeatureExtractor, ScalesTheOutputOrANamedBlobToUnitLength) {
    Network n("feat");
    const std::vector<uint8_t> img = testImage();
    struct Case { const char* layer; float second; };
    for (const Case& c : {Case{nullptr, -0.8f}, Case{"", -0.8f}, Case{"feat", 0.8f}}) {
        TOVRAFeatureExtractor* e = extractor(n.net, c.layer);
        // The third float lies beyond the 8 bytes offered to compute and must keep its -7.
        float dst[3] = {-7, -7, -7};
        ASSERT_EQ(tovraFeatureExtractorCompute(e, dst, 8, img.data(), 12, 4, 4, 2), 0) << tovraGetErrorDetail(n.net);
        // A vector of unit length: 0.36 + 0.64 = 1. The sign of the second value tells the output
        // from the named blob.
        EXPECT_FLOAT_EQ(dst[0], 0.6f);
        EXPECT_FLOAT_EQ(dst[1], c.second);
        EXPECT_EQ(dst[2], -7.0f);
        // One float short: refused, nothing written.
        float shortDst[1] = {-7};
        EXPECT_EQ(tovraFeatureExtractorCompute(e, shortDst, 4, img.data(), 12, 4, 4, 2), -1);
        EXPECT_EQ(shortDst[0], -7.0f);
        tovraDestroyFeatureExtractor(e);
    }
    TOVRAFeatureExtractor* unknown = extractor(n.net, "no such blob");
    float dst[2] = {};
    unsigned index = 0;
    // Takes the network's own lookup code as the expected status, so the test does not fix a
    // number.
    const int lookup = tovraFindBlobIndexByName(n.net, &index, "no such blob");
    // With a lookup of 0, the comparison below would accept a successful compute.
    ASSERT_NE(lookup, 0);
    EXPECT_EQ(tovraFeatureExtractorCompute(unknown, dst, 8, img.data(), 12, 4, 4, 2), lookup);
    tovraDestroyFeatureExtractor(unknown);
}

TEST(FeatureExtractor, LeavesAnAllZeroFeatureZero) {
    Network n("feat_zero");
    TOVRAFeatureExtractor* e = extractor(n.net, nullptr);
    const std::vector<uint8_t> img = testImage();
    // Filled with -7 so that the zeros must have been written. A zero vector has length 0, and
    // dividing by that would give NaN.
    float dst[4] = {-7, -7, -7, -7};
    ASSERT_EQ(tovraFeatureExtractorCompute(e, dst, 16, img.data(), 12, 4, 4, 2), 0);
    for (float v : dst) EXPECT_EQ(v, 0.0f);
    tovraDestroyFeatureExtractor(e);
}

TEST(FeatureExtractor, RefusesAGrayInputAndBadArguments) {
    Network n("feat_gray");
    TOVRAFeatureExtractor* e = nullptr;
    ASSERT_EQ(tovraCreateFeatureExtractor(&e, n.net, TOVRA_NETWORK_IMAGE_FORMAT_GRAY, 0, 0, nullptr), 0);
    const std::vector<uint8_t> img = testImage();
    float dst[2] = {};
    // Create accepts the gray format; the refusal comes from compute, after its argument checks,
    // as the -1 results below show.
    EXPECT_EQ(tovraFeatureExtractorCompute(e, dst, 8, img.data(), 12, 4, 4, 2), -9);
    EXPECT_EQ(tovraFeatureExtractorCompute(e, dst, 8, img.data(), 12, 4, 4, 7), -1);
    EXPECT_EQ(tovraFeatureExtractorCompute(e, nullptr, 8, img.data(), 12, 4, 4, 2), -1);
    EXPECT_EQ(tovraFeatureExtractorCompute(e, dst, 8, nullptr, 12, 4, 4, 2), -1);
    EXPECT_EQ(tovraFeatureExtractorCompute(e, dst, 8, img.data(), 12, 4, 0, 2), -1);
    tovraDestroyFeatureExtractor(e);
    TOVRAFeatureExtractor* bad = reinterpret_cast<TOVRAFeatureExtractor*>(&n);
    struct Case { unsigned format, channel, range; };
    for (const Case& c : {Case{4, 0, 0}, Case{0, 2, 0}, Case{0, 0, 5}}) {
        EXPECT_EQ(tovraCreateFeatureExtractor(&bad, n.net, c.format, c.channel, c.range, nullptr), -1);
        EXPECT_EQ(bad, nullptr);
    }
}

TEST(FeatureExtractor, MatchGivesTheSquaredDistance) {
    Network n("feat");
    TOVRAFeatureExtractor* e = extractor(n.net, nullptr);
    // Unit vectors at 0, 90 and 180 degrees to a. For right: 1.4 * 1.4 + 0.2 * 0.2 = 2. For
    // opposite: 1.44 + 2.56 = 4. No root is taken, and no compute is needed first.
    const float a[2] = {0.6f, 0.8f}, right[2] = {-0.8f, 0.6f}, opposite[2] = {-0.6f, -0.8f};
    struct Case { const float* other; float distance; };
    for (const Case& c : {Case{a, 0.0f}, Case{right, 2.0f}, Case{opposite, 4.0f}}) {
        float d = -1;
        ASSERT_EQ(tovraFeatureExtractorMatch(e, &d, TOVRA_FEATURE_EXTRACTOR_DISTANCE_L2, a, 8, c.other, 8), 0);
        EXPECT_FLOAT_EQ(d, c.distance);
    }
    float d = -1;
    EXPECT_EQ(tovraFeatureExtractorMatch(e, &d, 1, a, 8, a, 8), -1);
    // The two features must have the same size: 8 bytes against 4 is refused.
    EXPECT_EQ(tovraFeatureExtractorMatch(e, &d, 0, a, 8, a, 4), -1);
    EXPECT_EQ(tovraFeatureExtractorMatch(e, nullptr, 0, a, 8, a, 8), -1);
    EXPECT_EQ(tovraFeatureExtractorMatch(e, &d, 0, nullptr, 8, a, 8), -1);
    EXPECT_EQ(tovraFeatureExtractorMatch(nullptr, &d, 0, a, 8, a, 8), -1);
    // The refused calls that were given d have left it alone.
    EXPECT_EQ(d, -1.0f);
    tovraDestroyFeatureExtractor(e);
}

}  // namespace
