#include "util/crypto/sha256.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hex.h"
#include "util/exceptions.h"

namespace {

using cryptotest::toHex;
using tovra::Util::Exceptions::TovraException;

std::string digestOf(int bits, const std::string& message, size_t piece = 0) {
    tovra::sha256 h(bits);
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (piece == 0) piece = message.size() ? message.size() : 1;
    for (size_t i = 0; i < message.size(); i += piece) h.addData(data + i, std::min(piece, message.size() - i));
    h.finalize();
    std::vector<unsigned char> out(bits / 8);
    h.getDigest(out.data(), static_cast<unsigned>(out.size()));
    return toHex(out);
}

int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const TovraException& e) {
        EXPECT_NE(std::string(e.errorDetail()).find("from encryption logic"), std::string::npos);
        return e.errorCode();
    }
    return 0;
}

struct Vector {
    int bits;
    std::string message;
    const char* digest;
};

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// FIPS 180 examples.
const Vector kVectors[] = {
    {256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {256, std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {224, k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {224, std::string(1000000, 'a'), "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
};

TEST(Sha256, MatchesStandardVectorsFedAtOnceAndInPieces) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(std::to_string(v.bits) + " bits, length " + std::to_string(v.message.size()));
        EXPECT_EQ(digestOf(v.bits, v.message), v.digest);
        for (size_t piece : {1, 63, 64, 65, 5000}) {
            if (v.message.size() > 100000 && piece < 64) continue;  // keeps the test fast
            EXPECT_EQ(digestOf(v.bits, v.message, piece), v.digest) << "pieces of " << piece;
        }
    }
}

TEST(Sha256, PadsAroundTheOneBlockLimit) {
    // 55 bytes leave room for the length in one block, 56 need a second one
    // (references from hashlib).
    const Vector cases[] = {
        {256, std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {256, std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {256, std::string(119, 'x'), "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
        {256, std::string(120, 'x'), "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
    };
    for (const auto& v : cases) EXPECT_EQ(digestOf(v.bits, v.message), v.digest) << v.message.size();
}

TEST(Sha256, RefusesMisuseWithItsStatusAndLeavesTheHasherUsable) {
    unsigned char out[33];
    const unsigned char byte = 'a';
    EXPECT_EQ(codeOf([] { tovra::sha256 h(512); }), -1);
    EXPECT_EQ(codeOf([] { tovra::sha256core c(0); }), -1);

    tovra::sha256 h(256);
    EXPECT_EQ(codeOf([&] { h.addData(nullptr, 1); }), -1);
    EXPECT_EQ(codeOf([&] { h.getDigest(out, 32); }), -7);
    EXPECT_EQ(codeOf([&] { h.init(100); }), -1);
    h.addData(reinterpret_cast<const unsigned char*>("abc"), 3);
    h.addData(&byte, 0);
    h.finalize();
    EXPECT_EQ(codeOf([&] { h.getDigest(out, 31); }), -1);
    EXPECT_EQ(codeOf([&] { h.getDigest(out, 33); }), -1);
    EXPECT_EQ(codeOf([&] { h.addData(&byte, 1); }), -7);
    EXPECT_EQ(codeOf([&] { h.finalize(); }), -7);
    // Still the digest of "abc", twice.
    for (int i = 0; i < 2; ++i) {
        h.getDigest(out, 32);
        EXPECT_EQ(toHex(out, 32), kVectors[1].digest);
    }
    h.init(224);
    h.finalize();
    h.getDigest(out, 28);
    EXPECT_EQ(toHex(out, 28), kVectors[4].digest);

    tovra::sha256core core(256);
    EXPECT_EQ(codeOf([&] { core.addChunk(nullptr, 64); }), -1);
    EXPECT_EQ(codeOf([&] { core.addChunk(out, 63); }), -1);
    EXPECT_EQ(codeOf([&] { core.getDigest(out, 28); }), -1);
}

}  // namespace
