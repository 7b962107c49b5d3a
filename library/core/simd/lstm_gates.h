// The gates of one LSTM step for one row of a block of up to sixteen hidden
// units, in registers: the pre-activation sums, sigmoid for i, f and o, tanh
// for the candidate and the new cell, the cell and hidden update. The steps
// and their order are those of the step's element loops with the layer's own
// sigmoid and tanh kernels, so a member gives their bits.
#pragma once

namespace tovra {
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

// A block's gate values lie gate by gate, `units` floats each: i, f, c, o,
// or i, c, o where the input and forget gates are coupled.
struct LSTMGateRow {
    const float* inputs = nullptr;   // the input products
    const float* product = nullptr;  // h_prev · R
    const float* bias = nullptr;     // both biases summed
    const float* cPrev = nullptr;    // units floats
    // The peephole weights of i, f and o, units floats each; all null
    // without peepholes.
    const float* peepI = nullptr;
    const float* peepF = nullptr;
    const float* peepO = nullptr;
    float* cOut = nullptr;
    float* hOut = nullptr;
    float* y = nullptr;  // may be null
};

// units in [1, 16]; every sum clamped to [-clip, clip] (infinity: none).
using LSTMGatesKernel = void (*)(const LSTMGateRow& row, unsigned units, bool coupled, float clip);

// The member for this processor, chosen once; null where none is vectorised
// (the step's element loops then run).
LSTMGatesKernel lstm_gates();

// The choice on a given flag record: AVX-512, then AVX2 (their exponentials
// fuse multiply-adds, so each with FMA), else none.
LSTMGatesKernel pick_lstm_gates(const Util::CPUInfo& cpu);

namespace LSTMGatesInternal {
void lstm_gates_avx512(const LSTMGateRow& row, unsigned units, bool coupled, float clip);
void lstm_gates_avx2(const LSTMGateRow& row, unsigned units, bool coupled, float clip);
}  // namespace LSTMGatesInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
