/*
 * Exercises the low-level protobuf reading and writing: varints, the loop that walks the fields of
 * a message, the pass that rewrites a message, and the stream buffer over a memory range. A
 * recording subclass receives each field from the loop and reads nested messages by calling the
 * loop again with the child's length as the limit. Inputs are built byte by byte, so damaged
 * messages can be made as easily as valid ones. Damage within a message has to surface as an
 * exception before a bad field reaches the recorder.
 */
#include "util/model/protobuf_serializable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/model/proto_builder.h"

using namespace tovra::Util::Protobufmodel;
using tovra::Util::Exceptions::TovraBroken;
using tovra::Util::Exceptions::TovraErrorFileAPI;
using namespace tovra_test;

namespace {

// One callback as it arrived. A varint comes with its number in value and a size of 0; other types
// come with a byte count, and payload stays empty unless the recorder reads it.
struct Field {
    unsigned long long header;
    uint64_t size;
    unsigned long long value;
    std::string payload;
};

// Records every field; a field numbered 9 is a nested message of the same kind.
class Recorder : public ProtoBufSerializable {
public:
    std::vector<Field> fields;
    std::vector<std::shared_ptr<Recorder>> children;
    // When false, setMessage returns with the stream still at the start of the payload, and the
    // caller has to skip it.
    bool readPayloads = true;

    // Nested messages are read with their own length as the limit, so the recursion stops at the
    // child's end. A varint has already been consumed, so nothing remains to read for type 0.
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override {
        Field f{header, size, value, {}};
        if (getId(header) == 9) {
            // The child starts with its own default of readPayloads = true, whatever the parent
            // has set.
            auto child = std::make_shared<Recorder>();
            child->readMessage(stream, size);
            children.push_back(child);
        } else if (readPayloads && getType(header) != 0) {
            // The string is sized straight from the field length, so the loop must refuse an
            // impossible length before calling. A length of 2^62 would otherwise throw a standard
            // exception here instead of TovraBroken.
            f.payload.resize(size);
            stream.read(&f.payload[0], static_cast<std::streamsize>(size));
        }
        // Stored only after the payload or child was read, so a nested message that throws leaves
        // no entry for itself.
        fields.push_back(f);
    }
};

// Takes ints so that values above 0x7F can be listed without a cast at each call.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

}  // namespace

TEST(ProtobufWire, ReadsVarintsOfEveryLength) {
    struct Case {
        std::string data;
        unsigned long long value;
        uint64_t count;
    };
    // Worked example: 96 01 is 0x16 plus 1 shifted by 7, so 22 + 128 = 150. The pair 80 00 is a
    // longer spelling of zero; it is accepted and counts two bytes.
    const std::vector<Case> cases = {
        {bytes({0x00}), 0, 1},
        {bytes({0x01}), 1, 1},
        {bytes({0x96, 0x01}), 150, 2},
        {bytes({0xAC, 0x02}), 300, 2},
        {bytes({0x80, 0x00}), 0, 2},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x08}), 2147483648ull, 5},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 0xFFFFFFFFFFFFFFFFull, 10},
        // Only the lowest bit of the tenth byte counts.
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}), 0x8000000000000000ull, 10},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.data);
        // Preset to a value no case expects, so a count left unwritten is noticed. The memory
        // overload must then agree with the stream one.
        uint64_t count = 99;
        EXPECT_EQ(readValInt(in, &count), c.value);
        EXPECT_EQ(count, c.count);
        count = 99;
        EXPECT_EQ(readValInt(c.data.data(), c.data.size(), &count), c.value);
        EXPECT_EQ(count, c.count);
    }
}

TEST(ProtobufWire, RejectsVarintOverflow) {
    // The tenth byte still announces another. The memory call gets no eleventh byte, so it must
    // throw on that tenth byte and not treat the input as cut off, which gives a zero count
    // instead.
    const std::string tooLong(10, static_cast<char>(0xFF));
    std::istringstream in(tooLong + bytes({0x01}));
    try {
        readValInt(in, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "varint overflow.");
    }
    EXPECT_THROW(readValInt(tooLong.data(), tooLong.size(), nullptr), std::runtime_error);
}

TEST(ProtobufWire, MemoryVarintCutOffGivesZeroCount) {
    const std::string cut = bytes({0x80, 0x80});
    uint64_t count = 5;
    EXPECT_EQ(readValInt(cut.data(), cut.size(), &count), 0u);
    // Zero is also a valid value, so only the count tells a cut-off varint from a real 0.
    EXPECT_EQ(count, 0u);
}

