/*
 * Checks how DataConverter turns serialized tensor bytes into arrays: varints, little-endian
 * integers and floats, and strings. The same conversions are offered for memory, streams and views
 * of a data source, and several tests run more than one of these on the same bytes and expect
 * equal results. The return value is the number of elements stored, so many cases fill the
 * destination with a marker beforehand and check that slots beyond that number keep it.
 */
#include "util/model/data_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model/proto_builder.h"

using tovra::Util::Protobufmodel::DataConverter;
using tovra_test::varint;

namespace {

// S is the element type the field declares and D the type of the destination. The helper converts
// the same bytes once from memory and once from a stream, shrinks both results to the returned
// counts and requires them to be equal, so each use covers both overloads.
template <class S, class D>
std::vector<D> varints(const std::string& bytes, unsigned long count) {
    std::vector<D> fromMemory(count), fromStream(count);
    const unsigned long n = DataConverter::convertVarInts<S, D>(fromMemory.data(), count, bytes.data(), bytes.size());
    fromMemory.resize(n);
    std::istringstream in(bytes);
    const unsigned long m = DataConverter::convertVarInts<S, D>(fromStream.data(), count, in, bytes.size());
    fromStream.resize(m);
    EXPECT_EQ(fromMemory, fromStream);
    return fromMemory;
}

template <class T>
std::string raw(const std::vector<T>& v) {
    std::string s(v.size() * sizeof(T), '\0');
    // Copies the host's own representation, so the expected values hold on a little-endian
    // machine.
    std::memcpy(&s[0], v.data(), s.size());
    return s;
}

}  // namespace

TEST(DataConverter, VarintElementRules) {
    // Minus one is encoded as 64 set bits and takes ten varint bytes, whatever the element type
    // is.
    const std::string minus1 = varint(static_cast<uint64_t>(-1));
    // The extra parentheses keep the macro from splitting its arguments at the comma in the
    // template list.
    EXPECT_EQ((varints<int64_t, int64_t>(minus1, 1)), std::vector<int64_t>{-1});
    EXPECT_EQ((varints<int, int>(minus1, 1)), std::vector<int>{-1});
    EXPECT_EQ((varints<short, short>(minus1, 1)), std::vector<short>{-1});
    EXPECT_EQ((varints<signed char, signed char>(minus1, 1)), std::vector<signed char>{-1});
    EXPECT_EQ((varints<unsigned short, unsigned short>(minus1, 1)), std::vector<unsigned short>{65535});
    EXPECT_EQ((varints<uint64_t, uint64_t>(minus1, 1)), std::vector<uint64_t>{18446744073709551615ul});
    EXPECT_EQ((varints<int, float>(minus1, 1)), std::vector<float>{-1.0f});
    EXPECT_EQ((varints<uint64_t, float>(minus1, 1)), std::vector<float>{18446744073709551616.0f});
    const std::string v300 = varint(300);
    // A value is first cut to the width of S and then converted to D. 300 is 0x12C, so one byte
    // keeps 0x2C, which is 44. In the same way 0xFFFF becomes -1 through short but 65535 through
    // unsigned short, even though both end in an int.
    EXPECT_EQ((varints<unsigned char, unsigned char>(v300, 1)), std::vector<unsigned char>{44});
    EXPECT_EQ((varints<signed char, signed char>(v300, 1)), std::vector<signed char>{44});
    EXPECT_EQ((varints<short, short>(v300, 1)), std::vector<short>{300});
    const std::string v2g = varint(2147483648ull);
    EXPECT_EQ((varints<int, int>(v2g, 1)), std::vector<int>{std::numeric_limits<int>::min()});
    EXPECT_EQ((varints<unsigned int, uint64_t>(v2g, 1)), std::vector<uint64_t>{2147483648ul});
    // For bool the test is against zero, not a cut to one byte: the low byte of 256 is zero, yet
    // the result must be 1.
    EXPECT_EQ((varints<bool, float>(varint(256), 1)), std::vector<float>{1.0f});
    EXPECT_EQ((varints<short, int>(varint(0xFFFF), 1)), std::vector<int>{-1});
    EXPECT_EQ((varints<unsigned short, int>(varint(0xFFFF), 1)), std::vector<int>{65535});
}

