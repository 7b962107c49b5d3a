// An application thread runs a network through tovra.dll, which leaves the
// product kernels' per-thread scratch on it, frees the DLL and then ends:
// the scratch's destructor must still find the DLL's code at that exit.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/tovra.h"

namespace {

std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

template <class F>
F entry(HMODULE core, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(core, name)));
}

// Runs the matrix-product network once on the calling thread (ran: every
// step succeeded and the output is numpy's), then frees the DLL.
void runAndUnload(bool& ran, bool& heldByThread) {
    HMODULE core = LoadLibraryW(L"tovra.dll");
    if (core == nullptr) return;
    auto create = entry<int (*)(TOVRANetwork**, int, int)>(core, "tovraCreate");
    auto open = entry<int (*)(TOVRANetwork*, const char*)>(core, "tovraOpenWeightFileA");
    auto predict = entry<int (*)(TOVRANetwork*, void*, unsigned, const void*, unsigned)>(core, "tovraPredict");
    auto destroy = entry<void (*)(TOVRANetwork*)>(core, "tovraDestroy");
    auto finalize = entry<int (*)()>(core, "tovraFinalize");
    const std::string fixtures = TOVRA_API_FIXTURES;
    const std::vector<float> input = readFloats(fixtures + "/products_input.bin");
    const std::vector<float> expected = readFloats(fixtures + "/products_output.bin");
    std::vector<float> output(expected.size());
    TOVRANetwork* net = nullptr;
    // One thread: the products run on this one.
    if (create(&net, -1, 1) == 0 && open(net, (fixtures + "/products.onnx").c_str()) == 0 &&
        predict(net, output.data(), unsigned(output.size() * 4), input.data(), unsigned(input.size() * 4)) == 0) {
        ran = !expected.empty();
        for (size_t i = 0; i < expected.size(); ++i)
            ran = ran && std::fabs(output[i] - expected[i]) <= 1e-4f * (1.0f + std::fabs(expected[i]));
    }
    destroy(net);
    finalize();
    FreeLibrary(core);
    // The runtime holds the DLL for the thread's own destructors.
    heldByThread = GetModuleHandleW(L"tovra.dll") != nullptr;
}

TEST(UnloadedCore, ThreadThatRanANetworkEndsAfterTheDllIsFreed) {
    // Twice: the second time with the DLL loaded afresh.
    for (int round = 0; round < 2; ++round) {
        bool ran = false, held = false;
        std::thread application(runAndUnload, std::ref(ran), std::ref(held));
        application.join();
        EXPECT_TRUE(ran) << round;
        EXPECT_TRUE(held) << round;
        // Its exit ran them and let the DLL go.
        EXPECT_EQ(GetModuleHandleW(L"tovra.dll"), nullptr) << round;
    }
}

}  // namespace
