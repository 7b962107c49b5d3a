/*
 * Represents ONNX tensors as windows of bytes in the model or in an external file, and decodes
 * them only when asked. setMessage records offset, size and element type; readMessage then
 * resolves external data and settles the key under which the data is offered. setDataSource opens
 * a view on the window, and the typed getters decode from that view, so before binding they return
 * empty lists. A sparse tensor pairs two such tensors, values and indices, and forwards to them.
 * When a model is rewritten, putMessage re-encodes float data above a size limit.
 */
#include "util/model/onnx_tensor.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model/data_converter.h"
#include "util/model/protobufmodel_encoder.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

using Exceptions::TovraBroken;

namespace {

// Tensor field that holds floats as a compressed stream, which getFloats unpacks.
constexpr unsigned long long kCompressedField = 31;

// Null means the type has no typed key here, and updateKeysForRawMessage then adds none.
const char* typedKeyOf(uint32_t type) {
    switch (type) {
    case FLOAT: return "float_data";
    case UINT8:
    case UINT16:
    case UINT32: return "uint32_data";
    case INT8:
    case INT16:
    case INT32:
    case BOOL: return "int32_data";
    case INT64: return "int64_data";
    case FLOAT16: return "float16_data";
    case DOUBLE: return "double_data";
    case UINT64: return "uint64_data";
    default: return nullptr;
    }
}

// A base-10 signed 64-bit number that is not negative; anything else in an
// external-data entry is refused.
int64_t parseExternalNumber(const std::string& text) {
    // strtoll would read an empty string as 0 and leave end at its end, so the check below would
    // let it pass.
    if (text.empty()) {
        throw TovraBroken("Invalid external data entry.");
    }
    // strtoll sets errno on overflow but never clears it, so an older error would be mistaken for
    // one here.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // end must reach the last byte: 12abc stops after 12 and is refused, as is text with a null
    // byte inside. -5 parses but is refused by its sign.
    if (errno != 0 || end != text.c_str() + text.size() || v < 0) {
        throw TovraBroken("Invalid external data entry.");
    }
    return v;
}

}  // namespace

// ---- StringStringEntryProto ----

StringStringEntryProto::StringStringEntryProto(unsigned long long keyFieldNumber, unsigned long long valueFieldNumber)
    : keyField(keyFieldNumber), valueField(valueFieldNumber) {}

StringStringEntryProto::~StringStringEntryProto() = default;

// The field numbers come from the constructor, so the class can read other messages that are a
// pair of strings; the tensor uses 1 and 2.
void StringStringEntryProto::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                                        unsigned long long) {
    const unsigned long long id = getId(header);
    if (id == keyField) {
        key = DataConverter::convertString(stream, size);
    } else if (id == valueField) {
        value = DataConverter::convertString(stream, size);
    }
}

// ---- OnnxTensor ----

OnnxTensor::OnnxTensor() {
    rank = 0;
    dims.clear();
}

OnnxTensor::~OnnxTensor() = default;

// Records where the bytes lie, without reading them. A later data field replaces the window of an
// earlier one. The location is cleared because these bytes are in the model stream itself.
void OnnxTensor::setWindow(std::istream& stream, unsigned long long field, uint64_t size, unsigned int wireType) {
    // A data field is kept as one window of bytes: the packed form the schema
    // declares. Unpacked values are scattered and cannot be.
    if (wireType != 2) {
        throw TovraBroken("Unsupported unpacked tensor data.");
    }
    dataField_ = field;
    offset_ = stream.tellg();
    size_ = size;
    location_.clear();
}

void OnnxTensor::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                            unsigned long long value) {
    const unsigned long long field = getId(header);
    switch (field) {
    case 1:
        // rank and dims grow together: dims of 2 and 3 give rank 2, while a tensor without dims
        // stays at rank 0, a scalar.
        for (unsigned long long d : readRepeatedVarints(stream, header, size, value)) {
            dims.push_back(static_cast<int64_t>(d));
            ++rank;
            addKey("dims");
        }
        break;
    case 2:
        dataType_ = static_cast<uint32_t>(value);
        addKey("data_type");
        break;
    case 4:
        setWindow(stream, field, size, getType(header));
        addKey("float_data");
        break;
    case 5:
        setWindow(stream, field, size, getType(header));
        addKey("int32_data");
        break;
    case 7:
        setWindow(stream, field, size, getType(header));
        addKey("int64_data");
        break;
    case 8:
        name_ = DataConverter::convertString(stream, size);
        addKey("name");
        break;
    case 9:
        setWindow(stream, field, size, getType(header));
        addKey("raw_data");
        break;
    case 10:
        setWindow(stream, field, size, getType(header));
        addKey("double_data");
        break;
    case 11:
        setWindow(stream, field, size, getType(header));
        addKey("uint64_data");
        break;
    case 13: {
        StringStringEntryProto entry(1, 2);
        entry.readMessage(stream, size);
        externalData_.emplace(entry.key, entry.value);
        break;
    }
    case 14:
        // 0 means the data is in the model, 1 that it is external. Data with another value cannot
        // be located, so the read fails.
        if (value == 1) {
            external_ = true;
        } else if (value == 0) {
            external_ = false;
        } else {
            throw Exceptions::TovraInternalInitializeFailed("Unexpected data location value.");
        }
        break;
    case kCompressedField:
        setWindow(stream, field, size, getType(header));
        dataType_ = FLOAT;
        addKey("float_data");
        break;
    default:
        break;
    }
}

