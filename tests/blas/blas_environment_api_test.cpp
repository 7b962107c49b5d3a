// Networks through the C interface on the BLAS environment (id 1), against
// the same networks on the plain CPU (id 0), counting the module's products,
// and handles on the BLAS environment made, run and destroyed from several
// threads at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/tovra.h"

namespace {

// The module's products reach this program's cblas_sgemm first (the program
// exports it), which counts the call and hands it to the BLAS library that the
// module loaded.
using SgemmEntry = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                            int);
std::atomic<int> sgemmCalls{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) void cblas_sgemm(int order, int transA, int transB, int M, int N,
                                                                    int K, float alpha, const float* A, int lda,
                                                                    const float* B, int ldb, float beta, float* C,
                                                                    int ldc);

namespace {

// Looked up at every call: the module and its library may have been unloaded
// and loaded again since the last one.
SgemmEntry librarySgemm() {
    SgemmEntry found = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0')
                return 0;  // this program
            void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
            if (handle == nullptr)
                return 0;
            void* symbol = dlsym(handle, "cblas_sgemm");
            dlclose(handle);
            if (symbol == nullptr || symbol == reinterpret_cast<void*>(&cblas_sgemm))
                return 0;
            *static_cast<SgemmEntry*>(data) = reinterpret_cast<SgemmEntry>(symbol);
            return 1;
        },
        &found);
    return found;
}

}  // namespace

extern "C" void cblas_sgemm(int order, int transA, int transB, int M, int N, int K, float alpha, const float* A,
                            int lda, const float* B, int ldb, float beta, float* C, int ldc) {
    ++sgemmCalls;
    const SgemmEntry entry = librarySgemm();
    if (entry == nullptr)
        std::abort();
    entry(order, transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

namespace {

const std::string kApiFixtures = TOVRA_API_FIXTURES;
const std::string kModels = TOVRA_PRODUCT_MODELS;

std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::copy_n(bytes.data(), values.size() * 4, reinterpret_cast<char*>(values.data()));
    return values;
}

struct Network {
    const char* name;
    std::string model, weights;  // weights empty for ONNX
    std::string input;
    unsigned outputCount;
};

void PrintTo(const Network& n, std::ostream* os) { *os << n.name; }

const Network kChain{"chain", kApiFixtures + "/chain.onnx", "", kApiFixtures + "/input.bin", 3 * 8 * 8};

std::vector<Network> productNetworks() {
    auto onnx = [](const char* name, unsigned outputs) {
        return Network{name, kModels + "/" + name + ".onnx", "", kModels + "/" + name + "_input.bin", outputs};
    };
    // Each runs its product on the module in the BLAS environment (the
    // convolutions and Einsum run on the built-in kernels in either one).
    return {onnx("matmul", 2 * 3 * 16 * 20), onnx("gemm", 8 * 32),
            {"innerproduct", kModels + "/innerproduct.prototxt", kModels + "/innerproduct.caffemodel",
             kModels + "/innerproduct_input.bin", 2 * 32}};
}

struct Outcome {
    int status = 0;
    std::string failure;  // the call and the library's detail when status is negative
    std::vector<float> output;
    int sgemmCalls = 0;  // the module's products during the run (of every thread)
};

Outcome run(const Network& n, int env, int threads) {
    Outcome r;
    const int callsBefore = sgemmCalls;
    TOVRANetwork* net = nullptr;
    r.status = tovraCreate(&net, env, threads);
    if (r.status != 0) {
        r.failure = "tovraCreate";
        return r;
    }
    if (n.weights.empty()) {
        r.status = tovraOpenWeightFileA(net, n.model.c_str());
    } else {
        r.status = tovraOpenStreamFileA(net, n.model.c_str());
        if (r.status == 0) r.status = tovraOpenWeightFileA(net, n.weights.c_str());
    }
    if (r.status == 0) {
        const std::vector<float> input = readFloats(n.input);
        r.output.assign(n.outputCount, -777.0f);
        r.status = tovraPredict(net, r.output.data(), unsigned(r.output.size() * 4), input.data(),
                                unsigned(input.size() * 4));
    }
    if (r.status != 0) r.failure = tovraGetErrorDetail(net);
    tovraDestroy(net);
    r.sgemmCalls = sgemmCalls - callsBefore;
    return r;
}

// A layer of the network that is not built yet.
bool unsupported(const Outcome& r) {
    return r.status == -9 && r.failure.find("Unsupported layer") != std::string::npos;
}

void expectSameWithin(const std::vector<float>& blas, const std::vector<float>& cpu) {
    ASSERT_EQ(blas.size(), cpu.size());
    float largest = 0;
    for (float v : cpu) largest = std::max(largest, std::fabs(v));
    for (size_t i = 0; i < cpu.size(); ++i) ASSERT_NEAR(blas[i], cpu[i], 1e-5f * largest) << i;
}

class BlasEnvironmentNetworks : public ::testing::TestWithParam<Network> {};

TEST_P(BlasEnvironmentNetworks, GiveThePlainCpuResults) {
    const Network& n = GetParam();
    const Outcome cpu = run(n, 0, 4);
    if (unsupported(cpu)) GTEST_SKIP() << "not built yet: " << cpu.failure;
    ASSERT_EQ(cpu.status, 0) << cpu.failure;
    EXPECT_EQ(cpu.sgemmCalls, 0);
    const Outcome blas = run(n, 1, 4);
    ASSERT_EQ(blas.status, 0) << blas.failure;
    EXPECT_GT(blas.sgemmCalls, 0);
    expectSameWithin(blas.output, cpu.output);
}

INSTANTIATE_TEST_SUITE_P(Layers, BlasEnvironmentNetworks, ::testing::ValuesIn(productNetworks()),
                         [](const ::testing::TestParamInfo<Network>& info) { return std::string(info.param.name); });

TEST(BlasEnvironment, IsTheDefaultOfANewHandle) {
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, -1, 1), 0);
    _TOVRAEnvironment* env = nullptr;
    ASSERT_EQ(tovraGetSelectedEnvironment(net, &env, 2), 0);
    EXPECT_EQ(env->id, 1);
    EXPECT_STREQ(env->name, "CPU-IntelMKL");
    tovraDestroy(net);
}

TEST(BlasEnvironment, EightThreadsMakeRunAndDestroyHandlesAtOnce) {
    std::vector<Network> networks{kChain};
    std::vector<std::vector<float>> expected{run(kChain, 0, 1).output};
    for (const Network& n : productNetworks()) {
        const Outcome cpu = run(n, 0, 1);
        if (cpu.status != 0) continue;  // a layer that is not built yet
        networks.push_back(n);
        expected.push_back(cpu.output);
    }
    std::vector<std::vector<std::string>> failures(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round)
                for (size_t m = 0; m < networks.size(); ++m) {
                    const Outcome r = run(networks[m], 1, 1 + (t + round) % 3);
                    if (r.status != 0) {
                        failures[t].push_back(std::string(networks[m].name) + ": " + r.failure);
                        continue;
                    }
                    float largest = 0;
                    for (float v : expected[m]) largest = std::max(largest, std::fabs(v));
                    for (size_t i = 0; i < r.output.size(); ++i)
                        if (!(std::fabs(r.output[i] - expected[m][i]) <= 1e-5f * largest)) {
                            failures[t].push_back(std::string(networks[m].name) + ": element " + std::to_string(i));
                            break;
                        }
                }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t)
        for (const auto& f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f;
    EXPECT_EQ(tovraFinalize(), 0);
}

}  // namespace
