// The vector LSTM gates against a double-precision step, and with the bits of
// the element loops over the layer's sigmoid and tanh kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/simd/activation.h"
#include "core/simd/lstm_gates.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace test {
namespace {

using namespace core::simd;

struct GateCase {
    const char* name;
    unsigned units;
    bool coupled, peepholes;
    float clip;   // infinity: none
    float scale;  // of the sums: large ones reach the exponential's clamp
    bool specials;  // NaN and infinities among the input products
};

// Counts below 16 leave partly filled vectors (16 floats wide for AVX-512, 8 for AVX2), and 16
// fills whole ones. No case may have more than 16 units, because elementLoops keeps its gates in
// arrays of that size.
const GateCase kCases[] = {
    {"one_unit", 1, false, false, INFINITY, 1.0f, false},
    {"seven_peepholes", 7, false, true, INFINITY, 2.0f, false},
    {"fifteen_clipped", 15, false, true, 0.7f, 3.0f, false},
    {"sixteen", 16, false, false, INFINITY, 1.0f, false},
    {"sixteen_large_sums", 16, false, true, INFINITY, 60.0f, false},
    {"coupled_thirteen", 13, true, true, INFINITY, 2.0f, false},
    {"coupled_clipped_sixteen", 16, true, false, 0.25f, 2.0f, false},
    {"specials", 16, false, true, INFINITY, 1.0f, true},
    {"specials_clipped", 9, false, false, 0.5f, 1.0f, true},
};

struct Row {
    // inputs, product and bias hold one block of units per gate in the order input, forget, cell,
    // output, without the forget block when coupled. peep has three blocks in another order:
    // input, output, forget.
    std::vector<float> inputs, product, bias, cPrev, peep;
    std::vector<float> cOut, hOut, y;
};

Row makeRow(const GateCase& c, uint32_t seed) {
    const unsigned G = c.coupled ? 3 : 4, n = G * c.units;
    // The same case and seed give the same row, which lets the test build equal data for the
    // kernel and the reference. The top 24 bits of seed convert to float exactly; divided by 2^23,
    // less 1, they lie in [-1, 1).
    auto next = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / 8388608.0f - 1.0f;
    };
    Row r;
    for (unsigned k = 0; k < n; ++k) {
        r.inputs.push_back(c.scale * next());
        r.product.push_back(c.scale * next());
        r.bias.push_back(0.5f * next());
    }
    for (unsigned k = 0; k < c.units; ++k) r.cPrev.push_back(2.0f * next());
    for (unsigned k = 0; k < 3 * c.units; ++k) r.peep.push_back(next());
    if (c.specials) {
        r.inputs[0] = NAN;
        r.inputs[1] = INFINITY;
        // This is unit 2 of the second block, the forget gate, as both cases with specials are
        // uncoupled. The last product below belongs to the output gate.
        r.inputs[c.units + 2] = -INFINITY;
        r.product[n - 1] = NAN;
    }
    // Guard floats past the units: nothing may be written there.
    r.cOut.assign(c.units + 16, 7.0f);
    r.hOut.assign(c.units + 16, 7.0f);
    r.y.assign(c.units + 16, 7.0f);
    return r;
}

// The view only points into r, so r must outlive it and its vectors must not be resized meanwhile.
// Without peepholes the three pointers keep their defaults, and elementLoops takes null as no
// peephole.
LSTMGateRow viewOf(Row& r, const GateCase& c) {
    LSTMGateRow v;
    v.inputs = r.inputs.data();
    v.product = r.product.data();
    v.bias = r.bias.data();
    v.cPrev = r.cPrev.data();
    if (c.peepholes) {
        v.peepI = r.peep.data();
        v.peepO = r.peep.data() + c.units;
        v.peepF = r.peep.data() + 2 * c.units;
    }
    v.cOut = r.cOut.data();
    v.hOut = r.hOut.data();
    v.y = r.y.data();
    return v;
}

// NaN fails both comparisons and passes through, and an infinite clip changes nothing.
float clampTo(float a, float clip) {
    if (a < -clip) a = -clip;
    if (a > clip) a = clip;
    return a;
}

// The step's element loops with the layer's sigmoid and tanh kernels.
void elementLoops(const LSTMGateRow& v, unsigned units, bool coupled, float clip) {
    const auto inst = TovraInstance::create();
    const auto sig = std::dynamic_pointer_cast<ActivationNormal>(create_sigmoid(inst));
    const auto th = std::dynamic_pointer_cast<ActivationNormal>(create_tanh(inst));
    ASSERT_TRUE(sig && th);
    sig->start();
    th->start();
    alignas(64) float ai[16], af[16], ac[16], ao[16], hc[16];
    // Starts of the cell and output blocks: 32 and 48 for 16 units, or 13 and 26 for 13 coupled
    // units.
    const unsigned qc = (coupled ? 1 : 2) * units, qo = qc + units;
    auto sum = [&](unsigned k) { return v.inputs[k] + v.product[k] + v.bias[k]; };
    for (unsigned u = 0; u < units; ++u) {
        const float c = v.cPrev[u];
        ai[u] = clampTo(sum(u) + (v.peepI ? v.peepI[u] : 0.0f) * c, clip);
        if (!coupled) af[u] = clampTo(sum(units + u) + (v.peepF ? v.peepF[u] : 0.0f) * c, clip);
        ac[u] = clampTo(sum(qc + u), clip);
    }
    sig->run(ai, int(units));
    if (!coupled) sig->run(af, int(units));
    th->run(ac, int(units));
    for (unsigned u = 0; u < units; ++u) {
        const float c = v.cPrev[u];
        const float cn = coupled ? ac[u] * ai[u] + (1.0f - ai[u]) * c : af[u] * c + ai[u] * ac[u];
        // The new cell value is stored twice because tanh later overwrites hc in place, while cOut
        // must keep the raw value. The output gate's peephole reads cn and not cPrev, so its sum
        // can only be formed after the other gates have run.
        v.cOut[u] = hc[u] = cn;
        ao[u] = clampTo(sum(qo + u) + (v.peepO ? v.peepO[u] : 0.0f) * cn, clip);
    }
    sig->run(ao, int(units));
    th->run(hc, int(units));
    for (unsigned u = 0; u < units; ++u) v.hOut[u] = v.y[u] = ao[u] * hc[u];
}

