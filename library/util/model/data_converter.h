// Stored tensor bytes to typed values: packed varints, little-endian integers
// and floats, byte strings and compressed weight streams, each read from a
// stream, from memory or from a window into a blob data source.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "util/model/protobufmodel_decoder.h"

namespace tovra {
namespace Util {

class BlobDataSourceView;

namespace Protobufmodel {

// Element conversions take the destination's capacity in elements and return
// the number of elements written; short or cut-off data shows only in that
// count. S is the stored element type, D the destination's.
class DataConverter {
public:
    DataConverter() = delete;

    template <class S, class D>
    static uint64_t convertVarInts(D* dst, uint64_t count, std::istream& stream, uint64_t size);
    template <class S, class D>
    static uint64_t convertVarInts(D* dst, uint64_t count, const void* data, uint64_t size);
    template <class S, class D>
    static uint64_t convertVarInts(D* dst, uint64_t count, std::shared_ptr<BlobDataSourceView> view);

    template <class S, class D>
    static uint64_t convertLittleEndianInt(D* dst, uint64_t count, std::istream& stream, uint64_t size);
    template <class S, class D>
    static uint64_t convertLittleEndianInt(D* dst, uint64_t count, const void* data, uint64_t size);
    template <class S, class D>
    static uint64_t convertLittleEndianInt(D* dst, uint64_t count, std::shared_ptr<BlobDataSourceView> view);

    // S is float, double, or unsigned short holding an IEEE half.
    template <class S, class D>
    static uint64_t convertLittleEndianFloat(D* dst, uint64_t count, std::istream& stream,
                                                  uint64_t size);
    template <class S, class D>
    static uint64_t convertLittleEndianFloat(D* dst, uint64_t count, const void* data, uint64_t size);
    template <class S, class D>
    static uint64_t convertLittleEndianFloat(D* dst, uint64_t count,
                                                  std::shared_ptr<BlobDataSourceView> view);

    // At most size bytes; a stream that ends early gives the bytes it held.
    static std::string convertString(std::istream& stream, uint64_t size);
    static std::string convertString(const void* data, uint64_t size);
    static std::string convertString(std::shared_ptr<BlobDataSourceView> view);

    // Decodes one compressed weight stream; count receives the number of floats.
    // The stream of a tensor must hold the tensor's element count (expected).
    static std::shared_ptr<float> convertTovraCompressedStream(std::istream& stream, uint64_t size,
                                                              uint64_t& count,
                                                              uint64_t expected = kAnyElementCount);
    static std::shared_ptr<float> convertTovraCompressedStream(const void* data, uint64_t size,
                                                              uint64_t& count,
                                                              uint64_t expected = kAnyElementCount);
    static std::shared_ptr<float> convertTovraCompressedStream(std::shared_ptr<BlobDataSourceView> view,
                                                              uint64_t& count,
                                                              uint64_t expected = kAnyElementCount);
};

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
