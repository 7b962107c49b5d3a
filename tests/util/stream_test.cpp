#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "util/encrypted_buffer.h"
#include "util/exceptions.h"
#include "util/memory_stream.h"
#include "util/test_temp_dir.h"
#include "util/user_file_stream.h"

using namespace tovra::Util;
using tovra::Util::Exceptions::TovraBroken;
using tovra::Util::Exceptions::TovraErrorFileAPI;

namespace {

constexpr long long kWindow = 65536;

std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + (i >> 8) * 7) & 0xFF);
    return s;
}

// ---- application callbacks over a real file, counting every call ----

struct Calls {
    int open = 0, seek = 0, tell = 0, read = 0, size = 0, close = 0;
    std::vector<long long> readLengths;
    // Failure switches: the n-th call (1-based) of that kind fails; 0 = never.
    int failRead = 0, failTell = 0, failSeek = 0;
    bool failOpen = false, failSize = false;
};

struct FixtureFile {
    std::string path;
    Calls calls;
};

struct Handle {
    FILE* file;
    Calls* calls;
};

void* cbOpen(const void* arg) {
    auto* f = static_cast<FixtureFile*>(const_cast<void*>(arg));
    f->calls.open++;
    if (f->calls.failOpen) return nullptr;
    FILE* file = std::fopen(f->path.c_str(), "rb");
    return file ? new Handle{file, &f->calls} : nullptr;
}

int cbSeek(void* h, long long offset) {
    auto* handle = static_cast<Handle*>(h);
    if (++handle->calls->seek == handle->calls->failSeek) return -1;
    return std::fseek(handle->file, long(offset), SEEK_SET) == 0 ? 0 : -1;
}

long long cbTell(void* h) {
    auto* handle = static_cast<Handle*>(h);
    if (++handle->calls->tell == handle->calls->failTell) return -1;
    return std::ftell(handle->file);
}

int cbRead(void* dst, long long length, void* h) {
    auto* handle = static_cast<Handle*>(h);
    handle->calls->readLengths.push_back(length);
    if (++handle->calls->read == handle->calls->failRead) return -1;
    return std::fread(dst, 1, size_t(length), handle->file) == size_t(length) ? 0 : -1;
}

long long cbSize(void* h) {
    auto* handle = static_cast<Handle*>(h);
    handle->calls->size++;
    if (handle->calls->failSize) return -1;
    const long pos = std::ftell(handle->file);
    std::fseek(handle->file, 0, SEEK_END);
    const long size = std::ftell(handle->file);
    std::fseek(handle->file, pos, SEEK_SET);
    return size;
}

int cbClose(void* h) {
    auto* handle = static_cast<Handle*>(h);
    handle->calls->close++;
    std::fclose(handle->file);
    delete handle;
    return 0;
}

const _tovraFileCallback kCallbacks = {cbOpen, cbSeek, cbTell, cbRead, cbSize, cbClose};

class UserFileStream : public ::testing::Test {
protected:
    FixtureFile fixture(const std::string& bytes) { return FixtureFile{tmp.write("model.bin", bytes), {}}; }
    tovra_test::TempDir tmp;
};

TEST_F(UserFileStream, ReadsWholeWindowsAndSeeksOnlyWhenThePositionDiffers) {
    const std::string bytes = patternBytes(2 * kWindow + 100);
    FixtureFile f = fixture(bytes);
    {
        UserFileInputStream in(kCallbacks);
        EXPECT_EQ(f.calls.open, 0);
        in.open(&f);
        ASSERT_TRUE(in.good());
        // Window 0, then the container look reads the first 240 bytes again.
        EXPECT_EQ(f.calls.open, 1);
        EXPECT_EQ(f.calls.size, 1);
        EXPECT_EQ(f.calls.readLengths, (std::vector<long long>{kWindow, 240}));
        EXPECT_EQ(f.calls.tell, 2);
        EXPECT_EQ(f.calls.seek, 1);

        // Across the first window edge: the file stands at 240, so one seek.
        std::string got(kWindow + 10, '\0');
        ASSERT_TRUE(in.read(got.data(), std::streamsize(got.size())));
        EXPECT_EQ(got, bytes.substr(0, got.size()));
        EXPECT_EQ(f.calls.readLengths.back(), kWindow);
        EXPECT_EQ(f.calls.tell, 3);
        EXPECT_EQ(f.calls.seek, 2);

        // Straight on into the last window: tell, no seek, a 100-byte read.
        std::string rest(bytes.size() - got.size(), '\0');
        ASSERT_TRUE(in.read(rest.data(), std::streamsize(rest.size())));
        EXPECT_EQ(rest, bytes.substr(got.size()));
        EXPECT_EQ(f.calls.readLengths.back(), 100);
        EXPECT_EQ(f.calls.tell, 4);
        EXPECT_EQ(f.calls.seek, 2);

        // Seeks inside the loaded window, and tellg, touch nothing.
        const int reads = f.calls.read;
        in.seekg(2 * kWindow + 5);
        EXPECT_EQ(in.get(), (unsigned char)bytes[2 * kWindow + 5]);
        EXPECT_EQ(in.tellg(), 2 * kWindow + 6);
        EXPECT_EQ(f.calls.read, reads);
        EXPECT_EQ(f.calls.tell, 4);

        // A jump back loads window 0 with a seek.
        in.seekg(3);
        EXPECT_EQ(in.get(), (unsigned char)bytes[3]);
        EXPECT_EQ(f.calls.seek, 3);
        EXPECT_EQ(f.calls.close, 0);
    }
    EXPECT_EQ(f.calls.close, 1);
}

