// Test-side writer of encrypted model containers, built from the library's
// own primitives (the system itself has no writer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<unsigned char>;

struct WrittenContainer {
    Bytes bytes;
    // The application key text (128 upper-case hex digits) when the
    // container was written for one, else empty.
    std::string keyText;
};

// Wraps plain into a container that opens with the built-in key or, with
// forApplicationKey, with the returned key text (the header's point is then
// filler that lies on no curve). seed picks the ephemeral
// scalars and the filler bytes.
WrittenContainer writeContainer(const Bytes& plain, bool forApplicationKey, uint32_t seed);

// Restores the header byte sum after a test changed header bytes.
void fixHeaderSum(Bytes& container);

// secp256k1 generator, for tests that need points of their own.
Bytes generatorX();
Bytes generatorY();

}  // namespace cryptotest
