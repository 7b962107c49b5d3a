/*
 * Turns a protobuf ONNX model into a tree of objects that answers queries by string key, and lists
 * the weights found in it. Reading starts in readOnnx and descends from model to graph, node and
 * attribute: setMessage takes one field by its number, lets a child message read itself from the
 * same stream, and records a key. Tensor contents stay in the source during the parse; readOnnx
 * then binds the tensors through getAllTensors. Parents own their children, while nodes and
 * attributes refer back by plain reference. The putMessage methods serve a separate pass that
 * rewrites a model with compressed tensors.
 */
#include "util/model/onnx_model.h"

#include <algorithm>
#include <limits>

#include "util/exceptions.h"
#include "util/model/data_converter.h"
#include "util/model/proto_text_reader.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

// ---- OnnxOpset ----

OnnxOpset::~OnnxOpset() = default;

void OnnxOpset::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                           unsigned long long value) {
    switch (getId(header)) {
    case 1:
        domain = DataConverter::convertString(stream, size);
        addKey("domain");
        break;
    case 2:
        version = static_cast<int64_t>(value);
        addKey("version");
        break;
    default:
        break;
    }
}

// The default domain is held as an empty string, so for it the caller gets def rather than an
// empty result.
std::string OnnxOpset::getString(const std::string& key, std::string def) const {
    return key == "domain" && !domain.empty() ? domain : def;
}

int OnnxOpset::getInt(const std::string& key, int def) const {
    return key == "version" && version > 0 ? static_cast<int>(version) : def;
}

// ---- OnnxAttribute ----

OnnxAttribute::OnnxAttribute(OnnxNode& owner) : node(owner) {}

OnnxAttribute::~OnnxAttribute() = default;

void OnnxAttribute::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                               unsigned long long value) {
    switch (getId(header)) {
    case 1:
        name = DataConverter::convertString(stream, size);
        addKey("name");
        break;
    case 2:
        // A float travels as raw little-endian bytes, not as a varint, so it is taken from the
        // stream and value is not used.
        DataConverter::convertLittleEndianFloat<float, float>(&f, 1, stream, size);
        addKey("f");
        break;
    case 3:
        i = static_cast<int64_t>(value);
        addKey("i");
        break;
    case 4:
        s = DataConverter::convertString(stream, size);
        addKey("s");
        break;
    case 5:
        t = std::make_shared<OnnxTensor>();
        t->readMessage(stream, size);
        addKey("t");
        break;
    case 6:
        // The subgraph is made through the node, so that the enclosing graph registers it and
        // getAllTensors can reach its tensors. It is labelled with the attribute name and node
        // output read so far, so both have to come earlier in the stream than this field.
        g = node.createInternalGraph(name);
        g->readMessage(stream, size);
        addKey("g");
        break;
    case 7:
        // A list split over several fields grows by appending. The key is added once per value, so
        // an empty list leaves no key.
        for (float v : readRepeatedFloats(stream, header, size)) {
            floats.push_back(v);
            addKey("floats");
        }
        break;
    case 8:
        for (unsigned long long v : readRepeatedVarints(stream, header, size, value)) {
            // Negative numbers arrive as 64-bit two's complement: 0xFFFFFFFFFFFFFFFF becomes -1.
            ints.push_back(static_cast<int64_t>(v));
            addKey("ints");
        }
        break;
    case 9:
        strings.push_back(DataConverter::convertString(stream, size));
        addKey("strings");
        break;
    case 20:
        type = static_cast<int32_t>(value);
        addKey("type");
        break;
    case 22:
        sparseTensor = std::make_shared<OnnxSparseTensor>();
        sparseTensor->readMessage(stream, size);
        addKey("sparse_tensor");
        break;
    default:
        break;
    }
}

