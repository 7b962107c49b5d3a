// The object detector over generated networks: every algorithm's decoder
// against numpy's, the statuses of every function, and the graphics-interop
// compute on the fake accelerator module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "api/task_handle.h"
#include "api/tovra.h"
#include "api/tovra_network.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/graph_test_util.h"

namespace {

// Namespace-scope directory prefix for the models, images, case table and expected objects;
// cases() needs it too, when gtest expands the parameterised suite.
const std::string kFixtures = TOVRA_DETECTOR_FIXTURES;

// Returns the whole file as bytes. A file that cannot be opened records a non-fatal failure and
// yields an empty string, so the caller carries on with no data.
std::string readFile(const std::string& name) {
    std::ifstream in(kFixtures + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reinterprets a fixture's bytes as values of T in the host's byte order. The count rounds down,
// so 10 bytes read as float give 2 values and the last 2 bytes are dropped.
template <typename T>
std::vector<T> readValues(const std::string& name) {
    const std::string bytes = readFile(name);
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// The stride is in bytes per row, not pixels: grayImage sets it to three times the width.
struct Image {
    unsigned width = 0, height = 0, format = 0, stride = 0;
    std::string bytes;
};

// Walks the whitespace-separated records of images.txt (name, width, height, format, stride) until
// the name matches, and loads the pixels for that record alone. An unknown name fails the test and
// returns an image without bytes.
Image image(const std::string& name) {
    std::istringstream lines(readFile("images.txt"));
    std::string n;
    Image img;
    while (lines >> n >> img.width >> img.height >> img.format >> img.stride)
        if (n == name) {
            img.bytes = readFile(name + ".bin");
            return img;
        }
    ADD_FAILURE() << "no image " << name;
    return img;
}

// One detector configuration with its image and thresholds. An inputWidth of 0 means no input
// shape is set, anchors says whether the case has an anchors file, and ordered whether the
// expected objects are compared in their given order. The field order matters to code that
// brace-initialises a Case, and it differs from the column order cases() reads: there the image
// comes after range.
struct Case {
    std::string name, image;
    unsigned algorithm, categories, format, channel, range;
    float threshold, iou;
    unsigned inputWidth, inputHeight;
    bool anchors, ordered;
};

// gtest finds this overload by argument-dependent lookup and shows the case's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Reads rows until one no longer parses, which at the end of the table is the end of the file. The
// two flags must be written as 0 or 1, since the stream is not set to boolalpha.
std::vector<Case> cases() {
    std::ifstream in(kFixtures + "/detector_cases.txt");
    std::vector<Case> out;
    Case c;
    while (in >> c.name >> c.algorithm >> c.categories >> c.format >> c.channel >> c.range >> c.image >>
           c.threshold >> c.iou >> c.inputWidth >> c.inputHeight >> c.anchors >> c.ordered)
        out.push_back(c);
    return out;
}

// A network with one of the generated models opened, on the CPU or, given an
// instance, on that instance.
struct Network {
    explicit Network(const std::string& model, std::shared_ptr<tovra::TovraInstance> instance = nullptr) {
        EXPECT_EQ(tovraCreate(&net, -1, 1), 0);
        // The given instance replaces the handle's own before the model is opened, so loading
        // already runs against it.
        if (instance) net->instance = std::move(instance);
        const std::string path = kFixtures + "/" + model + ".onnx";
        EXPECT_EQ(tovraOpenWeightFileA(net, path.c_str()), 0) << model << ": " << tovraGetErrorDetail(net);
    }
    ~Network() { tovraDestroy(net); }
    TOVRANetwork* net = nullptr;
};

// Owns a detector handle bound to a network it does not own. Tests declare the Network first, so
// that reverse destruction order ends the detector while its network is still alive.
struct Detector {
    Detector(TOVRANetwork* net, const Case& c) {
        EXPECT_EQ(tovraCreateDetector(&d, net, c.format, c.channel, c.range, c.algorithm, c.categories, 0), 0);
        if (c.anchors) {
            const auto anchors = readValues<float>(c.name + "_anchors.bin");
            // The file holds two floats for each anchor and the call takes the number of anchors,
            // hence the halving: 10 floats are 5 anchors.
            EXPECT_EQ(tovraDetectorSetAnchors(d, anchors.data(), static_cast<unsigned>(anchors.size() / 2)), 0);
        }
        // The call is skipped for cases without a shape because several algorithms answer it with
        // -7, which would fail the expectation here.
        if (c.inputWidth != 0) EXPECT_EQ(tovraDetectorSetInputShape(d, c.inputWidth, c.inputHeight), 0);
    }
    Detector(TOVRANetwork* net, unsigned algorithm, unsigned categories) {
        EXPECT_EQ(tovraCreateDetector(&d, net, TOVRA_NETWORK_IMAGE_FORMAT_RGB, 0, 0, algorithm, categories, 0), 0);
    }
    ~Detector() { tovraDestroyDetector(d); }
    // Hands the status back unchecked, as many tests expect a refusal; callers that go on to read
    // objects assert 0 first.
    int compute(const Image& img, float threshold, float iou) {
        return tovraDetectorCompute(d, img.bytes.data(), img.stride, img.width, img.height, img.format, threshold,
                                    iou);
    }
    // Expects status 0, so it needs an earlier successful compute: before one the getter answers
    // -7.
    unsigned count() {
        unsigned n = 0;
        EXPECT_EQ(tovraDetectorGetObjectCount(d, &n), 0);
        return n;
    }
    std::vector<_TOVRADetectorObject> objects() {
        std::vector<_TOVRADetectorObject> out(count());
        for (unsigned i = 0; i < out.size(); ++i)
            EXPECT_EQ(tovraDetectorGetObject(d, &out[i], i, TOVRA_DETECTOR_OBJECT_VERSION), 0);
        return out;
    }
    TOVRADetector* d = nullptr;
};

// The score is negated so that an ascending sort puts the highest first: 0.9 becomes -0.9 and
// precedes -0.5. Category and box then settle equal scores.
auto key(const _TOVRADetectorObject& o) { return std::make_tuple(-o.prob, o.category, o.x, o.y, o.w, o.h); }

// Compares with the reference decoder within a tolerance of 1e-5, the category exactly. Ordered
// cases are matched position by position; for the others the scores must be non-increasing as
// delivered, and both lists are then sorted by key before they are matched.
void expectObjects(std::vector<_TOVRADetectorObject> got, std::vector<_TOVRADetectorObject> want, bool ordered) {
    // Has to be fatal: the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), want.size());
    if (!ordered) {
        // Sorted by score; the order among equal scores is not defined.
        for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].prob, got[i].prob) << i;
        // Brings ties into one order on both sides. With two objects of score 0.8, got may list
        // categories 2, 1 and want 1, 2; after sorting both read 1, 2.
        auto less = [](const _TOVRADetectorObject& a, const _TOVRADetectorObject& b) { return key(a) < key(b); };
        std::sort(got.begin(), got.end(), less);
        std::sort(want.begin(), want.end(), less);
    }
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].category, want[i].category) << i;
        EXPECT_NEAR(got[i].prob, want[i].prob, 1e-5f) << i;
        EXPECT_NEAR(got[i].x, want[i].x, 1e-5f) << i;
        EXPECT_NEAR(got[i].y, want[i].y, 1e-5f) << i;
        EXPECT_NEAR(got[i].w, want[i].w, 1e-5f) << i;
        EXPECT_NEAR(got[i].h, want[i].h, 1e-5f) << i;
    }
}

