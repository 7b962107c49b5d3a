// caffemodel messages: the layers of a NetParameter with their weight blobs,
// each blob recording where its values lie instead of copying them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "util/model/protobuf_serializable.h"
#include "util/model/weight_blob.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

class CaffeBlobShape : public ProtoBufSerializable {
public:
    ~CaffeBlobShape() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;

    std::vector<int64_t> dims;
};

class CaffeBlob : public ProtoBufSerializable, public WeightBlob {
public:
    CaffeBlob();
    ~CaffeBlob() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;

    // The blob's sizes: the whole list after a shape field, else the last
    // rank legacy dimensions (leading 1s do not count).
    std::vector<int64_t> getSizes() const;
    TensorUtil::Shape getShape() const override;
    uint32_t getLength() const override;
    OnnxTensorDataType getDataType() const override;
    WeightFileFormat getWeightFormat() const override;
    WeightLocation getWeightLocation() const override;

    int64_t dataOffset = 0;
    uint64_t dataSize = 0;
    std::string location;
    bool compressed = false;
};

class CaffeLayer : public ProtoBufSerializable, public LayerWeights {
public:
    CaffeLayer();
    ~CaffeLayer() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;

protected:
    // Field numbers of the name and the blobs in this layer message.
    CaffeLayer(unsigned long long nameField, unsigned long long blobField);

private:
    unsigned long long nameField_;
    unsigned long long blobField_;
};

// The old (V1LayerParameter) form of a layer.
class CaffeV1Layer : public CaffeLayer {
public:
    CaffeV1Layer();
    ~CaffeV1Layer() override;
};

class CaffeNet : public ProtoBufSerializable {
public:
    ~CaffeNet() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;
    void readMessage(std::istream& stream, uint64_t size) override;
    using ProtoBufSerializable::readMessage;

    std::string name;
    // Both kinds of layer message, in file order.
    std::list<std::shared_ptr<LayerWeights>> layers;
};

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