// Works on throwaway objects: a nested tensor is rewritten straight from in to out by its own
// compressMessage, and nothing is kept in this attribute. The other fields are left to the base
// class.
unsigned long long OnnxAttribute::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                             uint64_t size, TOVRACompressParam param) {
    switch (getId(header)) {
    case 5:
        OnnxTensor().compressMessage(out, in, param);
        return header;
    case 22:
        OnnxSparseTensor().compressMessage(out, in, param);
        return header;
    default:
        return ProtoBufSerializable::putMessage(out, in, header, size, param);
    }
}

void OnnxAttribute::foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const {
    if (key == "opset_import" && g) {
        return;  // a subgraph imports no operator sets of its own
    }
    OnnxPTreeAdapterBase::foreach(key, fn);
}

// A known key whose child was never read falls through to unknownKey, the same as a misspelt one.
const PTree::IPTree& OnnxAttribute::getChild(const std::string& key) const {
    if (key == "t" && t) {
        return *t;
    }
    if (key == "sparse_tensor" && sparseTensor) {
        return *sparseTensor;
    }
    if (key == "g" && g) {
        return *g;
    }
    unknownKey(key);
}

// name and strings fall back to def when empty, but s is returned as held, even if empty, so only
// the recorded keys tell an absent s from an empty one.
std::string OnnxAttribute::getString(const std::string& key, std::string def) const {
    if (key == "name") {
        return name.empty() ? def : name;
    }
    if (key == "s") {
        return s;
    }
    if (key == "strings") {
        return strings.empty() ? def : strings.front();
    }
    return def;
}

bool OnnxAttribute::getBool(const std::string& key, bool def) const { return key == "i" ? i != 0 : def; }

// f is returned without a look at def, so an attribute that never held one gives 0. For a list
// only the first value is returned: floats of 0.5 and 2 give 0.5.
float OnnxAttribute::getFloat(const std::string& key, float def) const {
    if (key == "f") {
        return f;
    }
    if (key == "floats") {
        return floats.empty() ? def : floats.front();
    }
    return def;
}

// Keeps the low 32 bits instead of clamping: 4294967295 gives -1, and so does the largest int64.
// getInts would turn both into 2147483647.
int OnnxAttribute::getInt(const std::string& key, int def) const {
    if (key == "i") {
        return static_cast<int>(static_cast<uint32_t>(i));
    }
    if (key == "ints") {
        return ints.empty() ? def : static_cast<int>(static_cast<uint32_t>(ints.front()));
    }
    return def;
}

unsigned int OnnxAttribute::getUInt(const std::string& key, unsigned int def) const {
    if (key == "i") {
        return static_cast<uint32_t>(i);
    }
    if (key == "ints") {
        return ints.empty() ? def : static_cast<uint32_t>(ints.front());
    }
    return def;
}

int64_t OnnxAttribute::getInt64(const std::string& key, int64_t def) const {
    if (key == "i") {
        return i;
    }
    if (key == "ints") {
        return ints.empty() ? def : ints.front();
    }
    return def;
}

// The fallback passes through int64_t and back without loss: the largest uint64_t travels as -1
// and returns as itself.
uint64_t OnnxAttribute::getUInt64(const std::string& key, uint64_t def) const {
    return static_cast<uint64_t>(getInt64(key, static_cast<int64_t>(def)));
}

// Values are clamped to the range of int. ONNX models often use the largest int64 as the open end
// of a slice, and it becomes 2147483647 here rather than wrapping to -1.
std::vector<int> OnnxAttribute::getInts(const std::string& key) const {
    std::vector<int> out;
    if (key == "ints") {
        for (int64_t v : ints) {
            const int64_t lo = std::numeric_limits<int>::min();
            const int64_t hi = std::numeric_limits<int>::max();
            out.push_back(static_cast<int>(std::min(std::max(v, lo), hi)));
        }
    }
    return out;
}

std::vector<unsigned int> OnnxAttribute::getUInts(const std::string& key) const {
    std::vector<unsigned int> out;
    if (key == "ints") {
        for (int64_t v : ints) {
            // The value is taken as unsigned before the limit is applied, so a negative one counts
            // as huge: -1 becomes 4294967295, while 7 stays 7.
            out.push_back(static_cast<unsigned int>(
                std::min<uint64_t>(static_cast<uint64_t>(v), std::numeric_limits<unsigned int>::max())));
        }
    }
    return out;
}

