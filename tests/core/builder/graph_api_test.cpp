/*
 * Edits small graphs through GraphAPI and checks that blobs, layers and the execution list still
 * agree with each other afterwards. Most tests build a graph with GraphMaker, apply port, blob or
 * layer edits, and compare text snapshots taken by facts() with expected lines. Later tests also
 * run inferences between or after edits, to show that the next run follows the edited graph and
 * not what an earlier run saw. The edits depend on order: a port must exist before a blob is
 * connected to it, and a blob must be cut from its ports before it can be removed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "../graph/test_graph.h"
#include "core/builder/graph_api.h"
#include "core/fuse/fuse.h"

namespace tovra {
namespace test {
namespace {

using core::GraphAPI;
using Shape = TensorUtil::Shape;
using Names = std::vector<std::string>;
using Facts = std::map<std::string, std::string>;

// An empty list gives an empty text, which is why a layer without links prints as "prod[] cons[]".
// The space goes in only once some text is there, so {"B", "C"} becomes "B C" with no blank at
// either end.
std::string joined(const Names& names) {
    std::string text;
    for (const auto& n : names)
        text += (text.empty() ? "" : " ") + n;
    return text;
}

// A port without a blob prints as "-" and keeps its place, so a cut port can be told from a
// missing one: "in[- a]" is two ports with the first one cut, "in[a]" is a single port.
template <class Ports>
std::string portNames(const Ports& ports) {
    Names names;
    for (const auto& p : ports)
        names.push_back(p ? p->getName() : "-");
    return joined(names);
}

// Every record the editing operations touch, one line per blob and layer:
//   "blob:a"  -> "A>B C"                     producer > consumer set
//   "layer:A" -> "in[x] out[a] prod[] cons[B]" ports and LayerInfo lists
//   "order"   -> the execution list; "index:a" -> the blob index
Facts facts(core::Graph& graph) {
    Facts f;
    core::graph::BlobManager& blobs = graph.getBlobManager();
    for (const auto& entry : blobs) {
        // The producer and consumer names are reached through the attorney class the graph builder
        // uses. Consumers print in the order of their container, not the order of connecting: B
        // connected to a2 after D still gives "A>B D".
        const core::BlobInfo& info = core::AttorneyToBlobForGraphBuilder::getLayerInfo(*entry.second);
        f["blob:" + entry.first] = info.producer + ">" + joined(Names(info.consumers.begin(), info.consumers.end()));
    }
    // Having the indices in the snapshot lets a comparison of whole snapshots notice a
    // renumbering, even when every link stayed the same.
    for (const auto& entry : blobs)
        f["index:" + entry.first] = std::to_string(blobs.findBlobIndexByName(entry.first));
    core::graph::LayerManager& layers = graph.getLayerManager();
    for (const auto& entry : layers.byName) {
        const auto& layer = entry.second;
        Names producers, consumers;
        // A registered layer may lack a record, and its lists then stay empty. Producers are held
        // weakly, so one that is gone prints as "?" instead of being dereferenced.
        if (layers.layerInfos.count(entry.first)) {
            for (const auto& p : layers.getLayerInfo(entry.first)->producers)
                producers.push_back(p.lock() ? p.lock()->getName() : "?");
            for (const auto& c : layers.getLayerInfo(entry.first)->consumers)
                consumers.push_back(c ? c->getName() : "?");
        }
        f["layer:" + entry.first] = "in[" + portNames(layer->getInputs()) + "] out[" +
                                    portNames(layer->getOutputs()) + "] prod[" + joined(producers) + "] cons[" +
                                    joined(consumers) + "]";
    }
    // The list can hold two layers of one name while the "layer:" entries, taken from the name
    // map, show just the registered one. InsertAndRemoveLayers relies on this difference when it
    // expects "B B" in the order.
    f["order"] = joined(order(layers));
    return f;
}

// Compares just the keys that are listed, so a case names the records it cares about and leaves
// the rest unchecked. A key absent from the graph reads as an empty text and fails against any
// non-empty expectation. Tests that must prove nothing changed compare two facts() maps directly
// instead.
void expectFacts(core::Graph& graph, const Facts& expected, const std::string& what) {
    Facts actual = facts(graph);
    for (const auto& e : expected)
        EXPECT_EQ(actual[e.first], e.second) << what << ", " << e.first;
}

// The lookup happens at the time of the call, so one edit function can serve each freshly built
// graph without holding on to blobs of an earlier one.
std::shared_ptr<core::Blob> blobOf(core::Graph& graph, const std::string& name) {
    return graph.getBlobManager().get(name);
}

// Returns the layer currently registered under the name. Once another layer of that name is
// inserted, the earlier one can't be reached this way, so a test has to fetch it beforehand.
std::shared_ptr<core::LayerBase> layerOf(core::Graph& graph, const std::string& name) {
    return graph.getLayerManager().get(name);
}

// Takes the instance weakly, so the caller must hold the owning pointer for as long as the graph
// is used; the tests keep it in a local variable and OneAdd in a member.
GraphMaker makerFor(std::weak_ptr<TovraInstance> instance) {
    GraphMaker maker;
    maker.instance = std::move(instance);
    return maker;
}

// The maker records producers only of blobs that some layer reads; the
// builder records them for every output.
std::unique_ptr<core::Graph> built(GraphMaker& maker,
                                   std::shared_ptr<core::GraphParameter> parameter = core::GraphParameter::create()) {
    auto graph = maker.build(std::move(parameter));
    for (const auto& layer : graph->getLayerManager())
        for (const auto& output : layer->getOutputs())
            core::AttorneyToBlobForGraphBuilder::getLayerInfo(*output).producer = layer->getName();
    return graph;
}

// A writes a and a2 from x; B and C read a; D reads a2.
struct Fan {
    // b, c and d are graph outputs, while a and a2 are intermediate blobs. The layers add 0
    // because the tests on this graph look at its wiring and run no inference.
    explicit Fan(std::weak_ptr<TovraInstance> instance) : g(makerFor(instance)) {
        g.input("x", Shape({2}));
        g.output("b");
        g.output("c");
        g.output("d");
        g.add("A", {"x"}, {"a", "a2"}, std::make_shared<AddLayer>(0));
        g.add("B", {"a"}, {"b"}, std::make_shared<AddLayer>(0));
        g.add("C", {"a"}, {"c"}, std::make_shared<AddLayer>(0));
        g.add("D", {"a2"}, {"d"}, std::make_shared<AddLayer>(0));
        graph = built(g);
    }
    GraphMaker g;
    std::unique_ptr<core::Graph> graph;
};

// Pins the starting records that the edit cases below are to be read against. A's consumer list
// joins the readers of both its outputs, B and C through a and D through a2, and x has an empty
// producer because no layer writes it.
TEST(GraphAPI, FixtureRecordsAsBuilt) {
    auto instance = TovraInstance::create();
    Fan fan(instance);
    expectFacts(*fan.graph,
                {{"blob:a", "A>B C"},
                 {"blob:a2", "A>D"},
                 {"blob:x", ">A"},
                 {"layer:A", "in[x] out[a a2] prod[] cons[B C D]"},
                 {"layer:B", "in[a] out[b] prod[A] cons[]"},
                 {"order", "A B C D"}},
                "as built");
}

// A link is recorded three times: in the blob's names, in the producer layer's consumers and in
// the consumer layer's producers. Each case makes one edit and checks the sides it touches, since
// a side left behind would mislead later sorting or removal.
TEST(GraphAPI, PortEditsKeepProducerAndConsumerRecords) {
    auto instance = TovraInstance::create();
    struct Case {
        const char* what;
        std::function<void(GraphAPI&, core::Graph&)> edit;
        Facts expected;
    };
    const Case cases[] = {
        {"output with two consumers cut; the consumer of the other output stays once",
         [](GraphAPI& api, core::Graph& g) { api.disconnect_blob_from_output(layerOf(g, "A"), blobOf(g, "a"), 0); },
         {{"blob:a", ">B C"},
          {"layer:A", "in[x] out[- a2] prod[] cons[D]"},
          {"layer:B", "in[a] out[b] prod[] cons[]"},
          {"layer:C", "in[a] out[c] prod[] cons[]"},
          {"layer:D", "in[a2] out[d] prod[A] cons[]"}}},
        {"one consumer's input cut; the other consumers keep their order",
         [](GraphAPI& api, core::Graph& g) { api.disconnect_blob_from_input(layerOf(g, "B"), blobOf(g, "a"), 0); },
         {{"blob:a", "A>C"},
          {"layer:A", "in[x] out[a a2] prod[] cons[C D]"},
          {"layer:B", "in[-] out[b] prod[] cons[]"}}},
        {"new input port connected to a produced blob",
         [](GraphAPI& api, core::Graph& g) {
             // B is built with one input, so position 1 exists only after the port is added. Layer
             // lists grow by one entry per connected port: B now stands twice in A's consumers and
             // A twice in B's producers, while the blob's own consumer names list B once.
             api.add_input_port(layerOf(g, "B"));
             api.connect_blob_to_input(layerOf(g, "B"), blobOf(g, "a2"), 1);
         },
         {{"blob:a2", "A>B D"},
          {"layer:A", "in[x] out[a a2] prod[] cons[B C D B]"},
          {"layer:B", "in[a a2] out[b] prod[A A] cons[]"}}},
        {"new output port connected to a read blob",
         [](GraphAPI& api, core::Graph& g) {
             // Cutting a at A leaves it without a producer but keeps its readers B and C.
             // Connecting it to D then has to hand those readers over: they move into D's
             // consumers, and their producer becomes D.
             api.disconnect_blob_from_output(layerOf(g, "A"), blobOf(g, "a"), 0);
             api.add_output_port(layerOf(g, "D"));
             api.connect_blob_to_output(layerOf(g, "D"), blobOf(g, "a"), 1);
         },
         {{"blob:a", "D>B C"},
          {"layer:D", "in[a2] out[d a] prod[A] cons[B C]"},
          {"layer:B", "in[a] out[b] prod[D] cons[]"}}},
        // A layer reading a blob twice still reads it after one port is cut.
        {"same blob on two ports, one cut",
         [](GraphAPI& api, core::Graph& g) {
             // With a on ports 0 and 1, B stands twice in A's consumers. Cutting port 0 leaves
             // both entries and both producer entries in place, because the link as a whole still
             // exists through port 1.
             api.add_input_port(layerOf(g, "B"));
             api.connect_blob_to_input(layerOf(g, "B"), blobOf(g, "a"), 1);
             api.disconnect_blob_from_input(layerOf(g, "B"), blobOf(g, "a"), 0);
         },
         {{"blob:a", "A>B C"},
          {"layer:A", "in[x] out[a a2] prod[] cons[B C D B]"},
          {"layer:B", "in[- a] out[b] prod[A A] cons[]"}}},
        {"same blob on two ports, both cut",
         [](GraphAPI& api, core::Graph& g) {
             // The second cut removes the last port through which B reads a, so now every
             // duplicate goes at once: A's consumers drop from "B C D B" to "C D" and B's
             // producers become empty.
             api.add_input_port(layerOf(g, "B"));
             api.connect_blob_to_input(layerOf(g, "B"), blobOf(g, "a"), 1);
             api.disconnect_blob_from_input(layerOf(g, "B"), blobOf(g, "a"), 0);
             api.disconnect_blob_from_input(layerOf(g, "B"), blobOf(g, "a"), 1);
         },
         {{"blob:a", "A>C"}, {"layer:A", "in[x] out[a a2] prod[] cons[C D]"}, {"layer:B", "in[- -] out[b] prod[] cons[]"}}},
        // D reading a as well as a2 still depends on A once a is cut at A.
        {"consumer of two outputs keeps its producer when one is cut",
         [](GraphAPI& api, core::Graph& g) {
             // D reads two outputs of A. After a is cut, A lists D once, through a2, whereas D's
             // producer list keeps both entries.
             api.add_input_port(layerOf(g, "D"));
             api.connect_blob_to_input(layerOf(g, "D"), blobOf(g, "a"), 1);
             api.disconnect_blob_from_output(layerOf(g, "A"), blobOf(g, "a"), 0);
         },
         {{"blob:a", ">B C D"},
          {"layer:A", "in[x] out[- a2] prod[] cons[D]"},
          {"layer:D", "in[a2 a] out[d] prod[A A] cons[]"}}},
        // Taking a blob over before cutting it at the old producer keeps the
        // new producer recorded.
        {"output taken over, then cut at the old producer",
         [](GraphAPI& api, core::Graph& g) {
             // The reverse order of the earlier takeover, cut then connect, and it must end in the
             // same records. The late cut at A may not clear the producer name that D has just
             // written, nor unlink B and C from D.
             api.add_output_port(layerOf(g, "D"));
             api.connect_blob_to_output(layerOf(g, "D"), blobOf(g, "a"), 1);
             api.disconnect_blob_from_output(layerOf(g, "A"), blobOf(g, "a"), 0);
         },
         {{"blob:a", "D>B C"},
          {"layer:A", "in[x] out[- a2] prod[] cons[D]"},
          {"layer:B", "in[a] out[b] prod[D] cons[]"},
          {"layer:D", "in[a2] out[d a] prod[A] cons[B C]"}}},
    };
    // Each case gets a graph of its own, so its edit starts from the records pinned in
    // FixtureRecordsAsBuilt and not from what the previous case left.
    for (const Case& c : cases) {
        Fan fan(instance);
        GraphAPI api(*fan.graph);
        c.edit(api, *fan.graph);
        expectFacts(*fan.graph, c.expected, c.what);
    }
}

TEST(GraphAPI, PortPositionOutsideThePortsChangesNothing) {
    auto instance = TovraInstance::create();
    using Edit = void (GraphAPI::*)(std::shared_ptr<core::LayerBase>, std::shared_ptr<core::Blob>, int);
    // The four edits share one signature, which lets a single loop try each of them with the same
    // bad positions.
    const std::pair<const char*, Edit> edits[] = {
        {"connect input", &GraphAPI::connect_blob_to_input},
        {"connect output", &GraphAPI::connect_blob_to_output},
        {"disconnect input", &GraphAPI::disconnect_blob_from_input},
        {"disconnect output", &GraphAPI::disconnect_blob_from_output},
    };
    for (const auto& edit : edits)
        for (int n : {-1, 1, 2}) {
            Fan fan(instance);
            GraphAPI api(*fan.graph);
            // The whole snapshot is kept, not a selection, so an edit that changes any record
            // before it throws is caught. Position 1 is the first one past B's single port, and -1
            // covers negative values.
            const Facts before = facts(*fan.graph);
            // B has one input and one output port.
            EXPECT_THROW((api.*edit.second)(layerOf(*fan.graph, "B"), blobOf(*fan.graph, "a"), n), std::out_of_range)
                << edit.first << " " << n;
            EXPECT_EQ(facts(*fan.graph), before) << edit.first << " " << n;
        }
}

TEST(GraphAPI, QueriesOnBlobsAndLayers) {
    auto instance = TovraInstance::create();
    Fan fan(instance);
    core::Graph& g = *fan.graph;
    GraphAPI api(g);

    EXPECT_EQ(api.find_layer_with_output_blob("a"), layerOf(g, "A"));
    // A graph input is known to the graph but written by no layer, so it gives the same null
    // answer as an unknown name.
    EXPECT_EQ(api.find_layer_with_output_blob("x"), nullptr);
    EXPECT_EQ(api.find_layer_with_output_blob("nothing"), nullptr);
    const auto readers = api.find_layer_with_input_blob("a");
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0], layerOf(g, "B"));
    EXPECT_EQ(readers[1], layerOf(g, "C"));
    EXPECT_TRUE(api.find_layer_with_input_blob("d").empty());
    EXPECT_TRUE(api.find_layer_with_input_blob("nothing").empty());

    // Null is reported as not being free of connections, which agrees with remove_blob refusing a
    // null blob in the refusal test below.
    EXPECT_FALSE(api.has_no_connection(nullptr));
    EXPECT_FALSE(api.has_no_connection(blobOf(g, "x")));  // read only
    EXPECT_FALSE(api.has_no_connection(blobOf(g, "d")));  // written only
    auto loose = std::make_shared<core::Blob>("loose", instance);
    EXPECT_TRUE(api.has_no_connection(loose));

    EXPECT_TRUE(api.is_graph_input(blobOf(g, "x")));
    EXPECT_FALSE(api.is_graph_input(blobOf(g, "a")));
    EXPECT_TRUE(api.is_graph_output(blobOf(g, "c")));
    EXPECT_FALSE(api.is_graph_output(blobOf(g, "a2")));
    // Membership is by object, not by name.
    EXPECT_FALSE(api.is_graph_input(std::make_shared<core::Blob>("x", instance)));
    EXPECT_FALSE(api.is_graph_input(nullptr));
}

TEST(GraphAPI, RefusalsCarryTheirTextsAndChangeNothing) {
    auto instance = TovraInstance::create();
    Fan fan(instance);
    core::Graph& g = *fan.graph;
    GraphAPI api(g);
    const Facts before = facts(g);

    // A -> B through a only; A -> E through a and a2.
    EXPECT_NO_THROW(api.check_multiple_blobs_exist_between_layers(layerOf(g, "A"), layerOf(g, "B")));
    // The check has a direction: from B to A no blob passes, and that is accepted just like a
    // single one.
    EXPECT_NO_THROW(api.check_multiple_blobs_exist_between_layers(layerOf(g, "B"), layerOf(g, "A")));
    auto e = std::make_shared<AddLayer>(0);
    e->construct("E", 1, instance);
    // E gets its inputs directly and is not inserted, so the graph's records know nothing of it.
    // Blob a is listed twice on purpose; together with a2 that makes two different blobs coming
    // from A.
    e->inputs = {blobOf(g, "a"), blobOf(g, "a2"), blobOf(g, "a")};
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string text;
        int code;
    };
    const Case cases[] = {
        {"two blobs between layers",
         [&] { api.check_multiple_blobs_exist_between_layers(layerOf(g, "A"), e); },
         "Multiple blobs exist between layers. This operation is not yet implemented. Please run with Fuse disabled",
         -15},
        {"add_layer", [&] { api.add_layer(e); }, "add_layer is not implemented", -15},
        {"remove a read blob", [&] { api.remove_blob(blobOf(g, "a")); }, "Blob has connection. Cannot remove blob.",
         -128},
        {"remove a written-only blob", [&] { api.remove_blob(blobOf(g, "d")); },
         "Blob has connection. Cannot remove blob.", -128},
        {"remove nothing", [&] { api.remove_blob(nullptr); }, "Blob has connection. Cannot remove blob.", -128},
    };
    // All cases share one graph and one snapshot, so a refused call that still altered something
    // fails here and in the cases after it.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Util::Exceptions::TovraException& ex) {
            EXPECT_EQ(ex.errorDetail(), c.text) << c.what;
            EXPECT_EQ(ex.errorCode(), c.code) << c.what;
        }
        EXPECT_EQ(facts(g), before) << c.what;
    }
}

TEST(GraphAPI, AddAndRemoveBlobsRenumber) {
    auto instance = TovraInstance::create();
    GraphMaker maker = makerFor(instance);
    maker.input("x", Shape({2}));
    maker.output("y");
    maker.add("L", {"x"}, {"y"}, std::make_shared<AddLayer>(0));
    auto graph = built(maker);
    GraphAPI api(*graph);
    std::map<std::string, std::shared_ptr<core::Blob>> made;
    for (const char* name : {"a", "b", "c"}) {
        made[name] = std::make_shared<core::Blob>(name, instance);
        api.add_blob(made[name]);
    }
    // x and y come first with indices 0 and 1, and added blobs follow in the order of adding: a is
    // 2, b is 3, c is 4.
    EXPECT_EQ(graph->getBlobCount(), 5u);
    EXPECT_EQ(graph->findBlobIndexByName("b"), 3u);
    EXPECT_EQ(graph->getBlobByIndex(4), made["c"]);

    // Removal closes the gap: a stays at 2 and c moves from 4 to 3. An index kept from before a
    // removal may therefore point to another blob.
    api.remove_blob(made["b"]);
    EXPECT_EQ(graph->getBlobCount(), 4u);
    EXPECT_EQ(graph->findBlobIndexByName("a"), 2u);
    EXPECT_EQ(graph->findBlobIndexByName("c"), 3u);
    EXPECT_EQ(graph->getBlobByIndex(3), made["c"]);
    EXPECT_EQ(errorText([&] { graph->findBlobIndexByName("b"); }), "not found blob name:b");

    // An input comes off the input list with its blob, once nothing reads it.
    auto x = blobOf(*graph, "x");
    EXPECT_EQ(errorText([&] { api.remove_blob(x); }), "Blob has connection. Cannot remove blob.");
    // Cutting the only reader is what makes x removable. With x gone, the output y moves to index
    // 0, a to 1 and c to 2.
    api.disconnect_blob_from_input(layerOf(*graph, "L"), x, 0);
    api.remove_blob(x);
    EXPECT_EQ(graph->getInputCount(), 0u);
    EXPECT_EQ(graph->findBlobIndexByName("y"), 0u);
    EXPECT_EQ(graph->findBlobIndexByName("c"), 2u);

    // A blob written only: free once its producer port is cut.
    auto y = blobOf(*graph, "y");
    api.disconnect_blob_from_output(layerOf(*graph, "L"), y, 0);
    EXPECT_TRUE(api.has_no_connection(y));
    api.remove_blob(y);
    // Of the five blobs b, x and y have been removed, which leaves a and c.
    EXPECT_EQ(graph->getBlobCount(), 2u);
}

TEST(GraphAPI, InsertAndRemoveLayers) {
    auto instance = TovraInstance::create();
    Fan fan(instance);
    core::Graph& g = *fan.graph;
    GraphAPI api(g);
    auto& layers = g.getLayerManager();

    // Positions refer to the list at the moment of each insertion. After F at the front and Z at
    // the end it reads F A B C D Z, so two steps from the start is the place before B, where M
    // goes.
    auto first = std::make_shared<AddLayer>(0);
    first->construct("F", 1, instance);
    api.insert_layer(layers.begin(), first);
    auto last = std::make_shared<AddLayer>(0);
    last->construct("Z", 1, instance);
    api.insert_layer(layers.end(), last);
    auto middle = std::make_shared<AddLayer>(0);
    middle->construct("M", 1, instance);
    api.insert_layer(std::next(layers.begin(), 2), middle);
    expectFacts(g, {{"order", "F A M B C D Z"}, {"layer:M", "in[] out[] prod[] cons[]"}}, "inserted");

    // The same name again: the map and a fresh record go to the newcomer,
    // the old layer stays listed until it is removed.
    auto oldB = layerOf(g, "B");
    auto newB = std::make_shared<AddLayer>(5);
    newB->construct("B", 1, instance);
    // Three steps from the start lies just before the old B, so the two layers of that name stand
    // side by side with the newcomer first.
    api.insert_layer(std::next(layers.begin(), 3), newB);
    EXPECT_EQ(layerOf(g, "B"), newB);
    expectFacts(g, {{"order", "F A M B B C D Z"}, {"layer:B", "in[] out[] prod[] cons[]"}}, "replaced");

    // Removing the old one leaves the newcomer registered.
    api.remove_layer(oldB);
    EXPECT_EQ(layerOf(g, "B"), newB);
    EXPECT_TRUE(layers.layerInfos.count("B"));
    // One B is left. Removal has to go by object here: going by name would have dropped the
    // newcomer's registration along with the old layer.
    EXPECT_EQ(facts(g)["order"], "F A M B C D Z");
    EXPECT_EQ(*layers.begin(), first);

    for (const auto& layer : {first, middle, last, std::shared_ptr<AddLayer>(newB)})
        api.remove_layer(layer);
    // The newcomer B was the last layer of that name, so this time the name and its record
    // disappear as well.
    EXPECT_EQ(facts(g)["order"], "A C D");
    EXPECT_FALSE(layers.has("B"));
    EXPECT_FALSE(layers.layerInfos.count("M"));
}

TEST(GraphAPI, ConstantBlobs) {
    auto instance = TovraInstance::create();
    for (bool removeInputInitializers : {false, true}) {
        GraphMaker maker = makerFor(instance);
        maker.input("x", Shape({2}));
        maker.weight("w", Shape({2}), {10, 20});
        maker.weight("v", Shape({2}), {1, 1});
        maker.inputs.push_back(maker.blob("v"));  // an initializer listed as input too
        maker.output("y");
        maker.add("L", {"x", "w"}, {"y"}, std::make_shared<AddLayer>(0));
        auto parameter = core::GraphParameter::create();
        parameter->removeInputInitializers = removeInputInitializers;
        auto graph = built(maker, parameter);
        GraphAPI api(*graph);
        const std::string what = removeInputInitializers ? "remove input initializers" : "keep them";

        EXPECT_TRUE(api.is_truely_constant(blobOf(*graph, "w"))) << what;
        // The expected answer for v is the opposite of the flag: v counts as constant when the
        // flag is false and not when it is true. The weight w, which is not on the input list, is
        // constant in both runs.
        EXPECT_EQ(api.is_truely_constant(blobOf(*graph, "v")), !removeInputInitializers) << what;
        EXPECT_FALSE(api.is_truely_constant(blobOf(*graph, "x"))) << what;
        EXPECT_FALSE(api.is_truely_constant(nullptr)) << what;
    }

    GraphMaker maker = makerFor(instance);
    maker.input("x", Shape({2}));
    maker.weight("w", Shape({2}), {10, 20});
    maker.output("y");
    maker.add("L", {"x", "w"}, {"y"}, std::make_shared<AddLayer>(0));
    auto graph = built(maker);
    graph->updateShape(true);
    GraphAPI api(*graph);
    auto w = blobOf(*graph, "w");
    api.update_constant_blob_tensor(w, makeTensor(Shape({2}), {100, 200}, instance));
    EXPECT_TRUE(w->isConstant());
    EXPECT_EQ(values(static_cast<const core::Blob&>(*w).toTensor()), (std::vector<float>{100, 200}));

    // A tensor of the wrong shape is refused and the weight stays a constant.
    EXPECT_NE(errorText([&] { api.update_constant_blob_tensor(w, makeTensor(Shape({3}), {1, 2, 3}, instance)); })
                  .find("Shape is mismatch"),
              std::string::npos);
    EXPECT_TRUE(w->isConstant());
    EXPECT_EQ(values(static_cast<const core::Blob&>(*w).toTensor()), (std::vector<float>{100, 200}));

    graph->setInput(0, makeTensor(Shape({2}), {1, 2}, instance));
    graph->infer();
    // Null means the byte count is not asked for; the length of 2 comes from the shape. The result
    // is x + w = {1 + 100, 2 + 200}, so the inference reads the replaced weight; the old one would
    // give {11, 22}.
    const float* y = graph->getOutputBuffer(0, nullptr);
    EXPECT_EQ(std::vector<float>(y, y + 2), (std::vector<float>{101, 202}));
}

// x -> A(+1) -> h -> B(+w) -> k -> C(+2) -> y, w = [10, 20]: A and B are
// replaced by one layer F(+1) reading x and w, the way a fusion pass does.
// A reads x and writes y = x + 1; feed() sets x and runs an inference.
struct OneAdd {
    OneAdd() : maker(makerFor(instance)) {
        maker.input("x", Shape({2}));
        maker.output("y");
        a = maker.add("A", {"x"}, {"y"}, std::make_shared<AddLayer>(1));
        graph = built(maker);
        graph->updateShape(true);
    }
    void feed() {
        graph->setInput(0, makeTensor(Shape({2}), {1, 2}, instance));
        graph->infer();
    }
    // Members are initialized in the order of declaration, so the instance must stand before
    // maker, whose initializer uses it. It also outlives the graph, which is declared last and so
    // destroyed first.
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    GraphMaker maker;
    std::shared_ptr<AddLayer> a;
    std::unique_ptr<core::Graph> graph;
};

// Every inference clears the update flag of the blobs that are neither inputs
// nor initializers nor constants, blobs added after an inference included.
TEST(GraphAPI, BlobAddedAfterAnInferenceIsResetByTheNext) {
    OneAdd net;
    // The first inference has to come before the blob is added: a list of blobs gathered in that
    // run would not contain n, and the second run would leave its flag set.
    net.feed();
    auto added = std::make_shared<core::Blob>("n", net.instance);
    added->setDatatype(Util::Protobufmodel::FLOAT);
    added->setShape(Shape({2}));
    added->setTensor(makeTensor(Shape({2}), {3, 4}, net.instance));
    added->commit();
    // Without this check the expectation after the next inference could pass on a blob whose flag
    // was not set to begin with.
    ASSERT_TRUE(added->isUpdated());
    GraphAPI(*net.graph).add_blob(added);
    net.feed();
    EXPECT_FALSE(added->isUpdated());
    EXPECT_TRUE(blobOf(*net.graph, "y")->isUpdated());
}

// A layer taken out and put back between inferences gets a fresh record;
// the next inference marks that record, not the one the removal dropped.
TEST(GraphAPI, ReinsertedLayerHasItsNewRecordMarked) {
    OneAdd net;
    net.feed();
    auto& layers = net.graph->getLayerManager();
    ASSERT_TRUE(layers.getLayerInfo("A")->computed);
    GraphAPI api(*net.graph);
    // The layer's ports are left connected, so it can go back in and run without being wired
    // again. Its run count belongs to the layer and not to the record, hence 2 after two
    // inferences although the record is new.
    api.remove_layer(net.a);
    api.insert_layer(layers.begin(), net.a);
    ASSERT_FALSE(layers.getLayerInfo("A")->computed);
    net.feed();
    EXPECT_TRUE(layers.getLayerInfo("A")->computed);
    EXPECT_EQ(net.a->runs, 2);
}

// A layer put in the place of another between inferences runs instead of it,
// in a graph of the same size.
TEST(GraphAPI, LayerSwappedBetweenInferencesRunsInstead) {
    OneAdd net;
    net.feed();
    GraphAPI api(*net.graph);
    auto x = blobOf(*net.graph, "x");
    auto y = blobOf(*net.graph, "y");
    // Both ports are cut first, so x and y carry no trace of A when B is connected to them.
    api.disconnect_blob_from_output(net.a, y, 0);
    api.disconnect_blob_from_input(net.a, x, 0);
    api.remove_layer(net.a);
    auto b = std::make_shared<AddLayer>(10);
    b->construct("B", 1, net.instance);
    // Creates one input and one output port; without them the two connect calls below would have
    // no position 0 to fill.
    b->init_io(1, 1);
    auto& layers = net.graph->getLayerManager();
    api.insert_layer(layers.begin(), b);
    api.connect_blob_to_input(b, x, 0);
    api.connect_blob_to_output(b, y, 0);
    net.feed();
    // A ran in the first inference only. The output {1 + 10, 2 + 10} confirms that B computed the
    // second one, since A would have given {2, 3}.
    EXPECT_EQ(net.a->runs, 1);
    EXPECT_EQ(b->runs, 1);
    const float* out = net.graph->getOutputBuffer(0, nullptr);
    EXPECT_EQ(std::vector<float>(out, out + 2), (std::vector<float>{11, 12}));
}

// Replaces A and B of the chain x, A(+1), h, B(+w), k, C(+2), y by a single layer F(+1) that reads
// x and w and writes k. It does so by hand with the API, once with plain buffers and once with
// release and reuse of intermediate blobs.
TEST(GraphAPI, ChainRewriteRunsWithTheSameOutputs) {
    auto instance = TovraInstance::create();
    struct Mode {
        const char* what;
        bool release, reuse;
    };
    const Mode modes[] = {{"plain", false, false}, {"release and reuse", true, true}};
    for (const Mode& mode : modes) {
        GraphMaker maker = makerFor(instance);
        maker.input("x", Shape({2}));
        maker.weight("w", Shape({2}), {10, 20});
        maker.output("y");
        auto a = maker.add("A", {"x"}, {"h"}, std::make_shared<AddLayer>(1));
        auto b = maker.add("B", {"h", "w"}, {"k"}, std::make_shared<AddLayer>(0));
        auto c = maker.add("C", {"k"}, {"y"}, std::make_shared<AddLayer>(2));
        auto parameter = core::GraphParameter::create();
        parameter->releaseIntermediateBlobs = mode.release;
        parameter->reuseIntermediateBuffers = mode.reuse;
        auto graph = built(maker, parameter);
        graph->updateShape(true);
        // The predicate answers false for each layer, and the order must come out unchanged, so
        // the rewrite below starts from the chain as built.
        core::fuse::apply_all(*graph, instance, [](std::shared_ptr<core::LayerBase>) { return false; });
        EXPECT_EQ(facts(*graph)["order"], "A B C") << mode.what;

        GraphAPI api(*graph);
        // Passes because h is the only blob between A and B; an exception here would fail the
        // test.
        api.check_multiple_blobs_exist_between_layers(a, b);
        auto& layers = graph->getLayerManager();
        auto f = std::make_shared<AddLayer>(1);
        f->construct("F", 1, instance);
        f->init_io(2, 1);
        // F goes in just before B, which keeps it ahead of C, the reader of k.
        api.insert_layer(std::find(layers.begin(), layers.end(), b), f);
        auto x = blobOf(*graph, "x"), h = blobOf(*graph, "h"), w = blobOf(*graph, "w"), k = blobOf(*graph, "k");
        api.connect_blob_to_input(f, x, 0);
        api.connect_blob_to_input(f, w, 1);
        api.connect_blob_to_output(f, k, 0);
        // F already writes k at this point, so cutting it at B must leave F as the producer, as in
        // the takeover case above.
        api.disconnect_blob_from_output(b, k, 0);
        api.disconnect_blob_from_input(b, w, 1);
        api.disconnect_blob_from_input(b, h, 0);
        api.disconnect_blob_from_output(a, h, 0);
        api.disconnect_blob_from_input(a, x, 0);
        api.remove_layer(a);
        api.remove_layer(b);
        // This has to follow the cuts at B's input and A's output, because a blob that is still
        // read or written is refused.
        api.remove_blob(h);
        expectFacts(*graph,
                    {{"order", "F C"},
                     {"blob:x", ">F"},
                     {"blob:w", ">F"},
                     {"blob:k", "F>C"},
                     {"layer:F", "in[x w] out[k] prod[] cons[C]"},
                     {"layer:C", "in[k] out[y] prod[F] cons[]"},
                     {"index:x", "0"},
                     {"index:w", "1"},
                     {"index:y", "2"},
                     {"index:k", "3"}},
                    mode.what);
        EXPECT_FALSE(graph->getBlobManager().has("h")) << mode.what;

        // The records alone give the same order again.
        layers.sort(graph->getBlobManager().getOutputs(), false, false);
        EXPECT_EQ(facts(*graph)["order"], "F C") << mode.what;

        // By hand, {1, 2} plus w = {10, 20} plus 1 gives {12, 23} in k, and C adds 2 for {14, 25}.
        // The second input gives {10, 21.5} and then {12, 23.5}. Running twice with different
        // inputs also shows that no value of the first run is left in a released or reused buffer.
        const std::vector<std::pair<std::vector<float>, std::vector<float>>> runs = {
            {{1, 2}, {14, 25}}, {{-1, 0.5f}, {12, 23.5f}}};
        for (const auto& run : runs) {
            graph->setInput(0, makeTensor(Shape({2}), run.first, instance));
            graph->infer();
            const float* y = graph->getOutputBuffer(0, nullptr);
            EXPECT_EQ(std::vector<float>(y, y + 2), run.second) << mode.what;
        }
        // F runs once per input. A and B stay at 0 because the rewrite was finished before the
        // first inference.
        EXPECT_EQ(f->runs, 2) << mode.what;
        EXPECT_EQ(a->runs + b->runs, 0) << mode.what;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
