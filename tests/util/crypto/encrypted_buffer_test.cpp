#include "util/encrypted_buffer.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "container_writer.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/memory_stream.h"
#include "util/user_file_stream.h"

namespace {

using cryptotest::Bytes;
using cryptotest::fixHeaderSum;
using cryptotest::writeContainer;
using tovra::Util::EncryptedBuffer;
using tovra::Util::MemoryStream;
using tovra::Util::UserFileInputStream;
using tovra::Util::Exceptions::TovraException;

Bytes readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const Bytes& onnxFixture() {
    static const Bytes b = readFile(TOVRA_CONTAINER_FIXTURE_ONNX);
    return b;
}
const Bytes& caffeFixture() {
    static const Bytes b = readFile(TOVRA_CONTAINER_FIXTURE_CAFFE);
    return b;
}

// The application's file callbacks over a byte vector.
struct Handle {
    const Bytes* data;
    long long position;
};
void* cbOpen(const void* arg) { return new Handle{static_cast<const Bytes*>(arg), 0}; }
int cbSeek(void* h, long long offset) {
    static_cast<Handle*>(h)->position = offset;
    return 0;
}
long long cbTell(void* h) { return static_cast<Handle*>(h)->position; }
int cbRead(void* buffer, long long size, void* h) {
    auto* handle = static_cast<Handle*>(h);
    if (handle->position < 0 || size > static_cast<long long>(handle->data->size()) - handle->position) return 1;
    std::memcpy(buffer, handle->data->data() + handle->position, static_cast<size_t>(size));
    handle->position += size;
    return 0;
}
long long cbSize(void* h) { return static_cast<long long>(static_cast<Handle*>(h)->data->size()); }
int cbClose(void* h) {
    delete static_cast<Handle*>(h);
    return 0;
}
const _tovraFileCallback kCallbacks = {cbOpen, cbSeek, cbTell, cbRead, cbSize, cbClose};

// Either stream kind over a container, with or without a key.
struct OpenedStream {
    std::unique_ptr<std::istream> stream;
    EncryptedBuffer* buffer() { return dynamic_cast<EncryptedBuffer*>(stream->rdbuf()); }
};

OpenedStream openMemory(const Bytes& bytes, const std::string& key = "") {
    const char* data = reinterpret_cast<const char*>(bytes.data());
    auto size = static_cast<unsigned>(bytes.size());
    if (key.empty()) return {std::make_unique<MemoryStream>(data, size)};
    return {std::make_unique<MemoryStream>(data, size, key.c_str())};
}

OpenedStream openUserFile(const Bytes& bytes, const std::string& key = "") {
    auto stream = std::make_unique<UserFileInputStream>(kCallbacks);
    if (!key.empty()) dynamic_cast<EncryptedBuffer*>(stream->rdbuf())->setEncryptionKey(key.c_str());
    stream->open(&bytes);
    return {std::move(stream)};
}

Bytes readAll(std::istream& in, size_t piece) {
    Bytes out;
    std::vector<char> buf(piece);
    while (in.read(buf.data(), static_cast<std::streamsize>(piece)) || in.gcount() > 0) {
        out.insert(out.end(), buf.begin(), buf.begin() + in.gcount());
    }
    return out;
}

Bytes readAt(std::istream& in, long long position, size_t length) {
    in.clear();
    in.seekg(position);
    Bytes out(length);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

Bytes slice(const Bytes& b, size_t from, size_t length) {
    return Bytes(b.begin() + from, b.begin() + std::min(b.size(), from + length));
}

TEST(EncryptedBuffer, ContainersOpenThroughEveryStreamKindByteForByte) {
    struct Fixture {
        const char* name;
        const Bytes& plain;
    } fixtures[] = {{"onnx", onnxFixture()}, {"caffe", caffeFixture()}};
    for (const auto& f : fixtures) {
        ASSERT_GT(f.plain.size(), 100000u) << f.name;
        for (bool withKey : {false, true}) {
            auto written = writeContainer(f.plain, withKey, 17);
            for (auto open : {openMemory, openUserFile}) {
                SCOPED_TRACE(std::string(f.name) + (withKey ? " application key" : " built-in key") +
                             (open == openMemory ? " memory" : " user file"));
                OpenedStream s = open(written.bytes, written.keyText);
                ASSERT_TRUE(s.buffer()->isEncrypted());
                EXPECT_TRUE(readAll(*s.stream, 4093) == f.plain);
                // The presented size is the plain size, not the container's.
                s.stream->clear();
                s.stream->seekg(0, std::ios::end);
                EXPECT_EQ(static_cast<long long>(s.stream->tellg()), static_cast<long long>(f.plain.size()));
            }
        }
    }
}

TEST(EncryptedBuffer, RandomSeeksAcrossBlockAndWindowEdges) {
    const Bytes& plain = caffeFixture();
    ASSERT_NE(plain.size() % 16, 0u);  // the last block is padded
    auto written = writeContainer(plain, false, 5);
    OpenedStream s = openMemory(written.bytes);
    std::istream& in = *s.stream;
    const long long size = static_cast<long long>(plain.size());
    struct Read {
        long long position;
        size_t length;
    };
    std::vector<Read> reads = {{0, 1},         {15, 2},       {16, 16},     {17, 100},    {65535, 2},
                               {65536, 1},     {65520, 40},   {131071, 3},  {65530, 70000}, {size - 1, 1},
                               {size - 5, 10}, {size - 20, 20}, {3, 65536 * 2 + 7}};
    std::mt19937 rng(9);
    for (int i = 0; i < 300; ++i) {
        reads.push_back({static_cast<long long>(rng() % plain.size()), 1 + rng() % 3000});
    }
    for (const auto& r : reads) {
        EXPECT_TRUE(readAt(in, r.position, r.length) == slice(plain, r.position, r.length))
            << "position " << r.position << " length " << r.length;
    }
    // Seeking to the plain size gives end of file.
    in.clear();
    in.seekg(size);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

TEST(EncryptedBuffer, PlainStreamsPassThroughAndIgnoreTheKey) {
    auto key = writeContainer(Bytes(100, 1), true, 3).keyText;
    Bytes shortMagic(239, 0x42);
    std::memcpy(shortMagic.data(), "TVRE", 4);
    Bytes other = onnxFixture();
    for (const Bytes* plain : {&shortMagic, &other}) {
        for (auto open : {openMemory, openUserFile}) {
            OpenedStream s = open(*plain, key);
            EXPECT_FALSE(s.buffer()->isEncrypted());
            EXPECT_TRUE(readAll(*s.stream, 1000) == *plain);
        }
    }
}

struct Refusal {
    const char* what;
    std::function<void(Bytes&)> damage;
    int code;
    const char* message;
};

void expectRefused(const Bytes& bytes, const std::string& key, int code, const char* message) {
    for (auto open : {openMemory, openUserFile}) {
        try {
            open(bytes, key);
            ADD_FAILURE() << "opened";
        } catch (const TovraException& e) {
            EXPECT_EQ(e.errorCode(), code);
            EXPECT_NE(std::string(e.errorDetail()).find(message), std::string::npos) << e.errorDetail();
        }
    }
}

TEST(EncryptedBuffer, DamagedHeadersAreRefusedWithTheirStatus) {
    const Bytes plain = slice(onnxFixture(), 0, 5000);
    const Bytes good = writeContainer(plain, false, 21).bytes;
    auto setBig = [](Bytes& c, size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) c[at + i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    };
    const uint32_t units = static_cast<uint32_t>(good.size() / 8);
    const Refusal cases[] = {
        {"version 3", [](Bytes& c) { c[4] = 3; }, -3, "Unsupport stream version."},
        {"version 1, sum kept", [](Bytes& c) { c[4] = 1, fixHeaderSum(c); }, -3, "Unsupport stream version."},
        {"checksum byte", [](Bytes& c) { c[5] ^= 1; }, -4, "Checksum error."},
        {"sum and size both wrong", [&](Bytes& c) { setBig(c, 8, units + 1, 4); }, -4, "Checksum error."},
        {"total length one unit more", [&](Bytes& c) { setBig(c, 8, units + 1, 4), fixHeaderSum(c); }, -4,
         "Stream size error."},
        {"total length one unit less", [&](Bytes& c) { setBig(c, 8, units - 1, 4), fixHeaderSum(c); }, -4,
         "Stream size error."},
        {"header length not a block multiple", [&](Bytes& c) { setBig(c, 6, 31, 2), fixHeaderSum(c); }, -4,
         "Stream size error."},
        {"payload beyond the container", [&](Bytes& c) { setBig(c, 6, 0xfffe, 2), fixHeaderSum(c); }, -4,
         "Stream size error."},
        {"plain size beyond the container", [&](Bytes& c) { setBig(c, 12, 5000 + 16, 4), fixHeaderSum(c); }, -4,
         "Stream size error."},
        {"plain size smaller", [&](Bytes& c) { setBig(c, 12, 4000, 4), fixHeaderSum(c); }, -4, "Invalid code sign."},
        {"uninterpreted byte", [](Bytes& c) { c[100] ^= 0x10, fixHeaderSum(c); }, -4, "Invalid code sign."},
        {"sealed block", [](Bytes& c) { c[239] ^= 0x80, fixHeaderSum(c); }, -4, "Invalid code sign."},
        {"point off the curve", [](Bytes& c) { c[223] ^= 1, fixHeaderSum(c); }, -4, "Invalid code sign."},
        {"point at infinity", [](Bytes& c) { std::fill(c.begin() + 160, c.begin() + 224, 0), fixHeaderSum(c); }, -4,
         "Invalid code sign."},
        {"another point on the curve",
         [](Bytes& c) {
             auto gx = cryptotest::generatorX(), gy = cryptotest::generatorY();
             std::copy(gx.begin(), gx.end(), c.begin() + 160);
             std::copy(gy.begin(), gy.end(), c.begin() + 192);
             fixHeaderSum(c);
         },
         -4, "Invalid code sign."},
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(r.what);
        Bytes c = good;
        r.damage(c);
        expectRefused(c, "", r.code, r.message);
    }
    // The undamaged container opens.
    EXPECT_TRUE(readAll(*openMemory(good).stream, 999) == plain);
}

// Containers written at build time by python3-cryptography from the layout
// alone (its AES, secp256k1 and SHA-256), so a fault shared by the library's
// reader and the test-side writer cannot cancel out.
std::string fixturePath(const char* name) { return std::string(TOVRA_CONTAINER_FIXTURES) + "/" + name; }

TEST(EncryptedBuffer, IndependentlyWrittenContainersOpenByteForByte) {
    std::string appKey;
    std::getline(std::ifstream(fixturePath("appkey.key")), appKey);
    ASSERT_EQ(appKey.size(), 128u);
    const Bytes odd = readFile(fixturePath("odd.plain").c_str());
    ASSERT_EQ(odd.size(), 1000u);
    struct Case {
        const char* file;
        std::string key;
        const Bytes& plain;
    } cases[] = {
        {"builtin.tvre", "", onnxFixture()},
        {"appkey.tvre", appKey, caffeFixture()},
        {"odd.tvre", "", odd},  // payload at byte 256, last block partly padding
    };
    for (const Case& c : cases) {
        const Bytes container = readFile(fixturePath(c.file).c_str());
        ASSERT_FALSE(container.empty()) << c.file;
        for (auto open : {openMemory, openUserFile}) {
            SCOPED_TRACE(std::string(c.file) + (open == openMemory ? " memory" : " user file"));
            OpenedStream s = open(container, c.key);
            ASSERT_TRUE(s.buffer()->isEncrypted());
            EXPECT_TRUE(readAll(*s.stream, 4093) == c.plain);
            s.stream->clear();
            s.stream->seekg(0, std::ios::end);
            EXPECT_EQ(static_cast<long long>(s.stream->tellg()), static_cast<long long>(c.plain.size()));
            // A read across the first window edge.
            if (c.plain.size() > 70000) EXPECT_TRUE(readAt(*s.stream, 65530, 20) == slice(c.plain, 65530, 20));
        }
    }
    // The application-key container's header holds another point of the
    // curve: without the key it opens to the wrong stream key.
    expectRefused(readFile(fixturePath("appkey.tvre").c_str()), "", -4, "Invalid code sign.");
}

TEST(EncryptedBuffer, ApplicationKeyReplacesTheHeaderPoint) {
    const Bytes plain = slice(caffeFixture(), 0, 70000);
    auto written = writeContainer(plain, true, 33);
    // The header's point is filler off the curve, so only the key opens it.
    EXPECT_TRUE(readAll(*openMemory(written.bytes, written.keyText).stream, 5000) == plain);

    std::string lower = written.keyText;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_TRUE(readAll(*openUserFile(written.bytes, lower + "zz").stream, 5000) == plain);

    // Without the key, or with another point on the curve, the code sign fails.
    expectRefused(written.bytes, "", -4, "Invalid code sign.");
    std::string generator;
    for (unsigned char b : cryptotest::generatorX()) generator += "0123456789abcdef"[b >> 4], generator += "0123456789abcdef"[b & 15];
    for (unsigned char b : cryptotest::generatorY()) generator += "0123456789abcdef"[b >> 4], generator += "0123456789abcdef"[b & 15];
    expectRefused(written.bytes, generator, -4, "Invalid code sign.");
    std::string offCurve = written.keyText;
    offCurve[127] = offCurve[127] == '0' ? '1' : '0';
    expectRefused(written.bytes, offCurve, -4, "Invalid code sign.");
}

TEST(EncryptedBuffer, KeyTextMustBe128HexDigits) {
    std::string good = writeContainer(Bytes(10), true, 1).keyText;
    std::string withG = good;
    withG[77] = 'G';
    std::string withSpace = good;
    withSpace[0] = ' ';
    for (const std::string& bad : {good.substr(0, 127), withG, withSpace, std::string()}) {
        EncryptedBuffer* buffer = nullptr;
        UserFileInputStream in(kCallbacks);
        buffer = dynamic_cast<EncryptedBuffer*>(in.rdbuf());
        try {
            buffer->setEncryptionKey(bad.c_str());
            ADD_FAILURE() << bad;
        } catch (const TovraException& e) {
            EXPECT_EQ(e.errorCode(), -4);
            EXPECT_STREQ(e.errorDetail(), "Invalid encrypt key.");
        }
    }
}

TEST(EncryptedBuffer, SpawnedRangesMatchTheParent) {
    const Bytes& plain = caffeFixture();
    auto written = writeContainer(plain, false, 8);
    OpenedStream s = openMemory(written.bytes);
    std::istream& in = *s.stream;
    EncryptedBuffer* parent = s.buffer();
    const long long size = static_cast<long long>(plain.size());
    struct Range {
        const char* what;
        long long position, length;
    } ranges[] = {
        {"inside the window", 100, 1000},
        {"unaligned, inside", 33, 7},
        {"reaching past the window", 60000, 20000},
        {"several windows", 1, 3 * 65536 + 5},
        {"in the last partial block", size - 3, 3},
        {"tail of the stream", size - 40000, 40000},
        {"empty", 500, 0},
        {"empty on a block boundary", 512, 0},
        {"empty at the end", size, 0},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.what);
        in.clear();
        in.seekg(r.position);
        auto spawned = parent->spawn(r.length);
        std::istream part(spawned.get());
        EXPECT_EQ(static_cast<long long>(part.tellg()), 0);
        EXPECT_TRUE(readAll(part, 777) == slice(plain, r.position, r.length));
        // After a raw read the parent is sought again and reads correctly.
        EXPECT_TRUE(readAt(in, r.position, 64) == slice(plain, r.position, 64));
    }

    // Seeks inside a spawned range; outside it fails and stays put.
    in.clear();
    in.seekg(1000);
    auto spawned = parent->spawn(5000);
    s.stream.reset();  // the range outlives its parent
    std::istream part(spawned.get());
    part.seekg(-10, std::ios::end);
    EXPECT_EQ(static_cast<long long>(part.tellg()), 4990);
    EXPECT_EQ(static_cast<unsigned char>(part.get()), plain[1000 + 4990]);
    part.seekg(100);
    part.seekg(20, std::ios::cur);
    EXPECT_EQ(static_cast<unsigned char>(part.get()), plain[1120]);
    EXPECT_EQ(spawned->pubseekoff(5001, std::ios::beg), std::streampos(-1));
    EXPECT_EQ(spawned->pubseekoff(-1, std::ios::beg), std::streampos(-1));
    EXPECT_EQ(static_cast<unsigned char>(part.get()), plain[1121]);
}

TEST(EncryptedBuffer, EightThreadsReadWeightRangesThroughTheDataSource) {
    const Bytes& plain = caffeFixture();
    auto written = writeContainer(plain, false, 12);
    for (auto open : {openMemory, openUserFile}) {
        OpenedStream s = open(written.bytes, "");
        auto source = tovra::Util::BlobDataSource::create(*s.stream, std::nullopt);
        source->setConcurrentAccess(true);
        ASSERT_EQ(source->getSize(), plain.size());
        std::vector<std::thread> threads;
        std::vector<int> mismatches(8, 0);
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng(100 + t);
                for (int i = 0; i < 40; ++i) {
                    unsigned long offset = rng() % plain.size();
                    unsigned long length = std::min<unsigned long>(1 + rng() % 90000, plain.size() - offset);
                    auto context = source->getView(offset, length)->getStream();
                    Bytes got(length);
                    context->get()->read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(length));
                    if (got != slice(plain, offset, length)) ++mismatches[t];
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

TEST(EncryptedBuffer, StreamCrcCoversThePresentedBytes) {
    const Bytes& plain = onnxFixture();
    boost::crc_32_type crc;
    crc.process_bytes(plain.data(), plain.size());
    const Bytes container = writeContainer(plain, false, 2).bytes;  // the stream borrows it
    OpenedStream s = openMemory(container);
    s.buffer()->checkCrc(crc.checksum());
    try {
        s.buffer()->checkCrc(crc.checksum() ^ 1);
        ADD_FAILURE() << "accepted";
    } catch (const TovraException& e) {
        EXPECT_EQ(e.errorCode(), -4);
        EXPECT_STREQ(e.errorDetail(), "Invalid stream crc.");
    }
}

}  // namespace
