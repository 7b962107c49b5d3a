/*
 * Parses and rewrites protobuf wire data without knowing any schema. The two field loops,
 * readMessage and compressMessage, take a header varint, choose by its wire type and hand the
 * field to the virtual setMessage or putMessage, whose overrides may recurse into nested messages.
 * Both loops share a per-thread nesting counter, so depth stays bounded whichever of them
 * recurses. The stream readValInt reports a cut only through the stream's state, so its callers
 * test eof() before they use the value. membuf lets the same stream code run over a payload
 * already held in memory.
 */
#include "util/model/protobuf_serializable.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

namespace {

// A 64-bit value needs at most ten groups of 7 bits, since nine groups cover only 63.
constexpr int kMaxVarintBytes = 10;

[[noreturn]] void throwTruncated() { throw Exceptions::TovraBroken("Unexpected end of protobuf data."); }

[[noreturn]] void throwWireType(unsigned int type) {
    throw Exceptions::TovraBroken(("Unexpected protobuf data type(" + std::to_string(type) + ").").c_str());
}

[[noreturn]] void throwReadFailed() { throw Exceptions::TovraErrorFileAPI("File read failed."); }

// Reads size payload bytes into memory, growing the buffer only as bytes
// actually arrive: a length field cannot make us allocate more than the input holds.
std::vector<char> readPayload(std::istream& in, uint64_t size) {
    // With 1 MiB steps, a field that claims 3 MiB but has 1.5 MiB behind it grows the buffer to 2
    // MiB, gets a short second read and throws.
    constexpr uint64_t kChunk = 1ul << 20;
    std::vector<char> data;
    uint64_t done = 0;
    while (done < size) {
        const uint64_t k = std::min(size - done, kChunk);
        data.resize(done + k);
        in.read(data.data() + done, static_cast<std::streamsize>(k));
        if (static_cast<uint64_t>(in.gcount()) != k) {
            throwTruncated();
        }
        done += k;
    }
    return data;
}

}  // namespace

// Groups of 7 bits arrive lowest first, and the top bit of a byte says that another follows: AC 02
// gives 0x2C + (2 << 7) = 300. On a cut the bits gathered so far are returned, so the value means
// nothing until the caller has checked the stream.
unsigned long long readValInt(std::istream& stream, uint64_t* count) {
    if (count) {
        *count = 0;
    }
    unsigned long long result = 0;
    // Byte by byte from the buffer itself: the stream's own get() would
    // build a sentry per byte. Its state flags are kept as get() keeps them.
    std::streambuf* buffer = stream.rdbuf();
    for (int k = 0; k < kMaxVarintBytes; ++k) {
        if (count) {
            ++*count;
        }
        if (!stream.good() || buffer == nullptr) {
            stream.setstate(std::ios::failbit);
            return result;
        }
        const int ch = buffer->sbumpc();
        if (ch == std::char_traits<char>::eof()) {
            // Callers see the cut from the stream's state.
            stream.setstate(std::ios::eofbit | std::ios::failbit);
            return result;
        }
        const unsigned long long byte = static_cast<unsigned char>(ch);
        // In the tenth byte the shift is 63, so only its lowest bit lands in the result and the
        // others fall off the top.
        result |= (byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0) {
            return result;
        }
    }
    throw std::runtime_error("varint overflow.");
}

unsigned long long readValInt(const void* data, uint64_t size, uint64_t* count) {
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned long long result = 0;
    // The loop stops at the end of the range or after ten bytes, whichever is first, and the code
    // after it tells the two apart: ten continued bytes throw, a shorter range that ran out gives
    // a count of 0. An empty range also ends with count 0.
    const uint64_t limit = std::min<uint64_t>(size, kMaxVarintBytes);
    for (uint64_t k = 0; k < limit; ++k) {
        const unsigned long long byte = p[k];
        result |= (byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0) {
            if (count) {
                *count = k + 1;
            }
            return result;
        }
    }
    if (limit == kMaxVarintBytes) {
        throw std::runtime_error("varint overflow.");
    }
    if (count) {
        *count = 0;
    }
    return 0;
}

// The inverse of readValInt: 300 goes out as AC 02. The test stands at the end of the loop so that
// 0 still produces its one byte 00.
void writeValInt(std::ostream& stream, unsigned long long value) {
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        if (value != 0) {
            byte |= 0x80;
        }
        stream.put(static_cast<char>(byte));
    } while (value != 0);
}

