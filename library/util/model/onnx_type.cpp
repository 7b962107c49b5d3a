/*
 * Decodes the type description of a graph value from a protobuf stream and serves it as a tree
 * looked up by key. A setMessage picks a field by its number; for a nested message it builds a
 * child, which reads its own size bytes, so control descends from value info through type and
 * shape to the single dimension. Each stored field is also registered with addKey under the string
 * its getter answers to, so the two spellings must stay equal.
 */
#include "util/model/onnx_type.h"

#include "util/model/data_converter.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

// Every getChild below answers only with a message that was read: a child
// the file never held is refused like any unknown key.

OnnxType::~OnnxType() = default;

// The variant holds one alternative, so a later tensor or sequence field replaces the earlier one.
// Other field numbers leave value and the keys untouched.
void OnnxType::setMessage(std::istream& stream, unsigned long long header, uint64_t size, unsigned long long) {
    switch (getId(header)) {
    case 1: {
        auto tensor = std::make_shared<OnnxTypeTensor>();
        value = tensor;
        tensor->readMessage(stream, size);
        addKey("tensor_type");
        break;
    }
    case 4: {
        auto sequence = std::make_shared<OnnxTypeSequence>();
        value = sequence;
        sequence->readMessage(stream, size);
        addKey("sequence_type");
        break;
    }
    default:
        break;
    }
}

const PTree::IPTree& OnnxType::getChild(const std::string& key) const {
    if (key == "tensor_type") {
        const auto& tensor = boost::get<std::shared_ptr<OnnxTypeTensor>>(value);
        // A default-built variant holds its first alternative, here a null tensor pointer, so a
        // type that read nothing gets past boost::get and is stopped by this test.
        if (tensor) {
            return *tensor;
        }
    } else if (key == "sequence_type") {
        const auto& sequence = boost::get<std::shared_ptr<OnnxTypeSequence>>(value);
        if (sequence) {
            return *sequence;
        }
    }
    unknownKey(key);
}

OnnxTypeTensorShapeDim::~OnnxTypeTensorShapeDim() = default;

// The last field read decides: a dim_param after a dim_value clears hasValue, and the symbolic
// name itself is not kept.
void OnnxTypeTensorShapeDim::setMessage(std::istream&, unsigned long long header, uint64_t,
                                        unsigned long long v) {
    switch (getId(header)) {
    case 1:
        hasValue = true;
        value = static_cast<int64_t>(v);
        addKey("dim_value");
        break;
    case 2:
        hasValue = false;
        addKey("dim_param");
        break;
    default:
        break;
    }
}

// A dimension read as 224 gives 224, and a stored 0 gives 0 because hasValue, not the number,
// marks presence. A symbolic dimension asked with def -1 gives -1.
int64_t OnnxTypeTensorShapeDim::getInt64(const std::string& key, int64_t def) const {
    return key == "dim_value" && hasValue ? value : def;
}

OnnxTypeTensorShape::~OnnxTypeTensorShape() = default;

// The field repeats once per axis, so each one appends, and dims keeps the order of the file. A
// dimension without a value still takes its place, which keeps the rank right.
void OnnxTypeTensorShape::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                                     unsigned long long) {
    if (getId(header) == 1) {
        auto dim = std::make_shared<OnnxTypeTensorShapeDim>();
        dim->readMessage(stream, size);
        dims.push_back(dim);
        addKey("dim");
    }
}

void OnnxTypeTensorShape::foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const {
    if (key != "dim") {
        OnnxPTreeAdapterBase::foreach(key, fn);
        return;
    }
    // A shape without dimensions makes no call to fn at all.
    for (const auto& dim : dims) {
        fn(*dim);
    }
}

OnnxTypeTensor::~OnnxTypeTensor() = default;

void OnnxTypeTensor::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                                unsigned long long v) {
    switch (getId(header)) {
    case 1:
        elemType = static_cast<int32_t>(v);
        addKey("elem_type");
        break;
    case 2:
        shape = std::make_shared<OnnxTypeTensorShape>();
        shape->readMessage(stream, size);
        addKey("shape");
        break;
    default:
        break;
    }
}

const PTree::IPTree& OnnxTypeTensor::getChild(const std::string& key) const {
    if (key == "shape" && shape) {
        return *shape;
    }
    unknownKey(key);
}

// def serves other keys only; an element type that was never read comes back as 0.
unsigned int OnnxTypeTensor::getUInt(const std::string& key, unsigned int def) const {
    return key == "elem_type" ? static_cast<unsigned int>(elemType) : def;
}

OnnxTypeSequence::~OnnxTypeSequence() = default;

void OnnxTypeSequence::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                                  unsigned long long) {
    if (getId(header) == 1) {
        // The element is a full OnnxType, so sequences of sequences are read by recursion.
        elemType = std::make_shared<OnnxType>();
        elemType->readMessage(stream, size);
        addKey("elem_type");
    }
}

const PTree::IPTree& OnnxTypeSequence::getChild(const std::string& key) const {
    if (key == "elem_type" && elemType) {
        return *elemType;
    }
    unknownKey(key);
}

OnnxValueInfo::~OnnxValueInfo() = default;

void OnnxValueInfo::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                               unsigned long long) {
    switch (getId(header)) {
    case 1:
        name = DataConverter::convertString(stream, size);
        addKey("name");
        break;
    case 2:
        type = std::make_shared<OnnxType>();
        type->readMessage(stream, size);
        addKey("type");
        break;
    default:
        break;
    }
}

const PTree::IPTree& OnnxValueInfo::getChild(const std::string& key) const {
    if (key == "type" && type) {
        return *type;
    }
    unknownKey(key);
}

// An empty name counts as absent and yields def.
std::string OnnxValueInfo::getString(const std::string& key, std::string def) const {
    return key == "name" && !name.empty() ? name : def;
}

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
