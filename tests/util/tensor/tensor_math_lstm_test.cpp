/*
 * Checks the LSTM of TensorMath against a plain double-precision version of the ONNX equations.
 * makeInputs draws reproducible weights and data as doubles, referenceLSTM computes the wanted
 * outputs from them, and runLSTM or the test itself turns the same values into float tensors and
 * makes the call. Tables vary direction, lengths, clipping, coupled gates, activations and sizes,
 * each on 1 and 8 threads. Further tests reuse weights prepared once for several sequence lengths,
 * compare runs on different pools bit for bit, and fix the behaviour for empty sequences, absent
 * outputs and invalid lengths.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;
using tovra::core::LSTMLayer;
namespace TensorMath = tovra::TensorMath;

namespace {

using Act = std::function<float(float)>;
using ActD = std::function<double(double)>;

double sigmoidD(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Inputs {
    unsigned T, N, I, H, D;
    // Flat row-major arrays: X is T x N x I, W is D x 4H x I, R is D x 4H x H, B is D x 8H, P is D
    // x 3H, h0 and c0 are D x N x H.
    std::vector<double> X, W, R, B, P, h0, c0;
    std::vector<float> lens;  // empty: every entry has length T
    // The arrays hold values even when their flag is false; the flag alone decides whether they
    // are used.
    bool hasB = false, hasP = false, hasInit = false;
};

// The ONNX LSTM written out in double precision, gates i, o, f, c, one
// direction pass at a time; entries past their length keep their state and
// give zero outputs.
void referenceLSTM(const Inputs& in, const ActD* acts, double clip, bool coupled, int direction,
                   std::vector<double>& Y, std::vector<double>& Yh, std::vector<double>& Yc) {
    const unsigned T = in.T, N = in.N, I = in.I, H = in.H, D = in.D;
    Y.assign(size_t(T) * D * N * H, 0.0);
    Yh.assign(size_t(D) * N * H, 0.0);
    Yc.assign(size_t(D) * N * H, 0.0);
    // A clip of 0, below 0 or NaN fails the test clip > 0 and leaves the value as it is.
    auto cl = [&](double a) { return clip > 0 ? std::min(clip, std::max(-clip, a)) : a; };
    for (unsigned d = 0; d < D; ++d) {
        // A layer with one pass runs it backwards for direction 1; with two passes the second one
        // runs backwards.
        const bool reverse = direction == 1 || d == 1;
        const ActD& f = acts[3 * d];
        const ActD& g = acts[3 * d + 1];
        const ActD& hf = acts[3 * d + 2];
        for (unsigned n = 0; n < N; ++n) {
            // Negative lengths count as 0 and fractions are cut off. A length above T would read
            // past X, so callers keep lens within the sequence.
            const unsigned L = in.lens.empty() ? T : unsigned(std::max(0.0f, in.lens[n]));
            std::vector<double> h(H, 0.0), c(H, 0.0);
            if (in.hasInit)
                for (unsigned j = 0; j < H; ++j) {
                    h[j] = in.h0[(size_t(d) * N + n) * H + j];
                    c[j] = in.c0[(size_t(d) * N + n) * H + j];
                }
            for (unsigned s = 0; s < L; ++s) {
                // A reverse pass starts at the entry's own last step, not at T - 1: length 3
                // visits t = 2, 1, 0. Steps from L on are never read and keep the zeros of Y.
                const unsigned t = reverse ? L - 1 - s : s;
                // The new states go into separate vectors because every unit of a step must read
                // the whole h of the step before; writing into h would feed units with a higher j
                // values that are already new.
                std::vector<double> hn(H), cn(H);
                for (unsigned j = 0; j < H; ++j) {
                    double gate[4];
                    for (unsigned q = 0; q < 4; ++q) {
                        // The four gates lie one after another in blocks of H rows: H = 6, d = 1,
                        // q = 2, j = 3 gives 24 + 12 + 3 = 39.
                        const size_t row = size_t(d) * 4 * H + q * H + j;
                        double v = 0;
                        for (unsigned k = 0; k < I; ++k) v += in.X[(size_t(t) * N + n) * I + k] * in.W[row * I + k];
                        for (unsigned k = 0; k < H; ++k) v += h[k] * in.R[row * H + k];
                        // The first 4H biases of a direction belong to the input product and the
                        // next 4H to the recurrence; both are added.
                        if (in.hasB) v += in.B[size_t(d) * 8 * H + q * H + j] + in.B[size_t(d) * 8 * H + 4 * H + q * H + j];
                        gate[q] = v;
                    }
                    const double* p = in.hasP ? &in.P[size_t(d) * 3 * H] : nullptr;
                    const double i = f(cl(gate[0] + (p ? p[j] * c[j] : 0)));
                    const double forget = coupled ? 1 - i : f(cl(gate[2] + (p ? p[2 * H + j] * c[j] : 0)));
                    cn[j] = forget * c[j] + i * g(cl(gate[3]));
                    // The output gate peeps at the new cell state, whereas the input and forget
                    // gates above use the old one, so cn[j] has to be computed first.
                    const double o = f(cl(gate[1] + (p ? p[H + j] * cn[j] : 0)));
                    hn[j] = o * hf(cn[j]);
                }
                h = hn;
                c = cn;
                // Stored under the step's own time index, so a reverse pass also leaves Y in input
                // order.
                for (unsigned j = 0; j < H; ++j) Y[((size_t(t) * D + d) * N + n) * H + j] = h[j];
            }
            // After the loop h and c are the states of the entry's last processed step, or the
            // initial states when its length is 0.
            for (unsigned j = 0; j < H; ++j) {
                Yh[(size_t(d) * N + n) * H + j] = h[j];
                Yc[(size_t(d) * N + n) * H + j] = c[j];
            }
        }
    }
}

std::vector<double> randoms(size_t n, std::mt19937& rng, double scale) {
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<double> v(n);
    for (double& x : v) x = float(dist(rng));  // values a float holds exactly
    return v;
}

// randoms and the tests keep v to values a float holds, so this conversion loses nothing and
// reference and layer work on the same numbers.
Tensor tensorOf(const std::vector<unsigned>& sizes, const std::vector<double>& v, const std::weak_ptr<TovraInstance>& i) {
    Tensor t(Shape(sizes), i);
    for (unsigned k = 0; k < t.count; ++k) t[k] = float(v[k]);
    return t;
}

Inputs makeInputs(unsigned T, unsigned N, unsigned I, unsigned H, unsigned D, bool extras, unsigned seed) {
    std::mt19937 rng(seed);
    Inputs in{T, N, I, H, D, {}, {}, {}, {}, {}, {}, {}, {}};
    in.X = randoms(size_t(T) * N * I, rng, 1.0);
    in.W = randoms(size_t(D) * 4 * H * I, rng, 0.5);
    in.R = randoms(size_t(D) * 4 * H * H, rng, 0.5);
    in.hasB = in.hasP = in.hasInit = extras;
    // Drawn even without extras, and after X, W and R, so a given seed and sizes yield the same X,
    // W and R either way.
    in.B = randoms(size_t(D) * 8 * H, rng, 0.5);
    in.P = randoms(size_t(D) * 3 * H, rng, 0.5);
    in.h0 = randoms(size_t(D) * N * H, rng, 0.8);
    in.c0 = randoms(size_t(D) * N * H, rng, 0.8);
    return in;
}

struct Outputs {
    Tensor Y, Yh, Yc;
};

Outputs runLSTM(const Inputs& in, const std::shared_ptr<TovraInstance>& inst, const Act* acts, float clip,
                LSTMLayer::DIRECTION dir, int inputForget) {
    const unsigned T = in.T, N = in.N, I = in.I, H = in.H, D = in.D;
    const Tensor X = tensorOf({T, N, I}, in.X, inst);
    const Tensor W = tensorOf({D, 4 * H, I}, in.W, inst);
    const Tensor R = tensorOf({D, 4 * H, H}, in.R, inst);
    const Tensor B = in.hasB ? tensorOf({D, 8 * H}, in.B, inst) : Tensor(inst);
    const Tensor P = in.hasP ? tensorOf({D, 3 * H}, in.P, inst) : Tensor(inst);
    const Tensor h0 = in.hasInit ? tensorOf({D, N, H}, in.h0, inst) : Tensor(inst);
    const Tensor c0 = in.hasInit ? tensorOf({D, N, H}, in.c0, inst) : Tensor(inst);
    Tensor lens(inst);
    if (!in.lens.empty()) lens = Tensor(in.lens, inst);
    Outputs o{Tensor(Shape({T, D, N, H}), inst), Tensor(Shape({D, N, H}), inst), Tensor(Shape({D, N, H}), inst)};
    // An output element that the layer leaves unwritten stays NaN and fails expectNear; the test
    // for empty sequences looks for this fill.
    o.Y.fill(NAN);
    o.Yh.fill(NAN);
    o.Yc.fill(NAN);
    TensorMath::lstm(o.Y, o.Yh, o.Yc, X, W, R, B, lens, h0, c0, P, acts, clip, dir, H, inputForget);
    return o;
}

// The allowed error is 2e-5 for a wanted 0.3 and 8e-4 for a wanted 40; NaN fails any bound.
void expectNear(const Tensor& got, const std::vector<double>& want, const char* what) {
    // The count is checked first since want is indexed up to got.count. A failed ASSERT leaves
    // only this function, so the caller still compares its other outputs.
    ASSERT_EQ(got.count, want.size()) << what;
    // Cell states grow over long inputs: the bound is relative past 1.
    for (unsigned i = 0; i < got.count; ++i)
        ASSERT_NEAR(got[i], want[i], 2e-5 * std::max(1.0, std::fabs(want[i]))) << what << " at " << i;
}

// The layer's own functions, which run as vector kernels.
const Act kDefault[6] = {TensorMath::LSTMSigmoid(), TensorMath::LSTMTanh(), TensorMath::LSTMTanh(),
                         TensorMath::LSTMSigmoid(), TensorMath::LSTMTanh(), TensorMath::LSTMTanh()};
// The same functions as plain callables, applied element by element.
const Act kPlain[6] = {[](float x) { return 1.0f / (expf(-x) + 1.0f); }, [](float x) { return tanhf(x); },
                       [](float x) { return tanhf(x); },             [](float x) { return 1.0f / (expf(-x) + 1.0f); },
                       [](float x) { return tanhf(x); },             [](float x) { return tanhf(x); }};
// Three functions per direction in the order f, g, hf of referenceLSTM; a layer with one pass uses
// the first three.
const ActD kDefaultD[6] = {sigmoidD, [](double x) { return std::tanh(x); }, [](double x) { return std::tanh(x); },
                           sigmoidD, [](double x) { return std::tanh(x); }, [](double x) { return std::tanh(x); }};
// The reverse pass of a bidirectional layer with functions of its own.
const Act kMixed[6] = {kDefault[0], kDefault[1], kDefault[2], [](float x) { return std::min(1.0f, std::max(0.0f, 0.2f * x + 0.5f)); },
                       [](float x) { return x; }, [](float x) { return x / (1.0f + std::fabs(x)); }};
// Entries copy from kDefaultD, so that array has to be defined earlier in the file, as these
// globals are initialized in order of definition. The last three must stay the counterparts of
// those in kMixed.
const ActD kMixedD[6] = {kDefaultD[0], kDefaultD[1], kDefaultD[2],
                         [](double x) { return std::min(1.0, std::max(0.0, 0.2 * x + 0.5)); }, [](double x) { return x; },
                         [](double x) { return x / (1.0 + std::fabs(x)); }};

struct LSTMCase {
    const char* name;
    LSTMLayer::DIRECTION dir;
    bool extras;
    // One length per batch entry, or empty for full sequences; the test uses three entries of 5
    // steps.
    std::vector<float> lens;
    float clip;
    int inputForget;
    bool mixed;
};

const LSTMCase kLSTMCases[] = {
    {"forward", LSTMLayer::FORWARD, false, {}, 0.0f, 0, false},
    {"reverse", LSTMLayer::REVERSE, true, {}, 0.0f, 0, false},
    {"bidirectional", LSTMLayer::BIDIRECTIONAL, true, {}, 0.0f, 0, false},
    {"forward lengths", LSTMLayer::FORWARD, true, {5, 0, 2}, 0.0f, 0, false},
    {"reverse lengths", LSTMLayer::REVERSE, true, {3, 5, 0}, 0.0f, 0, false},
    {"bidirectional lengths", LSTMLayer::BIDIRECTIONAL, false, {2, 5, 1}, 0.0f, 0, false},
    {"negative length as 0", LSTMLayer::BIDIRECTIONAL, true, {-2, 4, 5}, 0.0f, 0, false},
    {"clipped", LSTMLayer::BIDIRECTIONAL, true, {4, 5, 3}, 0.3f, 0, false},
    {"coupled gates", LSTMLayer::REVERSE, true, {4, 2, 5}, 0.0f, 3, false},
    {"coupled and clipped", LSTMLayer::FORWARD, true, {}, 0.25f, 1, false},
    {"NaN clip is off", LSTMLayer::FORWARD, true, {}, NAN, 0, false},
    {"own reverse activations", LSTMLayer::BIDIRECTIONAL, true, {5, 3, 1}, 0.0f, 0, true},
};

// A case's name with its thread count.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, int>>& info) {
    std::string name = std::get<0>(info.param).name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name + "_t" + std::to_string(std::get<1>(info.param));
}

class LSTM : public ::testing::TestWithParam<std::tuple<LSTMCase, int>> {};

TEST_P(LSTM, MatchesDoubleReference) {
    const LSTMCase& c = std::get<0>(GetParam());
    const auto inst = TovraInstance::create();
    inst->getThreadPool().lock()->setThreadNum(std::get<1>(GetParam()));
    const unsigned D = c.dir == LSTMLayer::BIDIRECTIONAL ? 2 : 1;
    Inputs in = makeInputs(5, 3, 4, 6, D, c.extras, 11);
    in.lens = c.lens;
    // The entries overwritten below, 2H to 3H - 1 of each direction or 12 to 17 for H = 6, are the
    // forget peepholes. The reference skips them when coupled, so a layer that used the value 100
    // would differ from it.
    if (c.inputForget) {
        // Forget weights must have no effect when the gates are coupled.
        for (unsigned d = 0; d < D; ++d)
            for (unsigned j = 0; j < in.H; ++j) in.P[size_t(d) * 3 * in.H + 2 * in.H + j] = 100.0;
    }
    std::vector<double> Y, Yh, Yc;
    referenceLSTM(in, c.mixed ? kMixedD : kDefaultD, std::isnan(c.clip) ? 0.0 : c.clip, c.inputForget != 0, int(c.dir),
                  Y, Yh, Yc);
    const Outputs o = runLSTM(in, inst, c.mixed ? kMixed : kDefault, c.clip, c.dir, c.inputForget);
    expectNear(o.Y, Y, "Y");
    expectNear(o.Yh, Yh, "Y_h");
    expectNear(o.Yc, Yc, "Y_c");
}

void PrintTo(const LSTMCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, LSTM, ::testing::Combine(::testing::ValuesIn(kLSTMCases), ::testing::Values(1, 8)),
                         caseName<LSTMCase>);

// Sequences of one and of many steps, hidden sizes around the blocks of
// units the steps are cut into, with and without biases, peepholes and
// initial states.
struct LengthCase {
    const char* name;
    unsigned T, N, I, H;
    LSTMLayer::DIRECTION dir;
    bool extras, plain;
    std::vector<float> lens;
};

const LengthCase kLengthCases[] = {
    {"one step forward", 1, 2, 5, 16, LSTMLayer::FORWARD, false, false, {}},
    {"one step bidirectional extras", 1, 3, 7, 17, LSTMLayer::BIDIRECTIONAL, true, false, {}},
    {"65 steps forward extras", 65, 1, 64, 37, LSTMLayer::FORWARD, true, false, {}},
    {"65 steps reverse", 65, 2, 9, 33, LSTMLayer::REVERSE, false, false, {}},
    {"65 steps bidirectional extras", 65, 2, 12, 48, LSTMLayer::BIDIRECTIONAL, true, false, {}},
    {"65 steps bidirectional lengths", 65, 3, 6, 20, LSTMLayer::BIDIRECTIONAL, true, false, {65, 1, 40}},
    {"65 steps plain functions", 65, 2, 8, 24, LSTMLayer::BIDIRECTIONAL, true, true, {}},
    {"one unit", 65, 2, 3, 1, LSTMLayer::REVERSE, true, false, {}},
};

class LSTMLengths : public ::testing::TestWithParam<std::tuple<LengthCase, int>> {};

TEST_P(LSTMLengths, MatchesDoubleReference) {
    const LengthCase& c = std::get<0>(GetParam());
    const auto inst = TovraInstance::create();
    inst->getThreadPool().lock()->setThreadNum(std::get<1>(GetParam()));
    const unsigned D = c.dir == LSTMLayer::BIDIRECTIONAL ? 2 : 1;
    Inputs in = makeInputs(c.T, c.N, c.I, c.H, D, c.extras, 21);
    // Smaller weights keep the gates off their flat ends over long inputs.
    for (double& v : in.W) v = float(v / 4);
    // Division by powers of two stays exact in a float, so the tensors still match the reference
    // inputs.
    for (double& v : in.R) v = float(v / 2);
    in.lens = c.lens;
    std::vector<double> Y, Yh, Yc;
    referenceLSTM(in, kDefaultD, 0.0, false, int(c.dir), Y, Yh, Yc);
    const Outputs o = runLSTM(in, inst, c.plain ? kPlain : kDefault, 0.0f, c.dir, 0);
    expectNear(o.Y, Y, "Y");
    expectNear(o.Yh, Yh, "Y_h");
    expectNear(o.Yc, Yc, "Y_c");
}

INSTANTIATE_TEST_SUITE_P(Cases, LSTMLengths,
                         ::testing::Combine(::testing::ValuesIn(kLengthCases), ::testing::Values(1, 8)),
                         caseName<LengthCase>);

// Weights prepared once serve sequences of other lengths in place of W, R
// and B, and give W and R back bit for bit where they can.
struct PreparedCase {
    const char* name;
    unsigned N, I, H;
    LSTMLayer::DIRECTION dir;
    int inputForget;
};

const PreparedCase kPreparedCases[] = {
    {"one unit", 2, 3, 1, LSTMLayer::FORWARD, 0},
    {"bidirectional off the blocks", 1, 5, 17, LSTMLayer::BIDIRECTIONAL, 0},
    {"three rows two blocks", 3, 64, 32, LSTMLayer::REVERSE, 0},
    {"coupled gates", 2, 6, 20, LSTMLayer::BIDIRECTIONAL, 1},
};

class LSTMPrepared : public ::testing::TestWithParam<std::tuple<PreparedCase, int>> {};

TEST_P(LSTMPrepared, ServesEveryLengthAndGivesTheWeightsBack) {
    const PreparedCase& c = std::get<0>(GetParam());
    const auto inst = TovraInstance::create();
    inst->getThreadPool().lock()->setThreadNum(std::get<1>(GetParam()));
    const unsigned D = c.dir == LSTMLayer::BIDIRECTIONAL ? 2 : 1, H = c.H, I = c.I;
    Inputs base = makeInputs(1, c.N, I, H, D, true, 31);
    for (double& v : base.W) v = float(v / 4);
    for (double& v : base.R) v = float(v / 2);
    const Tensor W = tensorOf({D, 4 * H, I}, base.W, inst), R = tensorOf({D, 4 * H, H}, base.R, inst),
                 B = tensorOf({D, 8 * H}, base.B, inst);
    // 65 is the longest sequence run below, so this one object has to serve each length.
    const auto prepared = TensorMath::prepareLSTMWeights(W, R, B, H, c.inputForget, c.N, 65);
    EXPECT_TRUE(TensorMath::servesLSTMRows(*prepared, c.N, 65));
    for (const bool recurrence : {false, true}) {
        const Tensor& original = recurrence ? R : W;
        if (c.inputForget) {
            EXPECT_FALSE(TensorMath::canRestoreLSTMWeights(*prepared, recurrence));
            continue;
        }
        // A refusal is accepted here, but a form that claims it can be restored must return each
        // weight exactly; elements left unwritten stay NaN and fail.
        if (!TensorMath::canRestoreLSTMWeights(*prepared, recurrence)) continue;
        std::vector<float> back(original.count, NAN);
        TensorMath::restoreLSTMWeights(*prepared, recurrence, back.data());
        for (unsigned k = 0; k < original.count; ++k) ASSERT_EQ(back[k], original[k]) << recurrence << " at " << k;
    }
    // The same prepared object serves 65, then 1, then 7 steps, so a call that altered it would
    // spoil a later one.
    for (const unsigned T : {65u, 1u, 7u}) {
        Inputs in = makeInputs(T, c.N, I, H, D, true, 40 + T);
        // makeInputs drew new weights from the new seed; they give way to the ones that were
        // prepared, or the reference would compute another layer.
        in.W = base.W;
        in.R = base.R;
        in.B = base.B;
        in.lens.assign(c.N, float(T));
        // Entry 0 gets half the steps: 32 of 65, 3 of 7 and 0 of 1, where it takes no step at all
        // and returns its initial state.
        in.lens[0] = float(T / 2);
        std::vector<double> Y, Yh, Yc;
        referenceLSTM(in, kDefaultD, 0.0, c.inputForget != 0, int(c.dir), Y, Yh, Yc);
        const Tensor X = tensorOf({T, c.N, I}, in.X, inst), P = tensorOf({D, 3 * H}, in.P, inst),
                     h0 = tensorOf({D, c.N, H}, in.h0, inst), c0 = tensorOf({D, c.N, H}, in.c0, inst),
                     lens(in.lens, inst), none(inst);
        Outputs o{Tensor(Shape({T, D, c.N, H}), inst), Tensor(Shape({D, c.N, H}), inst),
                  Tensor(Shape({D, c.N, H}), inst)};
        // The weights come from prepared, so W and R are passed without a shape; B is still
        // passed.
        TensorMath::lstm(o.Y, o.Yh, o.Yc, X, none, none, B, lens, h0, c0, P, kDefault, 0.0f, c.dir, H,
                         c.inputForget, prepared.get());
        expectNear(o.Y, Y, "Y");
        expectNear(o.Yh, Yh, "Y_h");
        expectNear(o.Yc, Yc, "Y_c");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LSTMPrepared,
                         ::testing::Combine(::testing::ValuesIn(kPreparedCases), ::testing::Values(1, 8)),
                         caseName<PreparedCase>);

// 256 units split on any pool; 128 (a block of R per thread) on eight threads
// where the step products are AVX2 ones (on AVX-512 they stay whole).
TEST(LSTMThreads, SingleBatchSplitOverUnitsIsBitExact) {
    for (const unsigned H : {256u, 128u}) {
        Inputs in = makeInputs(3, 1, 8, H, 2, true, 5);
        // One entry with 2 of 3 steps, so the reverse pass starts at step 1 and not at step 2.
        in.lens = {2};
        const auto one = TovraInstance::create();
        const auto eight = TovraInstance::create();
        eight->getThreadPool().lock()->setThreadNum(8);
        const Outputs a = runLSTM(in, one, kDefault, 0.0f, LSTMLayer::BIDIRECTIONAL, 0);
        const Outputs b = runLSTM(in, eight, kDefault, 0.0f, LSTMLayer::BIDIRECTIONAL, 0);
        // Equality is exact, so splitting the units over threads must not change how any sum is
        // rounded.
        for (unsigned i = 0; i < a.Y.count; ++i) ASSERT_EQ(a.Y[i], b.Y[i]) << "H " << H << " at " << i;
        for (unsigned i = 0; i < a.Yh.count; ++i) ASSERT_EQ(a.Yh[i], b.Yh[i]) << "H " << H << " at " << i;
    }
}

TEST(LSTMEdges, EmptySequenceWritesNothing) {
    const auto inst = TovraInstance::create();
    Inputs in = makeInputs(0, 2, 3, 4, 1, true, 2);
    const Outputs o = runLSTM(in, inst, kDefault, 0.0f, LSTMLayer::FORWARD, 0);
    // The NaN fill from runLSTM is still there: with no steps not even h0 is copied to Yh.
    for (unsigned i = 0; i < o.Yh.count; ++i) EXPECT_TRUE(std::isnan(o.Yh[i]));
}

TEST(LSTMEdges, OptionalOutputsMayBeAbsent) {
    const auto inst = TovraInstance::create();
    Inputs in = makeInputs(4, 2, 3, 5, 1, true, 3);
    std::vector<double> Y, Yh, Yc;
    referenceLSTM(in, kDefaultD, 0.0, false, 0, Y, Yh, Yc);
    const Tensor X = tensorOf({4, 2, 3}, in.X, inst), W = tensorOf({1, 20, 3}, in.W, inst),
                 R = tensorOf({1, 20, 5}, in.R, inst), B = tensorOf({1, 40}, in.B, inst),
                 P = tensorOf({1, 15}, in.P, inst), h0 = tensorOf({1, 2, 5}, in.h0, inst),
                 c0 = tensorOf({1, 2, 5}, in.c0, inst);
    // none1 and none2 have no shape and take the places of Y_h and Y_c; Y must still be right.
    Tensor y(Shape({4, 1, 2, 5}), inst), none1(inst), none2(inst);
    TensorMath::lstm(y, none1, none2, X, W, R, B, Tensor(inst), h0, c0, P, kDefault, 0.0f, LSTMLayer::FORWARD, 5, 0);
    expectNear(y, Y, "Y");
}

TEST(LSTMEdges, LengthsBeyondTheSequenceAreRefused) {
    const auto inst = TovraInstance::create();
    // With 4 steps a length of 5 is too long, and NaN is refused as well.
    for (const std::vector<float>& lens : {std::vector<float>{2, 5}, std::vector<float>{NAN, 1}}) {
        Inputs in = makeInputs(4, 2, 3, 5, 2, true, 4);
        in.lens = lens;
        try {
            runLSTM(in, inst, kDefault, 0.0f, LSTMLayer::BIDIRECTIONAL, 0);
            FAIL() << "no error";
        } catch (const tovra::Util::Exceptions::TovraInvalidLayer& e) {
            EXPECT_EQ(e.errorCode(), -10);
        }
    }
}

}  // namespace
