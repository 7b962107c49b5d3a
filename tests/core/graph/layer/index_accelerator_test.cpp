// The gather, scatter and where layers on an accelerator module: which cases are
// offered to it, when handles are remade, the fall-back of host data, and
// module results equal to the CPU's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "elementwise_test_util.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using TensorUtil::Shape;
using Util::Protobufmodel::BOOL;
using Util::Protobufmodel::FLOAT;
using Util::Protobufmodel::INT64;

// Sizes of a module shape as [w, z, y, x].
std::vector<unsigned> sizes4(const _DnnShape& s) { return {s.w, s.z, s.y, s.x}; }

// Position of an axis in the vectors made by sizes4. X shares the default branch with
// DNN_AXIS_NONE, so a handle made without an axis also gives 3; where and scatterND, which pass no
// axis, must not use this.
unsigned axisSlot(DnnAxis a) {
    switch (a) {
    case DNN_AXIS_W: return 0;
    case DNN_AXIS_Z: return 1;
    case DNN_AXIS_Y: return 2;
    default: return 3;
    }
}

// What a create call records for the later run. memories[0] is the destination, and the inputs
// follow in the order in which the create call lists them.
struct IndexHandle : FakeHandle {
    std::string kind;
    // Weak, so that a handle kept between runs does not keep a memory alive; the run methods lock
    // each one when they use it.
    std::vector<std::weak_ptr<FakeMemory>> memories;
    DnnAxis axis = DNN_AXIS_NONE;
    DnnScatterReductionMode mode = DnnScatterReductionMode(0);
    // Filled in for scatterND only: index values per tuple, number of tuples, and elements written
    // for each tuple.
    unsigned k = 0, tuples = 0, slice = 0;
    // False when the create call got no data memory. The scatter then starts from what the output
    // memory already holds.
    bool withData = false;
};

// Mode 1 adds, mode 2 multiplies and the others replace. With update 2.5 and old value 6 the
// results are 8.5, 15 and 2.5.
float combine(DnnScatterReductionMode mode, float update, float old) {
    return mode == 1 ? update + old : mode == 2 ? update * old : update;
}

// The fake module with host forms of gather and where; each can-execute
// answer is set by the test and every question, handle and run counted.
class IndexModule : public FakeDnnModule {
public:
    explicit IndexModule(bool fp16 = false) : FakeDnnModule(fp16) {}
    ~IndexModule() override { own.clear(); }

    // The keys must match the names passed to ask(), because a lookup of an absent key there
    // inserts false and so reads as a refusal.
    std::map<std::string, bool> answer{{"gather", true},          {"gatherElements", true}, {"gatherND", true},
                                       {"where", true},           {"scatterElements", true}, {"scatterND", true}};
    // Calls per operation, under the same keys as answer: questions asked, handles made and runs
    // started. Tests compare made with ran to see whether a handle was used again.
    std::map<std::string, int> asked, made, ran;

