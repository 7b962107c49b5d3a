// The protobuf wire reader every model message is built on: varints, field
// headers, the field loop that leaves length-delimited payloads unread, and
// the field-by-field rewrite pass of the weight-compressing writer.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <vector>

// Parameters of the weight-compressing rewrite.
struct TOVRACompressParam {
    // Bits per compressed value (6 to 16); 32 stores plain floats instead.
    uint32_t bits;
    // Magnitudes below it are stored as zero.
    float threshold;
    // Data fields whose payload is at most this many bytes are copied unchanged.
    uint32_t min_size;
};

namespace tovra {
namespace Util {
namespace Protobufmodel {

// Reads one varint at the stream's position; count receives the bytes taken
// (read attempts, including one that met the end of the stream).
unsigned long long readValInt(std::istream& stream, uint64_t* count);
// Reads one varint from at most size bytes; a varint cut off by the end of the
// range gives 0 with a count of 0.
unsigned long long readValInt(const void* data, uint64_t size, uint64_t* count);
void writeValInt(std::ostream& stream, unsigned long long value);

inline unsigned long long getId(unsigned long long header) { return header >> 3; }
inline unsigned int getType(unsigned long long header) { return static_cast<unsigned int>(header & 7); }
inline unsigned int getHeader(unsigned int id, unsigned int type) { return (id << 3) | type; }

// Copies size bytes from in to out; a payload that ends early is refused.
void copyPayload(std::ostream& out, std::istream& in, uint64_t size);

// The values of one occurrence of a repeated varint field, in either encoding
// protobuf allows: one varint (wire type 0) or a packed run (wire type 2).
std::vector<unsigned long long> readRepeatedVarints(std::istream& stream, unsigned long long header,
                                                    uint64_t size, unsigned long long value);
// The same for a repeated float field: one fixed32 (wire type 5) or a packed run.
std::vector<float> readRepeatedFloats(std::istream& stream, unsigned long long header, uint64_t size);

class ProtoBufSerializable {
public:
    // One field in stream order. For wire types 1, 2 and 5 the stream stands
    // at the first payload byte; for wire type 0 the value is already read.
    virtual void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                            unsigned long long value) = 0;
    // Writes the replacement of one length-delimited payload and returns the
    // header to store it under; the base copies the payload unchanged.
    virtual unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                          uint64_t size, TOVRACompressParam param);
    virtual ~ProtoBufSerializable();
    // The field loop over the next size bytes of the stream. A field that
    // runs past those bytes, or past the end of the stream, is refused.
    virtual void readMessage(std::istream& stream, uint64_t size);
    // Copies one message from in to out field by field, letting putMessage
    // replace length-delimited payloads.
    virtual void compressMessage(std::ostream& out, std::istream& in, TOVRACompressParam param);

    // Reads the whole stream as one message.
    void readMessage(std::istream& stream);
};

// A read-only stream buffer over a byte range it does not own.
class membuf : public std::streambuf {
public:
    membuf(const char* data, uint64_t size);
    ~membuf() override;

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
};

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
