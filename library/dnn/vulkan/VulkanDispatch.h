// Vulkan-Hpp's dispatch table with the resource: included by the sources
// that call Vulkan functions (Vulkan-Hpp costs seconds of compile time, so
// headers include vulkan_core.h only).
#pragma once

#include <vulkan/vulkan.hpp>

#include "dnn/vulkan/VulkanResource.h"