// Exact and order-sensitive, unlike expectObjects, because it compares two results of the detector
// itself and not a result with numpy's. The sizes are compared first, since this form of
// std::equal would read past the end of a shorter b.
bool sameObjects(const std::vector<_TOVRADetectorObject>& a, const std::vector<_TOVRADetectorObject>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& p, const auto& q) {
               return key(p) == key(q);
           });
}

// Puts the tasks' network calls back when a test has replaced some of them.
struct NetworkCallsOverride {
    // networkCalls() gives a reference to a table shared by the whole process, so a copy is kept
    // here. Restoring it in the destructor also covers a test that leaves early through a failed
    // ASSERT.
    NetworkCallsOverride() : saved(tovra::task::networkCalls()) {}
    ~NetworkCallsOverride() { tovra::task::networkCalls() = saved; }
    // Points both reference getters at one stub that returns -7 and leaves its output arguments
    // untouched, which pushes a compute onto the path that copies blobs.
    void withoutReferences() {
        auto& calls = tovra::task::networkCalls();
        calls.refInputBlobBuffer = calls.refOutputBlobBuffer = [](TOVRANetwork*, float**, unsigned*, unsigned) {
            return -7;
        };
    }
    tovra::task::NetworkCalls saved;
};

class DetectorCases : public ::testing::TestWithParam<Case> {};

