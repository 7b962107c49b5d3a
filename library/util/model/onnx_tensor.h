// ONNX TensorProto and SparseTensorProto: tensors that record where their
// bytes lie and convert them only when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/model/iptree.h"
#include "util/model/protobuf_serializable.h"
#include "util/model/weight_blob.h"

namespace tovra {
namespace Util {

class BlobDataSource;
class BlobDataSourceView;

namespace Protobufmodel {

// A two-string message: key and value under two given field numbers.
class StringStringEntryProto : public ProtoBufSerializable {
public:
    StringStringEntryProto(unsigned long long keyField, unsigned long long valueField);
    ~StringStringEntryProto() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;

    unsigned long long keyField;
    unsigned long long valueField;
    std::string key;
    std::string value;
};

class OnnxTensor : public ProtoBufSerializable, public WeightBlob, public PTree::OnnxPTreeAdapterBase {
public:
    OnnxTensor();
    ~OnnxTensor() override;

    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;
    void readMessage(std::istream& stream, uint64_t size) override;
    using ProtoBufSerializable::readMessage;

    // External data replaces the window the message itself carried.
    void loadExternalPb();
    // A raw tensor shows the typed key its values are fetched under.
    void updateKeysForRawMessage();
    // Binds the data window to the source (or to its external file).
    void setDataSource(std::shared_ptr<BlobDataSource> source);

    TensorUtil::Shape getShape() const override;
    uint32_t getLength() const override;
    OnnxTensorDataType getDataType() const override;
    WeightFileFormat getWeightFormat() const override;
    WeightLocation getWeightLocation() const override;

    std::string getString(const std::string& key, std::string def) const override;
    unsigned int getUInt(const std::string& key, unsigned int def) const override;
    std::vector<int> getInts(const std::string& key) const override;
    std::vector<float> getFloats(const std::string& key) const override;
    std::vector<int64_t> getLongs(const std::string& key) const override;
    std::vector<uint64_t> getULongs(const std::string& key) const override;
    std::vector<double> getDoubles(const std::string& key) const override;

    const std::string& getName() const { return name_; }
    const std::shared_ptr<BlobDataSourceView>& getView() const { return view_; }

private:
    template <class D>
    std::vector<D> convertTyped(std::size_t width, uint64_t (*varint)(D*, uint64_t,
                                                                           std::shared_ptr<BlobDataSourceView>),
                                uint64_t (*plain)(D*, uint64_t, std::shared_ptr<BlobDataSourceView>)) const;
    void setWindow(std::istream& stream, unsigned long long field, uint64_t size, unsigned int wireType);

    int64_t offset_ = 0;
    uint64_t size_ = 0;
    std::string location_;
    bool external_ = false;
    // Set when external data names a length; without one the data runs to the end of the file.
    bool externalLength_ = false;
    std::unordered_map<std::string, std::string> externalData_;
    std::shared_ptr<BlobDataSourceView> view_;
    unsigned long long dataField_ = 0;
    std::string name_;
    uint32_t dataType_ = 0;
};

class OnnxSparseTensor : public ProtoBufSerializable, public WeightBlob, public PTree::OnnxPTreeAdapterBase {
public:
    OnnxSparseTensor();
    ~OnnxSparseTensor() override;

    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;

    TensorUtil::Shape getShape() const override;
    uint32_t getLength() const override;
    OnnxTensorDataType getDataType() const override;
    WeightFileFormat getWeightFormat() const override;
    WeightLocation getWeightLocation() const override;
    bool isSparse() const override;

    const PTree::IPTree& getChild(const std::string& key) const override;
    std::vector<int64_t> getLongs(const std::string& key) const override;

    // The flat indices of the stored values; the indices tensor must be bound.
    std::vector<uint32_t> getSparseIndices() const;

    std::vector<int64_t> denseDims;
    std::shared_ptr<OnnxTensor> values;
    std::shared_ptr<OnnxTensor> indices;

private:
    const OnnxTensor& valuesTensor() const;
    const OnnxTensor& indicesTensor() const;
};

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
