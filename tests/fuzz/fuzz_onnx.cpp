// ONNX models from arbitrary bytes: parse, bind, then read every tensor and
// walk the tree as the graph builder would.
#include <boost/variant/get.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model/onnx_model.h"
#include "util/model/proto_text_reader.h"

using namespace tovra::Util;
using tovra::Util::PTree::IPTree;

namespace {

// Follows nested sequence types by recursion. The outermost call passes depth 0, so levels 0 to 8
// are read and a ninth nested sequence is dropped, which bounds the stack whatever nesting the
// input declares.
void walkType(const IPTree& type, int depth) {
    if (depth > 8) {
        return;
    }
    if (type.count("tensor_type")) {
        const IPTree& t = type.getChild("tensor_type");
        // Values read in these walks are discarded; the point is to run the lookup and conversion
        // on them.
        t.getUInt("elem_type", 0);
        if (t.count("shape")) {
            t.getChild("shape").foreach("dim", [](const IPTree& d) { d.getInt64("dim_value", 0); });
        }
    }
    if (type.count("sequence_type")) {
        const IPTree& s = type.getChild("sequence_type");
        if (s.count("elem_type")) {
            walkType(s.getChild("elem_type"), depth + 1);
        }
    }
}

void walkGraph(const IPTree& graph) {
    graph.foreach("node", [](const IPTree& node) {
        node.getString("op_type", "");
        node.getStrings("input");
        node.onnxAttributeForeach([](const IPTree& a, const std::string&) {
            a.getInt("i", 0);
            a.getFloat("f", 0);
            // The same list is read through both the signed and the unsigned conversion.
            a.getInts("ints");
            a.getUInts("ints");
            a.getFloats("floats");
            a.getStrings("strings");
            if (a.count("g")) {
                // A subgraph held by an attribute gets the same walk as the top graph, its own
                // inputs and outputs included.
                walkGraph(a.getChild("g"));
            }
        });
    });
    for (const char* key : {"input", "output"}) {
        graph.foreach(key, [](const IPTree& info) {
            if (info.count("type")) {
                walkType(info.getChild("type"), 0);
            }
        });
    }
}

void readTensor(const Protobufmodel::OnnxTensor& t) {
    const unsigned type = t.getUInt("data_type", 0);
    // Types 1 to 7 and 9 to 13 go through the float conversion. A missing data_type reads as 0 and
    // skips it, as do 8 and anything from 14 up; the field reads below follow for those too. An
    // exception here skips the remaining reads of this tensor.
    if (type <= 13 && type != 0 && type != 8) {
        t.getOnnxTensorData<float>("");
    }
    t.getString("raw_data", "");
    t.getInts("int32_data");
    t.getLongs("int64_data");
    t.getULongs("uint64_data");
    t.getDoubles("double_data");
    t.getFloats("float16_data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Declared outside the try block and before the source built on its memory, so it outlives
    // both source and tree.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        std::istringstream stream(bytes);
        auto source = BlobDataSource::create(bytes.data(), bytes.size(), false);
        auto tree = ProtoTextReader::readOnnx(stream, source);
        const auto& model = dynamic_cast<const Protobufmodel::OnnxModel&>(*tree);
        model.foreach("opset_import", [](const IPTree& o) { o.getInt("version", 0); });
        walkGraph(tree->getChild("graph"));
        for (const auto& tensor : model.graph->getAllTensors()) {
            // Caught per tensor, so one rejected tensor doesn't keep the later ones from being
            // read.
            try {
                readTensor(*tensor);
            } catch (const Exceptions::TovraException&) {
            }
        }
        for (const auto& w : model.graph->getWeights()) {
            for (const auto& blob : w->blobs) {
                try {
                    blob->getLength();
                    if (blob->isSparse()) {
                        // The reference cast throws std::bad_cast on a mismatch, which no handler
                        // here catches, so isSparse() must agree with the blob's real type.
                        dynamic_cast<const Protobufmodel::OnnxSparseTensor&>(*blob).getSparseIndices();
                    }
                } catch (const Exceptions::TovraException&) {
                }
            }
        }
    } catch (const Exceptions::TovraException&) {
    } catch (const std::runtime_error&) {  // "varint overflow."
    } catch (const boost::bad_get&) {
    }
    return 0;
}
