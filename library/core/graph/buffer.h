// The storage behind a blob's CPU views: host memory, and weights that still
// live in the model file and are converted to floats on first use.
#pragma once

#include <memory>

#include "util/model/weight_blob.h"

namespace tovra {
namespace Util {
class BlobDataSourceView;
}

namespace core {
namespace blob {

class Buffer {
public:
    explicit Buffer(unsigned long length) : length(length) {}
    virtual ~Buffer() = default;

    // Bytes the buffer holds (a weight buffer: its stored bytes).
    unsigned long getLength() const { return length; }

private:
    unsigned long length;
};

class CpuBuffer : public Buffer {
public:
    // At least length + 1 bytes, 64-byte aligned, not zeroed.
    explicit CpuBuffer(unsigned long length);
    // Shares the caller's memory of length bytes.
    CpuBuffer(std::shared_ptr<void> memory, unsigned long length);

    const std::shared_ptr<void>& get() const { return memory; }

private:
    std::shared_ptr<void> memory;
};

class CpuWeightBuffer : public Buffer {
public:
    using WeightFileFormat = Util::Protobufmodel::WeightFileFormat;
    using OnnxTensorDataType = Util::Protobufmodel::OnnxTensorDataType;

    // Reads nothing yet.
    CpuWeightBuffer(std::shared_ptr<Util::BlobDataSourceView> source, WeightFileFormat format,
                    OnnxTensorDataType type, unsigned long count);

    // The count converted floats: the cache, or the source's own floats when
    // they are stored converted in a permanent buffer. Valid while this
    // buffer lives.
    float* get() const;
    unsigned long getElementCount() const { return count; }
    unsigned long calcWorkSize() const { return count * 4; }
    // Converts the stored values into destination (bytes long); false when
    // there was nothing to convert.
    bool fetchAndConvert(void* destination, unsigned long bytes) const;

private:
    bool usedInPlace() const;

    WeightFileFormat format;
    OnnxTensorDataType type;
    unsigned long count;
    std::shared_ptr<Util::BlobDataSourceView> source;
    mutable std::shared_ptr<float> cache;
};

}  // namespace blob
}  // namespace core
}  // namespace tovra