TEST_F(UserFileStream, WindowEdgeCases) {
    struct Case {
        size_t size;
        std::vector<long long> reads;  // after the open
    } cases[] = {
        {size_t(kWindow), {}},   // one window: end of file without another read
        {size_t(kWindow) + 1, {1}},
        {100, {}},               // below the header size: no look
    };
    for (const auto& c : cases) {
        const std::string bytes = patternBytes(c.size);
        FixtureFile f = fixture(bytes);
        UserFileInputStream in(kCallbacks);
        in.open(&f);
        const size_t afterOpen = f.calls.readLengths.size();
        EXPECT_EQ(afterOpen, c.size >= 240 ? 2u : 1u) << c.size;
        std::string got(c.size, '\0');
        ASSERT_TRUE(in.read(got.data(), std::streamsize(c.size))) << c.size;
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(in.get(), EOF);
        EXPECT_TRUE(in.eof());
        EXPECT_EQ(std::vector<long long>(f.calls.readLengths.begin() + afterOpen, f.calls.readLengths.end()),
                  c.reads)
            << c.size;
    }
}

TEST_F(UserFileStream, FailedOpenAndSizeCallbacksSetFailbit) {
    FixtureFile f = fixture(patternBytes(1000));
    {
        f.calls.failOpen = true;
        UserFileInputStream in(kCallbacks);
        in.open(&f);
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(f.calls.size, 0);
    }
    EXPECT_EQ(f.calls.close, 0);

    f.calls = Calls{};
    f.calls.failSize = true;
    {
        UserFileInputStream in(kCallbacks);
        in.open(&f);
        EXPECT_TRUE(in.fail());
        // The handle stays open; a second open does not call the open callback.
        in.open(&f);
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(f.calls.open, 1);
    }
    EXPECT_EQ(f.calls.close, 1);

    f.calls = Calls{};
    {
        UserFileInputStream in(kCallbacks);
        in.open(&f);
        ASSERT_TRUE(in.good());
        in.open(&f);  // already open
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(f.calls.open, 1);
    }
    EXPECT_EQ(f.calls.close, 1);
}

TEST_F(UserFileStream, EmptyFileFailsToSeek) {
    FixtureFile f = fixture("");
    {
        UserFileInputStream in(kCallbacks);
        try {
            in.open(&f);
            FAIL() << "no exception";
        } catch (const TovraErrorFileAPI& e) {
            EXPECT_STREQ(e.errorDetail(), "fail seek");
        }
    }
    EXPECT_EQ(f.calls.close, 1);
}

TEST_F(UserFileStream, FailedCallbacksWhileReadingEndTheRead) {
    const std::string bytes = patternBytes(2 * kWindow);
    struct Case {
        const char* what;
        int Calls::*counter;
        int failAt;
    } cases[] = {
        {"read of window 1", &Calls::failRead, 3},
        {"tell before window 1", &Calls::failTell, 3},
        {"seek to window 1", &Calls::failSeek, 2},
    };
    for (const auto& c : cases) {
        FixtureFile f = fixture(bytes);
        f.calls.*c.counter = c.failAt;
        UserFileInputStream in(kCallbacks);
        in.open(&f);
        ASSERT_TRUE(in.good()) << c.what;
        std::string got(2 * kWindow, '\0');
        in.read(got.data(), std::streamsize(got.size()));
        EXPECT_EQ(in.gcount(), kWindow) << c.what;
        EXPECT_TRUE(in.eof() && in.fail()) << c.what;
        // A later seek reads again; nothing is retried by itself.
        in.clear();
        in.seekg(kWindow + 1);
        EXPECT_TRUE(in.good()) << c.what;
        EXPECT_EQ(in.get(), (unsigned char)bytes[kWindow + 1]) << c.what;
    }
}

// ---- memory streams ----

TEST(MemoryStream, EmptySourceFailsToSeek) {
    const char byte = 0;
    try {
        MemoryStream in(&byte, 0);
        FAIL() << "no exception";
    } catch (const TovraErrorFileAPI& e) {
        EXPECT_EQ(e.errorCode(), -2);
        EXPECT_STREQ(e.errorDetail(), "fail seek");
    }
}