TEST(DataConverter, VarintCountsAndCutOffs) {
    const std::string three = varint(1) + varint(300) + varint(5);
    EXPECT_EQ((varints<int64_t, int64_t>(three, 0)), std::vector<int64_t>{});
    EXPECT_EQ((varints<int64_t, int64_t>(three, 2)), (std::vector<int64_t>{1, 300}));
    EXPECT_EQ((varints<int64_t, int64_t>(three, 10)), (std::vector<int64_t>{1, 300, 5}));
    // A varint cut off by the end of the data is not stored.
    const std::string cut = varint(7) + std::string("\x80\x80");
    EXPECT_EQ((varints<int64_t, int64_t>(cut, 10)), std::vector<int64_t>{7});
    // A 64-bit varint has at most ten bytes, so a tenth byte that still announces another one is
    // malformed and throws. This differs from data that simply ends too early, as above, where the
    // elements before it are returned.
    const std::string overflow(10, '\x80');
    std::vector<int64_t> out(2);
    EXPECT_THROW((DataConverter::convertVarInts<int64_t, int64_t>(out.data(), 2, overflow.data(), overflow.size())),
                 std::runtime_error);
}

TEST(DataConverter, VarintStreamStopsAtItsSize) {
    // Only the first two varints belong to the field.
    const std::string bytes = varint(1) + varint(2) + varint(3);
    std::istringstream in(bytes);
    std::vector<int64_t> out(5, -9);
    // Each of these varints takes one byte, so a size of 2 ends the field after the second,
    // although the stream and the destination both have room for more.
    EXPECT_EQ((DataConverter::convertVarInts<int64_t, int64_t>(out.data(), 5, in, 2)), 2u);
    EXPECT_EQ(out[2], -9);
}

TEST(DataConverter, LittleEndianIntegers) {
    // Ten bytes hold two whole ints; the two bytes left over are ignored and the third slot stays
    // as it was.
    const std::string ten(10, '\x01');
    std::vector<float> f(8, -1.0f);
    EXPECT_EQ((DataConverter::convertLittleEndianInt<int, float>(f.data(), 8, ten.data(), ten.size())), 2u);
    EXPECT_EQ(f[2], -1.0f);

    const std::string ints = raw(std::vector<int>{1, -2, 3, 4, 5, 6});
    std::istringstream in(ints);
    std::vector<int> out(4);
    EXPECT_EQ((DataConverter::convertLittleEndianInt<int, int>(out.data(), 4, in, ints.size())), 4u);
    EXPECT_EQ(out, (std::vector<int>{1, -2, 3, 4}));
    // Four slots of four bytes each were read, and the stream is not moved past the elements that
    // had no room.
    EXPECT_EQ(in.tellg(), 16);

    // The length is given because the zero byte would otherwise end the literal. A bool byte of 2
    // has to become a proper true, which shows when it is widened to int and yields 1, not 2.
    const std::string bytes("\x02\x00\xff", 3);
    bool b[3];
    EXPECT_EQ((DataConverter::convertLittleEndianInt<bool, bool>(b, 3, bytes.data(), 3)), 3u);
    EXPECT_TRUE(b[0]);
    EXPECT_FALSE(b[1]);
    EXPECT_TRUE(b[2]);
    int bi[1];
    DataConverter::convertLittleEndianInt<bool, int>(bi, 1, bytes.data(), 1);
    EXPECT_EQ(bi[0], 1);
    signed char sc[1];
    int si[1];
    DataConverter::convertLittleEndianInt<signed char, int>(si, 1, bytes.data() + 2, 1);
    EXPECT_EQ(si[0], -1);
    DataConverter::convertLittleEndianInt<signed char, signed char>(sc, 1, bytes.data() + 2, 1);
    EXPECT_EQ(sc[0], -1);

    // 16777217 is 2^24 + 1, the first integer a float can't hold; it lies halfway between two
    // floats and rounds to the even one.
    const std::string big = raw(std::vector<int64_t>{16777217});
    float nearest[1];
    DataConverter::convertLittleEndianInt<int64_t, float>(nearest, 1, big.data(), big.size());
    EXPECT_EQ(nearest[0], 16777216.0f);

    // A stream ending inside an element leaves that slot alone.
    const std::string cut = raw(std::vector<int>{7, 8}).substr(0, 6);
    std::istringstream cutIn(cut);
    std::vector<int> slots(2, -5);
    EXPECT_EQ((DataConverter::convertLittleEndianInt<int, int>(slots.data(), 2, cutIn, 8)), 1u);
    EXPECT_EQ(slots, (std::vector<int>{7, -5}));
}