void copyPayload(std::ostream& out, std::istream& in, uint64_t size) {
    char piece[1024];
    while (size > 0) {
        const uint64_t k = std::min<uint64_t>(size, sizeof piece);
        in.read(piece, static_cast<std::streamsize>(k));
        // gcount shows a short read whatever caused it. Pieces copied before the cut have already
        // reached out when this throws.
        if (static_cast<uint64_t>(in.gcount()) != k) {
            throwTruncated();
        }
        out.write(piece, static_cast<std::streamsize>(k));
        size -= k;
    }
}

std::vector<unsigned long long> readRepeatedVarints(std::istream& stream, unsigned long long header,
                                                    uint64_t size, unsigned long long value) {
    std::vector<unsigned long long> values;
    const unsigned int type = getType(header);
    // An unpacked element was read by the field loop and comes in as value, so the stream is not
    // touched. A packed run ignores value and is split here, and other wire types give an empty
    // list.
    if (type == 0) {
        values.push_back(value);
    } else if (type == 2) {
        const std::vector<char> payload = readPayload(stream, size);
        const char* p = payload.data();
        uint64_t rest = size;
        while (rest > 0) {
            uint64_t c = 0;
            const unsigned long long v = readValInt(p, rest, &c);
            if (c == 0) {
                throwTruncated();  // a varint cut off by the end of the run
            }
            values.push_back(v);
            p += c;
            rest -= c;
        }
    }
    return values;
}

std::vector<float> readRepeatedFloats(std::istream& stream, unsigned long long header, uint64_t size) {
    std::vector<float> values;
    const unsigned int type = getType(header);
    if (type != 2 && type != 5) {
        return values;
    }
    // A packed run must divide into 4-byte floats; 12 bytes give 3 values and 10 are refused. An
    // unpacked element arrives with size 4 and takes the same path as a run of one.
    if (size % 4 != 0) {
        throwTruncated();
    }
    const std::vector<char> payload = readPayload(stream, size);
    values.resize(size / 4);
    // An empty run leaves both vectors without storage, and memcpy must not be given null pointers
    // even for zero bytes.
    if (size > 0) {
        std::memcpy(values.data(), payload.data(), size);
    }
    return values;
}

unsigned long long ProtoBufSerializable::putMessage(std::ostream& out, std::istream& in, unsigned long long header,
                                                    uint64_t size, TOVRACompressParam) {
    copyPayload(out, in, size);
    return header;
}

ProtoBufSerializable::~ProtoBufSerializable() = default;

namespace {

// Nested messages are read by recursion; a file that nests without end must
// not exhaust the stack. The same bound as protobuf's own parsers.
constexpr int kMaxNesting = 100;
// Per thread, because the limit concerns one thread's stack; parallel reads don't use up each
// other's depth.
thread_local int nesting = 0;

struct NestingGuard {
    NestingGuard() {
        if (++nesting > kMaxNesting) {
            // A constructor that throws never gets its destructor run, so the count is taken back
            // here. Otherwise each refused file would lower the limit for later reads on this
            // thread.
            --nesting;
            throw Exceptions::TovraBroken("Protobuf messages nested too deeply.");
        }
    }
    ~NestingGuard() { --nesting; }
};

}  // namespace

void ProtoBufSerializable::readMessage(std::istream& stream, uint64_t size) {
    const NestingGuard guard;
    // n is the part of the message not yet consumed. Each length is compared with it before being
    // subtracted, as the unsigned value would otherwise wrap to a huge budget.
    uint64_t n = size;
    while (n > 0) {
        // A failure without eofbit is an I/O error, while reaching the end with bytes still owed
        // is a truncated message; the two raise different exceptions.
        if (stream.bad() || (stream.fail() && !stream.eof())) {
            throwReadFailed();
        }
        if (stream.eof() || stream.peek() == std::char_traits<char>::eof()) {
            if (stream.bad()) {
                throwReadFailed();
            }
            throwTruncated();
        }
        uint64_t c = 0;
        const unsigned long long header = readValInt(stream, &c);
        // A varint may be complete in the stream and still cross the end of this message. With n =
        // 1 and a two-byte header, c is 2 and the field is refused before it eats into the
        // enclosing message.
        if (stream.eof() || c > n) {
            throwTruncated();
        }
        n -= c;
        const unsigned int type = getType(header);
        switch (type) {
        case 0: {
            const unsigned long long value = readValInt(stream, &c);
            if (stream.eof() || c > n) {
                throwTruncated();
            }
            n -= c;
            setMessage(stream, header, 0, value);
            break;
        }
        case 1:
        case 2:
        case 5: {
            uint64_t length = type == 1 ? 8 : 4;
            if (type == 2) {
                length = readValInt(stream, &c);
                if (stream.eof() || c > n) {
                    throwTruncated();
                }
                n -= c;
            }
            if (length > n) {
                throwTruncated();
            }
            n -= length;
            // The payload's start is kept because setMessage may read none, some or all of it.
            // Seeking to start plus length afterwards puts the next header in the right place in
            // each case, which is why the stream has to be seekable.
            const std::streamoff p = stream.tellg();
            if (p < 0) {
                throwReadFailed();
            }
            setMessage(stream, header, length, 0);
            // seekg clears eofbit but not failbit, so a handler's failed read is reported on the
            // next pass, if more fields follow.
            stream.seekg(p + static_cast<std::streamoff>(length), std::ios::beg);
            break;
        }
        // The group markers 3 and 4 and the unassigned types 6 and 7 carry no length to step over,
        // so reading cannot go on.
        default:
            throwWireType(type);
        }
    }
}