// The last two steps wait for the end of the message, as protobuf guarantees no field order.
// External data comes first, because it sets dataField_ to 9, which the key update tests.
void OnnxTensor::readMessage(std::istream& stream, uint64_t size) {
    ProtoBufSerializable::readMessage(stream, size);
    loadExternalPb();
    updateKeysForRawMessage();
}

// Replaces the window with the one described by the entries. A missing offset means 0; a missing
// length leaves size_ at 0 and externalLength_ false, which makes setDataSource run to the end of
// the file; a missing location leaves the source passed to setDataSource in use. Field 9 makes the
// bytes count as raw data.
void OnnxTensor::loadExternalPb() {
    if (!external_) {
        return;
    }
    auto entry = [&](const char* key) -> const std::string* {
        auto found = externalData_.find(key);
        return found == externalData_.end() ? nullptr : &found->second;
    };
    const std::string* offset = entry("offset");
    const std::string* length = entry("length");
    const std::string* location = entry("location");
    offset_ = offset ? parseExternalNumber(*offset) : 0;
    size_ = length ? static_cast<uint64_t>(parseExternalNumber(*length)) : 0;
    externalLength_ = length != nullptr;
    dataField_ = 9;
    location_ = location ? *location : std::string();
}

// Raw bytes are presented under the key of their element type, so callers need not know how they
// were stored. A raw FLOAT tensor loses raw_data and gains float_data.
void OnnxTensor::updateKeysForRawMessage() {
    if (dataField_ != 9) {
        return;
    }
    if (const char* key = typedKeyOf(dataType_)) {
        addKey(key);
    }
    removeKeys("raw_data");
}

// Opens the window for the getters. A tensor with a location takes its source from there. For an
// external file of 100 bytes, offset 40 and no length, the view covers 60 bytes.
void OnnxTensor::setDataSource(std::shared_ptr<BlobDataSource> source) {
    std::shared_ptr<BlobDataSource> base = source;
    if (!location_.empty()) {
        base = source->getExternalSource(location_);
    }
    uint64_t size = size_;
    if (external_ && !externalLength_) {
        // Without a length the data runs to the end of the file.
        const uint64_t total = base->getSize();
        size = static_cast<uint64_t>(offset_) <= total ? total - static_cast<uint64_t>(offset_) : 0;
        if (static_cast<uint64_t>(offset_) > total) {
            view_ = base->getView(static_cast<uint64_t>(offset_), 0);  // refuses the offset
        }
    }
    // An empty window opens no view, so a tensor bound this way still gives empty lists.
    if (size == 0) {
        return;
    }
    view_ = base->getView(static_cast<uint64_t>(offset_), size);
}

TensorUtil::Shape OnnxTensor::getShape() const {
    return rank == 0 ? TensorUtil::Shape::scalar() : TensorUtil::Shape::makeMaybeUnsettled(dims);
}

uint32_t OnnxTensor::getLength() const { return getShape().len(); }

OnnxTensorDataType OnnxTensor::getDataType() const { return static_cast<OnnxTensorDataType>(dataType_); }

// Only the typed integer fields are packed varints. float_data, double_data and raw data, external
// included, have a fixed width per value.
WeightFileFormat OnnxTensor::getWeightFormat() const {
    switch (dataField_) {
    case 5:
    case 7:
    case 11: return PackedVarints;
    case kCompressedField: return CompressedStream;
    default: return PlainValues;
    }
}

WeightLocation OnnxTensor::getWeightLocation() const {
    return WeightLocation{static_cast<uint64_t>(offset_), size_, location_};
}

