/*
 * Chooses an AES counter-mode coder and implements the portable one. run XORs data in place with a
 * keystream made from key, nonce and block index, so the same call encrypts and decrypts, and
 * setKey and setNonce must come before it.
 */
#include "util/crypto/aes_ctr_coder.h"

#include "util/cpu_info.h"
#include "util/crypto/aes.h"

namespace tovra {

std::shared_ptr<AesCtrCoder> AesCtrCoder::create() {
    // The flag also honours the ISA cap: "portable" clears it and so selects the reference coder.
    if (Util::CPUInfo::getInstance().aes) {
        if (auto coder = create_aes_ctr_coder_intel()) return coder;
    }
    return create_aes_ctr_coder_ref();
}

std::shared_ptr<AesCtrCoder> create_aes_ctr_coder_intel() { return std::make_shared<AesCtrCoderIntel>(); }
std::shared_ptr<AesCtrCoder> create_aes_ctr_coder_ref() { return std::make_shared<AesCtrCoderRef>(); }
std::shared_ptr<AesCtrCoder> create_aes_ctr_coder_arm() { return nullptr; }

AesCtrCoderIntel::~AesCtrCoderIntel() = default;

void AesCtrCoderRef::setKey(const unsigned char* key) { std::memcpy(key_, key, 16); }
void AesCtrCoderRef::setNonce(const unsigned char* nonce) { std::memcpy(nonce_, nonce, 16); }

void AesCtrCoderRef::run(unsigned char* data, unsigned long long length, unsigned long long offset) {
    // The key is expanded per call so that concurrent runs share nothing.
    AesEncrypter encrypter;
    encrypter.setKey(key_);
    static const unsigned char kZero[16] = {};
    // XORing into a zero block yields the bare keystream of that block.
    auto block = [&](unsigned long long index, unsigned char* out) {
        encrypter.encryptBlockCtr(out, kZero, 11, nonce_, index);
    };
    auto bulk = [&](unsigned char* p, unsigned long long first, unsigned long long blocks) {
        // Output and input are the same 16 bytes, and block b uses index first + b.
        for (unsigned long long b = 0; b < blocks; ++b, p += 16) encrypter.encryptBlockCtr(p, p, 11, nonce_, first + b);
    };
    detail::applyCtrKeystream(data, length, offset, block, bulk);
}

}  // namespace tovra