// The objects of every generated case equal numpy's, and the path on copies
// (in-place access refused) gives the same objects as the in-place one.
TEST_P(DetectorCases, MatchTheReferenceDecoder) {
    const Case& c = GetParam();
    Network n(c.name);
    Detector d(n.net, c);
    const Image img = image(c.image);
    ASSERT_EQ(d.compute(img, c.threshold, c.iou), 0) << tovraGetErrorDetail(n.net);
    const auto inPlace = d.objects();
    std::vector<_TOVRADetectorObject> want;
    const std::string bytes = readFile(c.name + "_objects.bin");
    // Each record is 24 bytes copied straight over an object, so the fixture must follow the
    // struct's memory layout. An incomplete record at the end is ignored: 50 bytes give two
    // objects.
    for (size_t i = 0; i + 24 <= bytes.size(); i += 24) {
        _TOVRADetectorObject o;
        std::memcpy(&o, bytes.data() + i, 24);
        want.push_back(o);
    }
    expectObjects(inPlace, want, c.ordered);

    // Installed after the first compute, so that one has run with the real calls. A fresh detector
    // on the same network then repeats the case, and its objects cannot be left over from the
    // first.
    NetworkCallsOverride override;
    override.withoutReferences();
    Detector copies(n.net, c);
    ASSERT_EQ(copies.compute(img, c.threshold, c.iou), 0);
    EXPECT_TRUE(sameObjects(copies.objects(), inPlace));
}