std::vector<float> OnnxAttribute::getFloats(const std::string& key) const {
    return key == "floats" ? floats : std::vector<float>();
}

std::vector<std::string> OnnxAttribute::getStrings(const std::string& key) const {
    return key == "strings" ? strings : std::vector<std::string>();
}

// ---- OnnxNode ----

OnnxNode::OnnxNode(OnnxGraph& owner) : graph(owner) {}

OnnxNode::~OnnxNode() = default;

void OnnxNode::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                          unsigned long long) {
    switch (getId(header)) {
    case 1:
        // An omitted optional input is an empty name in ONNX. It is kept, so that an index into
        // inputs still matches the operator's input position.
        inputs.push_back(DataConverter::convertString(stream, size));
        addKey("input");
        break;
    case 2:
        outputs.push_back(DataConverter::convertString(stream, size));
        addKey("output");
        break;
    case 3:
        name = DataConverter::convertString(stream, size);
        addKey("name");
        break;
    case 4:
        opType = DataConverter::convertString(stream, size);
        addKey("op_type");
        break;
    case 7:
        domain = DataConverter::convertString(stream, size);
        addKey("domain");
        break;
    case 5: {
        // The attribute must be read before it is stored, since its name is the map key. A second
        // attribute with the same name replaces the first.
        auto attribute = std::make_shared<OnnxAttribute>(*this);
        attribute->readMessage(stream, size);
        attributes[attribute->name] = attribute;
        addKey("attribute");
        break;
    }
    default:
        break;
    }
}

unsigned long long OnnxNode::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                        uint64_t size, TOVRACompressParam param) {
    if (getId(header) == 5) {
        OnnxAttribute(*this).compressMessage(out, in, param);
        return header;
    }
    return ProtoBufSerializable::putMessage(out, in, header, size, param);
}

// Visits in order of attribute name, not in file order, because attributes is a sorted map. A key
// other than attribute visits nothing.
void OnnxNode::foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const {
    if (key != "attribute") {
        return;
    }
    for (const auto& entry : attributes) {
        fn(*entry.second);
    }
}

const PTree::IPTree& OnnxNode::getChild(const std::string& key) const {
    if (key == "attribute" && !attributes.empty()) {
        return *attributes.begin()->second;
    }
    unknownKey(key);
}

std::string OnnxNode::getString(const std::string& key, std::string def) const {
    if (key == "input") {
        return inputs.empty() ? def : inputs.front();
    }
    if (key == "output") {
        return outputs.empty() ? def : outputs.front();
    }
    if (key == "name") {
        return name.empty() ? def : name;
    }
    if (key == "op_type") {
        return opType.empty() ? def : opType;
    }
    if (key == "domain") {
        return domain.empty() ? def : domain;
    }
    return def;
}

std::vector<std::string> OnnxNode::getStrings(const std::string& key) const {
    if (key == "input") {
        return inputs;
    }
    if (key == "output") {
        return outputs;
    }
    return {};
}

std::shared_ptr<OnnxGraph> OnnxNode::createInternalGraph(const std::string& attributeName) {
    return graph.createInternalGraph(outputs.empty() ? std::string() : outputs.front(), attributeName);
}

// ---- OnnxGraph ----

OnnxGraph::OnnxGraph() = default;

OnnxGraph::OnnxGraph(std::string nodeOutput, std::string attribute)
    : ownerNodeOutput(std::move(nodeOutput)), ownerAttribute(std::move(attribute)) {}

OnnxGraph::~OnnxGraph() = default;

