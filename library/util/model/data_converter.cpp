/*
 * Turns stored tensor bytes into typed arrays, strings or decoded float weights. Each conversion
 * has three forms: the view form goes through fromView, which picks the stream or the memory form
 * and hands on the view's size. Fixed-width elements meet again in convertWords or convertFloats,
 * which the memory forms run once over the whole input and the stream forms run once per chunk
 * through readElements. Varints have no fixed width, so both of their forms loop value by value.
 * No state is kept between calls. The macros at the end create the template instances that other
 * code links to.
 */
#include "util/model/data_converter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/half_float.h"
#include "util/model/data_converter_instances.h"
#include "util/model/protobuf_serializable.h"
#include "util/model/protobufmodel_decoder.h"

// Elements are copied with memcpy and no byte swap. The stored bytes 01 00 give the short 1 on a
// little-endian host but would give 256 on a big-endian one, so such a build stops here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored values are read as host words");

namespace tovra {
namespace Util {
namespace Protobufmodel {

namespace {

// Stream reads go through a local buffer in pieces of this many bytes.
constexpr uint64_t kChunkBytes = 1ul << 16;

// Bytes a stored element occupies, and the word it is read as (a stored bool
// is any byte, so it is read as one).
template <class S>
using Word = std::conditional_t<std::is_same<S, bool>::value, uint8_t, S>;

// Narrows to the stored type before converting to the destination. A stored int of -1 arrives as
// 64 set bits: cast to int first it becomes -1 and then -1.0f, while a direct cast to float would
// give about 1.8e19.
template <class S, class D>
inline D fromVarint(uint64_t v) {
    // Tests all 64 bits, so 256 is true; narrowing to one byte first would make it false.
    if constexpr (std::is_same<S, bool>::value) {
        return static_cast<D>(v != 0);
    }
    return static_cast<D>(static_cast<S>(v));
}

template <class S, class D>
inline D fromWord(Word<S> w) {
    // A stored byte of 2 counts as true and reaches a float or int destination as 1, not as 2.
    if constexpr (std::is_same<S, bool>::value) {
        return static_cast<D>(w != 0);
    }
    return static_cast<D>(static_cast<S>(w));
}

template <class S, class D>
void convertWords(D* dst, const unsigned char* src, uint64_t n) {
    constexpr std::size_t w = sizeof(Word<S>);
    // Equal types need no conversion and are copied as one block. Bool is kept out because a byte
    // such as 2 is not a valid bool object; it has to pass through fromWord.
    if constexpr (std::is_same<S, D>::value && !std::is_same<S, bool>::value) {
        std::memcpy(dst, src, n * w);
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        Word<S> word;
        // src may start at any byte offset, so each word is copied out rather than read through a
        // cast pointer, which would need alignment.
        std::memcpy(&word, src + i * w, w);
        dst[i] = fromWord<S, D>(word);
    }
}

template <class S, class D>
void convertFloats(D* dst, const unsigned char* src, uint64_t n) {
    // An empty tensor may come with no storage at all (memcpy forbids null).
    if (n == 0)
        return;
    // Halves are decoded when the destination is float. With unsigned short on both sides the next
    // branch copies the raw half bits unchanged, and double to float is left to the element loop.
    if constexpr (std::is_same<S, unsigned short>::value && std::is_same<D, float>::value) {
        half_float::half2float_buf(dst, src, n);
    } else if constexpr (std::is_same<S, D>::value) {
        std::memcpy(dst, src, n * sizeof(S));
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            S s;
            std::memcpy(&s, src + i * sizeof(S), sizeof(S));
            dst[i] = static_cast<D>(s);
        }
    }
}

// Reads whole elements of width w from the stream in pieces and hands each
// piece to convert(dst, bytes, elements); stops at the first element the
// stream cannot complete.
template <class D, class Convert>
uint64_t readElements(D* dst, uint64_t count, std::istream& stream, uint64_t size, std::size_t w,
                           Convert convert) {
    // Bytes beyond the last whole element are left unread, and the destination is never overrun:
    // size 10, w 4 and count 5 give n = 2.
    const uint64_t n = std::min<uint64_t>(size / w, count);
    if (n == 0) {
        return 0;
    }
    // For 4-byte elements a chunk is 16384 elements, so 20000 floats are read as 16384 and then
    // 3616. The lower bound of 1 keeps the loop moving should an element be wider than a chunk.
    const uint64_t perChunk = std::max<uint64_t>(kChunkBytes / w, 1);
    std::vector<unsigned char> buffer(std::min(n, perChunk) * w);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t k = std::min(n - done, perChunk);
        stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(k * w));
        // gcount tells how much really arrived; the division drops an element that was cut in
        // half, so convert sees whole elements.
        const uint64_t whole = static_cast<uint64_t>(stream.gcount()) / w;
        convert(dst + done, buffer.data(), whole);
        done += whole;
        // A short read means the stream has ended or failed, and another pass would bring no more
        // data.
        if (whole != k) {
            break;
        }
    }
    return done;
}

// Reads a view through its source's stream when it has one, else from its
// memory; the stream context lives only for the call.
template <class FromStream, class FromMemory>
auto fromView(const std::shared_ptr<BlobDataSourceView>& view, FromStream fromStream, FromMemory fromMemory) {
    // The stream is preferred when the view offers both. The two callbacks must return the same
    // type, because the auto return type is deduced from both calls.
    if (view->hasStream()) {
        std::unique_ptr<StreamContext> context = view->getStream();
        return fromStream(*context->get(), view->size);
    }
    if (view->hasBuffer()) {
        return fromMemory(static_cast<const void*>(view->getBuffer()), view->size);
    }
    // A view with neither source is an error rather than an empty result, so callers can tell it
    // from a tensor of no elements.
    throw Exceptions::TovraInvalidState("cannot get data fron data_source");
}

}  // namespace

