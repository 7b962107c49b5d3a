// An application that loads tovra.dll from a folder of its own: DllMain
// gives the loader that folder, and a module beside the DLL is found there.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "api/tovra.h"

namespace {

TEST(NestedCore, ModuleBesideTheDllIsFound) {
    const std::wstring folder = std::wstring(TOVRA_NESTED_CORE_W);
    HMODULE core = LoadLibraryW((folder + L"\\tovra.dll").c_str());
    ASSERT_NE(core, nullptr) << GetLastError();
    using Count = int (*)(int*);
    using Get = int (*)(_TOVRAEnvironment**, unsigned, unsigned);
    auto count = reinterpret_cast<Count>(GetProcAddress(core, "tovraGetEnvironmentCount"));
    auto get = reinterpret_cast<Get>(GetProcAddress(core, "tovraGetEnvironment"));
    ASSERT_NE(count, nullptr);
    ASSERT_NE(get, nullptr);
    // The plain CPU and the stub Vulkan module's two devices.
    int n = 0;
    ASSERT_EQ(count(&n), 0);
    ASSERT_EQ(n, 3);
    _TOVRAEnvironment* env = nullptr;
    ASSERT_EQ(get(&env, 1, 1), 0);
    EXPECT_EQ(env->type, 2);
    EXPECT_NE(GetModuleHandleW((folder + L"\\tovra_vulkan.dll").c_str()), nullptr);
    // The stub stands in for the Vulkan loader beside the core.
    EXPECT_NE(GetModuleHandleW((folder + L"\\vulkan-1.dll").c_str()), nullptr);
    FreeLibrary(core);
}

}  // namespace