TEST(MemoryStream, SeekRules) {
    const std::string bytes = patternBytes(3 * kWindow + 17);
    const long long total = (long long)bytes.size();
    auto in = std::make_unique<MemoryStream>(bytes.data(), unsigned(bytes.size()));

    in->seekg(0, std::ios::end);
    EXPECT_EQ(in->tellg(), total);
    EXPECT_EQ(in->get(), EOF);
    in->clear();

    for (long long past : {total + 1, total + kWindow}) {
        in->seekg(0, std::ios::end);
        in->seekg(past);
        EXPECT_TRUE(in->fail()) << past;
        in->clear();
    }

    in->seekg(-5);
    EXPECT_EQ(in->tellg(), 0);
    EXPECT_EQ(in->get(), (unsigned char)bytes[0]);

    in->seekg(-3, std::ios::end);
    EXPECT_EQ(in->tellg(), total - 3);

    // Random positions around every window edge read the right bytes.
    for (long long pos : {kWindow - 1, kWindow, 2 * kWindow - 2, 3 * kWindow, total - 1, 5LL, 0LL}) {
        in->seekg(pos);
        char two[2] = {};
        const long long want = std::min<long long>(2, total - pos);
        in->read(two, want);
        ASSERT_EQ(in->gcount(), want) << pos;
        EXPECT_EQ(std::string(two, size_t(want)), bytes.substr(size_t(pos), size_t(want))) << pos;
        EXPECT_EQ(in->tellg(), pos + want) << pos;
    }

    in->seekg(10);
    in->seekg(kWindow, std::ios::cur);
    EXPECT_EQ(in->tellg(), kWindow + 10);
    EXPECT_EQ(in->get(), (unsigned char)bytes[kWindow + 10]);

    // Offsets whose sum with the base leaves the range of positions fail
    // like any seek past the end, from every base.
    const long long huge = std::numeric_limits<long long>::max();
    for (auto dir : {std::ios::beg, std::ios::cur, std::ios::end}) {
        in->clear();
        in->seekg(7);
        in->seekg(huge - 3, dir);
        EXPECT_TRUE(in->fail()) << dir;
    }
    in->clear();
    in->seekg(std::numeric_limits<long long>::min(), std::ios::end);
    EXPECT_EQ(in->tellg(), 0);
}

TEST(EncryptedBufferKey, ShortKeyIsRefused) {
    const std::string bytes = patternBytes(300);
    try {
        MemoryStream in(bytes.data(), unsigned(bytes.size()), std::string(127, 'A').c_str());
        FAIL() << "no exception";
    } catch (const TovraBroken& e) {
        EXPECT_EQ(e.errorCode(), -4);
        EXPECT_STREQ(e.errorDetail(), "Invalid encrypt key.");
    }
    // Characters after the first 128 are ignored; a plain stream reads unchanged.
    MemoryStream in(bytes.data(), unsigned(bytes.size()), std::string(130, 'F').c_str());
    std::string got(bytes.size(), '\0');
    ASSERT_TRUE(in.read(got.data(), std::streamsize(got.size())));
    EXPECT_EQ(got, bytes);
    EXPECT_FALSE(dynamic_cast<EncryptedBuffer&>(*in.rdbuf()).isEncrypted());
}

std::string readAll(std::streambuf& buf) {
    std::istream in(&buf);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EncryptedBufferSpawn, SplitsOffIndependentRanges) {
    const std::string bytes = patternBytes(3 * kWindow);
    MemoryStream in(bytes.data(), unsigned(bytes.size()));
    auto& parent = dynamic_cast<EncryptedBuffer&>(*in.rdbuf());

    // Inside the loaded window.
    in.seekg(100);
    auto inside = parent.spawn(1000);
    EXPECT_EQ(in.tellg(), 100);  // the parent did not move
    EXPECT_EQ(readAll(*inside), bytes.substr(100, 1000));

    // Reaching beyond the window: the parent must be sought before reuse.
    in.seekg(kWindow - 10);
    auto beyond = parent.spawn(kWindow + 20);
    in.seekg(kWindow - 12);
    char c = 0;
    in.get(c);
    EXPECT_EQ(c, bytes[kWindow - 12]);
    EXPECT_EQ(readAll(*beyond), bytes.substr(kWindow - 10, kWindow + 20));

    // Positions of a spawned range count from its first byte and stay inside it.
    std::istream part(beyond.get());
    part.seekg(5);
    EXPECT_EQ(part.tellg(), 5);
    EXPECT_EQ(part.get(), (unsigned char)bytes[kWindow - 5]);
    part.seekg(-1, std::ios::end);
    EXPECT_EQ(part.get(), (unsigned char)bytes[2 * kWindow + 9]);
    part.clear();
    part.seekg(kWindow + 21);
    EXPECT_TRUE(part.fail());

    auto empty = parent.spawn(0);
    EXPECT_EQ(empty->sgetc(), EOF);
}

}  // namespace
