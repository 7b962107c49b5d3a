#include <gtest/gtest.h>

#include <boost/variant/get.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/memory_mapped_file.h"
#include "util/model/onnx_model.h"
#include "util/model/proto_builder.h"
#include "util/model/proto_text_reader.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra::Util;
using namespace tovra::Util::Protobufmodel;
using tovra::Util::Exceptions::TovraBroken;
using tovra::Util::Exceptions::TovraErrorFileAPI;
using tovra::Util::Exceptions::TovraException;
using tovra::Util::Exceptions::TovraInternalInitializeFailed;
using tovra::Util::Exceptions::TovraUnimplemented;
using tovra::Util::PTree::IPTree;
using namespace tovra_test;

namespace {

const std::string kFixtures = TOVRA_MODEL_FIXTURES;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Expected {
    uint32_t dataType;
    std::vector<int64_t> dims;
    std::vector<double> values;
};

std::map<std::string, Expected> expected(const std::string& model) {
    std::map<std::string, Expected> out;
    std::istringstream all(readFile(kFixtures + "/expected.txt"));
    std::string line;
    while (std::getline(all, line)) {
        std::istringstream in(line);
        std::string m, name, dims;
        Expected e;
        in >> m >> name >> e.dataType >> dims;
        if (m != model) {
            continue;
        }
        std::istringstream d(dims == "-" ? "" : dims);
        for (std::string part; std::getline(d, part, ',');) {
            e.dims.push_back(std::stoll(part));
        }
        for (double v; in >> v;) {
            e.values.push_back(v);
        }
        out[name] = e;
    }
    return out;
}

// A model read from memory, with its weights reached through a stream
// source or through a memory-mapped source over the same file.
struct Loaded {
    std::string bytes;
    std::istringstream stream;
    std::shared_ptr<BlobDataSource> source;
    std::unique_ptr<IPTree> tree;