TEST(DataConverter, LittleEndianFloats) {
    const std::string doubles = raw(std::vector<double>{1e300, -1e300, std::nan(""), 0.1});
    std::vector<float> f(4);
    EXPECT_EQ((DataConverter::convertLittleEndianFloat<double, float>(f.data(), 4, doubles.data(), doubles.size())),
              4u);
    EXPECT_EQ(f[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(f[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(f[2]));
    EXPECT_EQ(f[3], 0.1f);

    // With unsigned short as the source type the bits are read as IEEE half floats: 0x7C00 is
    // infinity and 0x0001 the smallest subnormal, 2^-24. With unsigned short as the destination
    // too, the bits are passed through without conversion.
    const std::vector<unsigned short> halves = {0x3C00, 0x7C00, 0xFC00, 0x0001};
    const std::string h = raw(halves);
    std::vector<float> fromMemory(4), fromStream(4);
    DataConverter::convertLittleEndianFloat<unsigned short, float>(fromMemory.data(), 4, h.data(), h.size());
    std::istringstream in(h);
    DataConverter::convertLittleEndianFloat<unsigned short, float>(fromStream.data(), 4, in, h.size());
    const std::vector<float> expected = {1.0f, std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(), std::ldexp(1.0f, -24)};
    EXPECT_EQ(fromMemory, expected);
    EXPECT_EQ(fromStream, expected);
    unsigned short same[1];
    DataConverter::convertLittleEndianFloat<unsigned short, unsigned short>(same, 1, h.data(), 2);
    EXPECT_EQ(same[0], 0x3C00);

    // Any float bit pattern passes unchanged.
    const uint32_t payloadNan = 0x7FC12345;
    float out;
    DataConverter::convertLittleEndianFloat<float, float>(&out, 1, &payloadNan, 4);
    uint32_t back;
    // A NaN is unequal even to itself, so the bit patterns are compared instead of the floats.
    std::memcpy(&back, &out, 4);
    EXPECT_EQ(back, payloadNan);
}

TEST(DataConverter, NothingToConvertTouchesNoStorage) {
    // An empty tensor: no destination and no source; the sanitizer pass sees a null memcpy.
    const unsigned char bytes[4] = {0, 0, 128, 63};
    auto convert = [](float* dst, unsigned long count, const void* data, unsigned long size) {
        return DataConverter::convertLittleEndianFloat<float, float>(dst, count, data, size);
    };
    // Either a count of zero or a size of zero must end the call before the null pointers are
    // used, and the result is 0 elements.
    EXPECT_EQ(convert(nullptr, 0, bytes, 4), 0u);
    EXPECT_EQ(convert(nullptr, 4, nullptr, 0), 0u);
}

TEST(DataConverter, Strings) {
    std::istringstream in("abc");
    EXPECT_EQ(DataConverter::convertString(in, 10), "abc");
    // The size is an upper limit: a shorter stream gives what it has, and longer memory is cut.
    EXPECT_EQ(DataConverter::convertString("xyz", 2), "xy");
    EXPECT_EQ(DataConverter::convertString(nullptr, 0), "");
    // A huge length from a file reserves nothing the stream does not hold.
    std::istringstream small("q");
    EXPECT_EQ(DataConverter::convertString(small, ~0ul >> 2), "q");
}

TEST(DataConverter, ViewsReadStreamOrMemoryAndRefuseReleasedSources) {
    const std::string bytes = raw(std::vector<int>{10, 20, 30, 40});
    std::istringstream stream(bytes);
    auto streamSource = tovra::Util::BlobDataSource::create(stream, std::nullopt);
    auto memorySource = tovra::Util::BlobDataSource::create(bytes.data(), bytes.size(), false);
    for (const auto& source : {streamSource, memorySource}) {
        // Offset 4 and size 8 are bytes and select the second and third int. The same view is read
        // twice, so the first conversion must not use it up, not even when a stream lies behind
        // it.
        auto view = source->getView(4, 8);
        std::vector<int> out(2);
        EXPECT_EQ((DataConverter::convertLittleEndianInt<int, int>(out.data(), 2, view)), 2u);
        EXPECT_EQ(out, (std::vector<int>{20, 30}));
        EXPECT_EQ(DataConverter::convertString(view).size(), 8u);
    }
    // The view is taken while the source is still alive, so it is the conversion that has to
    // notice the release. It must throw before writing, which is why out keeps its -1.
    auto view = memorySource->getView(0, 4);
    memorySource->release();
    int out = -1;
    try {
        DataConverter::convertLittleEndianInt<int, int>(&out, 1, view);
        FAIL();
    } catch (const tovra::Util::Exceptions::TovraInvalidState& e) {
        EXPECT_STREQ(e.what(), "cannot get data fron data_source");
    }
    EXPECT_EQ(out, -1);
}
