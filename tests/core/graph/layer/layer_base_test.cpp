/*
 * Checks static helpers of LayerBase without building a graph. One test compares the shape or
 * error text of createBroadcastedShape with a table, the other covers how the list accessors treat
 * null entries and indexes past the end. Both feed on lists made by blobs, which carry names and
 * shapes but no tensor data.
 */
#include <gtest/gtest.h>

#include "core/graph/layer/layer_base.h"
#include "../graph_test_util.h"

namespace tovra {
namespace test {
namespace {

using TensorUtil::Shape;

// Takes at most three shapes, because names holds three entries and is indexed without a check.
std::vector<std::shared_ptr<const core::Blob>> blobs(std::weak_ptr<TovraInstance> instance,
                                                     const std::vector<Shape>& shapes) {
    std::vector<std::shared_ptr<const core::Blob>> list;
    const char* names[] = {"a", "b", "c"};
    for (size_t i = 0; i < shapes.size(); ++i) {
        auto b = std::make_shared<core::Blob>(names[i], instance);
        b->setShape(shapes[i]);
        list.push_back(b);
    }
    return list;
}

TEST(LayerBase, BroadcastShapes) {
    auto instance = TovraInstance::create();
    struct Case {
        std::vector<Shape> in;
        bool virtualShape;
        std::string result;  // shape text, or the start of the error text
    };
    // A size of 0 spreads over 1 but not over 2. With virtualShape set, {3, 1, 5, 6} is refused
    // against the five-dimensional shape, yet the same pair passes without it.
    const std::vector<Case> cases = {
        {{}, false, Shape::scalar().toString()},
        {{Shape::scalar(), Shape::scalar()}, false, Shape::scalar().toString()},
        {{Shape({2, 1}), Shape({1, 4})}, false, Shape({2, 4}).toString()},
        {{Shape({3}), Shape({2, 3})}, false, Shape({2, 3}).toString()},
        {{Shape({0, 3}), Shape({1, 3})}, false, Shape({0, 3}).toString()},
        {{Shape({0}), Shape({2})}, false, "Unacceptable broadcast size pair: [0, 2]"},
        {{Shape({2, 3}), Shape({4, 3})}, false, "Unacceptable broadcast size pair [output:"},
        {{Shape({2, 3, 4, 5, 6}), Shape({3, 1, 5, 6})}, true, "Unsupported size pair. [virtual shape] "},
        {{Shape({2, 3, 4, 5, 6}), Shape({3, 1, 5, 6})}, false, Shape({2, 3, 4, 5, 6}).toString()},
        {{Shape({2, 3, 4, 5, 6}), Shape({1, 4, 5, 6})}, true, Shape({2, 3, 4, 5, 6}).toString()},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = core::LayerBase::createBroadcastedShape(blobs(instance, c.in), c.virtualShape).toString();
        } catch (const Util::Exceptions::TovraInvalidLayer& e) {
            EXPECT_EQ(e.errorCode(), -10);
            // Cutting the message to the expected length makes this a prefix comparison; a wrong
            // success or a wrong error still differs from the expected text.
            got = std::string(e.what()).substr(0, c.result.size());
        }
        EXPECT_EQ(got, c.result);
    }
}

TEST(LayerBase, ListAccess) {
    auto instance = TovraInstance::create();
    auto list = blobs(instance, {Shape({1}), Shape({2})});
    // A null entry and index 3 of a two-entry list must give the same error.
    list[1] = nullptr;
    EXPECT_EQ(core::LayerBase::getAt(list, 0)->getName(), "a");
    EXPECT_EQ(errorText([&] { core::LayerBase::getAt(list, 3); }), "Blob lock failed/out of index.");
    EXPECT_EQ(errorText([&] { core::LayerBase::getAt(list, 1); }), "Blob lock failed/out of index.");
    EXPECT_EQ(core::LayerBase::tryGetAt(list, 3), nullptr);
    EXPECT_FALSE(core::LayerBase::tryGetTensorAt(list, 1));
    // With {1} the null entry alone is examined and does not count against constness; without it,
    // blob a, which was not marked constant, makes the answer false.
    EXPECT_TRUE(core::LayerBase::isAllConstant(list, {1}));
    EXPECT_FALSE(core::LayerBase::isAllConstant(list));
}

}  // namespace
}  // namespace test
}  // namespace tovra