    bool canExecuteGather(Spec, Spec, Spec, DnnAxis) override { return ask("gather"); }
    HandleRef createGatherHandle(MemoryRef d, MemoryRef x, MemoryRef i, DnnAxis a) override {
        return make("gather", {d, x, i}, a);
    }
    // Treats the data as outer blocks of d lines with inner elements each, and copies one line per
    // index in each block. For data [4, 3] gathered over its rows, outer is 1, d is 4 and inner is
    // 3, so index 3 copies elements 9 to 11. Adding d before the remainder maps a negative index
    // to its place from the end: with d = 4, -1 becomes 3.
    void gather(HandleRef handle) override {
        auto h = run(handle, "gather");
        auto out = h->memories[0].lock();
        const std::vector<float> data = read(h->memories[1]), idx = read(h->memories[2]);
        const std::vector<unsigned> ds = sizes4(h->memories[1].lock()->shape);
        const unsigned slot = axisSlot(h->axis);
        unsigned outer = 1, inner = 1;
        for (unsigned i = 0; i < slot; ++i)
            outer *= ds[i];
        for (unsigned i = slot + 1; i < 4; ++i)
            inner *= ds[i];
        const int d = static_cast<int>(ds[slot]);
        std::vector<float> v;
        for (unsigned o = 0; o < outer; ++o)
            for (float t : idx)
                for (unsigned k = 0; k < inner; ++k)
                    v.push_back(data[(o * d + (static_cast<int>(t) + d) % d) * inner + k]);
        loadMemory(out, v.data(), static_cast<unsigned>(v.size()));
    }
    bool canExecuteGatherElements(Spec, Spec, Spec, DnnAxis) override { return ask("gatherElements"); }
    HandleRef createGatherElementsHandle(MemoryRef d, MemoryRef x, MemoryRef i, DnnAxis a) override {
        return make("gatherElements", {d, x, i}, a);
    }
    // Output element e takes the data element at e's position with the axis
    // coordinate replaced by index e.
    void gatherElements(HandleRef handle) override {
        // The output has the shape of the indices, so e is split into coordinates with the index
        // sizes, while the offset is built with the data sizes. Mixing up the two would go
        // unnoticed only where both shapes agree.
        auto h = run(handle, "gatherElements");
        const std::vector<float> data = read(h->memories[1]), idx = read(h->memories[2]);
        const std::vector<unsigned> ds = sizes4(h->memories[1].lock()->shape);
        const std::vector<unsigned> is = sizes4(h->memories[2].lock()->shape);
        const unsigned slot = axisSlot(h->axis);
        std::vector<float> v(idx.size());
        for (size_t e = 0; e < idx.size(); ++e) {
            unsigned c[4];
            size_t rest = e;
            // The last dimension varies fastest, so coordinates come off from x back to w.
            for (int j = 3; j >= 0; --j) {
                c[j] = unsigned(rest % is[j]);
                rest /= is[j];
            }
            const int t = static_cast<int>(idx[e]);
            // For data [2, 3] and indices {2, 0, -1, 1} on axis 1, element 2 sits at row 1, column
            // 0. Its index -1 becomes column 2, so the offset is 1 * 3 + 2 = 5.
            c[slot] = unsigned(t < 0 ? t + int(ds[slot]) : t);
            size_t o = 0;
            for (unsigned j = 0; j < 4; ++j)
                o = o * ds[j] + c[j];
            v[e] = data[o];
        }
        loadMemory(h->memories[0], v.data(), static_cast<unsigned>(v.size()));
    }
    bool canExecuteGatherND(Spec, Spec, Spec, DnnAxis) override { return ask("gatherND"); }
    HandleRef createGatherNDHandle(MemoryRef d, MemoryRef x, MemoryRef i, DnnAxis a) override {
        return make("gatherND", {d, x, i}, a);
    }
    // The axis names the first data dimension after the batch dimensions; each
    // index tuple of k values picks a slice of the remaining dimensions.
    void gatherND(HandleRef handle) override {
        auto h = run(handle, "gatherND");
        const std::vector<float> data = read(h->memories[1]), idx = read(h->memories[2]);
        const _DnnShape& dshape = h->memories[1].lock()->shape;
        const _DnnShape& ishape = h->memories[2].lock()->shape;
        const std::vector<unsigned> all = sizes4(dshape), iall = sizes4(ishape);
        // Drops the leading padding of the four-slot form, leaving just the real dimensions. This
        // relies on the shape's sizes being packed towards x.
        const std::vector<unsigned> D(all.end() - dshape.dim, all.end()), I(iall.end() - ishape.dim, iall.end());
        // The axis slot counts from w, so the 4 - r padded slots are taken off to get the number
        // of batch dimensions b. For rank 3 with the axis at y, b is 2 - 1 = 1.
        const unsigned r = dshape.dim, b = axisSlot(h->axis) - (4 - r), k = I.back();
        // Product of the sizes in [from, to). An empty range gives 1, which yields a slice of one
        // element when the tuple names every dimension, and a single batch when there are no batch
        // dimensions.
        auto product = [](const std::vector<unsigned>& v, size_t from, size_t to) {
            size_t p = 1;
            for (size_t i = from; i < to; ++i)
                p *= v[i];
            return p;
        };
        const size_t tuples = product(I, 0, I.size() - 1), perBatch = product(I, b, I.size() - 1);
        const size_t slice = product(D, b + k, r);
        std::vector<float> v;
        for (size_t t = 0; t < tuples; ++t) {
            // Tuples are stored batch after batch, so t / perBatch is the batch number. With data
            // [2, 3, 2], indices [2, 2, 1] and one batch dimension, tuple 2 belongs to batch 1 and
            // starts at 6; its index 1 adds 2, and the slice is elements 8 and 9.
            size_t off = (t / perBatch) * product(D, b, r);
            for (unsigned j = 0; j < k; ++j) {
                const int q = static_cast<int>(idx[t * k + j]);
                off += size_t(q < 0 ? q + int(D[b + j]) : q) * product(D, b + j + 1, r);
            }
            v.insert(v.end(), data.begin() + off, data.begin() + off + slice);
        }
        loadMemory(h->memories[0], v.data(), static_cast<unsigned>(v.size()));
    }
    bool canExecuteWhere(Spec, Spec, Spec, Spec) override { return ask("where"); }
    HandleRef createWhereHandle(MemoryRef d, MemoryRef c, MemoryRef x, MemoryRef y) override {
        return make("where", {d, c, x, y}, DNN_AXIS_NONE);
    }
    // Walks the output elements and finds for each the matching element of the condition and of
    // both values, broadcasting as it goes. It works on the four sizes of sizes4, so it cannot
    // stand in for a result of higher rank.
    void where(HandleRef handle) override {
        auto h = run(handle, "where");
        const std::vector<unsigned> os = sizes4(h->memories[0].lock()->shape);
        std::vector<float> v(h->memories[0].lock()->shape.len);
        std::vector<std::vector<float>> in;
        std::vector<std::vector<unsigned>> is;
        for (unsigned i = 1; i < 4; ++i) {
            in.push_back(read(h->memories[i]));
            is.push_back(sizes4(h->memories[i].lock()->shape));
        }
        for (size_t e = 0; e < v.size(); ++e) {
            unsigned idx[4];
            size_t rest = e;
            for (int j = 3; j >= 0; --j) {
                idx[j] = unsigned(rest % os[j]);
                rest /= os[j];
            }
            // A dimension of size 1 adds nothing to the offset, so its single element is repeated.
            // For output [2, 3], element 4 is row 1, column 1: a [2, 1] condition is read at 1, a
            // [2, 3] input at 4 and a [3] input at 1.
            size_t off[3] = {0, 0, 0};
            for (unsigned i = 0; i < 3; ++i)
                for (unsigned j = 0; j < 4; ++j)
                    off[i] = off[i] * is[i][j] + (is[i][j] == 1 ? 0 : idx[j]);
            // The condition arrives as floats here, so anything above one half counts as true.
            v[e] = in[0][off[0]] > 0.5f ? in[1][off[1]] : in[2][off[2]];
        }
        loadMemory(h->memories[0], v.data(), static_cast<unsigned>(v.size()));
    }
    bool canExecuteScatterElements(Spec, Spec, Spec, Spec, DnnScatterReductionMode, DnnAxis) override {
        return ask("scatterElements");
    }
    HandleRef createScatterElementsHandle(MemoryRef d, MemoryRef x, MemoryRef i, MemoryRef u,
                                          DnnScatterReductionMode mode, DnnAxis a) override {
        HandleRef h = make("scatterElements", {d, x, i, u}, a);
        // A local name that hides the member list of the same name; it points at the handle that
        // make() has just stored there.
        auto own = std::static_pointer_cast<IndexHandle>(h.lock());
        own->mode = mode;
        // Must be asked of the reference passed in, since an input that is absent and one that has
        // since gone look alike in the handle's weak pointers.
        own->withData = !x.expired();
        return h;
    }
    void scatterElements(HandleRef handle) override {
        auto h = run(handle, "scatterElements");
        // The starting values come from the data input or, without one, from the output memory.
        // They are copied to a host vector, so the input itself is left unchanged.
        std::vector<float> out = h->withData ? read(h->memories[1]) : read(h->memories[0]);
        const std::vector<float> idx = read(h->memories[2]), upd = read(h->memories[3]);
        const std::vector<unsigned> os = sizes4(h->memories[0].lock()->shape);
        const std::vector<unsigned> is = sizes4(h->memories[2].lock()->shape);
        const unsigned slot = axisSlot(h->axis);
        // Updates are applied in index order, so repeated targets accumulate or the last one wins,
        // depending on the mode. Adding {0.5, 1.5, 2.5, 3.5} at columns {2, 0, -1, 2} of a [2, 3]
        // ramp hits row 1, column 2 twice: 6 + 2.5 + 3.5 = 12.
        for (size_t e = 0; e < idx.size(); ++e) {
            unsigned c[4];
            size_t rest = e;
            for (int j = 3; j >= 0; --j) {
                c[j] = unsigned(rest % is[j]);
                rest /= is[j];
            }
            int t = static_cast<int>(idx[e]);
            c[slot] = unsigned(t < 0 ? t + int(os[slot]) : t);
            size_t o = 0;
            for (unsigned j = 0; j < 4; ++j)
                o = o * os[j] + c[j];
            out[o] = combine(h->mode, upd[e], out[o]);
        }
        loadMemory(h->memories[0], out.data(), static_cast<unsigned>(out.size()));
    }
    bool canExecuteScatterND(Spec, Spec, Spec, Spec, DnnScatterReductionMode, unsigned, unsigned, unsigned) override {
        return ask("scatterND");
    }
    HandleRef createScatterNDHandle(MemoryRef d, MemoryRef x, MemoryRef i, MemoryRef u, DnnScatterReductionMode mode,
                                    unsigned k, unsigned tuples, unsigned slice) override {
        HandleRef h = make("scatterND", {d, x, i, u}, DNN_AXIS_NONE);
        auto own = std::static_pointer_cast<IndexHandle>(h.lock());
        own->mode = mode;
        own->k = k;
        own->tuples = tuples;
        own->slice = slice;
        own->withData = !x.expired();
        return h;
    }
    // Turns each tuple into the flat offset of its slice and combines that many updates into it.
    // Tuple count, tuple length and slice size come from the create call and not from the index
    // shape, so a wrong value passed by the layer shows up in the result.
    void scatterND(HandleRef handle) override {
        auto h = run(handle, "scatterND");
        std::vector<float> out = h->withData ? read(h->memories[1]) : read(h->memories[0]);
        const std::vector<float> idx = read(h->memories[2]), upd = read(h->memories[3]);
        const _DnnShape& shape = h->memories[0].lock()->shape;
        std::vector<unsigned> all = sizes4(shape);
        const std::vector<unsigned> dims(all.end() - shape.dim, all.end());
        for (unsigned i = 0; i < h->tuples; ++i) {
            size_t start = 0;
            for (unsigned j = 0; j < dims.size(); ++j) {
                // Dimensions beyond the tuple count as coordinate 0, which gives the start of the
                // slice. In a [4, 3] output, the one-value tuple {3} starts at 3 * 3 + 0 = 9 and
                // covers three elements.
                int t = j < h->k ? static_cast<int>(idx[i * h->k + j]) : 0;
                start = start * dims[j] + unsigned(t < 0 ? t + int(dims[j]) : t);
            }
            for (unsigned g = 0; g < h->slice; ++g)
                out[start + g] = combine(h->mode, upd[i * h->slice + g], out[start + g]);
        }
        loadMemory(h->memories[0], out.data(), static_cast<unsigned>(out.size()));
    }
    void destroyHandle(HandleRef handle) override {
        // The Relu handles are the base module's; only this module's own go.
        auto h = handle.lock();
        // Drops the only strong reference the module holds. The local h keeps the handle alive
        // until the base call has returned, so the weak reference passed on can still be locked
        // there.
        own.erase(std::remove_if(own.begin(), own.end(), [&](const auto& o) { return o == h; }), own.end());
        FakeDnnModule::destroyHandle(handle);
    }

private:
    // Counts the question even when the answer is no.
    bool ask(const std::string& kind) {
        ++asked[kind];
        return answer[kind];
    }
    // Stores the new handle in own and returns a weak reference, so the handle lives until
    // destroyHandle or the end of the module. An empty memory reference locks to null and stays in
    // the list as an empty entry, which keeps the positions of the later inputs fixed.
    HandleRef make(const std::string& kind, std::vector<MemoryRef> memories, DnnAxis axis) {
        ++made[kind];
        ++counters.createHandle;
        auto h = std::make_shared<IndexHandle>();
        h->kind = kind;
        h->axis = axis;
        for (auto& m : memories)
            h->memories.push_back(std::static_pointer_cast<FakeMemory>(m.lock()));
        own.push_back(h);
        return own.back();
    }
    // Gives back the typed handle for a run. The count goes up before the check, so ran also
    // includes calls that throw because the handle has expired, is of another class or was made
    // for another operation.
    std::shared_ptr<IndexHandle> run(HandleRef handle, const std::string& kind) {
        ++ran[kind];
        auto h = std::dynamic_pointer_cast<IndexHandle>(handle.lock());
        if (!h || h->kind != kind)
            throw Util::Exceptions::TovraDnnError("fake: wrong handle");
        return h;
    }
    std::vector<std::shared_ptr<IndexHandle>> own;
};

