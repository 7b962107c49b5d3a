// Costs of opening and reading a container: one window of the stream coder,
// the digest and the key agreement.
#include <benchmark/benchmark.h>

#include <vector>

#include "util/cpu_info.h"
#include "util/crypto/aes_ctr_coder.h"
#include "util/crypto/krabo_ec.h"
#include "util/crypto/sha256.h"

namespace {

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void runCoder(benchmark::State& state, std::shared_ptr<tovra::AesCtrCoder> coder) {
    coder->setKey(kKey);
    coder->setNonce(kKey);
    std::vector<unsigned char> window(65536, 0x5a);
    for (auto _ : state) {
        coder->run(window.data(), window.size(), 0);
        benchmark::DoNotOptimize(window.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(window.size()));
}

void BM_AesCtrWindowIntel(benchmark::State& state) {
    if (!tovra::Util::CPUInfo::getInstance().aes) {
        state.SkipWithError("no AES instructions");
        return;
    }
    runCoder(state, tovra::create_aes_ctr_coder_intel());
}
BENCHMARK(BM_AesCtrWindowIntel);

void BM_AesCtrWindowRef(benchmark::State& state) { runCoder(state, tovra::create_aes_ctr_coder_ref()); }
BENCHMARK(BM_AesCtrWindowRef);

void BM_Sha256Window(benchmark::State& state) {
    std::vector<unsigned char> data(65536, 0x5a), digest(32);
    for (auto _ : state) {
        tovra::sha256 h(256);
        h.addData(data.data(), data.size());
        h.finalize();
        h.getDigest(digest.data(), 32);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256Window);

void BM_Secp256k1Ecdh(benchmark::State& state) {
    // The generator as the peer point; a full-width scalar.
    const unsigned char gx[32] = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62,
                                  0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce,
                                  0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
    const unsigned char gy[32] = {0x48, 0x3a, 0xda, 0x77, 0x26, 0xa3, 0xc4, 0x65, 0x5d, 0xa4, 0xfb,
                                  0xfc, 0x0e, 0x11, 0x08, 0xa8, 0xfd, 0x17, 0xb4, 0x48, 0xa6, 0x85,
                                  0x54, 0x19, 0x9c, 0x47, 0xd0, 0x8f, 0xfb, 0x10, 0xd4, 0xb8};
    unsigned char p[32], a[32] = {}, d[32], x[32], y[32];
    for (int i = 0; i < 32; ++i) p[i] = 0xff, d[i] = static_cast<unsigned char>(0x80 + i);
    p[27] = 0xfe, p[28] = 0xff, p[29] = 0xff, p[30] = 0xfc, p[31] = 0x2f;
    for (auto _ : state) {
        tovra::krabo_ecdh(x, y, d, gx, gy, a, p, 256);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_Secp256k1Ecdh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