    const OnnxModel& model() const { return dynamic_cast<const OnnxModel&>(*tree); }
    const OnnxGraph& graph() const { return *model().graph; }
};

enum class Source { Stream, Mapped };

void PrintTo(Source s, std::ostream* os) { *os << (s == Source::Stream ? "stream" : "mapped"); }

std::unique_ptr<Loaded> load(const std::string& name, Source kind) {
    auto l = std::make_unique<Loaded>();
    const std::string path = kFixtures + "/" + name;
    l->bytes = readFile(path);
    l->stream.str(l->bytes);
    if (kind == Source::Stream) {
        l->source = BlobDataSource::create(l->stream, tovra::filesystem::path(path));
    } else {
        l->source = BlobDataSource::create(MemoryMappedFile(tovra::filesystem::path(path)), false,
                                           tovra::filesystem::path(path));
    }
    l->tree = ProtoTextReader::readOnnx(l->stream, l->source);
    return l;
}

std::unique_ptr<IPTree> readBytes(const std::string& bytes, std::shared_ptr<BlobDataSource> source = nullptr) {
    std::istringstream in(bytes);
    return ProtoTextReader::readOnnx(in, source);
}

const OnnxNode& nodeNamed(const OnnxGraph& g, const std::string& name) {
    for (const auto& n : g.nodes) {
        if (n->name == name) {
            return *n;
        }
    }
    throw std::runtime_error("no node " + name);
}

const OnnxTensor& initializer(const OnnxGraph& g, const std::string& name) {
    for (const auto& t : g.initializers) {
        if (t->getName() == name) {
            return *t;
        }
    }
    throw std::runtime_error("no initializer " + name);
}

std::vector<float> asFloats(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

template <class T>
std::vector<float> toFloats(const std::vector<T>& v) {
    return std::vector<float>(v.begin(), v.end());
}

// A minimal model: a graph holding the given tensor messages as initializers.
std::string modelWith(const std::vector<std::string>& tensors) {
    std::string graph;
    for (const auto& t : tensors) {
        graph += fieldBytes(5, t);
    }
    return fieldVarint(1, 8) + fieldBytes(7, graph);
}

}  // namespace

class OnnxTensors : public ::testing::TestWithParam<Source> {};

TEST_P(OnnxTensors, ValuesMatchOnnx) {
    auto l = load("tensors.onnx", GetParam());
    const auto want = expected("tensors");
    ASSERT_EQ(want.size(), l->graph().initializers.size());
    for (const auto& t : l->graph().initializers) {
        SCOPED_TRACE(t->getName());
        const Expected& e = want.at(t->getName());
        EXPECT_EQ(t->getUInt("data_type", 0), e.dataType);
        EXPECT_EQ(t->getLongs("dims"), e.dims);
        EXPECT_EQ(t->getOnnxTensorData<float>(""), asFloats(e.values));
        EXPECT_EQ(t->count("raw_data"), 0);
        EXPECT_EQ(t->count("dims"), static_cast<int>(e.dims.size()));
    }
}

TEST_P(OnnxTensors, TypedGettersAndKeys) {
    auto l = load("tensors.onnx", GetParam());
    const OnnxGraph& g = l->graph();
    const auto want = expected("tensors");
    auto values = [&](const char* name) { return asFloats(want.at(name).values); };

    const OnnxTensor& f32 = initializer(g, "f32_raw");
    EXPECT_EQ(f32.count("float_data"), 1);
    EXPECT_EQ(f32.getWeightFormat(), PlainValues);
    EXPECT_EQ(f32.getFloats("float_data"), values("f32_raw"));
    EXPECT_EQ(f32.getString("raw_data", "").size(), 24u);
    EXPECT_EQ(f32.getLength(), 6u);
    EXPECT_EQ(f32.getShape().toVecShape(), (std::vector<unsigned>{2, 3}));
    EXPECT_TRUE(initializer(g, "scalar_raw").getShape().isScalar());
    EXPECT_EQ(initializer(g, "scalar_raw").getLength(), 1u);

    EXPECT_EQ(toFloats(initializer(g, "i8_raw").getInts("int32_data")), values("i8_raw"));
    EXPECT_EQ(toFloats(initializer(g, "i8_typed").getInts("int32_data")), values("i8_typed"));
    EXPECT_EQ(initializer(g, "i8_typed").getWeightFormat(), PackedVarints);
    EXPECT_EQ(toFloats(initializer(g, "u16_raw").getInts("int32_data")), values("u16_raw"));
    EXPECT_EQ(initializer(g, "u16_raw").count("uint32_data"), 1);
    EXPECT_EQ(toFloats(initializer(g, "bool_raw").getInts("int32_data")), values("bool_raw"));
    EXPECT_EQ(initializer(g, "i64_raw").getLongs("int64_data"), (std::vector<int64_t>{-5000000000, 3, 16777217}));
    EXPECT_EQ(initializer(g, "i64_typed").getLongs("int64_data"), (std::vector<int64_t>{-1, 5000000000, 0}));
    EXPECT_EQ(initializer(g, "u32_raw").getULongs("uint64_data"), (std::vector<uint64_t>{0, 4000000000u, 9}));
    EXPECT_EQ(initializer(g, "u64_typed").getULongs("uint64_data"), (std::vector<uint64_t>{1ull << 63, 5}));
    EXPECT_EQ(initializer(g, "f64_typed").getDoubles("double_data"), (std::vector<double>{1e300, -0.1}));
    EXPECT_EQ(initializer(g, "f16_raw").getFloats("float16_data"), values("f16_raw"));
    EXPECT_EQ(initializer(g, "f16_raw").getDataType(), FLOAT16);
    // The getters answer only their own keys.
    EXPECT_TRUE(f32.getInts("int32_data").empty());
    EXPECT_EQ(f32.getUInt("other", 5), 5u);
}

INSTANTIATE_TEST_SUITE_P(Sources, OnnxTensors, ::testing::Values(Source::Stream, Source::Mapped),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return std::string(info.param == Source::Stream ? "stream" : "mapped");
                         });

