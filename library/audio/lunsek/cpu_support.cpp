#include "audio/lunsek/cpu_support.h"

namespace tovra {
namespace audio {

bool cpuHasAvx2() {
    static const bool usable = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return usable;
}

}  // namespace audio
}  // namespace tovra