// The lambdas may capture dst and count by reference because fromView calls them before it
// returns. The type of the first lambda argument selects the stream or the memory overload.
template <class S, class D>
uint64_t DataConverter::convertVarInts(D* dst, uint64_t count, std::shared_ptr<BlobDataSourceView> view) {
    return fromView(
        view, [&](std::istream& in, uint64_t size) { return convertVarInts<S, D>(dst, count, in, size); },
        [&](const void* data, uint64_t size) { return convertVarInts<S, D>(dst, count, data, size); });
}

template <class S, class D>
uint64_t DataConverter::convertLittleEndianInt(D* dst, uint64_t count,
                                                    std::shared_ptr<BlobDataSourceView> view) {
    return fromView(
        view, [&](std::istream& in, uint64_t size) { return convertLittleEndianInt<S, D>(dst, count, in, size); },
        [&](const void* data, uint64_t size) { return convertLittleEndianInt<S, D>(dst, count, data, size); });
}

template <class S, class D>
uint64_t DataConverter::convertLittleEndianFloat(D* dst, uint64_t count,
                                                      std::shared_ptr<BlobDataSourceView> view) {
    return fromView(
        view,
        [&](std::istream& in, uint64_t size) { return convertLittleEndianFloat<S, D>(dst, count, in, size); },
        [&](const void* data, uint64_t size) { return convertLittleEndianFloat<S, D>(dst, count, data, size); });
}

std::string DataConverter::convertString(std::shared_ptr<BlobDataSourceView> view) {
    return fromView(
        view, [](std::istream& in, uint64_t size) { return convertString(in, size); },
        [](const void* data, uint64_t size) { return convertString(data, size); });
}

// count is captured by reference, so the value set by the overload that runs reaches the caller.
std::shared_ptr<float> DataConverter::convertTovraCompressedStream(std::shared_ptr<BlobDataSourceView> view,
                                                                   uint64_t& count, uint64_t expected) {
    return fromView(
        view,
        [&](std::istream& in, uint64_t size) { return convertTovraCompressedStream(in, size, count, expected); },
        [&](const void* data, uint64_t size) {
            return convertTovraCompressedStream(data, size, count, expected);
        });
}

template <class S, class D>
uint64_t DataConverter::convertVarInts(D* dst, uint64_t count, const void* data, uint64_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t rest = size;
    uint64_t i = 0;
    while (i < count) {
        uint64_t c = 0;
        const uint64_t v = readValInt(p, rest, &c);
        // A consumed length of zero means that no value could be read, which is how the end of the
        // data stops the loop before count is reached.
        if (c == 0) {
            break;
        }
        dst[i++] = fromVarint<S, D>(v);
        // p and rest move together, so p + rest stays at the end of the input and the next read
        // keeps its bound.
        p += c;
        rest -= c;
    }
    return i;
}

template <class S, class D>
uint64_t DataConverter::convertVarInts(D* dst, uint64_t count, std::istream& stream, uint64_t size) {
    // size is measured from the position the stream has on entry, not from its beginning. The
    // stream must be able to report its position: a tellg of -1 ends the loop below.
    const std::streamoff start = stream.tellg();
    uint64_t i = 0;
    while (i < count) {
        // Checked before a read, so a stream that ends between two values stops without producing
        // an extra one.
        if (stream.peek() == std::char_traits<char>::eof()) {
            break;
        }
        const std::streamoff pos = stream.tellg();
        // With start 100 and size 3, values beginning at offsets 100 to 102 are read, and the loop
        // stops once the position is 103.
        if (pos < 0 || static_cast<uint64_t>(pos - start) >= size) {
            break;
        }
        const uint64_t v = readValInt(stream, nullptr);
        // The stream ran out inside a varint, so the partial value is dropped and not counted.
        if (stream.eof()) {
            break;
        }
        dst[i++] = fromVarint<S, D>(v);
    }
    return i;
}

template <class S, class D>
uint64_t DataConverter::convertLittleEndianInt(D* dst, uint64_t count, const void* data,
                                                    uint64_t size) {
    // Seven bytes of stored shorts give three elements, or fewer if count is smaller. dst must
    // have room for count elements.
    const uint64_t n = std::min<uint64_t>(size / sizeof(Word<S>), count);
    convertWords<S, D>(dst, static_cast<const unsigned char*>(data), n);
    return n;
}

