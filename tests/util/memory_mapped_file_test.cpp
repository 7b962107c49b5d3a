/*
 * Checks read-only and temporary file mappings against real files in a temporary directory.
 * Sub-ranges are taken from a mapping and compared byte by byte with the content written, and bad
 * ranges must be refused by the mapping that was asked. Errors of the mapping library itself are
 * expected to come through untranslated.
 */
#include "util/memory_mapped_file.h"

#include <gtest/gtest.h>

#include <boost/interprocess/exceptions.hpp>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "util/exceptions.h"
#include "util/test_temp_dir.h"

using namespace tovra::Util;
using tovra::Util::Exceptions::TovraException;
using tovra::Util::Exceptions::TovraInternalLogicError;

namespace {

std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

std::string fileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Byte i is (7 * i + 3) modulo 256, so the text starts 3, 10, 17. All 256 values occur before it
// repeats, so a range shifted by fewer than 256 bytes reads differently.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);
    return s;
}

struct RangeCase {
    unsigned long offset, size;
    bool ok;
};

// Other exception types are not caught here and fail the calling test.
template <class F>
void expectOutOfRange(F f, const char* message, const std::string& what) {
    try {
        f();
        ADD_FAILURE() << what << ": accepted";
    } catch (const TovraInternalLogicError& e) {
        EXPECT_EQ(e.errorCode(), -128) << what;
        EXPECT_STREQ(e.errorDetail(), message) << what;
    }
}

TEST(MemoryMappedFile, SubRangesAreCheckedWithoutOverflow) {
    tovra_test::TempDir tmp;
    const std::string content = pattern(10000);
    MemoryMappedFile whole(tmp.write("w.bin", content));
    ASSERT_EQ(whole.getSize(), content.size());
    EXPECT_EQ(bytesOf(whole.getBuffer(), content.size()), content);

    const unsigned long n = content.size();
    // An offset equal to the size is refused even for zero bytes. In the last three cases offset
    // plus size wraps around to 1, which a plain comparison of the sum with n would accept. 4099
    // is an accepted start that lies off a 4096-byte page boundary.
    const RangeCase cases[] = {
        {0, n, true},          {n - 1, 1, true},       {4099, 5000, true},
        {n, 0, false},         {1, n, false},          {n + 1, 0, false},
        {2, ULONG_MAX, false}, {ULONG_MAX, 2, false},  {n - 1, ULONG_MAX - n + 3, false},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.size);
        if (c.ok) {
            MemoryMappedFile sub = whole.getSubRange(c.offset, c.size);
            EXPECT_EQ(sub.getSize(), c.size) << what;
            EXPECT_EQ(bytesOf(sub.getBuffer(), c.size), content.substr(c.offset, c.size)) << what;
        } else {
            expectOutOfRange([&] { whole.getSubRange(c.offset, c.size); }, "MemoryMappedFile out of range", what);
        }
    }

    // A sub-range of a sub-range is checked against its own size; offsets add up.
    MemoryMappedFile mid = whole.getSubRange(5000, 3000);
    // Starts at 5000 + 1000 = 6000 in the file.
    MemoryMappedFile inner = mid.getSubRange(1000, 2000);
    EXPECT_EQ(inner.getOffset(), 6000u);
    EXPECT_EQ(bytesOf(inner.getBuffer(), 2000), content.substr(6000, 2000));
    // 1000 + 2001 is one more than the 3000 bytes of mid, although the whole file would have room
    // for it.
    expectOutOfRange([&] { mid.getSubRange(1000, 2001); }, "MemoryMappedFile out of range", "inner");

    // The stream begins at the start of the sub-range, not of the file.
    auto stream = inner.getStream();
    std::string viaStream(2000, '\0');
    ASSERT_TRUE(stream->read(viaStream.data(), 2000));
    EXPECT_EQ(viaStream, content.substr(6000, 2000));
}

TEST(MemoryMappedFile, MissingAndEmptyFilesFailInTheMappingLibrary) {
    tovra_test::TempDir tmp;
    EXPECT_THROW(MemoryMappedFile(tmp / "missing"), boost::interprocess::interprocess_exception);
    EXPECT_THROW(MemoryMappedFile(tmp.write("empty", "")), boost::interprocess::interprocess_exception);
    // Checks the type more closely: the handler for the project's own exceptions comes first, so a
    // translated error would be noticed.
    try {
        MemoryMappedFile m(tmp / "missing");
    } catch (const TovraException&) {
        ADD_FAILURE() << "a missing file is not translated";
    } catch (const boost::interprocess::interprocess_exception&) {
    }
}

TEST(MemoryMappedFile, MovedFromMapsNothing) {
    tovra_test::TempDir tmp;
    MemoryMappedFile a(tmp.write("a", "abc"));
    MemoryMappedFile b(std::move(a));
    // The move leaves a empty by contract, with null results that may be queried.
    EXPECT_EQ(a.getBuffer(), nullptr);
    EXPECT_EQ(a.getStream(), nullptr);
    EXPECT_EQ(bytesOf(b.getBuffer(), 3), "abc");
    EXPECT_TRUE(MemoryMappedFile::isMemoryMappedFileAvailable());
    // Neither sub-range form has anything to map over.
    expectOutOfRange([&] { a.getSubRange(0, 0); }, "MemoryMappedFile out of range", "checked");
    try {
        // This constructor form skips the range check but still refuses a source without a
        // mapping, with another exception type than getSubRange.
        MemoryMappedFile range(a, 0, 1);
        ADD_FAILURE() << "unchecked: accepted";
    } catch (const tovra::Util::Exceptions::TovraInvalidState& e) {
        EXPECT_STREQ(e.errorDetail(), "MemoryMappedFile maps nothing.");
    }
    // b took over the mapping; offset 1 and size 2 of "abc" give "bc". The temporary lives until
    // the end of the statement, so its buffer is still mapped while it is copied.
    EXPECT_EQ(bytesOf(MemoryMappedFile(b, 1, 2).getBuffer(), 2), "bc");
}

TEST(MemoryMappedTemporaryFile, CreatesZeroFilledFileAndWritesThrough) {
    tovra_test::TempDir tmp;
    // The file exists beforehand with 50000 bytes of other content, so the next check proves that
    // it is cut to 8192 bytes and zeroed.
    const std::string path = tmp.write("cache.bin", std::string(50000, 'x'));
    {
        MemoryMappedTemporaryFile file(path, 8192);
        EXPECT_EQ(fileContent(path), std::string(8192, '\0'));
        // Starts at 4106, off a page boundary, and writes to the same file as the parent mapping.
        MemoryMappedTemporaryFile part = file.getSubRange(4096 + 10, 6);
        std::memcpy(part.getBuffer(), "tovra!", 6);
        static_cast<char*>(file.getBuffer())[0] = 'A';
        expectOutOfRange([&] { file.getSubRange(8192, 0); }, "MemoryMappedTemporaryFile out of range", "end");
        // 8 + (ULONG_MAX - 4) wraps around to 3, so the sum alone would look valid.
        expectOutOfRange([&] { file.getSubRange(8, ULONG_MAX - 4); }, "MemoryMappedTemporaryFile out of range",
                         "wrap");
    }
    // Read back after the mappings are closed: both writes must be in the file and the other bytes
    // still zero.
    std::string expected(8192, '\0');
    expected[0] = 'A';
    expected.replace(4106, 6, "tovra!");
    EXPECT_EQ(fileContent(path), expected);

    EXPECT_THROW(MemoryMappedTemporaryFile(tmp / "zero", 0), boost::interprocess::interprocess_exception);
}

}  // namespace
