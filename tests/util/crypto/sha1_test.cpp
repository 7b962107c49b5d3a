/*
 * Checks SHA-1 against published digests, hashing each message once in a single call and once in
 * uneven pieces with a fresh object.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "util/crypto/sha1.h"

namespace {

std::string hex(const std::array<uint32_t, 5>& words) {
    char text[41];
    // Each call writes eight digits and a terminator that the next call overwrites; the last one
    // lands in text[40].
    for (int i = 0; i < 5; ++i) std::snprintf(text + 8 * i, 9, "%08x", words[i]);
    return text;
}

TEST(Sha1, KnownAnswersOfTheStandard) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        tovra::Sha1 whole;
        whole.add(c.message.data(), c.message.size());
        EXPECT_EQ(hex(whole.finish()), c.digest) << c.message.size();
        // Pieces that straddle block borders give the same digest.
        tovra::Sha1 pieces;
        // Step sizes run 1, 14, 27, 40 and so on, and std::min clips the last piece. The empty
        // message skips the loop, so finish() runs without any add().
        for (size_t at = 0, step = 1; at < c.message.size(); at += step, step = step % 97 + 13)
            pieces.add(c.message.data() + at, std::min(step, c.message.size() - at));
        EXPECT_EQ(hex(pieces.finish()), c.digest) << c.message.size();
    }
}

}  // namespace