template <class D>
std::vector<D> OnnxTensor::convertTyped(std::size_t width,
                                        uint64_t (*varint)(D*, uint64_t, std::shared_ptr<BlobDataSourceView>),
                                        uint64_t (*plain)(D*, uint64_t, std::shared_ptr<BlobDataSourceView>))
    const {
    if (!view_) {
        return {};
    }
    // Take dims 2 and 3, so n is 6: floats need 24 bytes, varints at least 6. The product is
    // computed in 64 bits, so a large count cannot wrap and slip under the limit.
    const uint32_t n = getLength();
    const bool varints = getWeightFormat() == PackedVarints;
    // The element count comes from the dims: it must be backed by stored
    // bytes before it sizes anything (a varint takes at least one byte).
    if (uint64_t{n} * (varints ? 1 : width) > view_->size) {
        throw TovraBroken("Tensor data is shorter than its shape.");
    }
    std::vector<D> out(n, D());
    (varints ? varint : plain)(out.data(), n, view_);
    return out;
}

std::string OnnxTensor::getString(const std::string& key, std::string def) const {
    if (key == "name") {
        return name_.empty() ? def : name_;
    }
    if (key == "raw_data") {
        // Answers by name even though readMessage removed the key itself; without a view there are
        // no bytes and def is returned.
        return view_ ? DataConverter::convertString(view_) : def;
    }
    return def;
}

unsigned int OnnxTensor::getUInt(const std::string& key, unsigned int def) const {
    if (key == "data_type") {
        // Type 0 is undefined in ONNX and counts as not set.
        return dataType_ == 0 ? def : dataType_;
    }
    return def;
}

std::vector<float> OnnxTensor::getFloats(const std::string& key) const {
    if (key == "float_data") {
        if (getWeightFormat() == CompressedStream) {
            if (!view_) {
                return {};
            }
            // The dims bound the stream: its header alone must not size the result.
            uint64_t count = 0;
            std::shared_ptr<float> data = DataConverter::convertTovraCompressedStream(view_, count, getLength());
            return std::vector<float>(data.get(), data.get() + count);
        }
        // Both converters are the same, since floats are never varints.
        return convertTyped<float>(4, &DataConverter::convertLittleEndianFloat<float, float>,
                                   &DataConverter::convertLittleEndianFloat<float, float>);
    }
    if (key == "float16_data") {
        return convertTyped<float>(2, &DataConverter::convertLittleEndianFloat<unsigned short, float>,
                                   &DataConverter::convertLittleEndianFloat<unsigned short, float>);
    }
    return {};
}

std::vector<int> OnnxTensor::getInts(const std::string& key) const {
    if (key != "int32_data") {
        return {};
    }
    // The stored type picks the converter and the width, and with it the sign: byte 0xC8 is 200 as
    // UINT8 and -56 as INT8. The width matters only for plain data, as varints are counted at one
    // byte each.
    switch (dataType_) {
    case UINT8:
        return convertTyped<int>(1, &DataConverter::convertVarInts<unsigned char, int>,
                                 &DataConverter::convertLittleEndianInt<unsigned char, int>);
    case INT8:
        return convertTyped<int>(1, &DataConverter::convertVarInts<signed char, int>,
                                 &DataConverter::convertLittleEndianInt<signed char, int>);
    case UINT16:
        return convertTyped<int>(2, &DataConverter::convertVarInts<unsigned short, int>,
                                 &DataConverter::convertLittleEndianInt<unsigned short, int>);
    case INT16:
        return convertTyped<int>(2, &DataConverter::convertVarInts<short, int>,
                                 &DataConverter::convertLittleEndianInt<short, int>);
    case INT32:
        return convertTyped<int>(4, &DataConverter::convertVarInts<int, int>,
                                 &DataConverter::convertLittleEndianInt<int, int>);
    case BOOL:
        return convertTyped<int>(1, &DataConverter::convertVarInts<bool, int>,
                                 &DataConverter::convertLittleEndianInt<bool, int>);
    default:
        return {};
    }
}

std::vector<int64_t> OnnxTensor::getLongs(const std::string& key) const {
    if (key == "dims") {
        return dims;
    }
    if (key == "int64_data") {
        return convertTyped<int64_t>(8, &DataConverter::convertVarInts<int64_t, int64_t>,
                                     &DataConverter::convertLittleEndianInt<int64_t, int64_t>);
    }
    return {};
}

std::vector<uint64_t> OnnxTensor::getULongs(const std::string& key) const {
    if (key != "uint64_data") {
        return {};
    }
    // The element type decides how many bytes one plain value takes, 4 or 8; both widen to
    // uint64_t.
    if (dataType_ == UINT32) {
        return convertTyped<uint64_t>(4, &DataConverter::convertVarInts<unsigned int, uint64_t>,
                                      &DataConverter::convertLittleEndianInt<unsigned int, uint64_t>);
    }
    if (dataType_ == UINT64) {
        return convertTyped<uint64_t>(8, &DataConverter::convertVarInts<uint64_t, uint64_t>,
                                      &DataConverter::convertLittleEndianInt<uint64_t, uint64_t>);
    }
    return {};
}

