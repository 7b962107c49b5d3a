// Element conversions and index mappings of the module's own kernels, as
// inline functions that the kernels and the host share: nvcc compiles them
// for both sides, a plain C++ compiler (the unit tests) sees host functions.
// Shapes and strides are records of four, x innermost, as the tensor
// memories store their extents.
#pragma once

#include <math.h>
#include <stdint.h>

#include <utility>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>
#include <vector_functions.h>
#include <vector_types.h>

#if defined(__CUDACC__)
#define TOVRA_HD __host__ __device__
#else
#define TOVRA_HD
#endif

namespace tovra {
namespace dnn {
namespace cuda {

constexpr int kThreadsPerBlock = 512;

// Storage values as float and back: widening is exact, narrowing rounds to
// nearest, ties to even, with overflow to infinity.
TOVRA_HD inline float toFloat(float v) { return v; }
TOVRA_HD inline float toFloat(__half v) { return __half2float(v); }

template <typename T>
TOVRA_HD inline T fromFloat(float v);
template <>
TOVRA_HD inline float fromFloat<float>(float v) { return v; }
template <>
TOVRA_HD inline __half fromFloat<__half>(float v) { return __float2half_rn(v); }

template <typename T>
constexpr bool kHalfStorage = false;
template <>
constexpr bool kHalfStorage<__half> = true;

// Ceiling of a / b for b > 0, in 32-bit unsigned arithmetic.
TOVRA_HD inline unsigned ceilDiv(unsigned a, unsigned b) {
    return (a + b - 1u) / b;
}

// v rounded up to a multiple of m (m > 0).
TOVRA_HD inline unsigned roundUp(unsigned v, unsigned m) {
    return ceilDiv(v, m) * m;
}

// Blocks of a launch over n elements, (n + 511) / 512 in 32-bit arithmetic.
// n = 0 gives an empty grid, which the runtime refuses; counts above
// 2^31 - 512 wrap to a negative block count, which it refuses too.
TOVRA_HD inline int launchBlocks(int n) {
    return static_cast<int>(static_cast<unsigned>(n) + (kThreadsPerBlock - 1)) / kThreadsPerBlock;
}

// Runs the launches of a multi-pass launcher in order and returns the first
// failure without starting the rest: a refused pass leaves nothing for its
// successors to read, so they must not run (nor the output be written).
template <typename Launch>
inline cudaError_t launchInOrder(Launch&& launch) {
    return launch();
}
template <typename Launch, typename... More>
inline cudaError_t launchInOrder(Launch&& launch, More&&... more) {
    const cudaError_t status = launch();
    return status != cudaSuccess ? status : launchInOrder(std::forward<More>(more)...);
}

// --- Cast -------------------------------------------------------------------

// The 64-bit kernels are named after the platform's 64-bit integer types.
#if defined(_WIN32)
using CastInt64 = long long;
using CastUInt64 = unsigned long long;
#else
using CastInt64 = long;
using CastUInt64 = unsigned long;
#endif

template <typename Int>
struct IntegerRange;
#define TOVRA_INTEGER_RANGE(Int, lo, hi)        \
    template <>                                 \
    struct IntegerRange<Int> {                  \
        static constexpr Int min = lo;          \
        static constexpr Int max = hi;          \
    };
TOVRA_INTEGER_RANGE(uint16_t, 0, 65535)
TOVRA_INTEGER_RANGE(int16_t, -32768, 32767)
TOVRA_INTEGER_RANGE(int32_t, -2147483647 - 1, 2147483647)
TOVRA_INTEGER_RANGE(uint32_t, 0u, 4294967295u)
TOVRA_INTEGER_RANGE(CastInt64, -9223372036854775807LL - 1, 9223372036854775807LL)
TOVRA_INTEGER_RANGE(CastUInt64, 0ull, 18446744073709551615ull)
#undef TOVRA_INTEGER_RANGE

// Float to integer as the device's conversion instructions do it: toward
// zero, saturated at the target's range, NaN to 0.
template <typename Int>
TOVRA_HD inline Int truncateSaturated(float v) {
    // The bounds as floats: the minimum is exact, the maximum of the 32- and
    // 64-bit types rounds up to the next power of two.
    constexpr float lo = static_cast<float>(IntegerRange<Int>::min);
    constexpr float hi = static_cast<float>(IntegerRange<Int>::max);
    if (!(v == v))
        return 0;
    if (v <= lo)
        return IntegerRange<Int>::min;
    if (v >= hi)
        return IntegerRange<Int>::max;
    return static_cast<Int>(v);
}

// Low bits of a 32-bit integer read as a two's-complement value of that width.
TOVRA_HD inline int lowBitsSigned(int32_t v, int bits) {
    const uint32_t mask = (1u << bits) - 1u;
    const uint32_t low = static_cast<uint32_t>(v) & mask;
    return low >= (1u << (bits - 1)) ? static_cast<int>(low) - static_cast<int>(mask + 1u) : static_cast<int>(low);
}

// A stored value after a cast to Int: the integer that the target type
// would hold, as a float. The kernel then rounds it to the storage type
// (nearest, ties to even), which changes only clamped results. In half
// storage the 16-bit targets saturate at their own range, where float
// storage keeps the low bits of the 32-bit result; the other targets agree,
// and every integer that a half can produce converts to float exactly, so
// the detour through float equals the direct half conversion.
template <typename Int>
TOVRA_HD inline float castElement(float v, bool halfStorage);

template <>
TOVRA_HD inline float castElement<unsigned char>(float v, bool) {
    return static_cast<float>(truncateSaturated<uint32_t>(v) & 0xffu);
}
template <>
TOVRA_HD inline float castElement<signed char>(float v, bool) {
    return static_cast<float>(lowBitsSigned(truncateSaturated<int32_t>(v), 8));
}
template <>
TOVRA_HD inline float castElement<unsigned short>(float v, bool halfStorage) {
    if (halfStorage)
        return static_cast<float>(truncateSaturated<uint16_t>(v));
    return static_cast<float>(truncateSaturated<uint32_t>(v) & 0xffffu);
}
template <>
TOVRA_HD inline float castElement<short>(float v, bool halfStorage) {
    if (halfStorage)
        return static_cast<float>(truncateSaturated<int16_t>(v));
    return static_cast<float>(lowBitsSigned(truncateSaturated<int32_t>(v), 16));
}
template <>
TOVRA_HD inline float castElement<int>(float v, bool) {
    return static_cast<float>(truncateSaturated<int32_t>(v));
}
template <>
TOVRA_HD inline float castElement<CastInt64>(float v, bool) {
    return static_cast<float>(truncateSaturated<CastInt64>(v));
}
template <>
TOVRA_HD inline float castElement<bool>(float v, bool) {
    // Both zeros give 0, NaN gives 1.
    return fabsf(v) == 0.0f ? 0.0f : 1.0f;
}
template <>
TOVRA_HD inline float castElement<unsigned int>(float v, bool) {
    return static_cast<float>(truncateSaturated<uint32_t>(v));
}
template <>
TOVRA_HD inline float castElement<CastUInt64>(float v, bool) {
    return static_cast<float>(truncateSaturated<CastUInt64>(v));
}

// --- Axis block copies --------------------------------------------------------

// Concat: where element i of one input lands in the output. The axis offset
// is in elements (axis steps times the inner size).
TOVRA_HD inline int concatDestinationOffset(int i, int sourceBlock, int destinationBlock, int axisOffset) {
    const int o = i / sourceBlock;
    return o * destinationBlock + axisOffset + (i - o * sourceBlock);
}

// Split: where element i of one output comes from in the input.
TOVRA_HD inline unsigned splitSourceOffset(unsigned i, unsigned offset, unsigned sourceBlock,
                                           unsigned destinationBlock) {
    const unsigned o = i / destinationBlock;
    return o * sourceBlock + offset + (i - o * destinationBlock);
}

// --- Strided gathers ------------------------------------------------------------

// Coordinates of destination index i from the dense destination strides
// (1, X, X*Y, X*Y*Z); the x field of the strides is not read.
TOVRA_HD inline uint4 coordinatesFromStrides(unsigned i, const uint4& strides) {
    return make_uint4(i % strides.y, (i % strides.z) / strides.y, (i % strides.w) / strides.z, i / strides.w);
}

// Slice: source offset of destination element i. A negative step runs the
// axis backwards from its start.
TOVRA_HD inline int sliceSourceOffset(int i, const uint4& sourceStrides, const uint4& destinationStrides,
                                      const int4& starts, const int4& steps) {
    const uint4 c = coordinatesFromStrides(static_cast<unsigned>(i), destinationStrides);
    return (static_cast<int>(c.x) * steps.x + starts.x) * static_cast<int>(sourceStrides.x) +
           (static_cast<int>(c.y) * steps.y + starts.y) * static_cast<int>(sourceStrides.y) +
           (static_cast<int>(c.z) * steps.z + starts.z) * static_cast<int>(sourceStrides.z) +
           (static_cast<int>(c.w) * steps.w + starts.w) * static_cast<int>(sourceStrides.w);
}

// Transpose: source offset of destination element i; the permuted strides
// give destination axis k the source stride of the axis that feeds it.
TOVRA_HD inline int transposeSourceOffset(int i, const uint4& permutedSourceStrides,
                                          const uint4& destinationStrides) {
    const uint4 c = coordinatesFromStrides(static_cast<unsigned>(i), destinationStrides);
    return static_cast<int>(c.x * permutedSourceStrides.x + c.y * permutedSourceStrides.y +
                            c.z * permutedSourceStrides.z + c.w * permutedSourceStrides.w);
}

// --- Padding --------------------------------------------------------------------

enum class PadMode { Constant, Edge, Reflect };

// Index into the pads array (begin pads outermost axis first, then the end
// pads) of the begin pad of stored axis 0 = x ... 3 = w, or -1 when fewer
// than four axes are padded and the axis has none.
TOVRA_HD inline int padBeginSlot(int axis, int paddedAxes, bool nhwc) {
    // How far from the last begin pad each stored axis reads.
    const int back = nhwc ? (axis == 0 ? 3 : axis == 1 ? 1 : axis == 2 ? 2 : 4) : axis + 1;
    const int slot = paddedAxes - back;
    return slot >= 0 ? slot : -1;
}

// A pad width as the kernels read it from the tensor: nearest, ties to even.
TOVRA_HD inline int roundPad(float v) {
    return truncateSaturated<int32_t>(rintf(v));
}

// The rounded begin pads of the four stored axes; read(k) gives pads[k] as
// a float. The end pads are never read: the destination extents fix them.
template <class Read>
TOVRA_HD inline int4 padBegins(Read read, int paddedAxes, bool nhwc) {
    int b[4];
    for (int axis = 0; axis < 4; ++axis) {
        const int slot = padBeginSlot(axis, paddedAxes, nhwc);
        b[axis] = slot < 0 ? 0 : roundPad(read(slot));
    }
    return make_int4(b[0], b[1], b[2], b[3]);
}

// Source coordinate that candidate s reads on an axis of extent e.
TOVRA_HD inline int padEdgeCoordinate(int s, int e) {
    return s < 0 ? 0 : (s >= e ? e - 1 : s);
}

// Mirrored about the borders without repeating them, folding as often as
// needed (period 2 * (e - 1)). An axis of extent 1 has nothing to mirror:
// every coordinate reads its only element, as edge padding does.
TOVRA_HD inline int padReflectCoordinate(int s, int e) {
    if (s >= 0 && s < e)
        return s;
    const int m = e - 1;
    if (m <= 0)
        return 0;
    const int a = s < 0 ? -s : s;
    const int q = a / m;
    const int r = a - q * m;
    return (q & 1) ? m - r : r;
}

// Source offset of destination element i, or -1 where constant padding
// writes the value. begin: the rounded begin pads; source and destination
// extents as stored (the w extent of the destination is not read).
template <PadMode Mode>
TOVRA_HD inline int padSourceOffset(int i, const int4& begin, const int4& source, const int4& destination) {
    const int xy = destination.x * destination.y;
    const int xyz = xy * destination.z;
    int c[4] = {i % destination.x, (i / destination.x) % destination.y, (i / xy) % destination.z, i / xyz};
    const int b[4] = {begin.x, begin.y, begin.z, begin.w};
    const int e[4] = {source.x, source.y, source.z, source.w};
    for (int k = 0; k < 4; ++k) {
        int s = c[k] - b[k];
        if (Mode == PadMode::Constant) {
            if (s < 0 || s >= e[k])
                return -1;
        } else if (Mode == PadMode::Edge) {
            s = padEdgeCoordinate(s, e[k]);
        } else {
            s = padReflectCoordinate(s, e[k]);
        }
        c[k] = s;
    }
    return ((c[3] * e[2] + c[2]) * e[1] + c[1]) * e[0] + c[0];
}

// --- Broadcasts -----------------------------------------------------------------

// Coordinates of index i in a tensor of extents (X, Y, Z, .).
TOVRA_HD inline uint4 coordinatesFromShape(unsigned i, const uint4& shape) {
    const unsigned xy = shape.x * shape.y;
    return make_uint4(i % shape.x, (i / shape.x) % shape.y, (i / xy) % shape.z, i / (xy * shape.z));
}

// Expand: source offset of destination element i. An axis of source extent
// 1 is broadcast; SkipX and SkipY drop the work for x and y when the caller
// knows their source extent is 1 (every choice gives the same offsets).
template <bool SkipX, bool SkipY>
TOVRA_HD inline unsigned expandSourceOffset(unsigned i, const uint4& destination, const uint4& source) {
    const uint4 c = coordinatesFromShape(i, destination);
    const unsigned x = SkipX || source.x == 1 ? 0 : c.x;
    const unsigned y = SkipY || source.y == 1 ? 0 : c.y;
    const unsigned z = source.z == 1 ? 0 : c.z;
    const unsigned w = source.w == 1 ? 0 : c.w;
    return ((w * source.z + z) * source.y + y) * source.x + x;
}

// Where: offset of destination element i in an operand with broadcast
// strides (0 on every axis of extent 1).
TOVRA_HD inline unsigned whereOperandOffset(unsigned i, const uint4& destination, const uint4& strides) {
    const uint4 c = coordinatesFromShape(i, destination);
    return c.x * strides.x + c.y * strides.y + c.z * strides.z + c.w * strides.w;
}

// Ordered comparison: a NaN condition selects y.
TOVRA_HD inline bool whereSelectsX(float condition) {
    return condition > 0.5f;
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
