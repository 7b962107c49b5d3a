/*
 * Backs CPU blob views with memory: plain float blocks, and model weights that stay in their file
 * encoding until floats are asked for. Weights can be read in two ways. get() hands out a pointer,
 * either straight into the source or into a cache filled on first use, while fetchAndConvert()
 * decodes into memory the caller supplies and leaves the cache alone. Both ask usedInPlace()
 * first, so weights that are already usable floats are never converted.
 */
#include "core/graph/buffer.h"

#include <algorithm>
#include <cstring>

#include "core/blas/simd_blas_module.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model/data_converter.h"

namespace tovra {
namespace core {
namespace blob {

using Util::Exceptions::TovraInternalLogicError;
using Util::Protobufmodel::DataConverter;
namespace pm = Util::Protobufmodel;

// length is in bytes and the allocation in floats. The extra float covers the remainder of the
// division: 10 bytes give 10 / 4 + 1 = 3 floats, or 12 bytes.
CpuBuffer::CpuBuffer(unsigned long length)
    : Buffer(length), memory(blas::SimdBlasModule::alignAlloc(length / 4 + 1)) {}

// Shares ownership of memory made elsewhere, so the caller vouches that length bytes are there.
// ConcatPlacement::range relies on this to wrap part of a larger block.
CpuBuffer::CpuBuffer(std::shared_ptr<void> memory, unsigned long length) : Buffer(length), memory(std::move(memory)) {}

// The base is initialised before the members, so source->size is read before the pointer is moved
// away. The buffer's length is therefore the source's size, not count * 4.
CpuWeightBuffer::CpuWeightBuffer(std::shared_ptr<Util::BlobDataSourceView> source, WeightFileFormat format,
                                 OnnxTensorDataType type, unsigned long count)
    : Buffer(source ? source->size : 0), format(format), type(type), count(count), source(std::move(source)) {}

// The source must be permanent because get() then returns its address without copying.
bool CpuWeightBuffer::usedInPlace() const {
    return format == pm::ConvertedFloats && type == pm::FLOAT && source && source->isPermanent() &&
           source->hasBuffer();
}

float* CpuWeightBuffer::get() const {
    if (cache) return cache.get();
    if (usedInPlace()) return reinterpret_cast<float*>(const_cast<char*>(source->getBuffer()));
    // One spare element, as every cache of converted weights has.
    std::shared_ptr<float> converted = blas::SimdBlasModule::alignAlloc(count + 1);
    // Only count floats are requested, so the spare one is not part of the converted data.
    fetchAndConvert(converted.get(), count * 4);
    // Stored after the conversion, so an exception leaves the cache empty and the next get() tries
    // again.
    cache = std::move(converted);
    return cache.get();
}

// Returns false with the destination untouched when the weights are used in place or the source
// has no data. A format and type pair without a converter throws. bytes is the room at the
// destination and is rounded down to whole floats: 10 bytes ask for 2 values.
bool CpuWeightBuffer::fetchAndConvert(void* destination, unsigned long bytes) const {
    if (usedInPlace()) return false;
    if (!source || !source->has()) return false;
    float* dst = static_cast<float*>(destination);
    const unsigned long n = bytes / 4;
    switch (format) {
    case pm::PlainValues:
        switch (type) {
        case pm::FLOAT: DataConverter::convertLittleEndianFloat<float, float>(dst, n, source); break;
        case pm::UINT8: DataConverter::convertLittleEndianInt<unsigned char, float>(dst, n, source); break;
        case pm::INT8: DataConverter::convertLittleEndianInt<signed char, float>(dst, n, source); break;
        case pm::UINT16: DataConverter::convertLittleEndianInt<unsigned short, float>(dst, n, source); break;
        case pm::INT16: DataConverter::convertLittleEndianInt<short, float>(dst, n, source); break;
        case pm::INT32: DataConverter::convertLittleEndianInt<int, float>(dst, n, source); break;
        case pm::INT64: DataConverter::convertLittleEndianInt<long, float>(dst, n, source); break;
        case pm::BOOL: DataConverter::convertLittleEndianInt<bool, float>(dst, n, source); break;
        // C++ has no built-in half type here, so the 16 bits travel as an unsigned short, but
        // through the floating-point converter, unlike UINT16.
        case pm::FLOAT16: DataConverter::convertLittleEndianFloat<unsigned short, float>(dst, n, source); break;
        case pm::DOUBLE: DataConverter::convertLittleEndianFloat<double, float>(dst, n, source); break;
        case pm::UINT32: DataConverter::convertLittleEndianInt<unsigned int, float>(dst, n, source); break;
        case pm::UINT64: DataConverter::convertLittleEndianInt<unsigned long, float>(dst, n, source); break;
        default: throw TovraInternalLogicError("Cannot convert Raw file format.");
        }
        return true;
    // Varints carry integers only, so the floating-point types end in the throw.
    case pm::PackedVarints:
        switch (type) {
        case pm::UINT8: DataConverter::convertVarInts<unsigned char, float>(dst, n, source); break;
        case pm::INT8: DataConverter::convertVarInts<signed char, float>(dst, n, source); break;
        case pm::UINT16: DataConverter::convertVarInts<unsigned short, float>(dst, n, source); break;
        case pm::INT16: DataConverter::convertVarInts<short, float>(dst, n, source); break;
        case pm::INT32: DataConverter::convertVarInts<int, float>(dst, n, source); break;
        case pm::INT64: DataConverter::convertVarInts<long, float>(dst, n, source); break;
        case pm::BOOL: DataConverter::convertVarInts<bool, float>(dst, n, source); break;
        case pm::UINT32: DataConverter::convertVarInts<unsigned int, float>(dst, n, source); break;
        case pm::UINT64: DataConverter::convertVarInts<unsigned long, float>(dst, n, source); break;
        default: throw TovraInternalLogicError("Cannot convert VarInt file format.");
        }
        return true;
    case pm::CompressedStream: {
        unsigned long decoded = 0;
        const std::shared_ptr<float> values = DataConverter::convertTovraCompressedStream(source, decoded);
        // The stream sets its own value count, so the copy is capped by both sides. With room for
        // 240 bytes, 100 decoded values copy 240 bytes, while 50 copy 200 and leave the last 40 as
        // they were.
        const unsigned long copy = std::min(decoded * 4, bytes);
        if (copy) std::memcpy(destination, values.get(), copy);
        return true;
    }
    default:
        throw TovraInternalLogicError("Cannot convert with unknown file format.");
    }
}

}  // namespace blob
}  // namespace core
}  // namespace tovra
