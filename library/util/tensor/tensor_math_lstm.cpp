// The ONNX LSTM over a whole sequence: a driver that alternates two state
// buffer pairs. The input products of a pass are taken for many steps at once
// by the built-in matrix product; each step then multiplies the previous hidden
// state by packed blocks of the recurrence weights and applies the gates, block
// by block over the pool of Y's instance.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/blas/sgemm_packed.h"
#include "core/blas/simd_blas_module.h"
#include "core/simd/activation.h"
#include "core/simd/lstm_gates.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor_math.h"
#include "util/tensor/tensor_math_internal.h"
#include "util/thread_pool.h"

namespace tovra {
namespace TensorUtil {
namespace TensorMathInternal {
namespace {

// Where one slice of a tensor starts and how its rows and columns advance.
struct Plane {
    // A default Plane has a null base and zero strides. It stands for an absent B or P, which
    // processLSTM never reads because hasB or hasP is tested first.
    const float* base = nullptr;
    size_t row = 0, col = 0;
    float at(size_t r, size_t c) const { return base[r * row + c * col]; }
};

// The last two axes, at index i of the axis before them when offset.
Plane planeOf(const Tensor& t, bool offset, unsigned i) {
    const Shape& s = t.shape;
    Plane p;
    p.base = t.data.get();
    // A state buffer of rank 2 has no axis before its last two, so callers pass offset as false
    // for it and the index i is then ignored.
    if (offset) p.base += size_t(i) * s.getZeroStride(-3);
    p.row = s.getZeroStride(-2);
    p.col = s.getZeroStride(-1);
    return p;
}

// A vector row [i] of a rank-2 tensor.
Plane rowOf(const Tensor& t, unsigned i) {
    // The row stride stays 0, so the row index given to at has no effect and callers pass 0.
    Plane p;
    p.base = t.data.get() + size_t(i) * t.shape.getZeroStride(-2);
    p.col = t.shape.getZeroStride(-1);
    return p;
}

// Lengths were checked to lie in [-inf, T]; below 0 counts as 0.
inline int64_t lengthAt(const float* lens, size_t stride, unsigned n) {
    // The comparison is false for NaN and negative values, minus infinity among them, so none of
    // these reaches the integer cast, which is undefined for a value that int64_t cannot hold.
    const float v = lens[size_t(n) * stride];
    return v > 0.0f ? static_cast<int64_t>(v) : 0;
}

// With Clip false the value comes back as it is and clip is not looked at. With Clip true the
// result lies in [-clip, clip], so clip has to be positive; a NaN passes through, since both
// comparisons fail for it.
template <bool Clip>
inline float clamp(float a, float clip) {
    if (Clip) {
        if (a < -clip) a = -clip;
        if (a > clip) a = clip;
    }
    return a;
}

// Runs fn over the rectangle [0, e0) x [0, e1). The pool may hand out parts of it to several
// threads, so fn may only write what belongs to its own index pairs. Without an instance or a
// pool, one call on the calling thread covers everything.
template <class F>
void runPairs(const std::weak_ptr<TovraInstance>& instance, int e0, int e1, const F& fn) {
    // Both locked pointers are held until the work has run, so neither the instance nor its pool
    // can go away in the middle of it.
    const std::shared_ptr<TovraInstance> inst = instance.lock();
    const std::shared_ptr<Util::ThreadPool> pool = inst ? inst->getThreadPool().lock() : nullptr;
    if (pool)
        pool->exec2D(0, e0, 1, 0, e1, 1, fn);
    else
        fn(0, e0, 0, e1);
}

}  // namespace

// Computes each (entry, unit) pair on its own with scalar loops over strided tensors. h_out must
// not share memory with h_prev: a unit reads the whole previous hidden row while other units of
// that row are already being written. Only activations[0] to [2] are read, whatever d is, so the
// caller passes the three functions that belong to pass d.
template <bool Clip, bool Coupled>
void processLSTM(Tensor& Y, Tensor& h_out, Tensor& c_out, const Tensor& X, const Tensor& W, const Tensor& R,
                 const Tensor& B, const Tensor& sequence_lens, const Tensor& h_prev, const Tensor& c_prev,
                 const Tensor& P, const std::function<float(float)>* activations, float clip, unsigned hidden_size,
                 unsigned t, unsigned d) {
    const unsigned H = hidden_size;
    const bool hasY = !Y.shape.isEmpty();
    float* y = nullptr;
    size_t yRow = 0, yCol = 0;
    if (hasY) {
        y = Y.data.get() + size_t(t) * Y.shape.getZeroStride(-4) + size_t(d) * Y.shape.getZeroStride(-3);
        yRow = Y.shape.getZeroStride(-2);
        yCol = Y.shape.getZeroStride(-1);
    }
    const Plane x = planeOf(X, true, t);
    const unsigned I = X.shape.get(-1);
    const Plane w = planeOf(W, true, d);
    const Plane r = planeOf(R, true, d);
    const bool hasB = !B.shape.isEmpty(), hasP = !P.shape.isEmpty();
    const Plane b = hasB ? rowOf(B, d) : Plane();
    const Plane p = hasP ? rowOf(P, d) : Plane();
    const bool hasLens = !sequence_lens.shape.isEmpty();
    const float* lens = hasLens ? sequence_lens.data.get() : nullptr;
    const size_t lensStride = hasLens ? sequence_lens.shape.getZeroStride(-1) : 0;
    // A state of rank 3 carries a direction axis and is indexed by d; one of rank 2 holds a single
    // pass and is taken from its start.
    const Plane hp = planeOf(h_prev, h_prev.shape.getDim() >= 3, d);
    const Plane cp = planeOf(c_prev, c_prev.shape.getDim() >= 3, d);
    Plane ho = planeOf(h_out, h_out.shape.getDim() >= 3, d);
    Plane co = planeOf(c_out, c_out.shape.getDim() >= 3, d);
    // planeOf hands out const pointers for inputs and outputs alike. Casting const away is allowed
    // here because h_out and c_out came in as non-const tensors.
    float* hOut = const_cast<float*>(ho.base);
    float* cOut = const_cast<float*>(co.base);
    const std::function<float(float)> f = activations[0], g = activations[1], h = activations[2];
    const unsigned N = Y.shape.get(-2);

    runPairs(Y.instance, int(N), int(H), [&](int n0, int n1, int j0, int j1) {
        for (int n = n0; n < n1; ++n) {
            // An entry of length 3 is computed at t = 0, 1 and 2 and masked from t = 3 on.
            const bool masked = hasLens && !(lens[size_t(n) * lensStride] > float(t));
            for (int jj = j0; jj < j1; ++jj) {
                const size_t j = size_t(jj);
                float* hDst = hOut + size_t(n) * ho.row + j * ho.col;
                float* cDst = cOut + size_t(n) * co.row + j * co.col;
                const float cPrev = cp.at(size_t(n), j);
                // A masked entry passes its state through unchanged, so after the last step the
                // state still is the one of its last valid step, while Y gets zeros for the
                // padding.
                if (masked) {
                    if (hasY) y[size_t(n) * yRow + j * yCol] = 0.0f;
                    *hDst = hp.at(size_t(n), j);
                    *cDst = cPrev;
                    continue;
                }
                // Gate rows i, o, f, c of W and R, read side by side.
                const size_t ri = j, ro = H + j, rf = 2 * size_t(H) + j, rc = 3 * size_t(H) + j;
                // The four sums collect the gate inputs x · W and h_prev · R. With H = 4, unit j =
                // 1 reads rows 1, 5, 9 and 13 of both matrices. Coupled gates have no forget
                // input, so sf stays 0 and is not used later.
                float si = 0.0f, so = 0.0f, sf = 0.0f, sc = 0.0f;
                for (unsigned k = 0; k < I; ++k) {
                    const float xv = x.at(size_t(n), k);
                    si = si + xv * w.at(ri, k);
                    so = so + xv * w.at(ro, k);
                    if (!Coupled) sf = sf + xv * w.at(rf, k);
                    sc = sc + xv * w.at(rc, k);
                }
                for (unsigned k = 0; k < H; ++k) {
                    const float hv = hp.at(size_t(n), k);
                    si = si + hv * r.at(ri, k);
                    so = so + hv * r.at(ro, k);
                    if (!Coupled) sf = sf + hv * r.at(rf, k);
                    sc = sc + hv * r.at(rc, k);
                }
                if (hasB) {
                    // B holds 4 · H biases for W followed by 4 · H for R, both in the gate order
                    // i, o, f, c. With H = 4 and j = 1, the input gate adds entries 1 and 17.
                    const size_t rb = 4 * size_t(H);
                    si = si + b.at(0, ri);
                    si = si + b.at(0, rb + ri);
                    so = so + b.at(0, ro);
                    so = so + b.at(0, rb + ro);
                    if (!Coupled) {
                        sf = sf + b.at(0, rf);
                        sf = sf + b.at(0, rb + rf);
                    }
                    sc = sc + b.at(0, rc);
                    sc = sc + b.at(0, rb + rc);
                } else {
                    si = si + 0.0f;
                    so = so + 0.0f;
                    sf = sf + 0.0f;
                    sc = sc + 0.0f;
                }
                // The peephole row holds H weights each for i, o and f, in that order; the cell
                // input has none. Without P the weights are 0 and the same expressions serve both
                // cases.
                const float pi = hasP ? p.at(0, j) : 0.0f;
                const float po = hasP ? p.at(0, H + j) : 0.0f;
                const float pf = hasP ? p.at(0, 2 * size_t(H) + j) : 0.0f;
                // Clipping bounds the inputs of the activations. The cell state itself is not
                // clipped.
                const float ai = clamp<Clip>(si + pi * cPrev, clip);
                const float ac = clamp<Clip>(sc, clip);
                const float i = f(ai);
                float cNew;
                // When coupled, the forget factor is 1 - i. With i = 0.25, a previous cell of 2
                // and g(ac) = 0.5, the new cell is 0.125 + 1.5 = 1.625.
                if (Coupled) {
                    const float keep = 1.0f - i;
                    const float kept = keep * cPrev;
                    cNew = g(ac) * i + kept;
                } else {
                    const float af = clamp<Clip>(sf + pf * cPrev, clip);
                    const float forget = f(af);
                    const float kept = forget * cPrev;
                    cNew = kept + i * g(ac);
                }
                *cDst = cNew;
                // The output gate's peephole looks at the new cell value, unlike those of the
                // input and forget gates, so this line cannot move above the cell update.
                const float o = f(clamp<Clip>(so + po * cNew, clip));
                const float hNew = o * h(cNew);
                *hDst = hNew;
                if (hasY) y[size_t(n) * yRow + j * yCol] = hNew;
            }
        }
    });
}

// The template body is visible in this source only while the header just declares it, so the four
// flag combinations are instantiated here for other sources to link against.
template void processLSTM<false, false>(Tensor&, Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                        const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                        const std::function<float(float)>*, float, unsigned, unsigned, unsigned);
template void processLSTM<false, true>(Tensor&, Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                       const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                       const std::function<float(float)>*, float, unsigned, unsigned, unsigned);
template void processLSTM<true, false>(Tensor&, Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                       const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                       const std::function<float(float)>*, float, unsigned, unsigned, unsigned);
template void processLSTM<true, true>(Tensor&, Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                      const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                      const std::function<float(float)>*, float, unsigned, unsigned, unsigned);

// Reverses each batch entry within its own length, so that a reverse pass can run forward in time
// with its padding still at the end. dst and src must be separate buffers, since an early write to
// dst would destroy a step that is still to be read.
void revertXLSTM(Tensor& dst, const Tensor& src, const Tensor& sequence_lens) {
    const Shape& ds = dst.shape;
    const unsigned T = ds.get(-3), N = ds.get(-2), I = ds.get(-1);
    const size_t dT = ds.getZeroStride(-3), dN = ds.getZeroStride(-2), dI = ds.getZeroStride(-1);
    const size_t sT = src.shape.getZeroStride(-3), sN = src.shape.getZeroStride(-2), sI = src.shape.getZeroStride(-1);
    const float* lens = sequence_lens.data.get();
    const size_t lensStride = sequence_lens.shape.getZeroStride(-1);
    float* out = dst.data.get();
    const float* in = src.data.get();
    runPairs(dst.instance, int(T), int(N), [&](int t0, int t1, int n0, int n1) {
        for (int t = t0; t < t1; ++t)
            for (int n = n0; n < n1; ++n) {
                const int64_t L = lengthAt(lens, lensStride, unsigned(n));
                // Steps at or past the length are left unwritten in dst. The input product of the
                // driver still runs over them, but a masked entry does not use its result.
                if (t >= L) continue;
                float* o = out + size_t(t) * dT + size_t(n) * dN;
                // For L = 3, output steps 0, 1 and 2 read input steps 2, 1 and 0.
                const float* s = in + size_t(L - 1 - t) * sT + size_t(n) * sN;
                for (unsigned k = 0; k < I; ++k) o[k * dI] = s[k * sI];
            }
    });
}

// Undoes for the output what revertXLSTM did to the input. dst and src must be separate buffers
// here too, because steps are read from the mirrored position.
void revertYLSTM(Tensor& dst, const Tensor& src, const Tensor& sequence_lens) {
    const Shape& ds = dst.shape;
    const unsigned T = ds.get(-4), D = ds.get(-3), N = ds.get(-2), H = ds.get(-1);
    const size_t dT = ds.getZeroStride(-4), dD = ds.getZeroStride(-3), dN = ds.getZeroStride(-2),
                 dH = ds.getZeroStride(-1);
    const Shape& ss = src.shape;
    const size_t sT = ss.getZeroStride(-4), sD = ss.getZeroStride(-3), sN = ss.getZeroStride(-2),
                 sH = ss.getZeroStride(-1);
    const float* lens = sequence_lens.data.get();
    const size_t lensStride = sequence_lens.shape.getZeroStride(-1);
    float* out = dst.data.get();
    const float* in = src.data.get();
    runPairs(dst.instance, int(T), int(N), [&](int t0, int t1, int n0, int n1) {
        for (int t = t0; t < t1; ++t)
            for (int n = n0; n < n1; ++n) {
                const int64_t L = lengthAt(lens, lensStride, unsigned(n));
                for (unsigned s = 0; s < D; ++s) {
                    float* o = out + size_t(t) * dT + size_t(s) * dD + size_t(n) * dN;
                    // With two directions, slice 0 is the forward pass and is copied step for
                    // step. With one direction the only slice is the last one, so it is reversed.
                    if (s + 1 < D) {
                        const float* v = in + size_t(t) * sT + size_t(s) * sD + size_t(n) * sN;
                        for (unsigned k = 0; k < H; ++k) o[k * dH] = v[k * sH];
                    } else if (t < L) {
                        // For T = 4 and L = 3, steps 0, 1 and 2 take steps 2, 1 and 0 of src, and
                        // step 3 is zeroed by the branch below.
                        const float* v = in + size_t(L - 1 - t) * sT + size_t(s) * sD + size_t(n) * sN;
                        for (unsigned k = 0; k < H; ++k) o[k * dH] = v[k * sH];
                    } else {
                        for (unsigned k = 0; k < H; ++k) o[k * dH] = 0.0f;
                    }
                }
            }
    });
}

}  // namespace TensorMathInternal
}  // namespace TensorUtil

namespace TensorMath {
namespace {
using Util::Exceptions::TovraInvalidLayer;

// A length above T would address steps outside the sequence.
void checkSequenceLengths(const Tensor& sequence_lens, unsigned T) {
    // Without lengths every entry runs all T steps, so there is nothing to check.
    if (sequence_lens.shape.isEmpty()) return;
    const unsigned n = sequence_lens.shape.len();
    const float* v = sequence_lens.data.get();
    // The negated comparison rejects NaN as well. With T = 5, a length of 5 passes and 6 throws;
    // negative lengths pass and mask the entry at every step.
    for (unsigned i = 0; i < n; ++i)
        if (!(v[i] <= float(T)))
            throw TovraInvalidLayer("", "LSTM", "sequence_lens exceeds the sequence length.");
}

// An [N, H] state buffer, made on first use.
Tensor& stateBuffer(Tensor& buffer, unsigned N, unsigned H, const std::weak_ptr<TovraInstance>& instance) {
    // Later steps and the second pass find the buffer allocated and write over it, so a call needs
    // no new memory for each step.
    if (!buffer.data) buffer = Tensor(N, H, instance);
    return buffer;
}

// Hidden units per block: a block holds the gate rows of its units side by
// side and is one product and one task of a step. Fixed, so that the bits do
// not depend on the thread count.
constexpr unsigned kUnits = 16;
using TensorUtil::TensorMathInternal::clamp;

using Activation = std::function<float(float)>;

// One of f, g, h: the vector kernel where the table holds the layer's own
// sigmoid or tanh, else the table entry element by element.
struct GateFunction {
    // Borrowed from the caller's activation table, which has to outlive this object.
    const Activation* fn = nullptr;
    core::simd::ActivationPtr kernel;
    const core::simd::ActivationNormal* vector = nullptr;
    // These flags record which function the table holds, even where no vector kernel was found.
    // The driver reads them to decide whether the combined gate kernel applies.
    bool sigmoid = false, tanh = false;