TEST(OnnxReader, AttributesOfEveryKind) {
    auto l = load("attributes.onnx", Source::Mapped);
    const OnnxNode& every = nodeNamed(l->graph(), "every");
    std::map<std::string, const IPTree*> attrs;
    every.onnxAttributeForeach([&](const IPTree& a, const std::string& name) { attrs[name] = &a; });
    ASSERT_EQ(attrs.size(), 9u);
    EXPECT_FLOAT_EQ(attrs["zf"]->getFloat("f", 0), 0.5f);
    EXPECT_EQ(attrs["zi"]->getInt("i", 0), static_cast<int>(5000000000LL & 0xFFFFFFFF));
    EXPECT_EQ(attrs["zi"]->getInt64("i", 0), 5000000000LL);
    EXPECT_TRUE(attrs["zi"]->getBool("i", false));
    EXPECT_EQ(attrs["zs"]->getString("s", "x"), "text");
    EXPECT_EQ(attrs["zfloats"]->getFloats("floats"), (std::vector<float>{1.0f, -2.5f}));
    EXPECT_FLOAT_EQ(attrs["zfloats"]->getFloat("floats", 0), 1.0f);
    EXPECT_EQ(attrs["zints"]->getInts("ints"), (std::vector<int>{2147483647, -2147483647 - 1, 3}));
    EXPECT_EQ(attrs["zints"]->getUInts("ints"), (std::vector<unsigned>{4294967295u, 4294967295u, 3}));
    EXPECT_EQ(attrs["zints"]->count("ints"), 3);
    EXPECT_EQ(attrs["zstrings"]->getStrings("strings"), (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(attrs["zstrings"]->getString("strings", ""), "a");
    // A tensor attribute other than a Constant's value is not bound to the data.
    EXPECT_EQ(attrs["zt"]->getChild("t").getString("name", ""), "attr_t");
    EXPECT_TRUE(attrs["zt"]->getChild("t").getOnnxTensorData<float>("").empty());
    EXPECT_EQ(attrs["zsparse"]->getChild("sparse_tensor").getLongs("dims"), std::vector<int64_t>{6});
    EXPECT_EQ(attrs["zg"]->getChild("g").count("node"), 1);
    int calls = 0;
    attrs["zg"]->foreach("opset_import", [&](const IPTree&) { ++calls; });
    EXPECT_EQ(calls, 0);
    // Absent fields: the getter's answer, not its default, for answered keys.
    EXPECT_EQ(attrs["zf"]->getInt("i", 9), 0);
    EXPECT_EQ(attrs["zf"]->getInt("other", 9), 9);
    try {
        attrs["zf"]->getChild("t");
        FAIL();
    } catch (const TovraUnimplemented& e) {
        EXPECT_STREQ(e.what(), "Unknown key \"t\" in onnx file.");
    }
    EXPECT_THROW(attrs["zf"]->foreach("node", [](const IPTree&) {}), TovraUnimplemented);
    EXPECT_THROW(attrs["zf"]->getDoubles("x"), TovraUnimplemented);

    EXPECT_EQ(every.getStrings("input"), (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(every.getString("input", "d"), "x");
    EXPECT_EQ(every.getString("op_type", ""), "Custom");
    EXPECT_EQ(every.getString("domain", "d"), "com.example");
    calls = 0;
    every.foreach("input", [&](const IPTree&) { ++calls; });
    EXPECT_EQ(calls, 0);

    // Attributes by name order; a later one of the same name replaces the earlier.
    const OnnxNode& ordered = nodeNamed(l->graph(), "ordered");
    EXPECT_EQ(ordered.getChild("attribute").getString("name", ""), "a");
    EXPECT_EQ(ordered.count("attribute"), 3);
    std::vector<std::string> names;
    ordered.foreach("attribute", [&](const IPTree& a) { names.push_back(a.getString("name", "")); });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    int b = 0;
    ordered.onnxSubtree("b", [&](const IPTree& a) { b = a.getInt("i", 0); });
    EXPECT_EQ(b, 3);
}

TEST(OnnxReader, ModelGraphAndTypes) {
    auto l = load("attributes.onnx", Source::Stream);
    const IPTree& model = *l->tree;
    EXPECT_EQ(model.getChild("opset_import").getInt("version", 0), 13);
    EXPECT_EQ(model.getChild("opset_import").getString("domain", "none"), "none");
    std::vector<std::string> domains;
    model.foreach("opset_import", [&](const IPTree& o) { domains.push_back(o.getString("domain", "")); });
    EXPECT_EQ(domains, (std::vector<std::string>{"", "com.microsoft"}));
    const IPTree& graph = model.getChild("graph");
    EXPECT_EQ(graph.count("node"), 6);
    std::vector<std::string> ops;
    graph.foreach("node", [&](const IPTree& n) { ops.push_back(n.getString("op_type", "")); });
    EXPECT_EQ(ops, (std::vector<std::string>{"Custom", "Ordered", "Constant", "ConstantOfShape", "Constant", "If"}));

    std::vector<const IPTree*> inputs;
    graph.foreach("input", [&](const IPTree& i) { inputs.push_back(&i); });
    ASSERT_EQ(inputs.size(), 3u);
    const IPTree& x = inputs[0]->getChild("type").getChild("tensor_type");
    EXPECT_EQ(x.getUInt("elem_type", 0), 1u);
    std::vector<int64_t> dims;
    std::vector<int> params;
    x.getChild("shape").foreach("dim", [&](const IPTree& d) {
        dims.push_back(d.getInt64("dim_value", -1));
        params.push_back(d.count("dim_param"));
    });
    EXPECT_EQ(dims, (std::vector<int64_t>{3, -1}));
    EXPECT_EQ(params, (std::vector<int>{0, 1}));
    const IPTree& seqType = inputs[1]->getChild("type");
    const IPTree& inner = seqType.getChild("sequence_type").getChild("elem_type").getChild("tensor_type");
    EXPECT_EQ(inner.getUInt("elem_type", 0), 7u);
    EXPECT_THROW(seqType.getChild("tensor_type"), boost::bad_get);
    EXPECT_EQ(inputs[2]->getChild("type").getChild("tensor_type").getChild("shape").count("dim"), 0);

    graph.foreach("output", [&](const IPTree& o) {
        const IPTree& t = o.getChild("type").getChild("tensor_type");
        EXPECT_EQ(t.count("shape"), 0);
        EXPECT_THROW(t.getChild("shape"), TovraUnimplemented);
    });
}

TEST(OnnxReader, WeightsTensorsAndSubgraphs) {
    auto l = load("attributes.onnx", Source::Mapped);
    const OnnxGraph& g = l->graph();
    const auto weights = g.getWeights();
    ASSERT_EQ(weights.size(), 2u);
    EXPECT_EQ(weights.front()->name, "c0");
    EXPECT_EQ(weights.front()->modelFormat, 1);
    EXPECT_FALSE(weights.front()->blobs[0]->isSparse());
    EXPECT_EQ(weights.back()->name, "sc");
    EXPECT_TRUE(weights.back()->blobs[0]->isSparse());

    std::vector<std::string> names;
    for (const auto& t : g.getAllTensors()) {
        names.push_back(t->getName());
    }
    // onnx writes a node's attributes sorted by name: else_branch comes first.
    EXPECT_EQ(names, (std::vector<std::string>{"c0_value", "cos_value", "sparse_c_indices", "sparse_c", "then_value",
                                               "else_init", "then_value"}));
    std::vector<std::pair<std::string, std::string>> owners;
    for (const auto& sub : g.internalGraphs) {
        owners.emplace_back(sub->ownerNodeOutput, sub->ownerAttribute);
    }
    EXPECT_EQ(owners, (std::vector<std::pair<std::string, std::string>>{
                          {"y", "zg"}, {"if_out", "else_branch"}, {"if_out", "then_branch"}}));
    EXPECT_EQ(g.internalGraphs.back()->getWeights().front()->name, "then_out");

    // Everything listed was bound to the source.
    const auto want = expected("attributes");
    for (const auto& t : g.getAllTensors()) {
        EXPECT_EQ(t->getOnnxTensorData<float>(""), asFloats(want.at(t->getName()).values)) << t->getName();
    }
    const auto& sparse = dynamic_cast<const OnnxSparseTensor&>(*weights.back()->blobs[0]);
    EXPECT_EQ(sparse.getSparseIndices(), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(sparse.getLength(), 2u);
    EXPECT_EQ(sparse.getDataType(), FLOAT);
    EXPECT_THROW(sparse.getWeightLocation(), TovraUnimplemented);
    // A tensor attribute under another name is not bound.
    const auto& every = nodeNamed(g, "every");
    EXPECT_FALSE(every.attributes.at("zt")->t->getView());
}

TEST(OnnxReader, SparseInitializers) {
    auto l = load("sparse_init.onnx", Source::Stream);
    const auto weights = l->graph().getWeights();
    ASSERT_EQ(weights.size(), 2u);
    EXPECT_EQ(weights.front()->name, "dense");
    EXPECT_EQ(weights.back()->name, "sp");
    const auto& sparse = dynamic_cast<const OnnxSparseTensor&>(*weights.back()->blobs[0]);
    EXPECT_EQ(sparse.getLongs("dims"), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(sparse.getShape().toVecShape(), (std::vector<unsigned>{2, 3}));
    EXPECT_EQ(sparse.getSparseIndices(), (std::vector<uint32_t>{0, 2, 5}));
    EXPECT_EQ(sparse.getChild("values").getOnnxTensorData<float>(""), (std::vector<float>{7, 8, 9}));
}

TEST(OnnxReader, ExternalData) {
    for (Source kind : {Source::Stream, Source::Mapped}) {
        auto l = load("external.onnx", kind);
        const auto want = expected("external");
        const OnnxTensor& window = initializer(l->graph(), "ext_window");
        const WeightLocation loc = window.getWeightLocation();
        EXPECT_EQ(loc.offset, 16u);
        EXPECT_EQ(loc.size, 16u);
        EXPECT_EQ(loc.location, "weights.bin");
        EXPECT_EQ(window.getFloats("float_data"), asFloats(want.at("ext_window").values));
        // Without a length the data runs to the end of the file.
        const OnnxTensor& toEnd = initializer(l->graph(), "ext_to_end");
        EXPECT_EQ(toEnd.getFloats("float_data"), asFloats(want.at("ext_to_end").values));
        EXPECT_EQ(toEnd.getView()->size, 240u);
    }
    // A location that leaves the model's folder is refused when bound.
    const std::string path = kFixtures + "/escape.onnx";
    const std::string bytes = readFile(path);
    std::istringstream in(bytes);
    auto source = BlobDataSource::create(in, tovra::filesystem::path(path));
    EXPECT_THROW(ProtoTextReader::readOnnx(in, source), TovraErrorFileAPI);
}

TEST(OnnxReader, RefusesMalformedModels) {
    try {
        readBytes(fieldVarint(1, 8));
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "Invalid ONNX Model format");
    }
    try {
        readBytes("");
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "The empty file was passed.");
    }
    try {
        readBytes(modelWith({fieldVarint(14, 2)}));
        FAIL();
    } catch (const TovraInternalInitializeFailed& e) {
        EXPECT_STREQ(e.what(), "Unexpected data location value.");
    }
    // Unpacked float_data cannot be kept as one window.
    EXPECT_THROW(readBytes(modelWith({fieldVarint(2, 1) + fieldFixed32(4, 1.0f)})), TovraBroken);
    // External offsets that are no numbers, or negative.
    const std::string badOffset = fieldVarint(14, 1) + fieldBytes(13, fieldBytes(1, "offset") + fieldBytes(2, "-4"));
    EXPECT_THROW(readBytes(modelWith({badOffset})), TovraBroken);
    // A type that read no field has no tensor type to hand out.
    const std::string graphWithInput = fieldBytes(11, fieldBytes(1, "in") + fieldBytes(2, ""));
    auto tree = readBytes(fieldBytes(7, graphWithInput));
    tree->getChild("graph").foreach("input", [](const IPTree& i) {
        EXPECT_THROW(i.getChild("type").getChild("tensor_type"), TovraUnimplemented);
    });
}

TEST(OnnxReader, TruncationAtEveryByteIsRefusedCleanly) {
    const std::string bytes = readFile(kFixtures + "/attributes.onnx");
    int accepted = 0;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        try {
            readBytes(bytes.substr(0, cut));
            ++accepted;
        } catch (const TovraException& e) {
            ASSERT_EQ(e.errorCode(), -4) << cut;
        }
    }
    // Only cuts at a top-level field boundary behind the graph can stand.
    EXPECT_LE(accepted, 3);
}

TEST(OnnxReader, PackedAndUnpackedRepeatedFields) {
    const std::string packedDims = fieldBytes(1, packedVarints({2, 3})) + fieldVarint(2, 1) + fieldBytes(8, "p") +
                                   fieldBytes(9, packedFloats({1, 2, 3, 4, 5, 6}));
    const std::string unpackedDims = fieldVarint(1, 2) + fieldVarint(1, 3) + fieldVarint(2, 1) + fieldBytes(8, "u") +
                                     fieldBytes(9, packedFloats({1, 2, 3, 4, 5, 6}));
    const std::string bytes = modelWith({packedDims, unpackedDims});
    auto source = BlobDataSource::create(bytes.data(), bytes.size(), false);
    auto tree = readBytes(bytes, source);
    const auto& g = *dynamic_cast<const OnnxModel&>(*tree).graph;
    for (const auto& t : g.initializers) {
        EXPECT_EQ(t->getLongs("dims"), (std::vector<int64_t>{2, 3}));
        EXPECT_EQ(t->count("dims"), 2);
        EXPECT_EQ(t->getFloats("float_data"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    }
    // Attribute ints and floats, packed.
    const std::string attribute = fieldBytes(1, "k") + fieldBytes(8, packedVarints({1, -2, 3})) +
                                  fieldBytes(7, packedFloats({0.5f, 1.5f})) + fieldFixed32(7, 2.5f) + fieldVarint(8, 4);
    const std::string node = fieldBytes(2, "out") + fieldBytes(4, "Op") + fieldBytes(5, attribute);
    auto withNode = readBytes(fieldBytes(7, fieldBytes(1, node)));
    withNode->getChild("graph").foreach("node", [](const IPTree& n) {
        n.onnxSubtree("k", [](const IPTree& a) {
            EXPECT_EQ(a.getInts("ints"), (std::vector<int>{1, -2, 3, 4}));
            EXPECT_EQ(a.getFloats("floats"), (std::vector<float>{0.5f, 1.5f, 2.5f}));
        });
    });
}

TEST(OnnxReader, CompressedTensorsAndShortData) {
    const std::vector<float> values = {1.0f, 0.0f, -2.0f, 0.5f};
    std::ostringstream stream;
    encode(stream, values.data(), values.size(), 16, 0.0f);
    // No data_type field: the compressed field makes the tensor FLOAT.
    const std::string compressed = fieldVarint(1, 4) + fieldBytes(8, "c") + fieldBytes(31, stream.str());
    const std::string shortData = fieldVarint(1, 1000) + fieldVarint(2, 1) + fieldBytes(8, "s") +
                                  fieldBytes(9, packedFloats({1, 2}));
    const std::string noData = fieldVarint(1, 1000) + fieldVarint(2, 1) + fieldBytes(8, "n");
    const std::string bytes = modelWith({compressed, shortData, noData});
    auto source = BlobDataSource::create(bytes.data(), bytes.size(), false);
    auto tree = readBytes(bytes, source);
    const auto& g = *dynamic_cast<const OnnxModel&>(*tree).graph;
    const OnnxTensor& c = initializer(g, "c");
    EXPECT_EQ(c.getDataType(), FLOAT);
    EXPECT_EQ(c.count("float_data"), 1);
    EXPECT_EQ(c.getWeightFormat(), CompressedStream);
    EXPECT_EQ(c.getFloats("float_data"), values);
    try {
        initializer(g, "s").getFloats("float_data");
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "Tensor data is shorter than its shape.");
    }
    EXPECT_TRUE(initializer(g, "n").getFloats("float_data").empty());
    // A dimension beyond 32 bits has no shape.
    auto big = readBytes(modelWith({fieldVarint(1, 1ull << 33) + fieldBytes(8, "big")}));
    EXPECT_THROW(dynamic_cast<const OnnxModel&>(*big).graph->initializers.front()->getShape(),
                 tovra::Util::Exceptions::TovraInternalLogicError);
    EXPECT_EQ(initializer(g, "n").getUInt("data_type", 7), 1u);
    EXPECT_EQ(initializer(g, "n").getString("name", "d"), "n");
}

// One repeated value without mantissa bits costs no bits per element, so
// only the tensor's dims can bound what such a stream claims to hold.
TEST(OnnxReader, CompressedStreamMustHoldTheElementCountOfItsDims) {
    const std::vector<float> ones(4, 1.0f);
    std::ostringstream out;
    encode(out, ones.data(), ones.size(), 6, 0.0f);
    const std::string four = out.str();
    std::string claimsMore = four;
    const uint32_t claimed = 50000000;
    for (int i = 0; i < 4; ++i) claimsMore[16 + i] = static_cast<char>(claimed >> (24 - 8 * i));
    claimsMore[11] = 0;
    unsigned sum = 0;
    for (int i = 0; i < 24; ++i) sum += static_cast<unsigned char>(claimsMore[i]);
    claimsMore[11] = static_cast<char>(0xFF - (sum & 0xFF));

    struct Case {
        const char* name;
        std::vector<uint64_t> dims;
        const std::string* stream;
        bool ok;
    };
    const Case cases[] = {
        {"matching", {2, 2}, &four, true},
        {"claims 50 million", {4}, &claimsMore, false},
        {"dims hold more", {5}, &four, false},
        {"dims hold fewer", {3}, &four, false},
        {"scalar", {}, &four, false},
    };
    std::vector<std::string> tensors;
    for (const Case& c : cases) {
        std::string t;
        for (uint64_t d : c.dims) t += fieldVarint(1, d);
        tensors.push_back(t + fieldBytes(8, c.name) + fieldBytes(31, *c.stream));
    }
    const std::string bytes = modelWith(tensors);
    auto source = BlobDataSource::create(bytes.data(), bytes.size(), false);
    auto tree = readBytes(bytes, source);
    const auto& g = *dynamic_cast<const OnnxModel&>(*tree).graph;
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_EQ(initializer(g, c.name).getFloats("float_data"), ones) << c.name;
            continue;
        }
        try {
            initializer(g, c.name).getFloats("float_data");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const TovraBroken& e) {
            EXPECT_STREQ(e.what(), "Invalid data size.") << c.name;
        }
    }
}

TEST(OnnxMessages, SmallMessageRules) {
    StringStringEntryProto entry(1, 2);
    std::istringstream in(fieldBytes(1, "k") + fieldBytes(2, "v1") + fieldBytes(2, "v2") + fieldBytes(3, "x"));
    entry.readMessage(in);
    EXPECT_EQ(entry.key, "k");
    EXPECT_EQ(entry.value, "v2");

    OnnxOpset opset;
    std::istringstream o(fieldBytes(1, "") + fieldVarint(2, 0));
    opset.readMessage(o);
    EXPECT_EQ(opset.getInt("version", 7), 7);

    EXPECT_EQ(OnnxTensorDataTypeToString(STRING), "UNDEFINED");
    EXPECT_EQ(OnnxTensorDataTypeToString(BFLOAT16), "BFLOAT16");
    EXPECT_EQ(OnnxTensorDataTypeToString(static_cast<OnnxTensorDataType>(99)), "UNDEFINED");

    // Two opsets of one domain: the later stays.
    const std::string model = fieldBytes(8, fieldBytes(1, "d") + fieldVarint(2, 1)) +
                              fieldBytes(8, fieldBytes(1, "d") + fieldVarint(2, 5)) + fieldBytes(7, "");
    auto tree = readBytes(model);
    EXPECT_EQ(tree->getChild("opset_import").getInt("version", 0), 5);
    EXPECT_EQ(tree->count("opset_import"), 2);
}
