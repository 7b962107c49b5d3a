// The LSTM layer against a double-precision loop of the ONNX equations (gate
// blocks input, output, forget, cell), its attribute tables, validation
// messages and output shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/graph/layer/lstm_layer.h"
#include "op_graph.h"

namespace tovra {
namespace test {
namespace {

using Sizes = std::vector<unsigned>;
using Fn = std::function<double(double)>;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One spec drives both sides of a comparison: makeData sizes the tensors by it, lstmNode and
// lstmOperands describe the node and its inputs, and reference computes the expected result. The
// fields clip, inputForget and fns reach only the reference, so a case that changes them must also
// set the matching node attributes.
struct LstmSpec {
    unsigned T = 5, N = 2, I = 3, H = 4;
    int direction = 0;  // 0 forward, 1 reverse, 2 both
    bool bias = true, states = true, peepholes = false;
    std::vector<float> lens;  // empty: full length
    float clip = 0.0f;
    int inputForget = 0;
    // Read at 3 * dir, so a bidirectional spec with its own functions needs six entries.
    std::vector<Fn> fns;  // f, g, h per direction; empty: sigmoid, tanh, tanh
    float weightScale = 1.0f;
};

// Holds the optional tensors even when the spec leaves them out; lstmOperands and reference decide
// by the spec which ones are used.
struct LstmData {
    Tensor X, W, R, B, L, H0, C0, P;
};

// D is the number of directions and leads the shape of the weights, bias, peepholes and states. W
// and R have 4 * H rows, one block of H per gate; B has 8 * H values because W and R each bring
// their own bias; P has 3 * H, as the cell block has no peephole.
LstmData makeData(const LstmSpec& s) {
    const unsigned D = s.direction == 2 ? 2 : 1;
    LstmData d{randomTensor({s.T, s.N, s.I}, 1), randomTensor({D, 4 * s.H, s.I}, 2), randomTensor({D, 4 * s.H, s.H}, 3),
               randomTensor({D, 8 * s.H}, 4), randomTensor({s.N}, 5), randomTensor({D, s.N, s.H}, 6),
               randomTensor({D, s.N, s.H}, 7), randomTensor({D, 3 * s.H}, 8)};
    // Scaling W alone by 8 makes the input's share of the pre-activations eight times as large,
    // which gives the clip cases values to act on.
    for (unsigned i = 0; i < d.W.count; ++i)
        d.W[i] *= s.weightScale;
    // With empty lens nothing is overwritten, and lstmOperands then leaves L out as well.
    for (unsigned i = 0; i < d.L.count && i < s.lens.size(); ++i)
        d.L[i] = s.lens[i];
    return d;
}

// Y [T, D, N, H], Y_h and Y_c [D, N, H].
void reference(const LstmSpec& s, const LstmData& d, std::vector<double>& Y, std::vector<double>& Yh,
               std::vector<double>& Yc) {
    // Each direction and batch entry is computed alone, one time step after another, with index
    // arithmetic written out for row-major tensors. No work is shared between entries, which keeps
    // the loop easy to check against the equations.
    const unsigned D = s.direction == 2 ? 2 : 1, T = s.T, N = s.N, I = s.I, H = s.H;
    // The zeros are part of the expected result: steps beyond a sequence's length are not written
    // below, so the layer has to give 0 there too.
    Y.assign(size_t(T) * D * N * H, 0.0);
    Yh.assign(size_t(D) * N * H, 0.0);
    Yc.assign(size_t(D) * N * H, 0.0);
    // Applied to the input of f and g but not of h. With clip 3 a value of 8 becomes 3 and -8
    // becomes -3; a clip of 0 leaves values as they are.
    auto clamp = [&](double v) { return s.clip > 0 ? std::min<double>(s.clip, std::max<double>(-s.clip, v)) : v; };
    for (unsigned dir = 0; dir < D; ++dir) {
        // In a bidirectional run direction 0 goes forward and direction 1 backward; a reverse run
        // has just direction 0, going backward.
        const bool reverse = s.direction == 1 || dir == 1;
        Fn f = sigmoid, g = [](double x) { return std::tanh(x); }, h = g;
        if (!s.fns.empty()) {
            f = s.fns[3 * dir];
            g = s.fns[3 * dir + 1];
            h = s.fns[3 * dir + 2];
        }
        for (unsigned b = 0; b < N; ++b) {
            // Lengths are per batch entry, so with lens {3, 5} entry 0 stops after three steps
            // while entry 1 uses all five.
            const unsigned len = s.lens.empty() ? T : unsigned(s.lens[b]);
            std::vector<double> hs(H, 0.0), cs(H, 0.0);
            if (s.states)
                for (unsigned j = 0; j < H; ++j) {
                    hs[j] = d.H0[(dir * N + b) * H + j];
                    cs[j] = d.C0[(dir * N + b) * H + j];
                }
            for (unsigned step = 0; step < len; ++step) {
                // Reverse starts at the last valid step, not at T - 1: a length of 3 visits t = 2,
                // 1, 0 and never reads the padding. Results are still stored at t, so Y keeps the
                // time order of the input.
                const unsigned t = reverse ? len - 1 - step : step;
                // Pre-activations of the four blocks i, o, f, c.
                std::vector<double> pre(4 * H, 0.0);
                // With H = 4, rows 0 to 3 belong to the input gate, 4 to 7 to the output gate, 8
                // to 11 to the forget gate and 12 to 15 to the cell. The whole of pre is computed
                // from the previous hidden state before any unit is updated.
                for (unsigned r = 0; r < 4 * H; ++r) {
                    double v = 0.0;
                    for (unsigned k = 0; k < I; ++k)
                        v += double(d.X[(t * N + b) * I + k]) * d.W[(dir * 4 * H + r) * I + k];
                    for (unsigned k = 0; k < H; ++k)
                        v += hs[k] * d.R[(dir * 4 * H + r) * H + k];
                    // The bias of W fills the first 4 * H values of a direction and that of R the
                    // next 4 * H. For H = 4, direction 1 and row 5 the two terms are B[37] and
                    // B[53].
                    if (s.bias)
                        v += double(d.B[dir * 8 * H + r]) + d.B[dir * 8 * H + 4 * H + r];
                    pre[r] = v;
                }
                std::vector<double> hn(H), cn(H);
                for (unsigned j = 0; j < H; ++j) {
                    // Peepholes are stored in the order input, output, forget, the same as the
                    // gate blocks.
                    const double pi = s.peepholes ? d.P[dir * 3 * H + j] : 0.0;
                    const double po = s.peepholes ? d.P[dir * 3 * H + H + j] : 0.0;
                    const double pf = s.peepholes ? d.P[dir * 3 * H + 2 * H + j] : 0.0;
                    const double it = f(clamp(pre[j] + pi * cs[j]));
                    // With inputForget the gates are coupled: an input gate of 0.3 gives a forget
                    // gate of 0.7, and the forget block's weights and peephole have no effect.
                    const double ft = s.inputForget ? 1.0 - it : f(clamp(pre[2 * H + j] + pf * cs[j]));
                    const double ct = g(clamp(pre[3 * H + j]));
                    cn[j] = ft * cs[j] + it * ct;
                    // The output gate looks at the new cell value, while the input and forget
                    // gates above look at the old one. It therefore has to follow the line that
                    // sets cn[j].
                    const double ot = f(clamp(pre[H + j] + po * cn[j]));
                    hn[j] = ot * h(cn[j]);
                }
                hs = hn;
                cs = cn;
                for (unsigned j = 0; j < H; ++j)
                    Y[((size_t(t) * D + dir) * N + b) * H + j] = hs[j];
            }
            // These are the states after the last step taken, so for a shortened sequence they
            // come from step len - 1, and for a reverse direction from t = 0. They are copied from
            // the state, not from the end of Y, which may be padding.
            for (unsigned j = 0; j < H; ++j) {
                Yh[(dir * N + b) * H + j] = hs[j];
                Yc[(dir * N + b) * H + j] = cs[j];
            }
        }
    }
}

// The attributes function may be null. It is given the node lstmNode has made, before the builder
// reads it.
struct LstmCase {
    std::string name;
    LstmSpec spec;
    std::function<void(AttrNode&)> attributes;
};

// googletest appends this to the test's name, so case names must be unique within the suite and
// use only letters, digits and underscores.
std::string lstmName(const testing::TestParamInfo<LstmCase>& info) { return info.param.name; }

class LstmTable : public testing::TestWithParam<LstmCase> {};

// The nine inputs and three outputs by position; absent ones left empty.
OpNode lstmNode(const LstmSpec& s, std::vector<std::string> outputs = {"y", "y_h", "y_c"}) {
    // An absent input is an empty string here, because ONNX tells inputs apart by position:
    // without lens, h0 must still be the sixth name.
    std::vector<std::string> in{"x", "w", "r", s.bias ? "b" : "", s.lens.empty() ? "" : "lens",
                                s.states ? "h0" : "", s.states ? "c0" : "", s.peepholes ? "p" : ""};
    // Trailing empty names are dropped while those in the middle stay. A spec without bias, lens,
    // states and peepholes ends up with x, w, r, and the loop stops there because r is never
    // empty.
    while (in.back().empty())
        in.pop_back();
    OpNode n("LSTM", in, outputs);
    n.node.i("hidden_size", s.H);
    // A forward spec sets no direction attribute, so the forward cases also rely on the layer's
    // default.
    if (s.direction == 1)
        n.node.s("direction", "reverse");
    if (s.direction == 2)
        n.node.s("direction", "bidirectional");
    return n;
}

// Names must match those in lstmNode. Everything but x is marked constant. The first three
// positions are relied on elsewhere: WeightsAcrossInferences changes entries 1 and 2, and the
// missing_r case erases entry 2.
std::vector<Operand> lstmOperands(const LstmSpec& s, const LstmData& d) {
    std::vector<Operand> ops{{"x", d.X}, {"w", d.W, true}, {"r", d.R, true}};
    if (s.bias)
        ops.push_back({"b", d.B, true});
    // The lengths are held in a Tensor like the other operands and declared INT32 for the model.
    if (!s.lens.empty())
        ops.push_back({"lens", d.L, true, Util::Protobufmodel::INT32});
    if (s.states) {
        ops.push_back({"h0", d.H0, true});
        ops.push_back({"c0", d.C0, true});
    }
    if (s.peepholes)
        ops.push_back({"p", d.P, true});
    return ops;
}

// The fatal size check returns from this helper before an element out of range is read; the
// calling test goes on. The tolerance grows with the value: 2e-5 around 0 and 2e-4 for an expected
// 9.
void expectNear(const Tensor& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.count, want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[unsigned(i)], want[i], 2e-5 * (1.0 + std::fabs(want[i]))) << what << " at " << i;
}

TEST_P(LstmTable, MatchesTheOnnxEquations) {
    const LstmCase& p = GetParam();
    const LstmData d = makeData(p.spec);
    OpNode n = lstmNode(p.spec);
    if (p.attributes)
        p.attributes(n.node);
    // The layer runs on a pool of four threads while the reference is a single loop, so a result
    // that depended on how the work is split would show up as a difference.
    auto instance = pooledInstance();
    OpGraph g(instance, *n.builder(14), lstmOperands(p.spec, d));
    const auto out = g.run();
    std::vector<double> Y, Yh, Yc;
    reference(p.spec, d, Y, Yh, Yc);
    const unsigned D = p.spec.direction == 2 ? 2 : 1;
    // Shapes are checked apart from the values, since expectNear compares only counts and would
    // accept 5x1x2x4 for 5x2x1x4.
    EXPECT_EQ(out[0].shape, TensorUtil::Shape(p.spec.T, D, p.spec.N, p.spec.H));
    EXPECT_EQ(out[1].shape, TensorUtil::Shape(D, p.spec.N, p.spec.H));
    expectNear(out[0], Y, "Y");
    expectNear(out[1], Yh, "Y_h");
    expectNear(out[2], Yc, "Y_c");
}

// Starts from the defaults and applies one change, so a table entry shows only what differs from
// the plain forward case.
LstmSpec spec(std::function<void(LstmSpec&)> change) {
    LstmSpec s;
    change(s);
    return s;
}

// The slope is captured by value because the returned function outlives the call. With a = 0.1, -2
// gives -0.2 and 2 stays 2.
Fn leaky(double a) {
    return [a](double x) { return x < 0 ? a * x : x; };
}
// Limits a * x + b to the range 0 to 1: with 0.2 and 0.5, x = 1 gives 0.7 and x = 3 gives 1
// instead of 1.1.
Fn hardSigmoid(double a, double b) {
    return [a, b](double x) { return std::min(1.0, std::max(0.0, a * x + b)); };
}
// The lambda picks the double version; std::tanh is overloaded and cannot be turned into an Fn by
// name alone.
Fn tanhFn() {
    return [](double x) { return std::tanh(x); };
}

// Settings that the reference and the layer learn separately appear twice in a case, once in the
// spec and once as attributes. For clip 0 and clip -1 the spec's clip stays 0, so the expected
// result is unclamped, and the scaled weights help a wrongly applied bound to show.
INSTANTIATE_TEST_SUITE_P(
    LSTM, LstmTable,
    testing::Values(
        LstmCase{"forward", LstmSpec{}, nullptr},
        LstmCase{"forward_without_optional_inputs", spec([](LstmSpec& s) { s.bias = s.states = false; }), nullptr},
        LstmCase{"reverse", spec([](LstmSpec& s) { s.direction = 1; }), nullptr},
        LstmCase{"bidirectional", spec([](LstmSpec& s) { s.direction = 2; }), nullptr},
        LstmCase{"sequence_lens", spec([](LstmSpec& s) { s.lens = {3, 5}; }), nullptr},
        LstmCase{"sequence_lens_reverse", spec([](LstmSpec& s) { s.lens = {3, 5}; s.direction = 1; }), nullptr},
        LstmCase{"sequence_lens_bidirectional", spec([](LstmSpec& s) { s.lens = {5, 2}; s.direction = 2; }),
                 nullptr},
        LstmCase{"peepholes", spec([](LstmSpec& s) { s.peepholes = true; }), nullptr},
        LstmCase{"clip3", spec([](LstmSpec& s) { s.clip = 3; s.weightScale = 8; }),
                 [](AttrNode& n) { n.f("clip", 3.0f); }},
        LstmCase{"clip0_unclamped", spec([](LstmSpec& s) { s.weightScale = 8; }),
                 [](AttrNode& n) { n.f("clip", 0.0f); }},
        LstmCase{"clip_negative_unclamped", spec([](LstmSpec& s) { s.weightScale = 8; }),
                 [](AttrNode& n) { n.f("clip", -1.0f); }},
        LstmCase{"input_forget", spec([](LstmSpec& s) { s.inputForget = 1; s.peepholes = true; }),
                 [](AttrNode& n) { n.i("input_forget", 1); }},
        // Alpha and beta are read in activation order, each by the functions that take it.
        LstmCase{"activation_parameters",
                 spec([](LstmSpec& s) { s.fns = {leaky(0.1), tanhFn(), hardSigmoid(0.2, 0.5)}; }),
                 [](AttrNode& n) {
                     // LeakyRelu takes the single alpha, Tanh takes none, and HardSigmoid finds
                     // none left. The reference therefore expects HardSigmoid to fall back to 0.2
                     // and 0.5.
                     n.ss("activations", {"LeakyRelu", "Tanh", "HardSigmoid"}).fs("activation_alpha", {0.1f});
                 }},
        LstmCase{"affine_scaledtanh_hardsigmoid",
                 spec([](LstmSpec& s) {
                     // The constants are the attribute values written out: affine uses alpha 1 and
                     // beta 4, scaledtanh 2 and 5, and hardsigmoid alpha 3 with its default beta
                     // of 0.5.
                     s.fns = {[](double x) { return 1.0 * x + 4.0; },
                              [](double x) { return 2.0 * std::tanh(5.0 * x); }, hardSigmoid(3.0, 0.5)};
                 }),
                 [](AttrNode& n) {
                     // Three alphas serve three functions, but the two betas run out after
                     // scaledtanh. The lower-case names show that the spelling's case does not
                     // matter here.
                     n.ss("activations", {"affine", "scaledtanh", "hardsigmoid"})
                         .fs("activation_alpha", {1, 2, 3})
                         .fs("activation_beta", {4, 5});
                 }}),
    lstmName);

TEST(LSTMLayer, OnlyTheLastHiddenStateAsOutput) {
    LstmSpec s;
    const LstmData d = makeData(s);
    // The empty first name leaves Y out while Y_h keeps its second position; Y_c is dropped from
    // the end of the list.
    OpNode n = lstmNode(s, {"", "y_h"});
    auto instance = pooledInstance();
    OpGraph g(instance, *n.builder(14), lstmOperands(s, d));
    const auto out = g.run();
    // Run returns just the outputs that have names, so Y_h moves to index 0. The check is fatal
    // because out[0] is read next.
    ASSERT_EQ(out.size(), 1u);
    std::vector<double> Y, Yh, Yc;
    reference(s, d, Y, Yh, Yc);
    expectNear(out[0], Yh, "Y_h");
}

// Constant weights, prepared once, serve later inferences and sequences of
// other lengths; weights fed as graph inputs are read anew at each one.
TEST(LSTMLayer, WeightsAcrossInferences) {
    for (const bool constant : {true, false}) {
        LstmSpec s;
        // Seventeen units leave a remainder of one for code that works in groups of 2, 4, 8 or 16.
        s.H = 17;
        s.direction = 2;
        s.peepholes = true;
        const LstmData first = makeData(s);
        OpNode n = lstmNode(s);
        auto ops = lstmOperands(s, first);
        // Entries 1 and 2 are w and r. The bias, states and peepholes stay constant in both
        // passes.
        ops[1].constant = ops[2].constant = constant;
        auto instance = pooledInstance();
        OpGraph g(instance, *n.builder(14), ops);
        // A new length makes the graph shape again; the same one does not.
        const unsigned lengths[] = {5, 5, 9, 1, 1};
        for (unsigned round = 0; round < 5; ++round) {
            LstmSpec sr = s;
            sr.T = lengths[round];
            // Starting from the first data keeps the reference in step with the tensors the graph
            // was built with; only what is fed anew below is replaced.
            LstmData d = first;
            d.X = randomTensor({sr.T, s.N, s.I}, 20 + round);
            std::vector<Tensor> feeds{d.X};
            // Feeds go in by position, in the order of the operands that are not constant: x, then
            // w, then r. Swapping the two pushes would hand the weights to the wrong inputs.
            if (!constant) {
                d.W = randomTensor({2, 4 * s.H, s.I}, 30 + round);
                d.R = randomTensor({2, 4 * s.H, s.H}, 40 + round);
                feeds.push_back(d.W);
                feeds.push_back(d.R);
            }
            // Happens in round 2 (5 to 9) and round 3 (9 to 1). Round 0 needs no call because the
            // graph was built with the default length of 5, and rounds 1 and 4 repeat the shape
            // before them.
            if (round > 0 && lengths[round] != lengths[round - 1])
                g.graph->setInputShape(0, d.X.shape);
            const auto out = g.run(feeds);
            std::vector<double> Y, Yh, Yc;
            reference(sr, d, Y, Yh, Yc);
            const std::string what = (constant ? "constant, round " : "fed, round ") + std::to_string(round);
            EXPECT_EQ(out[0].shape, TensorUtil::Shape(sr.T, 2, s.N, s.H)) << what;
            expectNear(out[0], Y, "Y " + what);
            expectNear(out[1], Yh, "Y_h " + what);
            expectNear(out[2], Yc, "Y_c " + what);
        }
    }
}

TEST(LSTMLayer, DefinedQuirksOfTheActivationTable) {
    // thresholdedrelu passes x >= alpha; relu(NaN) is 0; softplus has no cut-off.
    const std::unique_ptr<std::vector<core::LSTMLayer::ACTIVATION>> codes(new std::vector<core::LSTMLayer::ACTIVATION>{
        core::LSTMLayer::THRESHOLDEDRELU, core::LSTMLayer::AFFINE, core::LSTMLayer::SCALEDTANH});
    // Empty alpha and beta lists are filled up to one entry per activation, here three zeros each.
    core::LSTMLayer layer({}, {}, codes, 0.0f, core::LSTMLayer::FORWARD, 4, 0);
    EXPECT_EQ(layer.alpha, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(layer.beta, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    // A null activation list stands for the defaults, three for each direction, hence six for a
    // bidirectional layer.
    core::LSTMLayer both({}, {}, nullptr, 0.0f, core::LSTMLayer::BIDIRECTIONAL, 4, 0);
    EXPECT_EQ(both.activations.size(), 6u);
    core::LSTMLayer plain;
    EXPECT_EQ(plain.activations, (std::vector<core::LSTMLayer::ACTIVATION>{core::LSTMLayer::SIGMOID,
                                                                            core::LSTMLayer::TANH,
                                                                            core::LSTMLayer::TANH}));
}

TEST(LSTMLayer, OutputShapes) {
    // Y_c has no field of its own because it shares the shape of Y_h.
    struct Case {
        int direction;
        Sizes y, yh;
    } cases[] = {{0, {5, 1, 2, 4}, {1, 2, 4}}, {1, {5, 1, 2, 4}, {1, 2, 4}}, {2, {5, 2, 2, 4}, {2, 2, 4}}};
    for (const auto& c : cases) {
        LstmSpec s;
        // Ten differs from the sizes T = 5, N = 2 and H = 4, so an input size that slipped into an
        // output shape would be noticed.
        s.I = 10;
        s.direction = c.direction;
        const LstmData d = makeData(s);
        OpNode n = lstmNode(s);
        auto instance = pooledInstance();
        OpGraph g(instance, *n.builder(14), lstmOperands(s, d));
        // Read straight after the graph is built, with no run: output shapes must be known from
        // the input shapes alone.
        EXPECT_EQ(g.maker.blob("y")->getShape(), TensorUtil::Shape(c.y)) << c.direction;
        EXPECT_EQ(g.maker.blob("y_h")->getShape(), TensorUtil::Shape(c.yh)) << c.direction;
        EXPECT_EQ(g.maker.blob("y_c")->getShape(), TensorUtil::Shape(c.yh)) << c.direction;
    }
}

// The three functions act at different stages, and each may be null. The first alters the spec
// before the data is made, so the tensors still fit it; the second alters the finished node; the
// third alters operands and input names last and can make them disagree with the node.
struct LstmMessage {
    std::string name;
    int opset;
    std::function<void(LstmSpec&)> change;
    std::function<void(AttrNode&)> attributes;
    std::function<void(std::vector<Operand>&, std::vector<std::string>&)> operands;
    std::string message;
};

std::string lstmMessageName(const testing::TestParamInfo<LstmMessage>& info) { return info.param.name; }

class LstmMessages : public testing::TestWithParam<LstmMessage> {};

TEST_P(LstmMessages, GiveTheDetailOfTheFirstFailedCheck) {
    const LstmMessage& p = GetParam();
    LstmSpec s;
    if (p.change)
        p.change(s);
    const LstmData d = makeData(s);
    OpNode n = lstmNode(s);
    if (p.attributes)
        p.attributes(n.node);
    auto ops = lstmOperands(s, d);
    if (p.operands)
        p.operands(ops, n.node.inputs);
    auto instance = pooledInstance();
    // Building and running share one lambda, so a message counts whether the builder, the graph's
    // construction or the inference raises it. The whole text is compared, including spaces and
    // full stops.
    EXPECT_EQ(errorText([&] {
                  OpGraph g(instance, *n.builder(p.opset), ops);
                  g.run();
              }),
              p.message);
}

// Prefix of the messages that name the layer. Those about opset, layout, unknown attributes and
// the activation list are expected without it.
const std::string LSTM = "Layer:y(LSTM) Error:";

// The type is overwritten along with the value and falls back to FLOAT, which float_sequence_lens
// relies on. The constant flag is kept, and a name that is not found changes nothing.
void replace(std::vector<Operand>& ops, const std::string& name, const Tensor& value,
             Util::Protobufmodel::OnnxTensorDataType type = Util::Protobufmodel::FLOAT) {
    for (auto& o : ops)
        if (o.name == name) {
            o.value = value;
            o.type = type;
        }
}

// Each case breaks a node that is otherwise valid. In bidirectional_w1 only the attribute says
// bidirectional while the spec stays forward, so W still has a leading size of 1. The layout
// attribute is unknown at opset 13 even with the value 0; at opset 14 it is known, and 1 and -1
// get different messages.
INSTANTIATE_TEST_SUITE_P(
    LSTM, LstmMessages,
    testing::Values(
        LstmMessage{"opset6", 6, nullptr, nullptr, nullptr, "Supported opset is 7-19"},
        LstmMessage{"opset20", 20, nullptr, nullptr, nullptr, "Supported opset is 7-19"},
        LstmMessage{"layout1", 14, nullptr, [](AttrNode& n) { n.i("layout", 1); }, nullptr,
                    "LSTM layer with the layout attribute with a value of 1 is not supported."},
        LstmMessage{"layout0_opset13", 13, nullptr, [](AttrNode& n) { n.i("layout", 0); }, nullptr,
                    "Unknown attribute 'layout' is found."},
        LstmMessage{"layout_negative", 14, nullptr, [](AttrNode& n) { n.i("layout", -1); }, nullptr,
                    "Unexpected value of layout attribute: -1."},
        LstmMessage{"unknown_attribute", 14, nullptr, [](AttrNode& n) { n.i("Hidden_size", 4); }, nullptr,
                    "Unknown attribute 'Hidden_size' is found."},
        LstmMessage{"direction_case", 14, nullptr, [](AttrNode& n) { n.s("direction", "Forward"); }, nullptr,
                    LSTM + "invalid direction is set"},
        LstmMessage{"hidden_size0", 14, nullptr, [](AttrNode& n) { n.i("hidden_size", 0); }, nullptr,
                    LSTM + "hidden_size must have positive value."},
        LstmMessage{"bidirectional_w1", 14, nullptr, [](AttrNode& n) { n.s("direction", "bidirectional"); },
                    nullptr, LSTM + "Dim Z of tensor W must equal 2 when direction bidirectional."},
        LstmMessage{"bidirectional_b1", 14, [](LstmSpec& s) { s.direction = 2; }, nullptr,
                    [](std::vector<Operand>& ops, std::vector<std::string>&) {
                        // The 32 values are right for H = 4, as 8 * 4; only the leading 1 is wrong
                        // where two directions need 2.
                        replace(ops, "b", randomTensor({1, 32}, 1));
                    },
                    LSTM + "Dim Y of tensor B must equal 2 when direction bidirectional."},
        LstmMessage{"reverse_h0_2", 14, [](LstmSpec& s) { s.direction = 1; }, nullptr,
                    [](std::vector<Operand>& ops, std::vector<std::string>&) {
                        // Batch size 2 and hidden size 4 fit; the leading 2 is one direction too
                        // many for reverse.
                        replace(ops, "h0", randomTensor({2, 2, 4}, 1));
                    },
                    LSTM + "Dim Z of tensor INITIAL_H must equal 1 when direction reverse."},
        LstmMessage{"float_sequence_lens", 14, [](LstmSpec& s) { s.lens = {5, 5}; }, nullptr,
                    [](std::vector<Operand>& ops, std::vector<std::string>&) {
                        // Two lengths for a batch of two, so the shape is right and only the type,
                        // now FLOAT, is refused.
                        replace(ops, "lens", randomTensor({2}, 1));
                    },
                    LSTM + "Unexpected input[4] datatype. Expected is int32|int64, but actual is float32 ."},
        LstmMessage{"float16_b", 14, nullptr, nullptr,
                    [](std::vector<Operand>& ops, std::vector<std::string>&) {
                        // Keeps the shape that fits, so the declared type is the one thing wrong.
                        replace(ops, "b", randomTensor({1, 32}, 1), Util::Protobufmodel::FLOAT16);
                    },
                    LSTM + "Unexpected input[3] datatype. Expected is float32 but actual is float16 ."},
        LstmMessage{"x_rank4", 14, nullptr, nullptr,
                    [](std::vector<Operand>& ops, std::vector<std::string>&) {
                        // The same 30 elements as the valid 5x2x3 input, with an extra dimension
                        // of size 1.
                        replace(ops, "x", randomTensor({5, 2, 1, 3}, 1));
                    },
                    LSTM + "Invalid X dim (only 3d)."},
        LstmMessage{"missing_r", 14, nullptr, nullptr,
                    [](std::vector<Operand>& ops, std::vector<std::string>& in) {
                        // Blanking the name instead of erasing it keeps b at position 3, so this
                        // tests a required input left empty within a longer list.
                        in[2] = "";
                        // The operand must go as well, since the node no longer names it; entry 2
                        // is r by the order lstmOperands uses.
                        ops.erase(ops.begin() + 2);
                    },
                    LSTM + "Number of inputs must be 3 or more."},
        LstmMessage{"negative_sequence_length", 14, [](LstmSpec& s) { s.lens = {-1, 5}; }, nullptr, nullptr,
                    LSTM + "sequence_lens must not be negative."},
        LstmMessage{"unknown_activation", 14, nullptr,
                    [](AttrNode& n) { n.ss("activations", {"Sigmoid", "Gelu", "Tanh"}); }, nullptr,
                    "Unsupported activation 'Gelu'."},
        LstmMessage{"short_activation_list", 14, [](LstmSpec& s) { s.direction = 2; },
                    [](AttrNode& n) { n.ss("activations", {"Sigmoid", "Tanh", "Tanh"}); }, nullptr,
                    "activations must hold 3 entries per direction."}),
    lstmMessageName);

}  // namespace
}  // namespace test
}  // namespace tovra