void OnnxGraph::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                           unsigned long long) {
    switch (getId(header)) {
    case 1: {
        // The node gets a reference to this graph so that subgraphs found in its attributes can be
        // registered here while it is still being read.
        auto node = std::make_shared<OnnxNode>(*this);
        nodes.push_back(node);
        node->readMessage(stream, size);
        addKey("node");
        break;
    }
    case 2:
        name = DataConverter::convertString(stream, size);
        addKey("name");
        break;
    case 5: {
        auto tensor = std::make_shared<OnnxTensor>();
        tensor->readMessage(stream, size);
        initializers.push_back(tensor);
        addKey("initializer");
        break;
    }
    case 15: {
        auto sparse = std::make_shared<OnnxSparseTensor>();
        sparse->readMessage(stream, size);
        sparseInitializers.push_back(sparse);
        addKey("sparse_initializer");
        break;
    }
    case 11: {
        auto info = std::make_shared<OnnxValueInfo>();
        info->readMessage(stream, size);
        inputs.push_back(info);
        addKey("input");
        break;
    }
    case 12: {
        auto info = std::make_shared<OnnxValueInfo>();
        info->readMessage(stream, size);
        outputs.push_back(info);
        addKey("output");
        break;
    }
    default:
        break;
    }
}

unsigned long long OnnxGraph::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                         uint64_t size, TOVRACompressParam param) {
    switch (getId(header)) {
    case 1:
        OnnxNode(*this).compressMessage(out, in, param);
        return header;
    case 5:
        OnnxTensor().compressMessage(out, in, param);
        return header;
    default:
        return ProtoBufSerializable::putMessage(out, in, header, size, param);
    }
}

void OnnxGraph::foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const {
    if (key == "node") {
        for (const auto& node : nodes) {
            fn(*node);
        }
    } else if (key == "initializer") {
        for (const auto& tensor : initializers) {
            fn(*tensor);
        }
    } else if (key == "input" || key == "output") {
        for (const auto& info : key == "input" ? inputs : outputs) {
            fn(*info);
        }
    } else {
        OnnxPTreeAdapterBase::foreach(key, fn);
    }
}

std::shared_ptr<OnnxGraph> OnnxGraph::createInternalGraph(const std::string& nodeOutput,
                                                          const std::string& attribute) {
    auto graph = std::make_shared<OnnxGraph>(nodeOutput, attribute);
    internalGraphs.push_back(graph);
    return graph;
}

namespace {

// Null when the node has no such attribute. The pointer stays owned by the node and is valid only
// while the map keeps the entry.
const OnnxAttribute* findAttribute(const OnnxNode& node, const char* name) {
    auto found = node.attributes.find(name);
    return found == node.attributes.end() ? nullptr : found->second.get();
}

}  // namespace

// Covers this graph alone: subgraphs are not entered, unlike in getAllTensors. The entries share
// the tensors with the graph, so a data source bound through either is seen by both.
std::list<std::shared_ptr<LayerWeights>> OnnxGraph::getWeights() const {
    std::list<std::shared_ptr<LayerWeights>> weights;
    auto add = [&](const std::string& name, std::shared_ptr<WeightBlob> blob) {
        auto entry = std::make_shared<LayerWeights>();
        entry->name = name;
        entry->modelFormat = 1;
        entry->blobs.push_back(std::move(blob));
        weights.push_back(entry);
    };
    for (const auto& node : nodes) {
        // A Constant without an output names no blob to hold its value.
        if (node->opType != "Constant" || node->outputs.empty()) {
            continue;
        }
        const OnnxAttribute* value = findAttribute(*node, "value");
        if (value && value->t) {
            add(node->outputs.front(), value->t);
        }
        const OnnxAttribute* sparse = findAttribute(*node, "sparse_value");
        if (sparse && sparse->sparseTensor) {
            add(node->outputs.front(), sparse->sparseTensor);
        }
    }
    for (const auto& tensor : initializers) {
        add(tensor->getName(), tensor);
    }
    // A sparse initializer is named by its values tensor.
    for (const auto& sparse : sparseInitializers) {
        add(sparse->values ? sparse->values->getName() : std::string(), sparse);
    }
    return weights;
}

