#include "util/model/caffe_net.h"

#include <algorithm>

#include "util/exceptions.h"
#include "util/model/data_converter.h"
#include "util/model/proto_text_reader.h"
#include "util/model/protobufmodel_encoder.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

namespace {
constexpr unsigned long long kCompressedField = 31;
}  // namespace

// ---- CaffeBlobShape ----

CaffeBlobShape::~CaffeBlobShape() = default;

void CaffeBlobShape::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                                unsigned long long value) {
    if (getId(header) == 1) {
        // Every dim, packed or one per field.
        for (unsigned long long d : readRepeatedVarints(stream, header, size, value)) {
            dims.push_back(static_cast<int64_t>(d));
        }
    }
}

// ---- CaffeBlob ----

CaffeBlob::CaffeBlob() {
    rank = 0;
    dims.assign(4, 0);
}

CaffeBlob::~CaffeBlob() = default;

void CaffeBlob::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                           unsigned long long value) {
    const unsigned long long field = getId(header);
    switch (field) {
    case 1:
    case 2:
    case 3:
    case 4: {
        // A legacy dimension only has a slot while the list holds four or more.
        const std::size_t slot = field - 1;
        if (slot < dims.size()) {
            dims[slot] = static_cast<int64_t>(value);
            if (value != 1) {
                rank = std::max<uint32_t>(rank, static_cast<uint32_t>(5 - field));
            }
        }
        break;
    }
    case 5:
    case kCompressedField:
        if (getType(header) != 2) {
            throw Exceptions::TovraBroken("Unsupported unpacked tensor data.");
        }
        compressed = field == kCompressedField;
        dataOffset = stream.tellg();
        dataSize = size;
        location.clear();
        break;
    case 7: {
        CaffeBlobShape shape;
        shape.readMessage(stream, size);
        dims = shape.dims;
        rank = static_cast<uint32_t>(dims.size());
        break;
    }
    default:
        break;
    }
}

unsigned long long CaffeBlob::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                         uint64_t size, TOVRACompressParam param) {
    const unsigned long long field = getId(header);
    if (field != 5 && field != kCompressedField) {
        return ProtoBufSerializable::putMessage(out, in, header, size, param);
    }
    return writeFloatField(out, in, field == kCompressedField, size, param, 5);
}

std::vector<int64_t> CaffeBlob::getSizes() const {
    const std::size_t r = std::min<std::size_t>(rank, dims.size());
    return std::vector<int64_t>(dims.end() - static_cast<std::ptrdiff_t>(r), dims.end());
}

TensorUtil::Shape CaffeBlob::getShape() const {
    if (dims.size() == rank) {
        return TensorUtil::Shape::makeMaybeUnsettled(dims);
    }
    // Legacy dimensions: the last rank of them, each taken as a 32-bit size.
    std::vector<unsigned> sizes;
    for (int64_t d : getSizes()) {
        sizes.push_back(static_cast<unsigned>(d));
    }
    return TensorUtil::Shape::makeMaybeUnsettled(sizes);
}

uint32_t CaffeBlob::getLength() const { return getShape().len(); }

OnnxTensorDataType CaffeBlob::getDataType() const { return FLOAT; }

WeightFileFormat CaffeBlob::getWeightFormat() const { return compressed ? CompressedStream : PlainValues; }

WeightLocation CaffeBlob::getWeightLocation() const {
    return WeightLocation{static_cast<uint64_t>(dataOffset), dataSize, location};
}

// ---- CaffeLayer ----

CaffeLayer::CaffeLayer() : CaffeLayer(1, 7) {}

CaffeLayer::CaffeLayer(unsigned long long nameField, unsigned long long blobField)
    : nameField_(nameField), blobField_(blobField) {
    modelFormat = 0;
}

CaffeLayer::~CaffeLayer() = default;

void CaffeLayer::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                            unsigned long long) {
    const unsigned long long field = getId(header);
    if (field == nameField_) {
        name = DataConverter::convertString(stream, size);
    } else if (field == blobField_) {
        auto blob = std::make_shared<CaffeBlob>();
        blob->readMessage(stream, size);
        blobs.push_back(blob);
    }
}

unsigned long long CaffeLayer::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                          uint64_t size, TOVRACompressParam param) {
    if (getId(header) == blobField_) {
        CaffeBlob().compressMessage(out, in, param);
        return header;
    }
    return ProtoBufSerializable::putMessage(out, in, header, size, param);
}

CaffeV1Layer::CaffeV1Layer() : CaffeLayer(4, 6) {}

CaffeV1Layer::~CaffeV1Layer() = default;

// ---- CaffeNet ----

CaffeNet::~CaffeNet() = default;

void CaffeNet::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                          unsigned long long) {
    switch (getId(header)) {
    case 1:
        name = DataConverter::convertString(stream, size);
        break;
    case 2: {
        auto layer = std::make_shared<CaffeV1Layer>();
        layer->readMessage(stream, size);
        layers.push_back(layer);
        break;
    }
    case 100: {
        auto layer = std::make_shared<CaffeLayer>();
        layer->readMessage(stream, size);
        layers.push_back(layer);
        break;
    }
    default:
        break;
    }
}

unsigned long long CaffeNet::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                        uint64_t size, TOVRACompressParam param) {
    switch (getId(header)) {
    case 2:
        CaffeV1Layer().compressMessage(out, in, param);
        return header;
    case 100:
        CaffeLayer().compressMessage(out, in, param);
        return header;
    default:
        return ProtoBufSerializable::putMessage(out, in, header, size, param);
    }
}

void CaffeNet::readMessage(std::istream& stream, uint64_t size) { ProtoBufSerializable::readMessage(stream, size); }

}  // namespace Protobufmodel

std::unique_ptr<Protobufmodel::CaffeNet> ProtoTextReader::readCaffeModel(std::istream& stream) {
    if (stream.peek() == std::char_traits<char>::eof()) {
        throw Exceptions::TovraBroken("Weight file is empty.");
    }
    auto net = std::make_unique<Protobufmodel::CaffeNet>();
    net->readMessage(stream);
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return net;
}

}  // namespace Util
}  // namespace tovra
