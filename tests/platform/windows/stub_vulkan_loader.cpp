// A Vulkan loader that knows no function: the resource opens it, counts
// itself alive and finds no instance to create.
#include <windows.h>

extern "C" __declspec(dllexport) void* vkGetInstanceProcAddr(void*, const char*) { return nullptr; }