void ProtoBufSerializable::readMessage(std::istream& stream) {
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    stream.seekg(0, std::ios::beg);
    // tellg gives -1 on a stream that cannot seek; this check keeps that from becoming an enormous
    // unsigned size. An empty stream has size 0 and yields no fields.
    if (size < 0 || !stream.good()) {
        throwReadFailed();
    }
    readMessage(stream, static_cast<uint64_t>(size));
}

// No size is passed in: the message ends where the stream ends, so a nested message must be given
// a stream of its own.
void ProtoBufSerializable::compressMessage(std::ostream& out, std::istream& in, TOVRACompressParam param) {
    const NestingGuard guard;
    for (;;) {
        if (!in.good()) {
            if (in.eof() && !in.bad()) {
                return;
            }
            throwReadFailed();
        }
        // The end is a normal finish only here, between two fields. Once a header has been
        // started, the same condition is a truncation.
        if (in.peek() == std::char_traits<char>::eof()) {
            if (in.bad()) {
                throwReadFailed();
            }
            return;
        }
        uint64_t c = 0;
        const unsigned long long header = readValInt(in, &c);
        if (in.eof()) {
            throwTruncated();
        }
        const unsigned int type = getType(header);
        switch (type) {
        case 0: {
            const unsigned long long value = readValInt(in, &c);
            if (in.eof()) {
                throwTruncated();
            }
            // Varint fields are shown to setMessage as well as copied, so an override can note
            // their values before later payloads are rewritten. Fixed-width fields are copied
            // without that call.
            setMessage(in, header, 0, value);
            writeValInt(out, header);
            writeValInt(out, value);
            break;
        }
        case 1:
        case 5:
            writeValInt(out, header);
            copyPayload(out, in, type == 1 ? 8 : 4);
            break;
        case 2: {
            const uint64_t length = readValInt(in, &c);
            if (in.eof()) {
                throwTruncated();
            }
            std::vector<char> payload = readPayload(in, length);
            membuf buffer(payload.data(), length);
            std::istream payloadStream(&buffer);
            // The length goes in front of the payload but is known only after putMessage has
            // finished, and the header may change too, so the replacement is collected in memory
            // first.
            std::ostringstream rewritten;
            const unsigned long long newHeader = putMessage(rewritten, payloadStream, header, length, param);
            const std::string bytes = rewritten.str();
            writeValInt(out, newHeader);
            writeValInt(out, bytes.size());
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            break;
        }
        default:
            throwWireType(type);
        }
    }
}

membuf::membuf(const char* data, uint64_t size) {
    // setg takes non-const pointers, hence the cast. The range has to outlive the buffer, since
    // only pointers to it are kept.
    char* begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
}

membuf::~membuf() = default;

// Positions count from the range's first byte; reading only, never past the range.
membuf::pos_type membuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) {
    // The base class refuses all seeks, so without these two overrides tellg would return -1 and
    // readMessage would fail on in-memory payloads.
    if (!(which & std::ios_base::in)) {
        return pos_type(off_type(-1));
    }
    off_type base = 0;
    if (dir == std::ios_base::cur) {
        base = gptr() - eback();
    } else if (dir == std::ios_base::end) {
        base = egptr() - eback();
    }
    const off_type target = base + off;
    // The position just past the last byte is valid, as a payload may end there: in a 10-byte
    // range 10 is accepted and 11 gives -1.
    if (target < 0 || target > egptr() - eback()) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

membuf::pos_type membuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