// Gathers what readOnnx has to bind. Unlike getWeights it looks at the value attributes of nodes
// of whatever type and goes down into subgraphs.
std::list<std::shared_ptr<OnnxTensor>> OnnxGraph::getAllTensors() const {
    std::list<std::shared_ptr<OnnxTensor>> tensors;
    // A sparse tensor has no window of its own; its bytes belong to these two tensors, and either
    // may be absent.
    auto addSparse = [&](const OnnxSparseTensor& sparse) {
        if (sparse.indices) {
            tensors.push_back(sparse.indices);
        }
        if (sparse.values) {
            tensors.push_back(sparse.values);
        }
    };
    for (const auto& node : nodes) {
        const OnnxAttribute* value = findAttribute(*node, "value");
        if (value && value->t) {
            tensors.push_back(value->t);
        }
        const OnnxAttribute* sparse = findAttribute(*node, "sparse_value");
        if (sparse && sparse->sparseTensor) {
            addSparse(*sparse->sparseTensor);
        }
    }
    tensors.insert(tensors.end(), initializers.begin(), initializers.end());
    for (const auto& sparse : sparseInitializers) {
        addSparse(*sparse);
    }
    for (const auto& graph : internalGraphs) {
        // Recursion reaches deeper levels because a subgraph registers its own subgraphs in turn.
        // splice moves the elements of the returned list without copying.
        tensors.splice(tensors.end(), graph->getAllTensors());
    }
    return tensors;
}

// ---- OnnxModel ----

OnnxModel::~OnnxModel() = default;

void OnnxModel::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                           unsigned long long value) {
    switch (getId(header)) {
    case 1:
        irVersion = static_cast<int64_t>(value);
        addKey("ir_version");
        break;
    case 7:
        graph = std::make_shared<OnnxGraph>();
        graph->readMessage(stream, size);
        addKey("graph");
        break;
    case 8: {
        auto opset = std::make_shared<OnnxOpset>();
        opset->readMessage(stream, size);
        opsets[opset->domain] = opset;
        addKey("opset_import");
        break;
    }
    default:
        break;
    }
}

unsigned long long OnnxModel::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                         uint64_t size, TOVRACompressParam param) {
    if (getId(header) == 7) {
        OnnxGraph().compressMessage(out, in, param);
        return header;
    }
    return ProtoBufSerializable::putMessage(out, in, header, size, param);
}

void OnnxModel::foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const {
    if (key != "opset_import") {
        OnnxPTreeAdapterBase::foreach(key, fn);
        return;
    }
    for (const auto& entry : opsets) {
        fn(*entry.second);
    }
}

// For opset_import this is the entry with the smallest domain name, which is the default domain
// whenever the model imports it.
const PTree::IPTree& OnnxModel::getChild(const std::string& key) const {
    if (key == "opset_import" && !opsets.empty()) {
        return *opsets.begin()->second;
    }
    if (key == "graph" && graph) {
        return *graph;
    }
    unknownKey(key);
}

}  // namespace Protobufmodel

// Parses first and binds afterwards, because a window can only be opened once the whole tensor
// message, with its offset, length and location, is known. Offsets of inline data are positions in
// the parsed stream, so source must hold the same bytes at the same positions.
std::unique_ptr<PTree::IPTree> ProtoTextReader::readOnnx(std::istream& stream, std::shared_ptr<BlobDataSource> source) {
    auto model = std::make_unique<Protobufmodel::OnnxModel>();
    check_stream(stream);
    model->readMessage(stream);
    // Reading to the end can leave state flags set, and a seek on a failed stream does nothing, so
    // they are cleared first.
    stream.clear();
    stream.seekg(0, std::ios::beg);
    // Bytes that are not a model can still pass as protobuf fields, so the presence of a graph is
    // the test of the format. The stream is already rewound when this throws.
    if (model->count("graph") == 0) {
        throw Exceptions::TovraBroken("Invalid ONNX Model format");
    }
    // Without a source the structure can still be queried, but the getters for tensor data return
    // empty lists.
    if (source) {
        for (const auto& tensor : model->graph->getAllTensors()) {
            tensor->setDataSource(source);
        }
    }
    return model;
}

}  // namespace Util
}  // namespace tovra
