// Exported C entry points of the stub modules.
#pragma once
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))
