// Incremental SHA-1 (FIPS 180-4). Used to name cache files after their
// contents, not for security.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovra {

class Sha1 {
public:
    Sha1();
    void add(const void* data, size_t length);
    // Pads and returns the five result words; the hasher is spent afterwards.
    std::array<uint32_t, 5> finish();

private:
    void compress(const unsigned char* block);

    uint32_t h_[5];
    unsigned char pending_[64];
    size_t pendingLength_ = 0;
    uint64_t totalLength_ = 0;
};

}  // namespace tovra
