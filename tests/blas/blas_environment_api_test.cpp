// Networks through the C interface on the BLAS environment (id 1), against
// the same networks on the plain CPU (id 0), and handles on the BLAS
// environment made, run and destroyed from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/tovra.h"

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
    return {onnx("matmul", 2 * 3 * 16 * 20), onnx("gemm", 8 * 32), onnx("conv", 16 * 16 * 16),
            onnx("einsum", 2 * 12 * 16),
            {"innerproduct", kModels + "/innerproduct.prototxt", kModels + "/innerproduct.caffemodel",
             kModels + "/innerproduct_input.bin", 2 * 32}};
}

struct Outcome {
    int status = 0;
    std::string failure;  // the call and the library's detail when status is negative
    std::vector<float> output;
};

Outcome run(const Network& n, int env, int threads) {
    Outcome r;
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
    const Outcome blas = run(n, 1, 4);
    ASSERT_EQ(blas.status, 0) << blas.failure;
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
