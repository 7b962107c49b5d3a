// Incremental SHA-256 / SHA-224 (FIPS 180-4): a block compressor and a
// message-level hasher that buffers, pads and finalises.
#pragma once

#include <cstdint>
#include <vector>

namespace tovra {

class sha256core {
public:
    explicit sha256core(int bits);
    virtual ~sha256core();

    // bits is 224 or 256; loads the matching initial chaining words.
    void init(int bits);
    // Compresses exactly one 64-byte block.
    void addChunk(const unsigned char* block, unsigned long length);
    // length * 8 must equal the width; writes length / 4 words big-endian.
    void getDigest(unsigned char* out, unsigned long length) const;

    int bits() const { return bits_; }

private:
    void compress(const unsigned char* block);

    int bits_ = 256;
    uint32_t h_[8];
};

class sha256 {
public:
    explicit sha256(int bits);
    virtual ~sha256();

    void init(int bits);
    void addData(const unsigned char* data, unsigned long length);
    void finalize();
    // length must be exactly width / 8 (32 or 28).
    void getDigest(unsigned char* out, unsigned int length) const;

private:
    sha256core core_;
    std::vector<unsigned char> pending_;  // fewer than 64 bytes between calls
    uint64_t lengthBits_ = 0;
    bool finalized_ = false;
};

}  // namespace tovra
