// ONNX ValueInfoProto and TypeProto: the declared element type and shape of
// graph inputs and outputs.
#pragma once

#include <boost/variant.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/model/iptree.h"
#include "util/model/protobuf_serializable.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

// Declared ahead because the types refer to each other in a circle: a type may hold a sequence,
// whose element is again a type. The shared pointers below need no complete class here.
class OnnxTypeTensor;
class OnnxTypeSequence;

// One declared type, either a tensor or a sequence.
class OnnxType : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    ~OnnxType() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    const PTree::IPTree& getChild(const std::string& key) const override;

    // The order of alternatives matters: a fresh object holds the first one as a null pointer,
    // which getChild relies on to detect a type that was not read.
    boost::variant<std::shared_ptr<OnnxTypeTensor>, std::shared_ptr<OnnxTypeSequence>> value;
};

// One axis of a shape, with either a fixed size or a symbolic one.
class OnnxTypeTensorShapeDim : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    ~OnnxTypeTensorShapeDim() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    int64_t getInt64(const std::string& key, int64_t def) const override;

    // True only while the last size field read was a number; value must not be used otherwise,
    // since it may keep an older number.
    bool hasValue = false;
    int64_t value = 0;
};

class OnnxTypeTensorShape : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    ~OnnxTypeTensorShape() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    void foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const override;

    // One entry per axis in file order, so the index is the axis number; entries are never null.
    std::vector<std::shared_ptr<OnnxTypeTensorShapeDim>> dims;
};

class OnnxTypeTensor : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    ~OnnxTypeTensor() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    const PTree::IPTree& getChild(const std::string& key) const override;
    unsigned int getUInt(const std::string& key, unsigned int def) const override;

    // The ONNX element type code as read from the file, 0 until then.
    int32_t elemType = 0;
    // Null when the message carried no shape, which differs from a present shape with empty dims,
    // a scalar.
    std::shared_ptr<OnnxTypeTensorShape> shape;
};

class OnnxTypeSequence : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    ~OnnxTypeSequence() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    const PTree::IPTree& getChild(const std::string& key) const override;

    // Null until the element type is read.
    std::shared_ptr<OnnxType> elemType;
};

class OnnxValueInfo : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    ~OnnxValueInfo() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    const PTree::IPTree& getChild(const std::string& key) const override;
    std::string getString(const std::string& key, std::string def) const override;

    std::string name;
    // Null when the file declares a name without a type.
    std::shared_ptr<OnnxType> type;
};

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
