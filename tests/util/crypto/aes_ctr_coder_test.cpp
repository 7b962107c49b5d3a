#include "util/crypto/aes_ctr_coder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hex.h"
#include "util/cpu_info.h"
#include "util/crypto/aes.h"

namespace {

using cryptotest::fromHex;
using cryptotest::toHex;
using Bytes = std::vector<unsigned char>;

struct BlockVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS 197 appendices B and C.1.
const BlockVector kBlockVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST(AesBlock, EncryptsAndDecryptsStandardVectors) {
    for (const auto& v : kBlockVectors) {
        Bytes key = fromHex(v.key), plain = fromHex(v.plain), out(16);
        tovra::AesEncrypter enc;
        enc.setKey(key.data());
        enc.encryptBlockAes(out.data(), plain.data(), 11);
        EXPECT_EQ(toHex(out), v.cipher);
        tovra::AesDecrypter dec;
        dec.setKey(key.data());
        Bytes cipher = fromHex(v.cipher);
        dec.decryptBlockAes(out.data(), cipher.data(), 11);
        EXPECT_EQ(toHex(out), v.plain);
    }
}

TEST(AesBlock, ExpandsTheKeyScheduleOfTheStandard) {
    // FIPS 197 A.1: words 40-43 of the schedule of 2b7e1516...
    Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    tovra::AesRoundKey schedule;
    schedule.setKey(key.data());
    int words[4];
    schedule.getKey(10, words);
    const uint32_t expect[4] = {0xd014f9a8, 0xc9ee2589, 0xe13f0cc8, 0xb6630ca6};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint32_t>(words[i]), expect[i]);
}

TEST(AesBlock, SecretKeyBlocksRoundTrip) {
    Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    Bytes plain = fromHex("00112233445566778899aabbccddeeff3243f6a8885a308d313198a2e0370734");
    Bytes sealed(32), opened(32);
    tovra::AesEncrypter().encryptSecretKey(sealed, key.data(), plain.data());
    // Blocks are independent: the first one is the standard vector.
    EXPECT_EQ(toHex(sealed.data(), 16), kBlockVectors[1].cipher);
    tovra::AesDecrypter().decryptSecretKey(opened, sealed.data(), key.data());
    EXPECT_EQ(opened, plain);
}

// The keystream built by hand from the block cipher: counter block i is the
// nonce with bytes 8-15 XORed with i, big-endian.
Bytes referenceCode(const Bytes& key, const Bytes& nonce, Bytes data, unsigned long long offset) {
    tovra::AesEncrypter enc;
    enc.setKey(key.data());
    for (size_t k = 0; k < data.size(); ++k) {
        unsigned long long index = (offset + k) / 16;
        unsigned char counter[16], stream[16];
        for (int i = 0; i < 16; ++i) counter[i] = nonce[i];
        for (int i = 0; i < 8; ++i) counter[15 - i] ^= static_cast<unsigned char>(index >> (8 * i));
        enc.encryptBlockAes(stream, counter, 11);
        data[k] ^= stream[(offset + k) % 16];
    }
    return data;
}

struct CoderKind {
    const char* name;
    std::shared_ptr<tovra::AesCtrCoder> (*make)();
};

class AesCtrCoderTest : public ::testing::TestWithParam<CoderKind> {
protected:
    void SetUp() override {
        if (GetParam().make == tovra::create_aes_ctr_coder_intel && !tovra::Util::CPUInfo::getInstance().aes)
            GTEST_SKIP() << "no AES instructions";
    }
    std::shared_ptr<tovra::AesCtrCoder> keyed(const Bytes& key, const Bytes& nonce) {
        auto coder = GetParam().make();
        coder->setKey(key.data());
        coder->setNonce(nonce.data());
        return coder;
    }
};

TEST_P(AesCtrCoderTest, MatchesTheCounterModeVectors) {
    // SP 800-38A F.5.1. The standard increments its counter, this stream XORs
    // the index in: block 0 runs on the initial counter, blocks 1-3 on the
    // second one (...ff00), whose indices 0, 1, 2 give ...ff00, ...ff01, ...ff02.
    Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const char* cipher =
        "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
        "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
    Bytes first(plain.begin(), plain.begin() + 16), rest(plain.begin() + 16, plain.end());
    keyed(key, fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"))->run(first.data(), 16, 0);
    keyed(key, fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff00"))->run(rest.data(), 48, 0);
    EXPECT_EQ(toHex(first) + toHex(rest), cipher);
}

TEST_P(AesCtrCoderTest, CodesEveryRangeLikeTheKeystreamRule) {
    Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    Bytes nonce = fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    auto coder = keyed(key, nonce);
    std::mt19937 rng(7);
    struct Range {
        unsigned long long offset, length;
    };
    const Range ranges[] = {
        {0, 0},   {0, 16},   {0, 64},  {32, 32},  {0, 40},  {16, 100}, {0, 65536 + 16}, {5, 3}, {7, 50},
        {15, 1},  {48, 257}, {(1ull << 36) + 80, 96},  // block index 2^32 + 5: bytes 8-11 of the counter too
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE("offset " + std::to_string(r.offset) + " length " + std::to_string(r.length));
        // Guard bytes around the range show any write outside it.
        Bytes data(r.length + 32);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        Bytes expect = data;
        Bytes inner(data.begin() + 16, data.begin() + 16 + r.length);
        inner = referenceCode(key, nonce, inner, r.offset);
        std::copy(inner.begin(), inner.end(), expect.begin() + 16);
        coder->run(data.data() + 16, r.length, r.offset);
        EXPECT_EQ(toHex(data), toHex(expect));
    }
}

TEST_P(AesCtrCoderTest, DecodesPartOfAStreamLikeTheWhole) {
    Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes nonce = fromHex("000102030405060708090a0b0c0d0e0f");
    auto coder = keyed(key, nonce);
    Bytes whole(64, 0x5a), half(32, 0x5a);
    coder->run(whole.data(), 64, 0);
    coder->run(half.data(), 32, 32);
    EXPECT_EQ(Bytes(whole.begin() + 32, whole.end()), half);
    // Coding twice restores the input.
    coder->run(whole.data(), 64, 0);
    EXPECT_EQ(whole, Bytes(64, 0x5a));
}

INSTANTIATE_TEST_SUITE_P(Coders, AesCtrCoderTest,
                         ::testing::Values(CoderKind{"Ref", tovra::create_aes_ctr_coder_ref},
                                           CoderKind{"Intel", tovra::create_aes_ctr_coder_intel}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AesCtrCoder, CreatePicksTheCoderByProcessor) {
    auto coder = tovra::AesCtrCoder::create();
    ASSERT_TRUE(coder);
    bool intel = dynamic_cast<tovra::AesCtrCoderIntel*>(coder.get()) != nullptr;
    EXPECT_EQ(intel, tovra::Util::CPUInfo::getInstance().aes);
    EXPECT_FALSE(tovra::create_aes_ctr_coder_arm());
}

}  // namespace
