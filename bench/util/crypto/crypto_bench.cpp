// Costs of opening and reading a container: one window of the stream coder,
// the digest, the key agreement and a whole open-and-read.
#include <benchmark/benchmark.h>

#include <vector>

#include "util/crypto/container_writer.h"
#include "util/cpu_info.h"
#include "util/crypto/aes_ctr_coder.h"
#include "util/crypto/container_key.h"
#include "util/crypto/krabo_ec.h"
#include "util/crypto/sha256.h"
#include "util/memory_stream.h"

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
    const auto gx = cryptotest::generatorX(), gy = cryptotest::generatorY();
    unsigned char d[32], x[32], y[32];
    for (int i = 0; i < 32; ++i) d[i] = static_cast<unsigned char>(0x80 + i);
    for (auto _ : state) {
        tovra::krabo_ecdh(x, y, d, gx.data(), gy.data(), tovra::kContainerCurveA, tovra::kContainerCurveP, 256);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_Secp256k1Ecdh)->Unit(benchmark::kMillisecond);

// Opening a 4 MiB container and reading it through in 64 KiB pieces.
void BM_ContainerOpenAndRead(benchmark::State& state) {
    std::vector<unsigned char> plain(4 << 20);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    const auto container = cryptotest::writeContainer(plain, false, 1);
    std::vector<char> piece(65536);
    for (auto _ : state) {
        tovra::Util::MemoryStream in(reinterpret_cast<const char*>(container.bytes.data()),
                                     static_cast<unsigned>(container.bytes.size()));
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size()))) {
        }
        benchmark::DoNotOptimize(piece.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_ContainerOpenAndRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
