// AES-128 block cipher (FIPS-197) on a state of four column words: the key
// schedule, one class per direction, and the counter-block helper of the
// stream coder. The substitution tables are the standard ones, so the cipher
// is the one the processor's AES instructions compute.
#pragma once

#include <cstdint>
#include <vector>

namespace tovra {

// 44 words; round key i is words 4i .. 4i + 3, first key byte most significant.
class AesRoundKey {
public:
    void setKey(const unsigned char* key);
    void getKey(unsigned int index, int* out) const;
    const uint32_t* roundKey(unsigned int index) const { return words_ + 4 * index; }

    static uint32_t subWord(uint32_t w);
    static uint32_t rotWord(uint32_t w) { return (w << 8) | (w >> 24); }

private:
    uint32_t words_[44];
};

// Column c holds state bytes 4c .. 4c + 3, the first most significant.
class AesInterface {
public:
    // Missing bytes of a shorter input become zero.
    void setBlock(const unsigned char* in, int length);
    void getBlock(unsigned char* out, int length) const;

protected:
    void addRoundKey(const uint32_t* key);
    static uint8_t mul2_F2(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

    uint32_t state_[4];
};

class AesEncrypter : public AesInterface {
public:
    void setKey(const unsigned char* key);
    // count round keys; always 11.
    void encryptBlockAes(unsigned char* out, const unsigned char* in, int count);
    // out := E(counter block for index) XOR the 16 bytes of in.
    void encryptBlockCtr(unsigned char* out, const unsigned char* in, int count, const unsigned char* nonce,
                         unsigned long long index);
    // Encrypts out.size() / 16 independent blocks of in under key.
    void encryptSecretKey(std::vector<unsigned char>& out, const unsigned char* key, const unsigned char* in);

private:
    void subBytes();
    void shiftRows();
    static uint32_t mixColumn(uint32_t column);
    void mixColumns();

    AesRoundKey key_;
};

class AesDecrypter : public AesInterface {
public:
    void setKey(const unsigned char* key);
    void decryptBlockAes(unsigned char* out, const unsigned char* in, int count);
    // Decrypts out.size() / 16 independent blocks of in under key; out is
    // sized by the caller.
    void decryptSecretKey(std::vector<unsigned char>& out, const unsigned char* in, const unsigned char* key);

private:
    void invSubBytes();
    void invShiftRows();
    static uint32_t invMixColumn(uint32_t column);
    void invMixColumns();
    static uint8_t mul_F2(uint8_t b, uint8_t factor);

    AesRoundKey key_;
};

// The counter block of keystream block index: the nonce with bytes 8-15
// XORed with index, big-endian.
inline void aesCounterBlock(unsigned char* out, const unsigned char* nonce, unsigned long long index) {
    for (int i = 0; i < 8; ++i) out[i] = nonce[i];
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>(nonce[8 + i] ^ (index >> (56 - 8 * i)));
}

}  // namespace tovra
