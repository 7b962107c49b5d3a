/*
 * Decrypts the container's private scalar into the caller's buffer on each call, through
 * AesDecrypter and two byte arrays filled from build macros, and defines the constants of the
 * secp256k1 curve.
 */
#include "util/crypto/container_key.h"

#include <vector>

#include "util/crypto/aes.h"

// The two stored pieces come from the build (see library/CMakeLists.txt):
// a sealed 32-byte block and the 16-byte key that opens it.
#if !defined(TOVRA_CONTAINER_KEY_BLOCK_BYTES) || !defined(TOVRA_CONTAINER_KEY_SEAL_BYTES)
#error "the build must define TOVRA_CONTAINER_KEY_BLOCK_BYTES and TOVRA_CONTAINER_KEY_SEAL_BYTES"
#endif

namespace tovra {
namespace {

// Too few bytes in the macro would leave zeros at the end of the array; too many would not
// compile.
const unsigned char kSealedBlock[32] = {TOVRA_CONTAINER_KEY_BLOCK_BYTES};
const unsigned char kSealKey[16] = {TOVRA_CONTAINER_KEY_SEAL_BYTES};

}  // namespace

// p = 2^256 - 2^32 - 977; subtracting 2^32 is what leaves fe in byte 27.
const unsigned char kContainerCurveP[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};
const unsigned char kContainerCurveA[32] = {};
const unsigned char kContainerCurveB[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

void buildContainerPrivateKey(unsigned char* out) {
    std::vector<unsigned char> scalar(32);
    AesDecrypter().decryptSecretKey(scalar, kSealedBlock, kSealKey);
    for (int i = 0; i < 32; ++i) {
        out[i] = scalar[i];
        scalar[i] = 0;
    }
}

}  // namespace tovra
