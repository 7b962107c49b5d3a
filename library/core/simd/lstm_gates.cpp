/*
 * Picks a gate kernel from the processor's flags, trying the wider registers first, and keeps it
 * in a function-local static, which C++ initialises once even under concurrent first calls.
 */
#include "core/simd/lstm_gates.h"

#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

LSTMGatesKernel pick_lstm_gates(const Util::CPUInfo& cpu) {
    if (cpu.avx512 && cpu.fma) return LSTMGatesInternal::lstm_gates_avx512;
    if (cpu.avx2 && cpu.fma) return LSTMGatesInternal::lstm_gates_avx2;
    return nullptr;
}

LSTMGatesKernel lstm_gates() {
    static const LSTMGatesKernel kernel = pick_lstm_gates(Util::CPUInfo::getInstance());
    return kernel;
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