template <class S, class D>
uint64_t DataConverter::convertLittleEndianInt(D* dst, uint64_t count, std::istream& stream,
                                                    uint64_t size) {
    // The element width must be the same one convertWords steps by, since readElements cuts its
    // chunks with it.
    return readElements(dst, count, stream, size, sizeof(Word<S>),
                        [](D* out, const unsigned char* in, uint64_t n) { convertWords<S, D>(out, in, n); });
}

template <class S, class D>
uint64_t DataConverter::convertLittleEndianFloat(D* dst, uint64_t count, const void* data,
                                                      uint64_t size) {
    const uint64_t n = std::min<uint64_t>(size / sizeof(S), count);
    convertFloats<S, D>(dst, static_cast<const unsigned char*>(data), n);
    return n;
}

template <class S, class D>
uint64_t DataConverter::convertLittleEndianFloat(D* dst, uint64_t count, std::istream& stream,
                                                      uint64_t size) {
    return readElements(dst, count, stream, size, sizeof(S),
                        [](D* out, const unsigned char* in, uint64_t n) { convertFloats<S, D>(out, in, n); });
}

std::string DataConverter::convertString(std::istream& stream, uint64_t size) {
    // Grown as bytes arrive, so a length from a file reserves nothing it does not hold.
    std::string out;
    // With size 100000 and a stream of 70000 bytes, the first pass reads 65536, the second asks
    // for 34464 and gets 4464, and the result is 70000 bytes long.
    while (out.size() < size) {
        const uint64_t k = std::min<uint64_t>(size - out.size(), kChunkBytes);
        const std::size_t at = out.size();
        out.resize(at + k);
        stream.read(&out[at], static_cast<std::streamsize>(k));
        const auto got = static_cast<uint64_t>(stream.gcount());
        // Cuts off the zero bytes that resize added but the read did not fill.
        out.resize(at + got);
        if (got != k) {
            break;
        }
    }
    return out;
}

std::string DataConverter::convertString(const void* data, uint64_t size) {
    // Returns before data is used, so an empty string may come with a null pointer. Otherwise the
    // explicit length keeps embedded zero bytes.
    if (size == 0) {
        return std::string();
    }
    return std::string(static_cast<const char*>(data), size);
}

std::shared_ptr<float> DataConverter::convertTovraCompressedStream(std::istream& stream, uint64_t size,
                                                                   uint64_t& count, uint64_t expected) {
    return decode(stream, size, count, expected);
}

std::shared_ptr<float> DataConverter::convertTovraCompressedStream(const void* data, uint64_t size,
                                                                   uint64_t& count, uint64_t expected) {
    // Presents the memory as a stream so that both forms share decode. buffer is declared before
    // stream because stream uses it and must be destroyed first.
    membuf buffer(static_cast<const char*>(data), size);
    std::istream stream(&buffer);
    return decode(stream, size, count, expected);
}

// The template bodies live in this source file, so other sources can link just to the pairs
// instantiated here. A call with a pair missing from the list compiles but fails at link time.
#define TOVRA_INSTANTIATE_INT(S, D)                                                                             \
    template uint64_t DataConverter::convertVarInts<S, D>(D*, uint64_t, std::istream&, uint64_t); \
    template uint64_t DataConverter::convertVarInts<S, D>(D*, uint64_t, const void*, uint64_t);   \
    template uint64_t DataConverter::convertLittleEndianInt<S, D>(D*, uint64_t, std::istream&,         \
                                                                       uint64_t);                           \
    template uint64_t DataConverter::convertLittleEndianInt<S, D>(D*, uint64_t, const void*, uint64_t); \
    template uint64_t DataConverter::convertVarInts<S, D>(D*, uint64_t, std::shared_ptr<BlobDataSourceView>); \
    template uint64_t DataConverter::convertLittleEndianInt<S, D>(D*, uint64_t,                        \
                                                                       std::shared_ptr<BlobDataSourceView>);
#define TOVRA_INSTANTIATE_FLOAT(S, D)                                                                        \
    template uint64_t DataConverter::convertLittleEndianFloat<S, D>(D*, uint64_t, std::istream&,   \
                                                                         uint64_t);                     \
    template uint64_t DataConverter::convertLittleEndianFloat<S, D>(D*, uint64_t, const void*,     \
                                                                         uint64_t);                     \
    template uint64_t DataConverter::convertLittleEndianFloat<S, D>(D*, uint64_t,                  \
                                                                         std::shared_ptr<BlobDataSourceView>);
TOVRA_DATA_CONVERTER_INT_PAIRS(TOVRA_INSTANTIATE_INT)
TOVRA_DATA_CONVERTER_FLOAT_PAIRS(TOVRA_INSTANTIATE_FLOAT)
#undef TOVRA_INSTANTIATE_INT
#undef TOVRA_INSTANTIATE_FLOAT

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
