// An exception the module throws, caught by class on this side: built into a
// program linked to libtovra.so and into one linked to the static core.
#include <gtest/gtest.h>

#include "dnn/vulkan/vulkan_module_library.h"
#include "util/exceptions.h"

namespace {

using tovra::test::vulkan::Module;
namespace Exceptions = tovra::Util::Exceptions;

TEST(VulkanExceptionBoundary, ModuleExceptionsAreCaughtByClass) {
    Module m;
    ASSERT_NO_FATAL_FAILURE(m.open());
    _DnnAcceleratorSpec spec{};
    m.getAcceleratorSpec(&spec, 0);
    tovra::dnn::DnnAcceleratorModule* module = m.createDnnAcceleratorInstance(spec.id);
    ASSERT_NE(module, nullptr);
    const tovra::dnn::_DnnShape shape{4, 3, 2, 1, 24, 3};
    bool caught = false;
    try {
        module->createBuffer(shape);
    } catch (const Exceptions::TovraInternalLogicError& e) {
        caught = true;
        EXPECT_EQ(e.errorCode(), -128);
        EXPECT_STREQ(e.what(), "Unsupported buffer allocation.");
    }
    EXPECT_TRUE(caught);
    // Through the root of the tree as well.
    try {
        module->getBufferAllocType(1);
        ADD_FAILURE() << "no exception";
    } catch (const Exceptions::TovraException& e) {
        EXPECT_EQ(e.errorCode(), -128);
        EXPECT_STREQ(e.errorDetail(), "Unexpected buffer type.");
    }
    m.destroyDnnAcceleratorInstance(module);
}

}  // namespace
