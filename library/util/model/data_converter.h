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
    static unsigned long convertVarInts(D* dst, unsigned long count, std::istream& stream, unsigned long size);
    template <class S, class D>
    static unsigned long convertVarInts(D* dst, unsigned long count, const void* data, unsigned long size);
    template <class S, class D>
    static unsigned long convertVarInts(D* dst, unsigned long count, std::shared_ptr<BlobDataSourceView> view);

    template <class S, class D>
    static unsigned long convertLittleEndianInt(D* dst, unsigned long count, std::istream& stream, unsigned long size);
    template <class S, class D>
    static unsigned long convertLittleEndianInt(D* dst, unsigned long count, const void* data, unsigned long size);
    template <class S, class D>
    static unsigned long convertLittleEndianInt(D* dst, unsigned long count, std::shared_ptr<BlobDataSourceView> view);

    // S is float, double, or unsigned short holding an IEEE half.
    template <class S, class D>
    static unsigned long convertLittleEndianFloat(D* dst, unsigned long count, std::istream& stream,
                                                  unsigned long size);
    template <class S, class D>
    static unsigned long convertLittleEndianFloat(D* dst, unsigned long count, const void* data, unsigned long size);
    template <class S, class D>
    static unsigned long convertLittleEndianFloat(D* dst, unsigned long count,
                                                  std::shared_ptr<BlobDataSourceView> view);

    // At most size bytes; a stream that ends early gives the bytes it held.
    static std::string convertString(std::istream& stream, unsigned long size);
    static std::string convertString(const void* data, unsigned long size);
    static std::string convertString(std::shared_ptr<BlobDataSourceView> view);

    // Decodes one compressed weight stream; count receives the number of floats.
    // The stream of a tensor must hold the tensor's element count (expected).
    static std::shared_ptr<float> convertTovraCompressedStream(std::istream& stream, unsigned long size,
                                                              unsigned long& count,
                                                              unsigned long expected = kAnyElementCount);
    static std::shared_ptr<float> convertTovraCompressedStream(const void* data, unsigned long size,
                                                              unsigned long& count,
                                                              unsigned long expected = kAnyElementCount);
    static std::shared_ptr<float> convertTovraCompressedStream(std::shared_ptr<BlobDataSourceView> view,
                                                              unsigned long& count,
                                                              unsigned long expected = kAnyElementCount);
};

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
