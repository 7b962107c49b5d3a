/*
 * Checks how BlobManager turns names and positions into blobs. A manager is built from a
 * name-to-blob map, an ordered name list that may repeat a name or hold one with no blob, and
 * separate input and output lists. The first test covers lookups and their errors, the second the
 * order in which additions and removals take effect.
 */
#include <gtest/gtest.h>

#include "core/graph/blob_manager.h"
#include "graph_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::Blob;
using core::graph::BlobManager;

TEST(BlobManager, LookupsByIndexAndName) {
    auto instance = TovraInstance::create();
    auto a = std::make_shared<Blob>("a", instance);
    auto b = std::make_shared<Blob>("b", instance);
    auto c = std::make_shared<Blob>("c", instance);
    // "gone" is listed but has no blob; "a" is listed twice.
    BlobManager manager({{"a", a}, {"b", b}, {"c", c}}, {"a", "b", "gone", "c", "a"}, {nullptr, a, b}, {c}, {});
    // The count is of list positions, not blobs: three blobs, but five listed names.
    EXPECT_EQ(manager.getBlobCount(), 5u);
    // A name listed twice resolves to its last position, here 4 and not 0.
    EXPECT_EQ(manager.findBlobIndexByName("a"), 4u);
    EXPECT_EQ(manager.get(0u), a);
    EXPECT_EQ(manager.get(4u), a);
    EXPECT_EQ(errorText([&] { manager.get(5u); }), "Blob index is out of range.");
    EXPECT_EQ(errorText([&] { manager.get(2u); }), "This blob is removed.");
    try {
        manager.findBlobIndexByName("zz");
        ADD_FAILURE();
    } catch (const Util::Exceptions::TovraNotFound& e) {
        EXPECT_EQ(e.errorCode(), -12);
        EXPECT_STREQ(e.what(), "not found blob name:zz");
    }
    // Empty input entries are skipped without shifting positions.
    EXPECT_EQ(manager.getInputIndexByName("b"), 2u);
    EXPECT_EQ(errorText([&] { manager.getInput(3); }), "Input index is out of range.");
    EXPECT_EQ(errorText([&] { manager.getOutput(1); }), "Output index is out of range.");
    manager.removeInput("zz");
    EXPECT_EQ(manager.getInputs().size(), 3u);
    // Unlike the null entry, a removed input does shift the rest: {null, a, b} becomes {null, b}.
    manager.removeInput("a");
    EXPECT_EQ(manager.getInputIndexByName("b"), 1u);
    EXPECT_EQ(errorText([&] { manager.getInputIndexByName("a"); }), "This blob is not Input Layer");
    EXPECT_TRUE(manager.has("a"));
}

// Removals are applied at the next query: every occurrence listed before
// the removal goes, a name added again afterwards stays.
TEST(BlobManager, RemovalsSettleAtTheNextQuery) {
    auto instance = TovraInstance::create();
    auto a = std::make_shared<Blob>("a", instance);
    auto b = std::make_shared<Blob>("b", instance);
    auto c = std::make_shared<Blob>("c", instance);
    BlobManager manager({{"a", a}, {"b", b}, {"c", c}}, {"a", "b", "c", "a"}, {}, {}, {});
    manager.removeName("a");
    manager.addName("a");
    manager.removeName("b");
    manager.addName("d");
    // From a, b, c, a: removing "a" leaves b, c; adding it gives b, c, a; removing "b" and adding
    // "d" ends at c, a, d.
    EXPECT_EQ(manager.keys(), (std::vector<std::string>{"c", "a", "d"}));
    EXPECT_EQ(manager.getBlobCount(), 3u);
    EXPECT_EQ(manager.findBlobIndexByName("a"), 1u);
    EXPECT_EQ(manager.get(0u), c);
    manager.removeName("a");
    manager.addName("a");
    manager.removeName("a");
    EXPECT_EQ(manager.keys(), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(manager.findBlobIndexByName("c"), 0u);
}

}  // namespace
}  // namespace test
}  // namespace tovra
