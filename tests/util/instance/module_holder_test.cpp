// A module that the registry forgets while a handle still holds an object
// of it: the module stays loaded until the last of its objects is gone.
#include <gtest/gtest.h>

#include "stub_modules.h"
#include "util/exceptions.h"
#include "util/instance/environment.h"
#include "util/instance/tovra_instance.h"
#include "util/module/module_helper.h"

using tovra::TovraInstance;
using tovra::Util::Environment;
using namespace tovra::Util::ModuleHelper;

namespace {

const char* const kVulkan = "libtovra_vulkan.so";

void setDeviceCount(int count) {
    const auto set = stub::entry<void (*)(int)>(stub::loaded(kVulkan), "stubSetAcceleratorCount");
    ASSERT_TRUE(set);
    set(count);
}

TEST(ModuleHolders, ForgottenModuleStaysLoadedWhileAnotherHandleUsesIt) {
    auto& env = Environment::getInstance();
    ASSERT_EQ(env.getLength(), 3);  // the CPU and the stub's two device entries

    auto a = TovraInstance::create();
    a->initEnvironment(env.getDetail(1));
    ASSERT_TRUE(a->isDnnAcceleratorEnable());

    // The module stops reporting devices; the next handle's binding makes the
    // registry forget it.
    setDeviceCount(0);
    auto b = TovraInstance::create();
    EXPECT_THROW(b->initEnvironment(env.getDetail(1)), tovra::Util::Exceptions::TovraNotFound);
    EXPECT_TRUE(DnnAcceleratorModuleHelper::getInstance().getAvailableModuleList().empty());
    EXPECT_FALSE(b->isDnnAcceleratorEnable());

    // The first handle's object still lives, so its module must too.
    ASSERT_TRUE(stub::loaded(kVulkan));
    a->setProfileMode(true);
    EXPECT_EQ(stub::acceleratorState(kVulkan).profile, 1);
    a->setSequentialMode(true);
    EXPECT_EQ(stub::acceleratorState(kVulkan).sequential, 1);

    b.reset();
    EXPECT_TRUE(stub::loaded(kVulkan));
    const auto before = stub::acceleratorState(kVulkan);
    EXPECT_EQ(before.creates - before.destroys, 1);
    // The last object goes through the module's destroy entry point, then
    // the module is closed.
    a.reset();
    EXPECT_FALSE(stub::loaded(kVulkan));
}

}  // namespace
