// IEEE 754 binary16 <-> binary32. Halves travel as their 16-bit patterns.
// The single-value forms always use the tables; the buffer forms use F16C
// when the processor offers it, so the two can differ (see below).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovra {
namespace Util {
namespace half_float {

// Table path: ties rounded away from zero in the normal range, the half
// subnormal range truncated, NaN kept NaN.
unsigned short float2half(float value);
// Exact for every half.
float half2float(unsigned short value);

// n elements each; no alignment needed, nothing beyond n touched.
void float2half_buf(void* dst, const void* src, size_t n);
void half2float_buf(void* dst, const void* src, size_t n);

namespace nosimd {

struct Half_to_Float {
    struct Table {
        Table();
        void init();

        uint32_t mantissa_table[2048];
        uint32_t exponent_table[64];
        uint32_t offset_table[64];
        bool built;
    };
    static Table g_table;

    static void run(float* dst, const unsigned short* src, size_t n);
};

struct Float_to_Half {
    struct Table {
        Table();
        void init();

        // Indexed by the float's sign and exponent (its top nine bits).
        uint16_t base_table[512];
        // Bits 4-0: mantissa shift; bit 6: add 0x1000 first (rounding).
        uint8_t shift_table[512];
        bool built;
    };
    static Table g_table;

    static void run(unsigned short* dst, const float* src, size_t n);
};

unsigned short float2half(float value);
float half2float(unsigned short value);
void float2half_buf(void* dst, const void* src, size_t n);
void half2float_buf(void* dst, const void* src, size_t n);

}  // namespace nosimd

// Round to nearest even everywhere, NaN as the processor gives it.
namespace f16c {
void float2half_buf(void* dst, const void* src, size_t n);
void half2float_buf(void* dst, const void* src, size_t n);
}  // namespace f16c

// Not available in an x86 build: they throw.
namespace neon {
void float2half_buf(void* dst, const void* src, size_t n);
void half2float_buf(void* dst, const void* src, size_t n);
}  // namespace neon

}  // namespace half_float
}  // namespace Util
}  // namespace tovra
