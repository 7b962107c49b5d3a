// Counter-mode AES-128 stream coder: stream byte k is XORed with byte k mod 16
// of the encryption of counter block k / 16, so any block can be coded alone,
// in any order and from any thread.
#pragma once

#include <cstring>
#include <memory>

namespace tovra {

class AesCtrCoder {
public:
    virtual ~AesCtrCoder() = default;
    virtual void setKey(const unsigned char* key) = 0;      // 16 bytes
    virtual void setNonce(const unsigned char* nonce) = 0;  // 16 bytes, the counter base
    // XORs the keystream of stream bytes offset .. offset + length - 1 into
    // data. Changes no coder state: one keyed coder serves many threads.
    virtual void run(unsigned char* data, unsigned long long length, unsigned long long offset) = 0;

    // The AES-instruction coder when the processor has them, else the
    // portable one; never empty.
    static std::shared_ptr<AesCtrCoder> create();
};

class AesCtrCoderRef : public AesCtrCoder {
public:
    void setKey(const unsigned char* key) override;
    void setNonce(const unsigned char* nonce) override;
    void run(unsigned char* data, unsigned long long length, unsigned long long offset) override;

private:
    unsigned char key_[16] = {};
    unsigned char nonce_[16] = {};
};

// Runs only where the processor has the AES instructions.
class AesCtrCoderIntel : public AesCtrCoder {
public:
    ~AesCtrCoderIntel() override;
    void setKey(const unsigned char* key) override;
    void setNonce(const unsigned char* nonce) override;
    void run(unsigned char* data, unsigned long long length, unsigned long long offset) override;

private:
    alignas(16) unsigned char roundKeys_[11][16];  // in the instructions' byte order
    alignas(16) unsigned char nonce_[16];
};

std::shared_ptr<AesCtrCoder> create_aes_ctr_coder_intel();
std::shared_ptr<AesCtrCoder> create_aes_ctr_coder_ref();
// No Arm coder on this platform: empty.
std::shared_ptr<AesCtrCoder> create_aes_ctr_coder_arm();

namespace detail {

// Splits stream bytes offset .. offset + length - 1 into whole keystream
// blocks, handed to bulk(data, firstIndex, blockCount), and a partial head or
// tail, coded through one keystream block each from block(index, out16); a
// partial block never touches bytes outside the range.
template <class Block, class Bulk>
void applyCtrKeystream(unsigned char* data, unsigned long long length, unsigned long long offset, Block&& block,
                       Bulk&& bulk) {
    unsigned char stream[16];
    unsigned skip = static_cast<unsigned>(offset % 16);
    if (skip != 0 && length != 0) {
        block(offset / 16, stream);
        unsigned long long n = 16 - skip < length ? 16 - skip : length;
        for (unsigned long long i = 0; i < n; ++i) data[i] ^= stream[skip + i];
        data += n;
        length -= n;
        offset += n;
    }
    unsigned long long blocks = length / 16;
    if (blocks) bulk(data, offset / 16, blocks);
    unsigned long long tail = length % 16;
    if (tail) {
        block(offset / 16 + blocks, stream);
        unsigned char* t = data + blocks * 16;
        for (unsigned long long i = 0; i < tail; ++i) t[i] ^= stream[i];
    }
}

}  // namespace detail
}  // namespace tovra