TEST(ProtobufWire, WritesShortestVarints) {
    const std::vector<std::pair<unsigned long long, std::string>> cases = {
        {0, bytes({0x00})},
        {300, bytes({0xAC, 0x02})},
        {0xFFFFFFFFFFFFFFFFull, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        writeValInt(out, c.first);
        EXPECT_EQ(out.str(), c.second);
    }
    // 31 shifted left by 3, plus 2, is 250; the two calls below split it again.
    EXPECT_EQ(getHeader(31, 2), 250u);
    EXPECT_EQ(getId(250), 31u);
    EXPECT_EQ(getType(250), 2u);
}

TEST(ProtobufWire, FieldLoopHandsOverEveryWireType) {
    // The types come in the order 0, 2, 1, 5, 0. The closing varint is read correctly only if the
    // three payloads before it were skipped by exactly 3, 8 and 4 bytes.
    const std::string msg = bytes({0x08, 0x96, 0x01}) + fieldBytes(2, "abc") + key(3, 1) + std::string(8, 'x') +
                            key(4, 5) + std::string(4, 'y') + fieldVarint(5, 7);
    std::istringstream in(msg);
    Recorder r;
    r.readPayloads = false;  // the loop itself must move past unread payloads
    r.readMessage(in);
    ASSERT_EQ(r.fields.size(), 5u);
    EXPECT_EQ(r.fields[0].header, 0x08u);
    EXPECT_EQ(r.fields[0].size, 0u);
    EXPECT_EQ(r.fields[0].value, 150u);
    EXPECT_EQ(r.fields[1].size, 3u);
    EXPECT_EQ(r.fields[2].size, 8u);
    EXPECT_EQ(r.fields[3].size, 4u);
    EXPECT_EQ(r.fields[4].value, 7u);
}

TEST(ProtobufWire, ZeroSizeReadsNothing) {
    std::istringstream in("\x08\x01");
    Recorder r;
    // A size of 0 means an empty message, unlike the call without a size, which reads to the end
    // of the stream. Not even a key may be consumed.
    r.readMessage(in, 0);
    EXPECT_TRUE(r.fields.empty());
    EXPECT_EQ(in.tellg(), 0);
}

TEST(ProtobufWire, RejectsGroupAndUndefinedWireTypes) {
    // In protobuf, 3 and 4 are the group markers, while 6 and 7 have no meaning.
    for (unsigned type : {3u, 4u, 6u, 7u}) {
        // Eight bytes follow the bad key, so the refusal cannot be put down to missing data.
        const std::string msg = fieldVarint(1, 1) + key(2, type) + std::string(8, '\0');
        const std::string expected = "Unexpected protobuf data type(" + std::to_string(type) + ").";
        {
            std::istringstream in(msg);
            Recorder r;
            try {
                r.readMessage(in);
                FAIL() << type;
            } catch (const TovraBroken& e) {
                EXPECT_EQ(e.errorCode(), -4);
                EXPECT_EQ(std::string(e.what()), expected);
            }
        }
        {
            std::istringstream in(msg);
            std::ostringstream out;
            Recorder r;
            try {
                // The rewrite pass walks the fields too and must refuse with the same text.
                r.compressMessage(out, in, TOVRACompressParam{16, 0.0f, 0});
                FAIL() << type;
            } catch (const TovraBroken& e) {
                EXPECT_EQ(std::string(e.what()), expected);
            }
        }
    }
}

// A message cut at any byte is either the same message cut at a top-level
// field boundary, or refused as broken; never a crash, never a field that
// reaches past what is there.
TEST(ProtobufWire, TruncationAtEveryByteIsRefusedOrEndsAtFieldBoundary) {
    const std::string inner = fieldVarint(1, 300) + fieldBytes(2, "weights!");
    const std::string msg = fieldVarint(1, 5) + fieldBytes(9, inner) + fieldBytes(2, "tail") + key(3, 5) + "abcd";
    // Ends of the four top-level fields.
    std::vector<size_t> boundaries;
    {
        // The fields take 2, 15, 6 and 5 bytes, which puts the boundaries at 2, 17, 23 and 28.
        size_t pos = fieldVarint(1, 5).size();
        boundaries.push_back(pos);
        pos += fieldBytes(9, inner).size();
        boundaries.push_back(pos);
        pos += fieldBytes(2, "tail").size();
        boundaries.push_back(pos);
        boundaries.push_back(msg.size());
    }
    for (size_t cut = 0; cut <= msg.size(); ++cut) {
        std::istringstream in(msg.substr(0, cut));
        Recorder r;
        const bool atBoundary =
            cut == 0 || std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
        if (atBoundary) {
            // A message carries no end mark of its own, so a cut between top-level fields looks
            // like a shorter valid message.
            EXPECT_NO_THROW(r.readMessage(in)) << cut;
        } else {
            // Includes cuts between the child's own fields: at 7 the child's first field is whole,
            // but only 3 of its announced 13 bytes are there.
            try {
                r.readMessage(in);
                ADD_FAILURE() << "accepted a cut at " << cut;
            } catch (const TovraBroken& e) {
                EXPECT_EQ(e.errorCode(), -4);
            }
        }
    }
}

TEST(ProtobufWire, RefusesChildFieldThatRunsPastItsParent) {
    // The child claims 3 bytes but its string field claims 10.
    const std::string child = key(2, 2) + varint(10) + "a";
    // The bytes after the child are plentiful, so the stream could supply all 10. Only the
    // parent's limit can cause the refusal.
    const std::string msg = fieldBytes(9, child) + fieldVarint(1, 1) + std::string(20, 'z');
    std::istringstream in(msg);
    Recorder r;
    EXPECT_THROW(r.readMessage(in), TovraBroken);
}

TEST(ProtobufWire, RefusesHugeLengthWithoutAllocating) {
    const std::string msg = key(2, 2) + varint(1ull << 62) + "abc";
    std::istringstream in(msg);
    Recorder r;
    EXPECT_THROW(r.readMessage(in), TovraBroken);
    std::istringstream in2(msg);
    std::ostringstream out;
    EXPECT_THROW(r.compressMessage(out, in2, TOVRACompressParam{16, 0.0f, 0}), TovraBroken);
}

TEST(ProtobufWire, UnseekableStreamFailsBeforeAnyField) {
    std::istringstream in("\x08\x01");
    // The bytes are valid, but with failbit set tellg reports -1 and reads deliver nothing.
    in.setstate(std::ios::failbit);
    Recorder r;
    try {
        r.readMessage(in);
        FAIL();
    } catch (const TovraErrorFileAPI& e) {
        EXPECT_STREQ(e.what(), "File read failed.");
    }
    EXPECT_TRUE(r.fields.empty());
}

TEST(ProtobufWire, RewritePassCopiesShortestFormByteForByte) {
    const std::string inner = fieldVarint(1, 300) + fieldBytes(2, "payload");
    const std::string msg = fieldVarint(1, 5) + fieldBytes(9, inner) + key(3, 1) + std::string(8, '\x7f') +
                            key(4, 5) + "abcd" + fieldBytes(2, std::string(3000, 'q'));
    std::istringstream in(msg);
    std::ostringstream out;
    Recorder r;
    r.compressMessage(out, in, TOVRACompressParam{16, 0.0f, 0});
    // Equality holds because the builder emits shortest varints, the same form the writer
    // produces.
    EXPECT_EQ(out.str(), msg);
}

TEST(ProtobufWire, MembufReadsItsRangeAndReportsPositions) {
    const std::string data = "0123456789";
    // The view covers "23456", and positions count from its start, not from the start of the
    // string.
    membuf buf(data.data() + 2, 5);
    std::istream in(&buf);
    char c[8] = {};
    in.read(c, 3);
    EXPECT_EQ(std::string(c, 3), "234");
    EXPECT_EQ(in.tellg(), 3);
    // Asks for five bytes with two left, so the read is short and reaches the end.
    in.read(c, 5);
    EXPECT_EQ(in.gcount(), 2);
    EXPECT_TRUE(in.eof());
}

TEST(ProtobufWire, NestingIsBounded) {
    // Wraps a one-field message depth times, which makes depth + 1 levels.
    auto nested = [](int depth) {
        std::string msg = fieldVarint(1, 1);
        for (int i = 0; i < depth; ++i) {
            msg = fieldBytes(9, msg);
        }
        return msg;
    };
    // The outermost message counts as one level.
    std::istringstream ok(nested(99));
    Recorder r;
    EXPECT_NO_THROW(r.readMessage(ok));
    // This makes 101 levels; the 100 levels above are the deepest nesting that passes.
    std::istringstream deep(nested(100));
    Recorder d;
    try {
        d.readMessage(deep);
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "Protobuf messages nested too deeply.");
    }
}

// A field length past 2^32 keeps its upper bits: it is never taken for the
// two bytes that follow it, so the message is refused as cut short.
TEST(ProtobufWire, FieldLengthsPastFourGibibytesKeepTheirUpperBits) {
    // Field 1, length-delimited, 2^32 + 2 bytes long, then two bytes.
    const std::string data = bytes({0x0A, 0x82, 0x80, 0x80, 0x80, 0x10, 0x41, 0x42});
    std::istringstream in(data);
    Recorder r;
    r.readPayloads = false;
    EXPECT_ANY_THROW(r.readMessage(in, data.size()));
    EXPECT_TRUE(r.fields.empty());
}