// An operand of the node: a graph input fed as is, a graph input passed
// through Relu first (so that its primary copy is on the module), or a
// constant.
enum class Source { Host, Device, Constant };

// The values are written as floats whatever the type; the type is only set on the operand's blob.
// Values of a Device operand must not be negative, because the Relu in front would turn them into
// 0.
struct Operand {
    std::string name;
    Shape shape;
    std::vector<float> values;
    Util::Protobufmodel::OnnxTensorDataType type = FLOAT;
    Source source = Source::Host;
};

// A small graph around one tested node: a Relu for each Device operand, the node itself, then a
// closing Relu. That last Relu also means negative results come out as 0, both here and in the CPU
// reference.
struct DeviceGraph {
    Util::Protobufmodel::OnnxGraph onnxGraph;
    std::vector<std::unique_ptr<ewtest::OpNode>> nodes;
    GraphMaker maker;
    std::vector<std::shared_ptr<core::LayerBase>> layers;
    std::unique_ptr<core::Graph> graph;
    std::vector<Operand> operands;

    DeviceGraph(std::weak_ptr<TovraInstance> instance, const std::string& op, std::vector<Operand> in,
                std::vector<ewtest::Attribute> attributes = {})
        : operands(std::move(in)) {
        maker.instance = instance;
        std::vector<std::string> names;
        for (const Operand& o : operands) {
            if (o.source == Source::Constant) {
                maker.weight(o.name, o.shape, o.values);
            } else {
                // The graph input gets another name, so that the Relu's output can carry the
                // operand's own name and the tested node refers to it in the same way for all
                // three sources.
                const std::string fed = o.source == Source::Device ? o.name + "_in" : o.name;
                maker.input(fed, o.shape);
                maker.blob(fed)->setDatatype(o.type);
                if (o.source == Source::Device)
                    add("Relu", {fed}, o.name, {});
            }
            maker.blob(o.name)->setDatatype(o.type);
            names.push_back(o.name);
        }
        // A Relu after the node keeps its output on the module between runs.
        add(op, names, "mid", attributes);
        // Has to be taken before the closing Relu is added, as that becomes the new last layer.
        opLayer = layers.back();
        add("Relu", {"mid"}, "out", {});
        maker.output("out");
        graph = maker.build();
    }
    // Describes the node, has its builder create the layer on the blobs so far, and registers the
    // layer with the maker. Calls must follow the data flow, inputs first, as the constructor
    // does.
    void add(const std::string& op, const std::vector<std::string>& in, const std::string& out,
             const std::vector<ewtest::Attribute>& attributes) {
        nodes.push_back(std::make_unique<ewtest::OpNode>(onnxGraph));
        ewtest::OpNode& node = *nodes.back();
        node.opType = op;
        node.name = out;
        node.inputs = in;
        node.outputs = {out};
        for (const auto& a : attributes)
            node.add(a);
        std::shared_ptr<core::LayerBuilder> builder = ewtest::tableBuilder(node, op, 16);
        maker.blob(out);
        layers.push_back(builder->create(maker.blobs, maker.instance));
        maker.layers.push_back({builder->name, in, {out}, layers.back()});
    }
    // Feeds the current shapes and values of operands, so a test may change them between runs.
    // Constants take no input number: with constant data and device indices, the indices are input
    // 0. The order must stay that of the maker.input calls in the constructor.
    std::vector<float> run() {
        unsigned k = 0;
        for (const Operand& o : operands)
            if (o.source != Source::Constant)
                graph->setInput(k++, makeTensor(o.shape, o.values, maker.instance));
        graph->infer();
        return values(maker.outputs[0]->toTensor());
    }
    const core::LayerBase& layer() const { return *opLayer; }
    std::shared_ptr<core::LayerBase> opLayer;
};

