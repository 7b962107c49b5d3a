// The module's entry points, called on the test variant opened from this
// program's folder, and the environments the core makes of them.
#include <gtest/gtest.h>

#include <string>

#include "api/tovra.h"
#include "dnn/vulkan/vulkan_module_library.h"

namespace {

using tovra::dnn::DnnAcceleratorModule;
using tovra::test::vulkan::Interop;
using tovra::test::vulkan::Module;

// Calls the module's exported functions directly, then looks at the same two entries through the
// core's environment list. The fixture opens the module for each test, and the tests go from
// querying specs by index to creating an instance by the id found there and destroying it again.
// Entries and their texts belong to the module and have to outlive both an instance and
// releaseResources.
class VulkanExports : public ::testing::Test {
protected:
    // A failure inside open becomes a fatal failure of SetUp, so the test body does not run with
    // functions that were not found.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(m.open()); }
    // The module stays loaded: the core pins it as well.
    Module m;
};

TEST_F(VulkanExports, QueriesIgnoreNullPointers) {
    m.getAcceleratorCount(nullptr);
    m.getAcceleratorSpec(nullptr, 0);
    m.getAcceleratorProviderName(nullptr);
    m.getAcceleratorProviderID(nullptr);
    m.getAcceleratorProviderType(nullptr);
    m.checkAcceleratorError(nullptr);
    m.setAcceleratorCachePath(nullptr);
    m.destroyDnnAcceleratorInstance(nullptr);
    EXPECT_EQ(m.createDnnAcceleratorInstance(nullptr), nullptr);
    EXPECT_EQ(m.createDnnAcceleratorInstanceWithGraphicsInterop(nullptr), nullptr);

    const char* name = nullptr;
    int id = 0, type = 0;
    m.getAcceleratorProviderName(&name);
    m.getAcceleratorProviderID(&id);
    m.getAcceleratorProviderType(&type);
    EXPECT_STREQ(name, "ZizivoVUD");
    EXPECT_EQ(id, 6);
    EXPECT_EQ(type, 2);
    // Starts as a non-null text, so that the check below proves the call wrote a null pointer and
    // did not just leave the variable alone.
    const char* error = "pending";
    m.checkAcceleratorError(&error);
    EXPECT_EQ(error, nullptr);
}

TEST_F(VulkanExports, SpecIndexIsTheLowSixteenBits) {
    int count = -1;
    m.getAcceleratorCount(&count);
    ASSERT_EQ(count, 2);
    const _DnnAcceleratorSpec untouched{"untouched", 77, "untouched"};
    // Only index & 0xFFFF counts: 65536 gives 0 and 65537 gives 1, while -1 and 65535 both give
    // 65535, past the two entries.
    struct Case {
        int index;
        int entry;  // -1: left as it was
    } cases[] = {{-1, -1}, {2, -1}, {0, 0}, {1, 1}, {65536, 0}, {65537, 1}, {65535, -1}};
    const char* ids[] = {"6d65736132322e332e36000000:FP32", "6d65736132322e332e36000000:FP16"};
    for (const auto& c : cases) {
        _DnnAcceleratorSpec spec = untouched;
        m.getAcceleratorSpec(&spec, c.index);
        if (c.entry < 0) {
            // Compares the pointers, not the texts: an index out of range must leave the caller's
            // struct as it was.
            EXPECT_EQ(spec.id, untouched.id) << c.index;
            EXPECT_EQ(spec.flags, 77) << c.index;
        } else {
            EXPECT_STREQ(spec.id, ids[c.entry]) << c.index;
            EXPECT_EQ(spec.flags, c.entry == 1 ? 2 : 0) << c.index;
        }
    }
}

TEST_F(VulkanExports, CreatesByIdAndRefusesOthers) {
    EXPECT_EQ(m.createDnnAcceleratorInstance("no such device"), nullptr);
    for (int type : {0, 20, 22}) {
        int handles[3] = {};
        // The handles are zero, and creation must answer these descriptors with null rather than
        // an exception.
        Interop desc{type, handles};
        EXPECT_EQ(m.createDnnAcceleratorInstanceWithGraphicsInterop(&desc), nullptr) << type;
    }
    for (int index : {0, 1}) {
        _DnnAcceleratorSpec spec{};
        m.getAcceleratorSpec(&spec, index);
        DnnAcceleratorModule* module = m.createDnnAcceleratorInstance(spec.id);
        ASSERT_NE(module, nullptr) << spec.id;
        // The instance hands out a weak reference to its spec, so it is locked before use and has
        // to be read before the instance is destroyed.
        auto current = module->getCurrentAcceleratorSpec().lock();
        ASSERT_TRUE(current);
        EXPECT_STREQ(current->id, spec.id);
        EXPECT_EQ(current->flags, spec.flags);
        m.destroyDnnAcceleratorInstance(module);
    }
}

TEST_F(VulkanExports, ReleaseKeepsEntriesAndTheirTexts) {
    int before = 0;
    m.getAcceleratorCount(&before);
    _DnnAcceleratorSpec first{}, second{};
    m.getAcceleratorSpec(&first, 0);
    m.getAcceleratorSpec(&second, 1);
    DnnAcceleratorModule* module = m.createDnnAcceleratorInstance(first.id);
    ASSERT_NE(module, nullptr);
    m.destroyDnnAcceleratorInstance(module);

    // Called with no instance alive, after one was created and destroyed.
    m.releaseResources();
    int after = 0;
    m.getAcceleratorCount(&after);
    EXPECT_EQ(after, before);

    // Creation from an id fetched before the release shows that the old text can still be read and
    // that the module can start up again.
    module = m.createDnnAcceleratorInstance(second.id);
    ASSERT_NE(module, nullptr);
    m.destroyDnnAcceleratorInstance(module);
    _DnnAcceleratorSpec again{};
    m.getAcceleratorSpec(&again, 0);
    // Equal addresses, not just equal texts: callers may keep the pointers from an earlier query
    // across a release.
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.name, first.name);
    EXPECT_STREQ(first.id, "6d65736132322e332e36000000:FP32");
    EXPECT_STREQ(first.name, "llvmpipe (LLVM 15.0.6, 256 bits) (FP32)");
}

TEST(VulkanEnvironments, CoreListsBothSoftwareDeviceEntries) {
    int count = 0;
    ASSERT_EQ(tovraGetEnvironmentCount(&count), 0);
    // The names are the provider's name, a dash and the spec's name; type 2 and backend 6 are the
    // provider type and ID reported by the module, and props repeats the spec's flags.
    struct Expected {
        std::string name;
        int props;
    } expected[] = {{"ZizivoVUD-llvmpipe (LLVM 15.0.6, 256 bits) (FP32)", 0},
                    {"ZizivoVUD-llvmpipe (LLVM 15.0.6, 256 bits) (FP16)", 2}};
    int found = 0;
    for (int i = 0; i < count; ++i) {
        _TOVRAEnvironment* env = nullptr;
        ASSERT_EQ(tovraGetEnvironment(&env, i, 2), 0);
        // Other environments in the list are passed over; the count at the end catches a missing
        // entry.
        for (const auto& e : expected) {
            if (env->name != e.name)
                continue;
            ++found;
            EXPECT_EQ(env->type, 2);
            EXPECT_EQ(env->backend, 6);
            EXPECT_EQ(env->props, e.props);
        }
    }
    EXPECT_EQ(found, 2);
}

}  // namespace