std::vector<double> OnnxTensor::getDoubles(const std::string& key) const {
    if (key != "double_data") {
        return {};
    }
    return convertTyped<double>(8, &DataConverter::convertLittleEndianFloat<double, double>,
                                &DataConverter::convertLittleEndianFloat<double, double>);
}

// Re-encodes only float data larger than min_size: with a limit of 1000, a field of 1000 bytes
// goes to the base class and one of 1001 is rewritten. Raw data counts as float by dataType_ as it
// stands at this moment, so data_type has to be known before field 9 is reached.
unsigned long long OnnxTensor::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                          uint64_t size, TOVRACompressParam param) {
    const unsigned long long field = getId(header);
    const bool floats = field == 4 || (field == 9 && dataType_ == FLOAT) || field == kCompressedField;
    if (param.min_size >= size || !floats) {
        return ProtoBufSerializable::putMessage(out, in, header, size, param);
    }
    return writeFloatField(out, in, field == kCompressedField, size, param, 9);
}

// ---- OnnxSparseTensor ----

OnnxSparseTensor::OnnxSparseTensor() {
    // Both stay like this: the dense shape is collected in denseDims instead.
    rank = 0;
    dims.clear();
}

OnnxSparseTensor::~OnnxSparseTensor() = default;

void OnnxSparseTensor::setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                                  unsigned long long value) {
    switch (getId(header)) {
    case 1:
        values = std::make_shared<OnnxTensor>();
        values->readMessage(stream, size);
        addKey("values");
        break;
    case 2:
        indices = std::make_shared<OnnxTensor>();
        indices->readMessage(stream, size);
        addKey("indices");
        break;
    case 3:
        for (unsigned long long d : readRepeatedVarints(stream, header, size, value)) {
            denseDims.push_back(static_cast<int64_t>(d));
            addKey("dims");
        }
        break;
    default:
        break;
    }
}

unsigned long long OnnxSparseTensor::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                                uint64_t size, TOVRACompressParam param) {
    const unsigned long long field = getId(header);
    if (field == 1 || field == 2) {
        OnnxTensor().compressMessage(out, in, param);
        return header;
    }
    return ProtoBufSerializable::putMessage(out, in, header, size, param);
}

// Guards the getters that forward to values: a message that lacked them throws here instead of
// dereferencing null.
const OnnxTensor& OnnxSparseTensor::valuesTensor() const {
    if (!values) {
        throw TovraBroken("Sparse tensor without values.");
    }
    return *values;
}

const OnnxTensor& OnnxSparseTensor::indicesTensor() const {
    if (!indices) {
        throw TovraBroken("Sparse tensor without indices.");
    }
    return *indices;
}

TensorUtil::Shape OnnxSparseTensor::getShape() const { return TensorUtil::Shape::makeMaybeUnsettled(denseDims); }

// Counts stored values: a dense length of 1000 with 3 values gives 3.
uint32_t OnnxSparseTensor::getLength() const { return valuesTensor().getLength(); }

OnnxTensorDataType OnnxSparseTensor::getDataType() const { return valuesTensor().getDataType(); }

WeightFileFormat OnnxSparseTensor::getWeightFormat() const { return PlainValues; }

// There is no single location to give, as values and indices each have their own.
WeightLocation OnnxSparseTensor::getWeightLocation() const { throw Exceptions::TovraUnimplemented(""); }

bool OnnxSparseTensor::isSparse() const { return true; }

const PTree::IPTree& OnnxSparseTensor::getChild(const std::string& key) const {
    if (key == "values" && values) {
        return *values;
    }
    if (key == "indices" && indices) {
        return *indices;
    }
    unknownKey(key);
}

std::vector<int64_t> OnnxSparseTensor::getLongs(const std::string& key) const {
    return key == "dims" ? denseDims : std::vector<int64_t>();
}

// Returns the index values as one flat 32-bit list in stored order, from whichever integer key the
// indices tensor carries. Raw int64 indices are found too, because updateKeysForRawMessage gave
// them int64_data. Before a source is bound the list is empty, and without an indices tensor this
// throws.
std::vector<uint32_t> OnnxSparseTensor::getSparseIndices() const {
    const OnnxTensor& t = indicesTensor();
    std::vector<uint32_t> out;
    if (t.count("int32_data") > 0) {
        for (int v : t.getInts("int32_data")) {
            out.push_back(static_cast<uint32_t>(v));
        }
    }
    if (t.count("int64_data") > 0) {
        for (int64_t v : t.getLongs("int64_data")) {
            out.push_back(static_cast<uint32_t>(v));
        }
    }
    if (t.count("uint64_data") > 0) {
        for (uint64_t v : t.getULongs("uint64_data")) {
            out.push_back(static_cast<uint32_t>(v));
        }
    }
    return out;
}

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