double sigmoidD(double x) { return 1.0 / (1.0 + std::exp(-x)); }

bool sameBits(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

struct Member {
    const char* name;
    // Asked when the test runs, so a kernel the processor cannot execute is skipped instead of
    // stopping the program with an illegal instruction.
    bool (*usable)();
    LSTMGatesKernel kernel;
};

const Member kMembers[] = {
    {"avx512", [] { return Util::CPUInfo::getInstance().avx512 && Util::CPUInfo::getInstance().fma; },
     LSTMGatesInternal::lstm_gates_avx512},
    {"avx2", [] { return Util::CPUInfo::getInstance().avx2 && Util::CPUInfo::getInstance().fma; },
     LSTMGatesInternal::lstm_gates_avx2},
};

// GoogleTest finds these overloads by argument type and prints the names in place of raw bytes.
void PrintTo(const Member& m, std::ostream* os) { *os << m.name; }
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class LSTMGates : public ::testing::TestWithParam<std::tuple<Member, GateCase>> {};

TEST_P(LSTMGates, MatchesADoubleStepAndTheElementLoopBits) {
    const Member& m = std::get<0>(GetParam());
    const GateCase& c = std::get<1>(GetParam());
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.name;
    Row got = makeRow(c, 17 + c.units), want = makeRow(c, 17 + c.units);
    m.kernel(viewOf(got, c), c.units, c.coupled, c.clip);
    elementLoops(viewOf(want, c), c.units, c.coupled, c.clip);
    for (unsigned u = 0; u < c.units + 16; ++u) {
        const std::string at = std::string(c.name) + " unit " + std::to_string(u);
        ASSERT_TRUE(sameBits(got.cOut[u], want.cOut[u])) << at << ": " << got.cOut[u] << " " << want.cOut[u];
        ASSERT_TRUE(sameBits(got.hOut[u], want.hOut[u])) << at << ": " << got.hOut[u] << " " << want.hOut[u];
        ASSERT_TRUE(sameBits(got.y[u], want.y[u])) << at;
        if (u >= c.units) {
            ASSERT_EQ(got.cOut[u], 7.0f) << at;
            ASSERT_EQ(got.hOut[u], 7.0f) << at;
            ASSERT_EQ(got.y[u], 7.0f) << at;
        }
    }
    // A NaN never passes EXPECT_NEAR, so rows with specials are held to the bit comparison only.
    if (c.specials) return;
    // The step in double precision.
    const unsigned U = c.units, qc = (c.coupled ? 1 : 2) * U, qo = qc + U;
    const double clip = c.clip;
    auto sum = [&](unsigned k) { return double(got.inputs[k]) + got.product[k] + got.bias[k]; };
    auto cl = [&](double a) { return std::min(clip, std::max(-clip, a)); };
    for (unsigned u = 0; u < U; ++u) {
        const double cp = got.cPrev[u];
        const double pi = c.peepholes ? got.peep[u] : 0, po = c.peepholes ? got.peep[U + u] : 0,
                     pf = c.peepholes ? got.peep[2 * U + u] : 0;
        const double i = sigmoidD(cl(sum(u) + pi * cp));
        const double f = c.coupled ? 1 - i : sigmoidD(cl(sum(U + u) + pf * cp));
        const double cn = f * cp + i * std::tanh(cl(sum(qc + u)));
        const double h = sigmoidD(cl(sum(qo + u) + po * cn)) * std::tanh(cn);
        // The bound grows with the cell value once that exceeds 1: a cell of 2.5 allows 5e-6. The
        // output is a sigmoid times a tanh and stays within -1 and 1, so a fixed bound does.
        EXPECT_NEAR(got.cOut[u], cn, 2e-6 * std::max(1.0, std::fabs(cn))) << c.name << " unit " << u;
        EXPECT_NEAR(got.hOut[u], h, 2e-6) << c.name << " unit " << u;
    }
}

// Gives names such as avx2_one_unit. GoogleTest wants them unique and made of letters, digits and
// underscores, which binds the name fields of both tables.
std::string caseName(const ::testing::TestParamInfo<std::tuple<Member, GateCase>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Isa, LSTMGates, ::testing::Combine(::testing::ValuesIn(kMembers), ::testing::ValuesIn(kCases)),
                         caseName);

}  // namespace
}  // namespace test
}  // namespace tovra
