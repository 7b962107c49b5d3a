// The shipped module as a program linked to libtovra.so finds it beside the
// core: on a machine whose only Vulkan device is Mesa's software driver it
// offers no environment, so the core drops it and knows no Vulkan backend.
#include <gtest/gtest.h>

#include <string>

#include "api/tovra.h"

namespace {

TEST(VulkanShippedModule, SoftwareDeviceGivesNoEnvironment) {
    int count = 0;
    ASSERT_EQ(tovraGetEnvironmentCount(&count), 0);
    ASSERT_GE(count, 1);
    for (int i = 0; i < count; ++i) {
        _TOVRAEnvironment* env = nullptr;
        ASSERT_EQ(tovraGetEnvironment(&env, static_cast<unsigned>(i), 2), 0);
        EXPECT_EQ(std::string(env->name).rfind("ZizivoVUD-", 0), std::string::npos) << env->name;
        EXPECT_NE(env->backend, 6) << env->name;
    }
    void* handles[3] = {};
    TOVRAGraphicsInteropDesc desc{21, handles};
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreateWithGraphicsInterop(&net, &desc, 6), -12);
    EXPECT_EQ(net, nullptr);
    EXPECT_EQ(tovraFinalize(), 0);
}

}  // namespace