// The case names become test names, so each must be unique and made of letters, digits and
// underscores, or gtest rejects the registration.
INSTANTIATE_TEST_SUITE_P(Generated, DetectorCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Builds a uniform RGB image with every byte 0x40 and no padding between rows: 64x48 gives a
// stride of 192 and 9216 bytes. It serves tests in which the picture's content does not matter.
Image grayImage(unsigned width, unsigned height) {
    Image img;
    img.width = width;
    img.height = height;
    img.format = TOVRA_IMAGE_FORMAT_RGB;
    img.stride = width * 3;
    img.bytes.assign(size_t(img.stride) * height, '\x40');
    return img;
}

TEST(Detector, CreateRefusesCodesOutsideTheirListsAndLeavesTheHandleNull) {
    Network n("v1_craft");
    struct Refused { unsigned format, channel, range, algorithm, flags; };
    // Each row puts one argument out of its list and leaves the others at 0, so the refusal can be
    // traced to that argument.
    for (const Refused& r : {Refused{4, 0, 0, 0, 0}, Refused{0, 2, 0, 0, 0}, Refused{0, 0, 5, 0, 0},
                             Refused{0, 0, 0, 5, 0}, Refused{0, 0, 0, 7, 0}, Refused{0, 0, 0, 9, 0},
                             Refused{0, 0, 0, 0, 1}}) {
        // The handle starts as a non-null dummy address. Were it null already, the check below
        // would pass even if the failed create never wrote to it.
        TOVRADetector* d = reinterpret_cast<TOVRADetector*>(&n);
        EXPECT_EQ(tovraCreateDetector(&d, n.net, r.format, r.channel, r.range, r.algorithm, 20, r.flags), -1);
        EXPECT_EQ(d, nullptr);
    }
    TOVRADetector* d = nullptr;
    EXPECT_EQ(tovraCreateDetector(nullptr, n.net, 0, 0, 0, 0, 20, 0), -1);
    EXPECT_EQ(tovraCreateDetector(&d, nullptr, 0, 0, 0, 0, 20, 0), -1);
    // The accepted counterpart: format 3, channel 1 and range 4 are each one below the value
    // refused above. The largest unsigned category count passes too, so creation does not judge
    // it; a compute may still refuse it.
    for (unsigned algorithm : {0u, 1u, 2u, 3u, 4u, 8u}) {
        ASSERT_EQ(tovraCreateDetector(&d, n.net, 3, 1, 4, algorithm, 0xffffffffu, 0), 0);
        tovraDestroyDetector(d);
    }
    tovraDestroyDetector(nullptr);
    // Another handle's tag: nothing happens.
    TOVRAClassifier* c = nullptr;
    // The classifier must survive the mismatched destroy, as its own destroy function frees it on
    // the last line.
    ASSERT_EQ(tovraCreateClassifier(&c, n.net, 0, 0, 0), 0);
    tovraDestroyDetector(reinterpret_cast<TOVRADetector*>(c));
    tovraDestroyClassifier(c);
}

TEST(Detector, InputShapeIsStoredForTheAlgorithmsThatResizeTheirInput) {
    Network n("v1_craft");
    struct Setting { unsigned algorithm, width, height; int status; };
    // For algorithm 2 the accepted 320 and 608 are multiples of 32 while the refused 300 and 600
    // are not, and 0x0 is accepted. Algorithm 4 takes 333x17, so it has no such rule. The
    // remaining algorithms answer -7 even to 416x416.
    for (const Setting& s : {Setting{2, 320, 608, 0}, Setting{2, 300, 300, -1}, Setting{2, 320, 600, -1},
                             Setting{2, 0, 0, 0}, Setting{4, 333, 17, 0}, Setting{0, 416, 416, -7},
                             Setting{1, 416, 416, -7}, Setting{3, 416, 416, -7}, Setting{8, 300, 300, -7}}) {
        Detector d(n.net, s.algorithm, 20);
        EXPECT_EQ(tovraDetectorSetInputShape(d.d, s.width, s.height), s.status)
            << s.algorithm << " " << s.width << "x" << s.height;
    }
    EXPECT_EQ(tovraDetectorSetInputShape(nullptr, 32, 32), -1);
}

TEST(Detector, ObjectsAreReadableOnlyAfterAnInference) {
    Network n("v4_craft");
    Detector d(n.net, TOVRA_DETECTOR_ALGORITHM_YOLOV4, 3);
    unsigned count = 7;
    _TOVRADetectorObject o{};
    EXPECT_EQ(tovraDetectorGetObjectCount(d.d, &count), -7);
    EXPECT_EQ(tovraDetectorGetObject(d.d, &o, 0, 1), -7);
    // No inference has run yet, but the null pointers give -1 and not -7: arguments are checked
    // before the detector's state.
    EXPECT_EQ(tovraDetectorGetObjectCount(d.d, nullptr), -1);
    EXPECT_EQ(tovraDetectorGetObjectCount(nullptr, &count), -1);
    ASSERT_EQ(d.compute(image("img640_rgb"), 0.25f, 0.45f), 0);
    ASSERT_EQ(d.count(), 4u);
    EXPECT_EQ(tovraDetectorGetObject(d.d, &o, 0, 2), -3);
    // With four objects the valid indexes are 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(tovraDetectorGetObject(d.d, &o, 4, 1), -1);
    EXPECT_EQ(tovraDetectorGetObject(d.d, nullptr, 0, 1), -1);
    EXPECT_EQ(tovraDetectorGetObject(nullptr, &o, 0, 1), -1);
    // The detail stays empty: the task functions write none of their own.
    EXPECT_STREQ(tovraGetErrorDetail(n.net), "");
    // The box from 0.125 to 0.875 of the input's height spans the image.
    ASSERT_EQ(tovraDetectorGetObject(d.d, &o, 0, 1), 0);
    // Coordinates are fractions of the image, not of the padded input. The picture fills 0.75 of
    // the input's height starting at 0.125, so the top is (0.125 - 0.125) / 0.75 = 0 and the
    // bottom (0.875 - 0.125) / 0.75 = 1.
    EXPECT_NEAR(o.y, 0.0f, 2e-6f);
    EXPECT_NEAR(o.y + o.h, 1.0f, 2e-6f);
}

TEST(Detector, ComputeRefusesBadArguments) {
    Network n("v1_craft");
    Detector d(n.net, TOVRA_DETECTOR_ALGORITHM_YOLOV1, 20);
    const Image img = grayImage(8, 8);
    const void* p = img.bytes.data();
    // The calls below start from one valid set (stride 24, 8x8, format 2) and spoil a single
    // argument each.
    EXPECT_EQ(tovraDetectorCompute(nullptr, p, 24, 8, 8, 2, 0.5f, 0.5f), -1);
    EXPECT_EQ(tovraDetectorCompute(d.d, nullptr, 24, 8, 8, 2, 0.5f, 0.5f), -1);
    EXPECT_EQ(tovraDetectorCompute(d.d, p, 0, 8, 8, 2, 0.5f, 0.5f), -1);
    EXPECT_EQ(tovraDetectorCompute(d.d, p, 24, 0, 8, 2, 0.5f, 0.5f), -1);
    EXPECT_EQ(tovraDetectorCompute(d.d, p, 24, 8, 0, 2, 0.5f, 0.5f), -1);
    EXPECT_EQ(tovraDetectorCompute(d.d, p, 24, 8, 8, 4, 0.5f, 0.5f), -1);
    EXPECT_EQ(tovraDetectorCompute(d.d, p, 24, 8, 8, 18, 0.5f, 0.5f), -1);
    TOVRAGraphicsInteropDesc desc{21, nullptr};
    EXPECT_EQ(tovraDetectorComputeWithGraphicsInterop(nullptr, &desc, 8, 8, 0.5f, 0.5f), -1);
    EXPECT_EQ(tovraDetectorComputeWithGraphicsInterop(d.d, nullptr, 8, 8, 0.5f, 0.5f), -1);
    EXPECT_EQ(tovraDetectorSetAnchors(d.d, nullptr, 2), -1);
    EXPECT_EQ(tovraDetectorSetAnchors(nullptr, nullptr, 2), -1);
    // A network handle whose tag is not 1.
    n.net->kind = 5;
    EXPECT_EQ(tovraDetectorCompute(d.d, p, 24, 8, 8, 2, 0.5f, 0.5f), -1);
    // The tag is put back before the Network is destroyed. The compute that follows also shows
    // that the tag alone caused the refusal, and that the detector still works after all the
    // refused calls.
    n.net->kind = 1;
    EXPECT_EQ(d.compute(img, 0.5f, 0.5f), 0);
}

// Models that do not fit their algorithm: -9, or -10 for a region output
// whose planes do not match the anchors; the objects of the last successful
// compute stay.
TEST(Detector, NetworksThatDoNotFitTheAlgorithmAreRefused) {
    struct Refusal { const char* model; unsigned algorithm, categories; int status; };
    for (const Refusal& r : {Refusal{"v1_gray", 0, 20, -9}, Refusal{"v1_gray", 8, 20, -9},
                             Refusal{"v1_craft", 2, 20, -9}, Refusal{"v1_craft", 3, 20, -9},
                             Refusal{"v4_craft", 4, 3, -9}, Refusal{"v1_craft", 8, 20, -9},
                             Refusal{"v4_craft", 8, 20, -9}, Refusal{"x_craft", 4, 4, -9},
                             Refusal{"v2_craft", 1, 20, -10}, Refusal{"v2_craft", 1, 19, -10},
                             // No anchors, with more categories than channels.
                             Refusal{"v2_craft", 1, 1000, -10}, Refusal{"v2_craft", 1, 0xFFFFFFFFu, -10},
                             Refusal{"ssd_narrow", 8, 20, -9}, Refusal{"x_narrow", 4, 3, -9}}) {
        // Every row gets its own network and detector, so no status depends on an earlier refusal.
        // This Detector constructor sets no anchors, which is why the v2_craft rows run with none.
        Network n(r.model);
        Detector d(n.net, r.algorithm, r.categories);
        EXPECT_EQ(d.compute(grayImage(64, 48), 0.3f, 0.5f), r.status) << r.model << " as " << r.algorithm;
    }
}

TEST(Detector, AFailedComputeKeepsThePreviousObjects) {
    Network n("v2_craft");
    // The name selects the model's anchors file and the true after the two zero sizes makes the
    // constructor load it, so the first compute fits the network.
    Case c{"v2_craft", "img333_bgra", 1, 20, 0, 0, 0, 0.2f, 0.3f, 0, 0, true, true};
    Detector d(n.net, c);
    const Image img = image(c.image);
    ASSERT_EQ(d.compute(img, c.threshold, c.iou), 0);
    const auto before = d.objects();
    // With an empty list the final comparison would hold even if the failed compute had cleared
    // the objects.
    ASSERT_FALSE(before.empty());
    // Six floats are three width and height pairs. They replace the anchors loaded from the file,
    // and the region output's planes no longer match, hence the -10.
    const float three[6] = {1, 1, 1, 1, 1, 1};
    ASSERT_EQ(tovraDetectorSetAnchors(d.d, three, 3), 0);
    EXPECT_EQ(d.compute(img, c.threshold, c.iou), -10);
    EXPECT_TRUE(sameObjects(d.objects(), before));
}

// The selected rows of an in-model suppression network are checked against
// the boxes and scores before any is used. The row is (iou, score, width -
// height) of the call, over 1 batch, 3 classes and 4 boxes.
TEST(Detector, SelectedRowsOutsideTheOutputsAreRefused) {
    Network n("e2_rows");
    Detector d(n.net, TOVRA_DETECTOR_ALGORITHM_YOLOV3, 3);
    // The largest valid row: iou 0 selects batch 0, score 2 the last of three classes, and 35 - 32
    // = 3 the last of four boxes.
    ASSERT_EQ(d.compute(grayImage(35, 32), 2.0f, 0.0f), 0) << tovraGetErrorDetail(n.net);  // (0, 2, 3)
    const auto before = d.objects();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].category, 2u);
    struct Row { float iou, score; unsigned width, height; };
    // Each row moves one value out of range: batch 1, class 3, box 36 - 32 = 4, then the negatives
    // -1, 32 - 34 = -2 and -1, and last a NaN and a value far beyond any integer index.
    for (const Row& r : {Row{1, 0, 32, 32}, Row{0, 3, 32, 32}, Row{0, 0, 36, 32}, Row{0, -1, 32, 32},
                         Row{0, 0, 32, 34}, Row{-1, 0, 32, 32}, Row{NAN, 0, 32, 32}, Row{0, 1e30f, 32, 32}}) {
        EXPECT_EQ(d.compute(grayImage(r.width, r.height), r.score, r.iou), -9)
            << r.iou << " " << r.score << " " << r.width << "x" << r.height;
        EXPECT_TRUE(sameObjects(d.objects(), before));
    }
    // Values just inside truncate into range.
    EXPECT_EQ(d.compute(grayImage(35, 32), 2.9f, 0.9f), 0);
    // The score 2.9 becomes class 2 and the iou 0.9 batch 0. Rounding would have given 3 and 1,
    // both refused above.
    EXPECT_EQ(d.count(), 1u);
}

