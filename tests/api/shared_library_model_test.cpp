// A DFT model through the C interface of the shared libtovra, so that the
// FFT engine compiled, hidden, into that library is the one that runs;
// against numpy.fft.fft.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_util.h"
#include "api/tovra.h"

namespace {

using namespace apitest;

TEST(SharedLibrary, DftModelMatchesNumpy) {
    // The interface this test calls is the shared library's.
#ifdef _WIN32
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(&tovraPredict), &module));
    char file[MAX_PATH] = {};
    GetModuleFileNameA(module, file, MAX_PATH);
    EXPECT_NE(std::string(file).find("tovra.dll"), std::string::npos) << file;
#else
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&tovraPredict), &where), 0);
    EXPECT_NE(std::string(where.dli_fname).find("libtovra.so"), std::string::npos) << where.dli_fname;
#endif

    const std::vector<float> input = readFloats("dft_input.bin");
    const std::vector<float> expected = readFloats("dft_output.bin");
    ASSERT_EQ(input.size(), 2u * 45 * 2);
    ASSERT_EQ(expected.size(), input.size());
    Handle h;
    ASSERT_EQ(tovraOpenWeightFileA(h.net, fixture("dft.onnx").c_str()), 0) << tovraGetErrorDetail(h.net);
    unsigned shape[3] = {0, 0, 0};
    ASSERT_EQ(tovraGetOutputShapeND(h.net, shape, 3), 0);
    EXPECT_EQ(std::vector<unsigned>(shape, shape + 3), (std::vector<unsigned>{2, 45, 2}));
    std::vector<float> y(expected.size());
    ASSERT_EQ(tovraPredict(h.net, y.data(), unsigned(y.size() * 4), input.data(), unsigned(input.size() * 4)), 0)
        << tovraGetErrorDetail(h.net);
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_NEAR(y[i], expected[i], 1e-5 * (1 + std::fabs(expected[i]))) << i;
}

}  // namespace