    GateFunction(const Activation& f, const std::weak_ptr<TovraInstance>& instance)
        : fn(&f), sigmoid(f.target<LSTMSigmoid>() != nullptr), tanh(f.target<LSTMTanh>() != nullptr) {
        if (sigmoid)
            kernel = core::simd::create_sigmoid(instance);
        else if (tanh)
            kernel = core::simd::create_tanh(instance);
        // The cast gives null for an empty kernel and for one of another type, and the call
        // operator then falls back to the table entry. A non-null result points into the object
        // that kernel owns.
        vector = dynamic_cast<const core::simd::ActivationNormal*>(kernel.get());
        if (vector) kernel->start();
    }
    // In place over v[0, count); v is 64-byte aligned.
    void operator()(float* v, unsigned count) const {
        if (vector) {
            vector->run(v, int(count));
            return;
        }
        for (unsigned k = 0; k < count; ++k) v[k] = (*fn)(v[k]);
    }
};

}  // namespace

// The weights of one pass rearranged by blocks of units: block b holds, for
// its units, the rows of gate i, then f (not when coupled), c and o.
struct LSTMPass {
    // Null in prepared weights that keep the packed form instead. For a pass built during the call
    // it points into the thread's workspace and is valid only until the next pass is rearranged
    // there.
    const float* w = nullptr;                                        // [G·H, I], all blocks
    // Stays null for a pass built during the call, whose floats belong to the workspace.
    std::shared_ptr<float> ownW;                                     // w when kept with the weights
    // w packed for the input products in its place (w null then), where kept so.
    std::shared_ptr<const blas::PackedGemmOperand> wPacked;
    // Packed block by block, so that each task of a step can take the product for its own units
    // without waiting for other tasks.
    std::vector<std::shared_ptr<const blas::PackedGemmOperand>> r;  // [H, G·units] per block
    // Always G · H floats, all zero when the layer has no B, so the step code adds it without a
    // test.
    std::vector<float> bias;                                         // both biases summed, block order
};

struct LSTMWeights {
    unsigned H = 0, I = 0, rows = 0, productRows = 0;
    bool coupled = false;
    std::vector<LSTMPass> passes;
};

namespace {

// Coupled layers derive the forget factor from the input gate, so their rows of gate f are neither
// stored nor multiplied.
unsigned gatesOf(bool coupled) { return coupled ? 3 : 4; }

// Floats of the input products computed ahead (a chunk of steps).
constexpr size_t kAheadFloats = size_t(1) << 20;

// Steps of a chunk of input products: N·G·H floats a step.
unsigned aheadSteps(unsigned T, size_t rowFloats) {
    // N = 8, four gates and H = 128 make 4096 floats a step, so a chunk holds at most 256 steps.
    // The inner max avoids a division by zero for an empty layer, and the outer one gives at least
    // one step even when a single step exceeds the budget.
    return unsigned(std::max<size_t>(1, std::min<size_t>(T, kAheadFloats / std::max<size_t>(1, rowFloats))));
}

// The row of W or R that gate q of unit j is read from.
size_t sourceRow(bool coupled, unsigned q, unsigned j, unsigned H) {
    // The table maps the position of a gate inside a block to its place in the source order i, o,
    // f, c. With H = 32, uncoupled q = 1 and j = 5 give row 2 · 32 + 5 = 69, while coupled q = 1
    // means gate c and gives 3 · 32 + 5 = 101. The last coupled entry only fills the array, as q
    // stays below 3.
    static const unsigned gate[2][4] = {{0, 2, 3, 1}, {0, 3, 1, 0}};  // i f c o / i c o
    return size_t(gate[coupled][q]) * H + j;
}

// Pass d of W, R and B into wAll (G·H·I floats) and packed blocks of R for
// products of N rows; rBlock holds G·kUnits·H floats of scratch.
void rearrangePass(LSTMPass& pass, const Tensor& W, const Tensor& R, const Tensor& B, bool coupled, unsigned H,
                   unsigned I, unsigned N, unsigned d, float* wAll, float* rBlock) {
    // The division rounds up, so H = 20 gives two blocks, of 16 and 4 units.
    const unsigned G = gatesOf(coupled), blocks = (H + kUnits - 1) / kUnits;
    pass.w = wAll;
    // The offsets assume densely stored tensors with four gate rows per unit. This holds for
    // coupled layers as well, whose forget rows are present but skipped.
    const float* wd = W.data.get() + size_t(d) * 4 * H * I;
    const float* rd = R.data.get() + size_t(d) * 4 * H * H;
    const bool hasB = !B.shape.isEmpty();
    const float* bd = hasB ? B.data.get() + size_t(d) * 8 * H : nullptr;
    pass.bias.assign(size_t(G) * H, 0.0f);
    pass.r.resize(blocks);
    for (unsigned b = 0; b < blocks; ++b) {
        const unsigned j0 = b * kUnits, units = std::min(kUnits, H - j0);
        const float* rows[kUnits];
        for (unsigned q = 0; q < G; ++q) {
            for (unsigned u = 0; u < units; ++u) {
                // Blocks before this one fill G · j0 rows, as only the last block can be narrower.
                // With H = 20 and four gates, gate q = 2 of unit 17 (block 1, u = 1) goes from row
                // 77 to row 64 + 8 + 1 = 73.
                const size_t src = sourceRow(coupled, q, j0 + u, H), dst = size_t(G) * j0 + size_t(q) * units + u;
                std::memcpy(wAll + dst * I, wd + src * I, sizeof(float) * I);
                // Both biases are added up once here, so a step adds one value for each gate
                // input.
                if (hasB) pass.bias[dst] = bd[src] + bd[4 * size_t(H) + src];
                rows[u] = rd + src * H;
            }
            // Stored [H, G·units]: a few rows are then a sum of weight rows.
            // Written a row at a time, read from the block's rows of R.
            for (unsigned k = 0; k < H; ++k) {
                float* to = rBlock + size_t(k) * G * units + size_t(q) * units;
                for (unsigned u = 0; u < units; ++u) to[u] = rows[u][k];
            }
        }
        // rBlock is filled anew for the next block, so the operand made here has to hold its own
        // copy of the weights.
        pass.r[b] = blas::packGemmBForRows(false, N, false, H, G * units, rBlock);
    }
}

// Scratch of one block: gate values i, f, c, o, the new cell and its h.
constexpr unsigned kSlots = 6;

// Working memory kept by each thread from call to call, so that a call of a
// small layer does not map fresh pages. 64-byte aligned.
struct Workspace {
    // Grows but does not shrink, and carries leftovers from earlier calls, so users must write a
    // region before reading it.
    std::shared_ptr<float> data;
    size_t floats = 0;
    float* reserve(size_t count) {
        if (count > floats) {
            // The old block is released before the new one is requested, so the two are not held
            // together. Setting floats to 0 first keeps the object consistent if the allocation
            // throws: the next call simply allocates again.
            data.reset();
            floats = 0;
            data = blas::SimdBlasModule::alignAlloc(count);
            floats = count;
        }
        return data.get();
    }
};
// Pool workers work in the memory of the thread that called the driver, through the pointers
// handed to them. Reserving again on that thread returns the same memory or replaces it, so only
// one user per thread may hold it at a time.
thread_local Workspace workspace;

// Rounded to whole 64-byte lines.
size_t lines(size_t floats) { return (floats + 15) / 16 * 16; }

// One step of one pass for the blocks [b0, b1): gates from the input
// products gx ([N, G·H], block order) and h_prev · R, written to Y, h_out and
// c_out as the step kernel writes them. With `gates` (the layer's own sigmoid
// and tanh), a row of a block is one call of that vector member.
template <bool Clip, bool Coupled>
void stepBlocks(const LSTMPass& pw, unsigned H, unsigned b0, unsigned b1, unsigned N, const float* gx,
                const float* hPrev, const float* cPrev, float* hOut, float* cOut, float* y, const float* peep,
                const uint8_t* masked, const GateFunction* fgh, core::simd::LSTMGatesKernel gates, float clip,
                float* product, float* scratch) {
    constexpr unsigned G = Coupled ? 3 : 4;
    // With the vector gates, the range's products come first: the gates of
    // consecutive blocks are then independent work the core overlaps, where
    // each block's gates waited on their own product.
    const bool ahead = gates != nullptr;
    // Every block writes to its own part of product, starting at N · G · b · kUnits, so ranges
    // given to different threads do not overlap.
    if (ahead)
        for (unsigned b = b0; b < b1; ++b)
            blas::gemmPackedB(false, N, hPrev, *pw.r[b], product + size_t(N) * G * b * kUnits, nullptr, nullptr, 1);
    for (unsigned b = b0; b < b1; ++b) {
        const unsigned j0 = b * kUnits, units = std::min(kUnits, H - j0);
        // First column of this block in a row of gx, and also the index of its first bias.
        const size_t col0 = size_t(G) * j0;
        float* rh = product + size_t(N) * col0;
        if (!ahead) blas::gemmPackedB(false, N, hPrev, *pw.r[b], rh, nullptr, nullptr, 1);
        // Each of the six slots is 16 floats, or 64 bytes, and scratch starts on a 64-byte line,
        // so every slot meets the alignment that GateFunction asks for. A kUnits that is no
        // multiple of 16 would break this.
        float* slot = scratch + size_t(b) * kSlots * kUnits;
        float *ai = slot, *af = slot + kUnits, *ac = slot + 2 * kUnits, *ao = slot + 3 * kUnits,
              *cn = slot + 4 * kUnits, *hc = slot + 5 * kUnits;
        const float* bias = pw.bias.data() + col0;
        for (unsigned n = 0; n < N; ++n) {
            const size_t s0 = size_t(n) * H + j0;
            // The recurrence product has already been computed for masked entries too; its result
            // is just not used. The state is copied because the next step reads it from the output
            // buffers.
            if (masked && masked[n]) {
                for (unsigned u = 0; u < units; ++u) {
                    if (y) y[s0 + u] = 0.0f;
                    hOut[s0 + u] = hPrev[s0 + u];
                    cOut[s0 + u] = cPrev[s0 + u];
                }
                continue;
            }
            // The two products are laid out differently: a row of gx spans all blocks, while a row
            // of rh spans only this one. With H = 20, four gates and N = 2, entry 0 of block 1
            // reads gx from 64 but product from 128.
            const float* g = gx + size_t(n) * G * H + col0;
            const float* p = rh + size_t(n) * G * units;
            const float* c = cPrev + s0;
            // This kernel takes over the whole row: the gates, the new cell, the hidden state and
            // Y. The scratch slots remain unused then.
            if (gates) {
                core::simd::LSTMGateRow row;
                row.inputs = g;
                row.product = p;
                row.bias = bias;
                row.cPrev = c;
                // Without P the peephole members keep whatever LSTMGateRow initialises them to.
                if (peep) {
                    row.peepI = peep + j0;
                    row.peepO = peep + size_t(H) + j0;
                    row.peepF = peep + 2 * size_t(H) + j0;
                }
                row.cOut = cOut + s0;
                row.hOut = hOut + s0;
                row.y = y ? y + s0 : nullptr;
                // An infinite limit stands for no clipping, as the kernel has no separate switch
                // for it.
                gates(row, units, Coupled, Clip ? clip : INFINITY);
                continue;
            }
            for (unsigned u = 0; u < units; ++u) {
                const float pi = peep ? peep[j0 + u] : 0.0f;
                ai[u] = clamp<Clip>(g[u] + p[u] + bias[u] + pi * c[u], clip);
            }
            if (!Coupled)
                for (unsigned u = 0; u < units; ++u) {
                    const float pf = peep ? peep[2 * size_t(H) + j0 + u] : 0.0f;
                    // Gate f is the second group of a block row, right after the units of gate i.
                    const unsigned k = units + u;
                    af[u] = clamp<Clip>(g[k] + p[k] + bias[k] + pf * c[u], clip);
                }
            // Gates c and o are the last two groups in both layouts. With 16 units they start at
            // 32 and 48, or at 16 and 32 when coupled.
            const unsigned qc = (G - 2) * units, qo = (G - 1) * units;
            for (unsigned u = 0; u < units; ++u) ac[u] = clamp<Clip>(g[qc + u] + p[qc + u] + bias[qc + u], clip);
            fgh[0](ai, units);
            if (!Coupled) fgh[0](af, units);
            fgh[1](ac, units);
            for (unsigned u = 0; u < units; ++u) {
                if (Coupled)
                    cn[u] = ac[u] * ai[u] + (1.0f - ai[u]) * c[u];
                else
                    cn[u] = af[u] * c[u] + ai[u] * ac[u];
                // The cell is stored before h is applied, so cOut holds the plain state. h then
                // works in place on the copy in hc.
                cOut[s0 + u] = cn[u];
                hc[u] = cn[u];
                const float po = peep ? peep[size_t(H) + j0 + u] : 0.0f;
                // This input needs the new cell value, so the output gate is evaluated in a second
                // round after the other gates.
                ao[u] = clamp<Clip>(g[qo + u] + p[qo + u] + bias[qo + u] + po * cn[u], clip);
            }
            fgh[0](ao, units);
            fgh[2](hc, units);
            for (unsigned u = 0; u < units; ++u) {
                const float hNew = ao[u] * hc[u];
                hOut[s0 + u] = hNew;
                if (y) y[s0 + u] = hNew;
            }
        }
    }
}
}  // namespace

// Runs each direction over all steps, with one state pair read and the other written at each step.
// Weights come from prepared or are rearranged at the start of each pass, and input products are
// refilled a chunk at a time. Dense [T, N, I] input is assumed, as steps are addressed by plain
// offsets.
template <bool Clip, bool Coupled>
void LSTMProcessor::processLSTM(Tensor& Y, Tensor& Y_h, Tensor& Y_c, const Tensor& X, const Tensor& W,
                                const Tensor& R, const Tensor& B, const Tensor& sequence_lens,
                                const Tensor& initial_h, const Tensor& initial_c, const Tensor& P,
                                const std::function<float(float)>* activations, float clip,
                                core::LSTMLayer::DIRECTION direction, unsigned hidden_size,
                                const LSTMWeights* prepared) {
    namespace Internal = TensorUtil::TensorMathInternal;
    const unsigned T = X.shape.get(-3);
    const unsigned N = X.shape.get(-2);
    const unsigned H = hidden_size;
    // Must run before anything uses the lengths: revertXLSTM would otherwise read from L - 1 - t
    // beyond the end of the input.
    checkSequenceLengths(sequence_lens, T);
    const bool hasLens = !sequence_lens.shape.isEmpty();
    const bool reverses = direction == core::LSTMLayer::REVERSE || direction == core::LSTMLayer::BIDIRECTIONAL;

    Tensor workY(Y.instance);
    // A reverse pass with lengths writes its outputs in reversed time, so they go to a separate
    // tensor and are put back at the end. Without lengths the pass walks t downwards and writes
    // straight into Y.
    const bool useWorkY = reverses && !Y.shape.isEmpty() && hasLens;
    if (useWorkY) workY = Tensor(Y.shape, Y.instance);
    Tensor& y = useWorkY ? workY : Y;

    Tensor hidden[2] = {Tensor(X.instance), Tensor(X.instance)};
    Tensor cell[2] = {Tensor(X.instance), Tensor(X.instance)};
    const bool storeH = Y_h.shape.len() != 0, storeC = Y_c.shape.len() != 0;
    const bool hasInitH = initial_h.shape.len() != 0, hasInitC = initial_c.shape.len() != 0;
    const unsigned passes = direction == core::LSTMLayer::BIDIRECTIONAL ? 2 : 1;
    // Index of the buffer pair that holds the previous state; the current step writes to the other
    // pair.
    unsigned cur = 0;

    const std::shared_ptr<TovraInstance> inst = Y.instance.lock();
    const std::shared_ptr<Util::ThreadPool> pool = inst ? inst->getThreadPool().lock() : nullptr;
    const unsigned I = X.shape.get(-1);
    const bool hasY = !y.shape.isEmpty();
    const bool hasP = !P.shape.isEmpty();
    const float* lens = hasLens ? sequence_lens.data.get() : nullptr;
    const size_t lensStride = hasLens ? sequence_lens.shape.getZeroStride(-1) : 0;
    constexpr unsigned G = Coupled ? 3 : 4;
    // Weights of another shape would be read with wrong offsets, so they are refused. Whether the
    // packing suits the batch size and step count is a separate question, which servesLSTMRows
    // answers.
    if (prepared && (prepared->H != H || prepared->I != I || prepared->coupled != Coupled ||
                     prepared->passes.size() != passes))
        throw Util::Exceptions::TovraInternalLogicError("LSTM weights prepared for another layer shape.");
    const size_t rowFloats = size_t(N) * G * H;
    const unsigned ahead = aheadSteps(T, rowFloats);
    // Prepared weights need no room for the rearranged ones.
    const size_t wFloats = prepared ? 0 : lines(size_t(G) * H * I),
                 rFloats = prepared ? 0 : lines(size_t(G) * kUnits * H),
                 gxFloats = lines(size_t(ahead) * rowFloats), productFloats = lines(rowFloats);
    std::vector<uint8_t> masked(N);
    const unsigned blocks = (H + kUnits - 1) / kUnits;
    // The pool pays for a step only when its product is large enough, or,
    // on AVX2, half as large where eight threads or more each take a block
    // of their own (an eighth of R, which then stays in the thread's
    // first-level cache from step to step; fewer threads lost there). The
    // AVX-512 products of such a step are faster whole (fam_lstm2, T 32,
    // hidden 128, 8 threads: 0.229 -> 0.199 ms whole; AVX2 0.224 split,
    // 0.241 whole).
    const unsigned threads = pool ? unsigned(pool->getThreadNum()) : 1u;
    // Counted in 64 bits, since H squared times N · G can exceed 32 bits.
    const uint64_t stepProduct = uint64_t(N) * G * H * H;
    // N = 1, four gates and H = 128 give 65536, exactly the lower limit, and 8 blocks. With 8
    // threads this step is split where AVX-512 is absent and run whole otherwise.
    const bool halfSplit = threads >= 8 && blocks >= threads && stepProduct >= (1u << 16) &&
                           !Util::CPUInfo::getInstance().avx512;
    // More than one thread implies a pool, so the step loop may use pool without testing it again.
    const bool split = threads > 1 && blocks > 1 && (stepProduct >= (1u << 17) || halfSplit);
    float* const work = workspace.reserve(wFloats + rFloats + gxFloats + productFloats + size_t(blocks) * kSlots * kUnits);
    float* const wAll = work;
    float* const rBlock = wAll + wFloats;
    float* const gx = rBlock + rFloats;
    float* const product = gx + gxFloats;
    float* const scratch = product + productFloats;

    for (unsigned d = 0; d < passes && T > 0; ++d) {
        const bool reverse = direction == core::LSTMLayer::REVERSE || d == 1;
        const Tensor* source = &X;
        Tensor reversedX(X.instance);
        bool backwards = false;
        // Entries of different lengths cannot share one backward walk that starts at their own
        // last step. The input is therefore reversed per entry, and the steps then count upwards
        // with padding last.
        if (reverse && hasLens) {
            reversedX = Tensor(X.shape, X.instance);
            Internal::revertXLSTM(reversedX, X, sequence_lens);
            source = &reversedX;
        } else if (reverse) {
            backwards = true;
        }
        LSTMPass local;
        // The second pass overwrites the first one's weights in the workspace, which is fine only
        // because passes run strictly one after the other.
        if (!prepared) rearrangePass(local, W, R, B, Coupled, H, I, N, d, wAll, rBlock);
        const LSTMPass& pw = prepared ? prepared->passes[d] : local;
        // The table holds three functions f, g, h for each direction.
        const std::function<float(float)>* acts = activations + 3 * d;
        const GateFunction fgh[3] = {GateFunction(acts[0], Y.instance), GateFunction(acts[1], Y.instance),
                                     GateFunction(acts[2], Y.instance)};
        const float* peep = hasP ? P.data.get() + size_t(d) * P.shape.getZeroStride(-2) : nullptr;
        // The combined kernel has sigmoid and tanh built in, so any other function in the table
        // rules it out. A null pointer makes stepBlocks use the three gate functions one at a
        // time.
        const core::simd::LSTMGatesKernel gates =
            fgh[0].sigmoid && fgh[1].tanh && fgh[2].tanh ? core::simd::lstm_gates() : nullptr;
        unsigned chunk0 = 0, chunkEnd = 0;  // steps s of the input products held
        for (unsigned s = 0; s < T; ++s) {
            const unsigned t = backwards ? T - 1 - s : s;
            // Also true at s = 0, where both are 0, so the first step fills the first chunk. T =
            // 10 with 4 steps ahead gives chunks of 4, 4 and 2.
            if (s == chunkEnd) {
                chunk0 = s;
                chunkEnd = std::min(T, s + ahead);
                // A chunk is stored in rising t even when steps run backwards. With T = 10 and
                // chunkEnd = 4, steps s = 0 to 3 are t = 9 to 6, so the chunk starts at input step
                // 6.
                const unsigned tLow = backwards ? T - chunkEnd : chunk0;
                const float* xs = source->data.get() + size_t(tLow) * N * I;
                const unsigned rows = (chunkEnd - chunk0) * N;
                // All four branches fill gx with the same [rows, G · H] layout. xs is [rows, I]
                // and the weights are [G · H, I], hence the transposed right operand. The
                // instance's BLAS is used while the instance exists, the static functions
                // otherwise.
                if (pw.wPacked && inst)
                    inst->getCpuBlas()->sgemmPackedB(false, rows, xs, *pw.wPacked, gx);
                else if (pw.wPacked)
                    blas::gemmPackedB(false, rows, xs, *pw.wPacked, gx, nullptr, nullptr, 1);
                else if (inst)
                    inst->getCpuBlas()->sgemm(false, true, rows, G * H, I, 1.0f, xs, I, pw.w, I, 0.0f, gx, G * H);
                else
                    blas::SimdBlasModule::cpu_sgemm(xs, pw.w, gx, rows, G * H, I, false, true);
            }
            const unsigned tLow = backwards ? T - chunkEnd : chunk0;
            const bool last = s + 1 == T;
            // The final state goes directly into the caller's output if one is wanted, which saves
            // a copy. The next pass does not miss it, since it starts from its own initial state.
            Tensor& hOut = last && storeH ? Y_h : stateBuffer(hidden[1 - cur], N, H, X.instance);
            Tensor& cOut = last && storeC ? Y_c : stateBuffer(cell[1 - cur], N, H, X.instance);
            const Tensor* hPrev = &hidden[cur];
            const Tensor* cPrev = &cell[cur];
            // Each pass starts afresh, from the given initial state or from zeros, so the second
            // direction does not inherit the state left by the first. The given tensors are only
            // read.
            if (s == 0) {
                if (hasInitH) {
                    hPrev = &initial_h;
                } else {
                    hidden[cur] = Tensor(N, H, X.instance);
                    hidden[cur].fill(0.0f);
                }
                if (hasInitC) {
                    cPrev = &initial_c;
                } else {
                    cell[cur] = Tensor(N, H, X.instance);
                    cell[cur].fill(0.0f);
                }
            }
            const size_t state = size_t(N) * H;
            // Tensors of rank 3 hold one [N, H] slice per direction and are moved on to slice d.
            // The state buffers have rank 2 and serve whichever pass is running.
            auto slice = [&](const Tensor& v) { return v.data.get() + (v.shape.getDim() >= 3 ? d * state : 0); };
            if (hasLens)
                for (unsigned n = 0; n < N; ++n) masked[n] = !(lens[size_t(n) * lensStride] > float(t));
            // Y is laid out as [T, directions, N, H]. With two directions, t = 3 and d = 1 select
            // slice 7.
            float* yt = hasY ? y.data.get() + (size_t(t) * y.shape.get(-3) + d) * state : nullptr;
            // Rows of the chunk are counted from its lowest t, so in the backward example above t
            // = 9 is found at position 3.
            const float* gxt = gx + size_t(t - tLow) * rowFloats;
            auto run = [&](unsigned b0, unsigned b1) {
                stepBlocks<Clip, Coupled>(pw, H, b0, b1, N, gxt, slice(*hPrev), slice(*cPrev),
                                          const_cast<float*>(slice(hOut)), const_cast<float*>(slice(cOut)), yt, peep,
                                          hasLens ? masked.data() : nullptr, fgh, gates, clip, product,
                                          scratch);
            };
            // Tasks share hPrev for reading and write separate unit ranges. All of them have to be
            // done before the buffers swap, because the next step reads every unit of the new
            // hidden state.
            if (split)
                pool->exec(0, int(blocks), 1, [&](int b0, int b1) { run(unsigned(b0), unsigned(b1)); });
            else
                run(0, blocks);
            // What this step wrote becomes the previous state of the next one.
            cur = 1 - cur;
        }
    }
    if (useWorkY) Internal::revertYLSTM(Y, workY, sequence_lens);
}

// Does the rearranging and packing once, so that later calls of lstm can skip it. rows is the
// batch size and steps the sequence length the packing is chosen for.
std::shared_ptr<const LSTMWeights> prepareLSTMWeights(const Tensor& W, const Tensor& R, const Tensor& B,
                                                      unsigned hidden_size, int input_forget, unsigned rows,
                                                      unsigned steps) {
    auto weights = std::make_shared<LSTMWeights>();
    weights->H = hidden_size;
    weights->I = W.shape.get(-1);
    weights->rows = rows;
    weights->coupled = input_forget != 0;
    const unsigned G = gatesOf(weights->coupled), H = hidden_size, I = weights->I;
    // The row count of a full chunk. For rows = 2, H = 16, four gates and 50 steps, a step is 128
    // floats, all steps fit in one chunk, and W is packed for 100 rows.
    weights->productRows = aheadSteps(steps, size_t(rows) * G * H) * rows;
    std::vector<float> rBlock(size_t(G) * kUnits * H);
    weights->passes.resize(W.shape.get(-3));
    for (unsigned d = 0; d < weights->passes.size(); ++d) {
        LSTMPass& pass = weights->passes[d];
        // At least one float is requested, so an input size of 0 still yields a valid pointer.
        pass.ownW = blas::SimdBlasModule::alignAlloc(std::max<size_t>(1, size_t(G) * H * I));
        rearrangePass(pass, W, R, B, weights->coupled, H, I, rows, d, pass.ownW.get(), rBlock.data());
        if (I > 0) pass.wPacked = blas::packGemmBForRows(false, weights->productRows, true, I, G * H, pass.w);
        // The plain floats are dropped only if the packed form can be turned back into them, since
        // restoreLSTMWeights has no other source. Otherwise the packed form is dropped, so exactly
        // one of the two is kept.
        if (pass.wPacked && blas::canUnpackGemmOperand(*pass.wPacked)) {
            pass.w = nullptr;
            pass.ownW.reset();
        } else {
            pass.wPacked.reset();
        }
    }
    return weights;
}

// Asks whether the packed forms suit another batch size or sequence length. W is checked for the
// rows of a full chunk, R for the rows of one step. A pass that kept plain w puts no condition on
// the former.
bool servesLSTMRows(const LSTMWeights& weights, unsigned rows, unsigned steps) {
    const size_t rowFloats = size_t(rows) * gatesOf(weights.coupled) * weights.H;
    for (const LSTMPass& pass : weights.passes) {
        if (pass.wPacked && !blas::servesGemmRows(*pass.wPacked, false, aheadSteps(steps, rowFloats) * rows))
            return false;
        for (const auto& block : pass.r)
            if (!blas::servesGemmRows(*block, false, rows)) return false;
    }
    return true;
}

// Coupled gates keep no forget rows.
bool canRestoreLSTMWeights(const LSTMWeights& weights, bool recurrence) {
    // The rows of gate f were left out when the weights were rearranged, so the full matrix cannot
    // be rebuilt.
    if (weights.coupled) return false;
    // Only R needs the check: W is either kept plain or was packed in a form already known to
    // unpack.
    if (recurrence)
        for (const LSTMPass& pass : weights.passes)
            for (const auto& block : pass.r)
                if (!blas::canUnpackGemmOperand(*block)) return false;
    return true;
}

// Inverse of rearrangePass for W, or for R with recurrence set. values receives 4 · H · width
// floats per pass in the source gate order. canRestoreLSTMWeights has to hold first, as the blocks
// are unpacked without asking.
void restoreLSTMWeights(const LSTMWeights& weights, bool recurrence, float* values) {
    const unsigned H = weights.H, I = weights.I, G = gatesOf(weights.coupled);
    const size_t width = recurrence ? H : I;
    std::vector<float> block(recurrence ? size_t(G) * kUnits * H : 0), unpacked;
    for (size_t d = 0; d < weights.passes.size(); ++d) {
        const LSTMPass& pass = weights.passes[d];
        const float* w = pass.w;
        // A null w means that the pass kept only the packed form, which is expanded in full before
        // its rows are copied.
        if (!recurrence && !w) {
            unpacked.resize(size_t(G) * H * I);
            blas::unpackGemmOperand(*pass.wPacked, unpacked.data());
            w = unpacked.data();
        }
        float* to = values + d * 4 * H * width;
        // The number of R blocks also drives the W case, as both share the same block order.
        for (unsigned b = 0; b < pass.r.size(); ++b) {
            const unsigned j0 = b * kUnits, units = std::min(kUnits, H - j0);
            if (recurrence) blas::unpackGemmOperand(*pass.r[b], block.data());
            for (unsigned q = 0; q < G; ++q)
                for (unsigned u = 0; u < units; ++u) {
                    // The same index mapping as in rearrangePass, read the other way: row 73 of
                    // the block order returns to row 77 for H = 20.
                    float* row = to + sourceRow(weights.coupled, q, j0 + u, H) * width;
                    if (!recurrence) {
                        std::memcpy(row, w + (size_t(G) * j0 + size_t(q) * units + u) * I, sizeof(float) * I);
                        continue;
                    }
                    // R was stored with the units side by side, so each of its rows is gathered
                    // down a column of the block.
                    for (unsigned k = 0; k < H; ++k) row[k] = block[size_t(k) * G * units + size_t(q) * units + u];
                }
        }
    }
}

void lstm(Tensor& Y, Tensor& Y_h, Tensor& Y_c, const Tensor& X, const Tensor& W, const Tensor& R, const Tensor& B,
          const Tensor& sequence_lens, const Tensor& initial_h, const Tensor& initial_c, const Tensor& P,
          const std::function<float(float)>* activations, float clip, core::LSTMLayer::DIRECTION direction,
          unsigned hidden_size, int input_forget, const LSTMWeights* prepared) {
    // A clip of zero, a negative one or NaN turns clipping off.
    const bool clipping = clip > 0.0f;
    // Both options become template arguments here, so the inner loops carry no run-time test for
    // them.
    if (input_forget != 0) {
        if (clipping)
            LSTMProcessor::processLSTM<true, true>(Y, Y_h, Y_c, X, W, R, B, sequence_lens, initial_h, initial_c, P,
                                                   activations, clip, direction, hidden_size, prepared);
        else
            LSTMProcessor::processLSTM<false, true>(Y, Y_h, Y_c, X, W, R, B, sequence_lens, initial_h, initial_c, P,
                                                    activations, clip, direction, hidden_size, prepared);
    } else {
        if (clipping)
            LSTMProcessor::processLSTM<true, false>(Y, Y_h, Y_c, X, W, R, B, sequence_lens, initial_h, initial_c, P,
                                                    activations, clip, direction, hidden_size, prepared);
        else
            LSTMProcessor::processLSTM<false, false>(Y, Y_h, Y_c, X, W, R, B, sequence_lens, initial_h, initial_c,
                                                     P, activations, clip, direction, hidden_size, prepared);
    }
}

}  // namespace TensorMath
}  // namespace tovra