// Values 1, 2, ... n: all different, so a wrong element is noticed, and all positive, so the Relus
// leave them as they are.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

// Reference result from the same node on an instance made without the fake module. Device operands
// become host ones, which leaves out their Relus; the closing Relu stays, so both results pass
// through it.
std::vector<float> cpuResult(const std::string& op, std::vector<Operand> in, std::vector<ewtest::Attribute> attributes) {
    auto instance = TovraInstance::create();
    for (Operand& o : in)
        if (o.source == Source::Device)
            o.source = Source::Host;
    DeviceGraph g(instance, op, in, attributes);
    return g.run();
}

// Each case states where the layer should run, and the result must equal the CPU's either way. The
// host data, host indices and rank 5 cases have a module that would accept, so there the layer
// itself must decide against it.
TEST(IndexAccelerator, GatherIsOfferedForRankFourDataOnTheModuleOrConstant) {
    struct Case {
        const char* label;
        Shape data;
        Source dataSource, indexSource;
        int axis;
        bool answer, onModule;
    };
    const std::vector<Case> cases = {
        {"device data, constant indices", Shape({2, 3, 4, 5}), Source::Device, Source::Constant, 1, true, true},
        {"constant data, device indices", Shape({3, 4}), Source::Constant, Source::Device, -1, true, true},
        {"last axis", Shape({3, 4}), Source::Device, Source::Constant, 1, true, true},
        {"module says no", Shape({3, 4}), Source::Device, Source::Constant, 0, false, false},
        {"host data", Shape({3, 4}), Source::Host, Source::Constant, 0, true, false},
        {"host indices", Shape({3, 4}), Source::Device, Source::Host, 0, true, false},
        {"rank 5", Shape({1, 2, 3, 2, 2}), Source::Device, Source::Constant, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto module = std::make_shared<IndexModule>();
        module->answer["gather"] = c.answer;
        std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
        const std::vector<Operand> in = {{"x", c.data, ramp(c.data.len()), FLOAT, c.dataSource},
                                         {"i", Shape({2}), {2, 1}, INT64, c.indexSource}};
        DeviceGraph g(instance, "Gather", in, {{"axis", c.axis}});
        const std::vector<float> out = g.run();
        // The mode and the run count are checked together: the first is what the layer reports,
        // the second shows that the module really did the work.
        EXPECT_EQ(g.layer().isDnnMode(), c.onModule) << g.layer().getLog();
        EXPECT_EQ(module->ran["gather"], c.onModule ? 1 : 0);
        EXPECT_EQ(out, cpuResult("Gather", in, {{"axis", c.axis}}));
    }
}

// Two runs with unchanged shapes must share one handle. Indices {3, 0} on a [4, 3] ramp pick the
// last row and then the first.
TEST(IndexAccelerator, HandlesAreKeptForTheirMemories) {
    auto module = std::make_shared<IndexModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    DeviceGraph g(instance, "Gather",
                  {{"x", Shape({4, 3}), ramp(12), FLOAT, Source::Device}, {"i", Shape({2}), {3, 0}, INT64, Source::Constant}});
    const std::vector<float> first = g.run();
    const std::vector<float> second = g.run();
    EXPECT_EQ(first, second);
    EXPECT_EQ(module->ran["gather"], 2);
    EXPECT_EQ(module->made["gather"], 1);
    EXPECT_EQ(first, (std::vector<float>{10, 11, 12, 1, 2, 3}));
}

// Unlike Gather, GatherElements goes to the module even when its data is on the host. Rank 5 stays
// on the CPU although the module would accept, even where the leading sizes are 1.
TEST(IndexAccelerator, GatherElementsAndGatherNDRunOnTheModuleUnderTheirRules) {
    struct Case {
        const char* label;
        std::string op;
        std::vector<ewtest::Attribute> attributes;
        Shape data, index;
        std::vector<float> indices;
        Source dataSource;
        bool answer, onModule;
    };
    const std::vector<Case> cases = {
        {"elements, axis 1", "GatherElements", {{"axis", 1}}, Shape({2, 3}), Shape({2, 2}), {2, 0, -1, 1},
         Source::Device, true, true},
        {"elements, axis 0 of rank 4", "GatherElements", {{"axis", 0}}, Shape({3, 2, 2, 2}), Shape({1, 2, 2, 2}),
         {2, 1, 0, -1, 1, 2, 0, 0}, Source::Device, true, true},
        {"elements, module says no", "GatherElements", {{"axis", 0}}, Shape({3, 2}), Shape({2, 2}), {2, 1, 0, 1},
         Source::Device, false, false},
        {"elements, host data uploaded", "GatherElements", {{"axis", 0}}, Shape({3, 2}), Shape({2, 2}),
         {2, 1, 0, 1}, Source::Host, true, true},
        {"elements, rank 5", "GatherElements", {{"axis", 4}}, Shape({1, 1, 2, 2, 3}), Shape({1, 1, 2, 2, 1}),
         {2, 0, 1, -3}, Source::Device, true, false},
        {"nd rows", "GatherND", {}, Shape({4, 3}), Shape({2, 1}), {3, -4}, Source::Device, true, true},
        {"nd elements", "GatherND", {}, Shape({4, 3}), Shape({2, 2}), {3, 2, 0, -1}, Source::Device, true, true},
        {"nd batch 1", "GatherND", {{"batch_dims", 1}}, Shape({2, 3, 2}), Shape({2, 2, 1}), {2, 0, 1, -1},
         Source::Device, true, true},
        {"nd, module says no", "GatherND", {}, Shape({4, 3}), Shape({2, 1}), {3, 0}, Source::Device, false, false},
        {"nd, rank-5 data", "GatherND", {}, Shape({2, 1, 1, 2, 3}), Shape({1, 1}), {1}, Source::Device, true, false},
    };
    // A new module for each case keeps the counters at zero, so the expected run count is exactly
    // 0 or 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string kind = c.op == "GatherND" ? "gatherND" : "gatherElements";
        auto module = std::make_shared<IndexModule>();
        module->answer[kind] = c.answer;
        std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
        const std::vector<Operand> in = {{"x", c.data, ramp(c.data.len()), FLOAT, c.dataSource},
                                         {"i", c.index, c.indices, INT64, Source::Constant}};
        DeviceGraph g(instance, c.op, in, c.attributes);
        const std::vector<float> out = g.run();
        EXPECT_EQ(g.layer().isDnnMode(), c.onModule) << g.layer().getLog();
        EXPECT_EQ(module->ran[kind], c.onModule ? 1 : 0);
        EXPECT_EQ(out, cpuResult(c.op, in, c.attributes));
    }
}