// An update that fails with a non-empty boxes output is taken as nothing
// selected: status 0, no objects.
TEST(Detector, FailedUpdateWithBoxesCountsAsNoObjects) {
    Network n("e2_empty");
    Detector d(n.net, TOVRA_DETECTOR_ALGORITHM_YOLOV3, 3);
    const Image img = image("img640_rgb_e2");
    // The first inference of the network: the rule also opens the getters.
    ASSERT_EQ(d.compute(img, 0.99f, 0.5f), 0) << tovraGetErrorDetail(n.net);
    EXPECT_EQ(d.count(), 0u);
    ASSERT_EQ(d.compute(img, 0.3f, 0.5f), 0) << tovraGetErrorDetail(n.net);
    EXPECT_EQ(d.count(), 1u);
    // Runs after a compute that left one object. The count must fall to 0, whereas a refused
    // compute would have kept that object.
    ASSERT_EQ(d.compute(img, 0.99f, 0.5f), 0);
    EXPECT_EQ(d.count(), 0u);
}

// The evaluation layers are pinned to the CPU at every compute until one
// succeeds.
TEST(Detector, CpuPinIsRequestedUntilAComputeSucceeds) {
    Network n("e2_craft");
    Detector d(n.net, TOVRA_DETECTOR_ALGORITHM_YOLOV3, 3);
    auto prefix = [&] { return n.net->graphParameter->forceCpuLayerPrefix; };
    const Image good = image("img640_rgb_e2");
    const Image flat = grayImage(4000, 1);  // letterboxed to no rows: refused
    // The prefix is overwritten with "other" before each compute, so finding the evaluation
    // layer's name afterwards proves that this very call wrote it, even though the image was then
    // refused. The second round shows that one failure does not end the requests.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(tovraSetForceCpuExcecutionLayersFwdMatching(n.net, "other"), 0);
        EXPECT_EQ(d.compute(flat, 0.3f, 0.5f), -1);
        EXPECT_EQ(prefix(), "TFNodes/yolo_evaluation_layer") << round;
    }
    ASSERT_EQ(tovraSetForceCpuExcecutionLayersFwdMatching(n.net, "other"), 0);
    ASSERT_EQ(d.compute(good, 0.3f, 0.5f), 0);
    EXPECT_EQ(prefix(), "TFNodes/yolo_evaluation_layer");
    // After the first success the caller's own prefix must survive a compute.
    ASSERT_EQ(tovraSetForceCpuExcecutionLayersFwdMatching(n.net, "other"), 0);
    ASSERT_EQ(d.compute(good, 0.3f, 0.5f), 0);
    EXPECT_EQ(prefix(), "other");
}

