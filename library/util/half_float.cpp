/*
 * Converts between 16-bit and 32-bit floats, one value at a time through lookup tables or in bulk
 * through F16C where the processor has it. The sign and exponent bits select table entries, so the
 * table path needs no branch per number class beyond a NaN check. The two shared tables are built
 * at start-up, and each table entry point calls init again before using them.
 */
#include "util/half_float.h"

#include <cstring>

#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace tovra {
namespace Util {
namespace half_float {
namespace nosimd {

namespace {

uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float bitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

inline float convertHalf(const Half_to_Float::Table& t, unsigned short h) {
    // k is the sign and exponent. For 0x3C00, k is 15 and the sum is 0x38000000 + 0x07800000 =
    // 0x3F800000, which is 1.0.
    const uint32_t k = h >> 10;
    return bitsFloat(t.mantissa_table[t.offset_table[k] + (h & 0x3FFu)] + t.exponent_table[k]);
}

inline unsigned short convertFloat(const Float_to_Half::Table& t, uint32_t f) {
    const uint32_t i = f >> 23;
    const uint32_t s = t.shift_table[i];
    const uint32_t m = (f & 0x7FFFFFu) + ((s & 0x40u) ? 0x1000u : 0u);
    // A rounding carry may run into the exponent, which is correct: 65520 has mantissa 0x7FF000,
    // rounds to 0x400 after the shift, and 0x7800 + 0x400 gives infinity, 0x7C00.
    uint16_t h = static_cast<uint16_t>(t.base_table[i] + (m >> (s & 0x1Fu)));
    // A NaN whose payload lies only in the low 13 bits would come out as an
    // infinity: keep it a (quiet) NaN.
    const bool nan = (f & 0x7FFFFFFFu) > 0x7F800000u;
    h |= (nan && (h & 0x3FFu) == 0) ? 0x200u : 0u;
    return h;
}

}  // namespace

Half_to_Float::Table Half_to_Float::g_table;
Float_to_Half::Table Float_to_Half::g_table;

Half_to_Float::Table::Table() : built(false) { init(); }

void Half_to_Float::Table::init() {
    // A static initialiser elsewhere may convert before the constructor has run. Static storage
    // starts zeroed, so built reads false and the table is made then; the constructor later
    // rebuilds the same values.
    if (built) {
        return;
    }
    mantissa_table[0] = 0;
    // Subnormal halves are normalised by shifting until bit 23 is set, lowering the exponent each
    // time. Entry 1 takes ten shifts and becomes 0x33800000, or 2^-24. Zero would never end the
    // loop, so it is set apart.
    for (uint32_t i = 1; i < 1024; ++i) {
        uint32_t m = i << 13;
        uint32_t e = 0;
        do {
            e -= 0x00800000u;
            m <<= 1;
        } while (!(m & 0x00800000u));
        m &= ~0x00800000u;
        mantissa_table[i] = m | (e + 0x38800000u);
    }
    for (uint32_t i = 1024; i < 2048; ++i) {
        mantissa_table[i] = 0x38000000u + ((i - 1024) << 13);
    }
    exponent_table[0] = 0;
    for (uint32_t i = 1; i < 31; ++i) exponent_table[i] = i << 23;
    // Added to the 0x38000000 in the mantissa table, this gives 0x7F800000, so infinities and NaNs
    // keep the full float exponent.
    exponent_table[31] = 0x47800000u;
    exponent_table[32] = 0x80000000u;
    for (uint32_t i = 33; i < 63; ++i) exponent_table[i] = 0x80000000u + ((i - 32) << 23);
    exponent_table[63] = 0xC7800000u;
    // Exponent zero of either sign uses the subnormal half of the mantissa table.
    for (uint32_t i = 0; i < 64; ++i) offset_table[i] = (i == 0 || i == 32) ? 0 : 1024;
    built = true;
}

Float_to_Half::Table::Table() : built(false) { init(); }

void Float_to_Half::Table::init() {
    if (built) {
        return;
    }
    // Fills the positive entry and its negative twin, whose index has bit 8 set.
    auto set = [this](uint32_t e, uint16_t base, uint8_t shift) {
        base_table[e] = base;
        base_table[e | 0x100] = static_cast<uint16_t>(base | 0x8000u);
        shift_table[e] = shift;
        shift_table[e | 0x100] = shift;
    };
    // A shift of 24 clears the whole 23-bit mantissa, leaving just the signed base.
    for (uint32_t e = 0; e < 103; ++e) set(e, 0x0000, 24);                    // below 2^-24
    // The base supplies the implicit leading one: exponent 103 gives 1 with shift 23, exponent 112
    // gives 512 with shift 14.
    for (uint32_t e = 103; e < 113; ++e) set(e, uint16_t(1u << (e - 103)), uint8_t(126 - e));  // subnormal
    // 0x4D is a shift of 13 with the rounding bit 0x40 set.
    for (uint32_t e = 113; e < 143; ++e) set(e, uint16_t((e - 112) << 10), 0x4D);  // normal, rounded
    for (uint32_t e = 143; e < 255; ++e) set(e, 0x7C00, 24);                  // overflow
    set(255, 0x7C00, 13);                                                     // infinity and NaN
    built = true;
}

void Half_to_Float::run(float* dst, const unsigned short* src, size_t n) {
    g_table.init();
    for (size_t i = 0; i < n; ++i) dst[i] = convertHalf(g_table, src[i]);
}

void Float_to_Half::run(unsigned short* dst, const float* src, size_t n) {
    g_table.init();
    for (size_t i = 0; i < n; ++i) dst[i] = convertFloat(g_table, floatBits(src[i]));
}

unsigned short float2half(float value) {
    Float_to_Half::g_table.init();
    return convertFloat(Float_to_Half::g_table, floatBits(value));
}

float half2float(unsigned short value) {
    Half_to_Float::g_table.init();
    return convertHalf(Half_to_Float::g_table, value);
}

void float2half_buf(void* dst, const void* src, size_t n) {
    Float_to_Half::g_table.init();
    // Byte copies: the buffers need no alignment.
    auto* out = static_cast<unsigned char*>(dst);
    const auto* in = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) {
        uint32_t f;
        std::memcpy(&f, in + 4 * i, 4);
        const unsigned short h = convertFloat(Float_to_Half::g_table, f);
        std::memcpy(out + 2 * i, &h, 2);
    }
}

void half2float_buf(void* dst, const void* src, size_t n) {
    Half_to_Float::g_table.init();
    auto* out = static_cast<unsigned char*>(dst);
    const auto* in = static_cast<const unsigned char*>(src);
    // The buffers must not overlap: the first float written would cover the second half before it
    // is read.
    for (size_t i = 0; i < n; ++i) {
        unsigned short h;
        std::memcpy(&h, in + 2 * i, 2);
        const float f = convertHalf(Half_to_Float::g_table, h);
        std::memcpy(out + 4 * i, &f, 4);
    }
}

}  // namespace nosimd

namespace neon {

void float2half_buf(void*, const void*, size_t) {
    throw Exceptions::TovraInternalLogicError("float2half_buf() using NEON instructions is called.");
}

void half2float_buf(void*, const void*, size_t) {
    throw Exceptions::TovraInternalLogicError("half2float_buf() using NEON instructions is called.");
}

}  // namespace neon

unsigned short float2half(float value) { return nosimd::float2half(value); }

float half2float(unsigned short value) { return nosimd::half2float(value); }

void float2half_buf(void* dst, const void* src, size_t n) {
    // The paths differ on ties: 1 + 2^-11 becomes 0x3C00 with F16C but 0x3C01 from the tables.
    if (CPUInfo::getInstance().f16c) {
        f16c::float2half_buf(dst, src, n);
    } else {
        nosimd::float2half_buf(dst, src, n);
    }
}

void half2float_buf(void* dst, const void* src, size_t n) {
    if (CPUInfo::getInstance().f16c) {
        f16c::half2float_buf(dst, src, n);
    } else {
        nosimd::half2float_buf(dst, src, n);
    }
}

}  // namespace half_float
}  // namespace Util
}  // namespace tovra