// New memories (a new input size) need a new handle; the old one is not run
// on them. GatherElements is offered host data, which it uploads.
TEST(IndexAccelerator, NewMemoriesGetANewHandle) {
    auto module = std::make_shared<IndexModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    DeviceGraph g(instance, "GatherElements",
                  {{"x", Shape({4, 3}), ramp(12), FLOAT, Source::Host},
                   {"i", Shape({1, 3}), {3, 0, 1}, INT64, Source::Constant}},
                  {{"axis", 0}});
    // Along axis 0 the indices {3, 0, 1} take row 3 of column 0, row 0 of column 1 and row 1 of
    // column 2, that is 10, 2 and 6.
    EXPECT_EQ(g.run(), (std::vector<float>{10, 2, 6}));
    EXPECT_EQ(g.run(), (std::vector<float>{10, 2, 6}));
    EXPECT_EQ(module->made["gatherElements"], 1);
    g.operands[0].shape = Shape({5, 3});
    g.operands[0].values = ramp(15);
    // The added row comes last, so these indices reach the same offsets as before. Without the
    // shift by 100 the answer would again be 10, 2, 6, and stale memory would pass for new.
    for (float& v : g.operands[0].values) v += 100.0f;
    g.graph->setInputShape(0, Shape({5, 3}));
    EXPECT_EQ(g.run(), (std::vector<float>{110, 102, 106}));
    EXPECT_TRUE(g.layer().isDnnMode()) << g.layer().getLog();
    // Two handles for three runs: the first served both runs of the old size, and the new size
    // took one more.
    EXPECT_EQ(module->made["gatherElements"], 2);
    EXPECT_EQ(module->ran["gatherElements"], 3);
}