// On the fake accelerator the mapped input is loaded from the descriptor; the
// objects equal the CPU path's on the same input tensor.
TEST(Detector, GraphicsInteropComputeMatchesTheCpuPath) {
    for (const Case& c : cases()) {
        if (c.name != "v1_rand" && c.name != "e2_rand" && c.name != "x_rand") continue;
        SCOPED_TRACE(c.name);
        Network cpu(c.name);
        Detector onCpu(cpu.net, c);
        const Image img = image(c.image);
        ASSERT_EQ(onCpu.compute(img, c.threshold, c.iou), 0);
        unsigned index = 0;
        _TOVRAShape shape{};
        ASSERT_EQ(tovraGetBlobIndexByInputIndex(cpu.net, &index, 0), 0);
        ASSERT_EQ(tovraGetBlobShape(cpu.net, &shape, index, 1), 0);
        std::vector<float> tensor(size_t(shape.x) * shape.y * shape.z * shape.w);
        // The CPU compute leaves its preprocessed input in the blob. Reading it back gives the
        // accelerator run the identical tensor, so any difference in the objects comes from the
        // later steps.
        ASSERT_EQ(tovraGetBlobData(cpu.net, tensor.data(), static_cast<unsigned>(tensor.size() * 4), index), 0);

        // Declared before the network that uses its instance, so it is destroyed after it.
        tovra::test::DnnSetup dnn;
        Network gpu(c.name, dnn.instance);
        ASSERT_EQ(tovraMapInputBlobGraphicsInterop(gpu.net, 0), 0);
        Detector onGpu(gpu.net, c);
        // The descriptor points straight at the tensor's memory, which therefore has to stay alive
        // and unresized through the compute.
        TOVRAGraphicsInteropDesc desc{21, tensor.data()};
        ASSERT_EQ(tovraDetectorComputeWithGraphicsInterop(onGpu.d, &desc, img.width, img.height, c.threshold, c.iou),
                  0)
            << tovraGetErrorDetail(gpu.net);
        // Shows that the input really went through the fake module's interop load; equal objects
        // alone would not prove it.
        EXPECT_GE(dnn.module->counters.interopLoad, 1);
        EXPECT_TRUE(sameObjects(onGpu.objects(), onCpu.objects()));
    }
}

}  // namespace
