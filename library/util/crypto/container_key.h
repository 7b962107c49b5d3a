// The built-in key of the encrypted model container and the curve its key
// agreement runs on.
#pragma once

namespace tovra {

// secp256k1, 32-byte big-endian strings: the prime p and the coefficients a
// and b of y^2 = x^3 + a x + b.
extern const unsigned char kContainerCurveP[32];
extern const unsigned char kContainerCurveA[32];
extern const unsigned char kContainerCurveB[32];

// The container's private scalar, 32 bytes big-endian, unsealed at run time
// from the two pieces the build stores. Never log what it writes.
void buildContainerPrivateKey(unsigned char* out);

}  // namespace tovra