// Five dimensions are accepted when the leading sizes are all 1, so that the rest fits four slots;
// a leading 2 sends the layer to the CPU.
TEST(IndexAccelerator, WhereRunsOnTheModuleUnderItsRankRule) {
    struct Case {
        const char* label;
        Shape c, x, y;
        Source xSource;
        bool onModule;
    };
    const std::vector<Case> cases = {
        {"broadcast rows", Shape({2, 1}), Shape({2, 3}), Shape({3}), Source::Device, true},
        {"rank 5, leading product 1", Shape({1, 2, 3, 4, 5}), Shape({1, 2, 3, 4, 5}), Shape({5}), Source::Device, true},
        {"rank 5, leading sizes differ", Shape({2, 1, 2, 3, 4}), Shape({1, 1, 2, 3, 4}), Shape({4}), Source::Device,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto module = std::make_shared<IndexModule>();
        std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
        // True at elements 1, 4, 7 and so on. For the [2, 1] condition this means row 0 comes from
        // b and row 1 from a; the -1 values of b leave the closing Relu as 0, still distinct from
        // the ramp.
        std::vector<float> cond(c.c.len());
        for (size_t i = 0; i < cond.size(); ++i)
            cond[i] = float(i % 3 == 1);
        const std::vector<Operand> in = {{"c", c.c, cond, BOOL, Source::Constant},
                                         {"a", c.x, ramp(c.x.len()), FLOAT, c.xSource},
                                         {"b", c.y, std::vector<float>(c.y.len(), -1.0f), FLOAT, Source::Constant}};
        DeviceGraph g(instance, "Where", in);
        const std::vector<float> out = g.run();
        if (c.onModule) {
            EXPECT_TRUE(g.layer().isDnnMode()) << g.layer().getLog();
            EXPECT_EQ(module->ran["where"], 1);
        } else {
            EXPECT_FALSE(g.layer().isDnnMode());
            // The host form covers rank 4 only; the CPU computes rank 5.
            if (c.c.getDim() <= 4)
                EXPECT_EQ(module->ran["where"], 0);
        }
        // The accepted rank 5 case is checked for its mode and run count only, because the fake
        // module's result for it is not meaningful.
        if (c.c.getDim() <= 4 || !c.onModule)
            EXPECT_EQ(out, cpuResult("Where", in, {}));
    }
}

// The module would accept, yet with every input on the host the layer chooses the CPU. The log is
// compared in full, so a change of its wording has to be made here as well.
TEST(IndexAccelerator, WhereOfHostInputsFallsBackToTheCpu) {
    auto module = std::make_shared<IndexModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    const std::vector<Operand> in = {{"c", Shape({3}), {1, 0, 1}, BOOL, Source::Host},
                                     {"a", Shape({3}), {1, 2, 3}, FLOAT, Source::Host},
                                     {"b", Shape({3}), {7, 8, 9}, FLOAT, Source::Host}};
    DeviceGraph g(instance, "Where", in);
    EXPECT_EQ(g.run(), (std::vector<float>{1, 8, 3}));
    EXPECT_FALSE(g.layer().isDnnMode());
    EXPECT_EQ(g.layer().getLog(),
              "cpu fallback:Force execution on cpu due to all input blob is cpu memory. DNN Layer:Where");
    EXPECT_EQ(module->ran["where"], 0);
}

// Each case runs on a full-precision and a half-precision module. The second must be left unused
// although it would accept, and both must give the CPU's result.
TEST(IndexAccelerator, ScatterLayersRunOnTheModuleButNotInHalfPrecision) {
    struct Case {
        const char* label;
        std::string op;
        std::vector<ewtest::Attribute> attributes;
        Shape data, index, update;
        std::vector<float> indices;
    };
    const std::vector<Case> cases = {
        {"elements, axis 1, add", "ScatterElements", {{"axis", 1}, {"reduction", 0, "add"}}, Shape({2, 3}),
         Shape({2, 2}), Shape({2, 2}), {2, 0, -1, 2}},
        {"elements, axis 0", "ScatterElements", {{"axis", 0}}, Shape({3, 2}), Shape({1, 2}), Shape({1, 2}), {2, 1}},
        {"nd rows, mul", "ScatterND", {{"reduction", 0, "mul"}}, Shape({4, 3}), Shape({2, 1}), Shape({2, 3}), {3, 1}},
        {"nd elements", "ScatterND", {}, Shape({4, 3}), Shape({2, 2}), Shape({2}), {3, 2, 0, -1}},
    };
    for (const Case& c : cases)
        for (bool fp16 : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (fp16 ? " fp16" : ""));
            auto module = std::make_shared<IndexModule>(fp16);
            std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
            // Updates 0.5, 1.5, 2.5 and so on are exact in binary, as are their sums and products
            // with the small ramp values, so results can be compared for equality.
            std::vector<float> upd(c.update.len());
            for (size_t i = 0; i < upd.size(); ++i)
                upd[i] = float(i) + 0.5f;
            const std::vector<Operand> in = {{"x", c.data, ramp(c.data.len()), FLOAT, Source::Device},
                                             {"i", c.index, c.indices, INT64, Source::Constant},
                                             {"u", c.update, upd, FLOAT, Source::Constant}};
            DeviceGraph g(instance, c.op, in, c.attributes);
            const std::vector<float> out = g.run();
            const std::string kind = c.op == "ScatterND" ? "scatterND" : "scatterElements";
            EXPECT_EQ(g.layer().isDnnMode(), !fp16) << g.layer().getLog();
            EXPECT_EQ(module->ran[kind], fp16 ? 0 : 1);
            EXPECT_EQ(out, cpuResult(c.op, in, c.attributes));
        }
}

// With zero tuples there is nothing to scatter, so the output is just the data. The layer stays in
// module mode and uses the module's copy; scatterND itself must not run.
TEST(IndexAccelerator, ScatterNDWithoutTuplesCopiesTheData) {
    auto module = std::make_shared<IndexModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    const std::vector<Operand> in = {{"x", Shape({4}), {1, 2, 3, 4}, FLOAT, Source::Device},
                                     {"i", Shape({0, 1}), {}, INT64, Source::Host},
                                     {"u", Shape({0}), {}, FLOAT, Source::Host}};
    DeviceGraph g(instance, "ScatterND", in);
    // Read after the graph is built, so that only copies made during the run count.
    const int copies = module->counters.copy;
    EXPECT_EQ(g.run(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_TRUE(g.layer().isDnnMode()) << g.layer().getLog();
    EXPECT_GT(module->counters.copy, copies);
    EXPECT_EQ(module->ran["scatterND"], 0);
}

}  // namespace
}  // namespace test
}  // namespace tovra
