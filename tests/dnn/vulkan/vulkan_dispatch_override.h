// A function of the test's own in one entry of the module's dispatch table
// while the override lives, with the driver's function kept for it to call:
// a slow or failing driver call, or one that notes its arguments.
#pragma once

#include "dnn/vulkan/VulkanDispatch.h"

namespace tovra {
namespace test {
namespace vulkan {

// Tag tells apart overrides of the same function type; the driver's
// function is a static, so a replacement (a plain function) can reach it.
template <class Tag, class Fn>
class DispatchOverride {
public:
    DispatchOverride(Fn vk::DispatchLoaderDynamic::*entry, Fn replacement) : entry(entry) {
        original() = table().*entry;
        table().*entry = replacement;
    }
    ~DispatchOverride() { table().*entry = original(); }
    DispatchOverride(const DispatchOverride&) = delete;
    DispatchOverride& operator=(const DispatchOverride&) = delete;

    static Fn& original() {
        static Fn function = nullptr;
        return function;
    }

private:
    static vk::DispatchLoaderDynamic& table() {
        return const_cast<vk::DispatchLoaderDynamic&>(dnn::vulkan::VulkanResource::instance()->dispatch());
    }
    Fn vk::DispatchLoaderDynamic::*entry;
};

}  // namespace vulkan
}  // namespace test
}  // namespace tovra
