// The pattern matcher over a hand-made node type: consumer counts, outputs
// without edges, a consumer reading one output twice, edges told apart by
// their conditions, a diamond, and bindings that a failed branch leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/fuse/fuse_pattern_chacker.h"

namespace tovra {
namespace test {
namespace {

// A layer of the toy graph: input slots name their producers, output slots
// list their readers (a reader of two slots appears once per slot).
struct Node {
    std::string name;
    std::string kind;
    std::vector<const Node*> producers;
    std::vector<std::vector<const Node*>> readers;
};

struct Toy {
    std::map<std::string, Node> nodes;

    Node& add(const std::string& name, const std::string& kind, unsigned outputs = 1) {
        Node& n = nodes[name];
        n.name = name;
        n.kind = kind;
        n.readers.resize(outputs);
        return n;
    }
    // to reads output slot `output` of from through its next input slot.
    void link(const std::string& from, unsigned output, const std::string& to) {
        nodes[to].producers.push_back(&nodes[from]);
        nodes[from].readers[output].push_back(&nodes[to]);
    }
    const Node* operator[](const std::string& name) { return &nodes[name]; }

    core::fuse::FusePatternChacker<const Node*> checker() {
        core::fuse::FusePatternChacker<const Node*> c;
        c.get_input_layer = [](const Node* n, unsigned slot) { return n->producers.at(slot); };
        // Each reader once, in name order, as the graph's lookup gives them.
        c.get_output_layers = [](const Node* n, unsigned slot) {
            std::vector<const Node*> r = n->readers.at(slot);
            std::sort(r.begin(), r.end(), [](const Node* a, const Node* b) { return a->name < b->name; });
            r.erase(std::unique(r.begin(), r.end()), r.end());
            return r;
        };
        c.get_output_count = [](const Node* n) { return static_cast<unsigned>(n->readers.size()); };
        return c;
    }
};

using Checker = core::fuse::FusePatternChacker<const Node*>;

std::function<bool(const Node* const&)> kind(const std::string& k) {
    return [k](const Node* const& n) { return n->kind == k; };
}

bool always(const Node* const&, int, const Node* const&, int) { return true; }

TEST(FusePatternChacker, ConsumerCountMustEqualEdgeCount) {
    Toy g;
    g.add("a", "A");
    g.add("b", "B");
    g.add("c", "C");
    g.link("a", 0, "b");
    Checker p = g.checker();
    p.add_layer("1_a", kind("A"));
    p.add_layer("2_b", kind("B"));
    p.add_connection("1_a", 0, "2_b", 0, always);
    EXPECT_TRUE(p.check("1_a", g["a"]));
    EXPECT_EQ(p.matched["2_b"], g["b"]);
    g.link("a", 0, "c");
    EXPECT_FALSE(p.check("1_a", g["a"]));
}

TEST(FusePatternChacker, OutputWithoutEdgesTakesAnyReaders) {
    Toy g;
    g.add("a", "A", 2);
    g.add("b", "B");
    g.add("c", "C");
    g.add("d", "C");
    g.link("a", 0, "b");
    g.link("a", 1, "c");
    g.link("a", 1, "d");
    Checker p = g.checker();
    p.add_layer("1_a", kind("A"));
    p.add_layer("2_b", kind("B"));
    p.add_connection("1_a", 0, "2_b", 0, always);
    EXPECT_TRUE(p.check("1_a", g["a"]));
    // A node without outputs cannot start an edge it lacks.
    Toy lone;
    lone.add("a", "A", 0);
    Checker q = lone.checker();
    q.add_layer("1_a", kind("A"));
    q.add_layer("2_b", kind("B"));
    q.add_connection("1_a", 0, "2_b", -1, always);
    EXPECT_FALSE(q.check("1_a", lone["a"]));
}

TEST(FusePatternChacker, ReaderOfOneOutputThroughTwoSlotsCountsOnce) {
    Toy g;
    g.add("a", "A");
    g.add("m", "M");
    g.link("a", 0, "m");
    g.link("a", 0, "m");
    for (int slot : {-1, 0, 1}) {
        Checker p = g.checker();
        p.add_layer("1_a", kind("A"));
        p.add_layer("2_m", kind("M"));
        p.add_connection("1_a", 0, "2_m", slot, always);
        EXPECT_TRUE(p.check("1_a", g["a"])) << "slot " << slot;
    }
}

TEST(FusePatternChacker, EdgesToldApartByConditionsInEitherNameOrder) {
    for (const auto& names : {std::make_pair("p", "q"), std::make_pair("q", "p")}) {
        Toy g;
        g.add("a", "A");
        g.add(names.first, "P");
        g.add(names.second, "Q");
        g.link("a", 0, "p");
        g.link("a", 0, "q");
        Checker c = g.checker();
        c.add_layer("1_a", kind("A"));
        c.add_layer("2_p", kind("P"));
        c.add_layer("3_q", kind("Q"));
        c.add_connection("1_a", 0, "2_p", 0, always);
        c.add_connection("1_a", 0, "3_q", 0, always);
        ASSERT_TRUE(c.check("1_a", g["a"])) << names.first;
        EXPECT_EQ(c.matched["2_p"]->kind, "P");
        EXPECT_EQ(c.matched["3_q"]->kind, "Q");
    }
}

TEST(FusePatternChacker, DiamondMeetsAtOneLayer) {
    Toy g;
    g.add("a", "A");
    g.add("b", "B");
    g.add("c", "C");
    g.add("d", "D");
    g.link("a", 0, "b");
    g.link("a", 0, "c");
    g.link("b", 0, "d");
    g.link("c", 0, "d");
    Checker p = g.checker();
    p.add_layer("1_a", kind("A"));
    p.add_layer("2_b", kind("B"));
    p.add_layer("3_c", kind("C"));
    p.add_layer("4_d", kind("D"));
    p.add_connection("1_a", 0, "2_b", -1, always);
    p.add_connection("1_a", 0, "3_c", -1, always);
    p.add_connection("2_b", 0, "4_d", -1, always);
    p.add_connection("3_c", 0, "4_d", -1, always);
    ASSERT_TRUE(p.check("1_a", g["a"]));
    EXPECT_EQ(p.matched["4_d"], g["d"]);
    // The two paths must meet at the same layer.
    Toy h;
    h.add("a", "A");
    h.add("b", "B");
    h.add("c", "C");
    h.add("d", "D");
    h.add("e", "D");
    h.link("a", 0, "b");
    h.link("a", 0, "c");
    h.link("b", 0, "d");
    h.link("c", 0, "e");
    Checker q = h.checker();
    q.layer_conditions = p.layer_conditions;
    q.connections = p.connections;
    EXPECT_FALSE(q.check("1_a", h["a"]));
}

TEST(FusePatternChacker, BindingOfAFailedBranchIsNeverUndone) {
    // a feeds x1 and x2; "2_n1" accepts either, but x1 leads on to a layer
    // "4_n3" refuses. The first assignment binds 2_n1 to x1 and fails; the
    // second, which would work (2_n1 = x2), meets that binding and fails.
    Toy g;
    g.add("a", "A");
    g.add("x1", "X");
    g.add("x2", "X");
    g.add("w1", "W");
    g.add("w2", "Z");
    g.link("a", 0, "x1");
    g.link("a", 0, "x2");
    g.link("x1", 0, "w1");
    g.link("x2", 0, "w2");
    Checker p = g.checker();
    p.add_layer("1_a", kind("A"));
    p.add_layer("2_n1", kind("X"));
    p.add_layer("3_n2", kind("X"));
    p.add_layer("4_n3", kind("Z"));
    p.add_connection("1_a", 0, "2_n1", 0, always);
    p.add_connection("1_a", 0, "3_n2", 0, always);
    p.add_connection("2_n1", 0, "4_n3", 0, always);
    EXPECT_FALSE(p.check("1_a", g["a"]));
    EXPECT_EQ(p.matched["2_n1"], g["x1"]);
    // A rejected node condition binds nothing.
    EXPECT_EQ(p.matched.count("4_n3"), 0u);
}

TEST(FusePatternChacker, EdgeConditionSeesBothEnds) {
    Toy g;
    g.add("a", "A");
    g.add("b", "B");
    g.link("a", 0, "b");
    Checker p = g.checker();
    std::vector<std::string> seen;
    p.add_layer("1_a", kind("A"));
    p.add_layer("2_b", kind("B"));
    p.add_connection("1_a", 0, "2_b", 0, [&seen](const Node* const& from, int out, const Node* const& to, int in) {
        seen.push_back(from->name + std::to_string(out) + to->name + std::to_string(in));
        return false;
    });
    EXPECT_FALSE(p.check("1_a", g["a"]));
    EXPECT_EQ(seen, std::vector<std::string>{"a0b0"});
    EXPECT_THROW(p.check("9_unknown", g["a"]), std::bad_function_call);
}

}  // namespace
}  // namespace test
}  // namespace tovra
