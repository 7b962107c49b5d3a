// The (stored, destination) pairs each element conversion is provided for,
// as lists that take a macro of two arguments.
#pragma once

// Drives the explicit instantiation of the varint and the little-endian integer conversions alike,
// stored type first. A pair must be added here before other sources can link to it, and removing
// one breaks those that use it.
#define TOVRA_DATA_CONVERTER_INT_PAIRS(X) \
    X(int64_t, int64_t)                   \
    X(int64_t, float)                     \
    X(uint64_t, uint64_t)                 \
    X(uint64_t, float)                    \
    X(int, int)                           \
    X(int, float)                         \
    X(unsigned int, unsigned int)         \
    X(unsigned int, float)                \
    X(short, short)                       \
    X(short, float)                       \
    X(unsigned short, unsigned short)     \
    X(unsigned short, float)              \
    X(signed char, signed char)           \
    X(signed char, float)                 \
    X(unsigned char, unsigned char)       \
    X(unsigned char, float)               \
    X(bool, bool)                         \
    X(bool, float)                        \
    X(bool, int)                          \
    X(short, int)                         \
    X(unsigned short, int)                \
    X(signed char, int)                   \
    X(unsigned char, int)                 \
    X(unsigned int, uint64_t)

// Kept apart from the integer list because unsigned short means half bits here: stored 0x3C00
// becomes 1.0f through this list's (unsigned short, float), but 15360.0f through the integer one.
#define TOVRA_DATA_CONVERTER_FLOAT_PAIRS(X) \
    X(double, float)                        \
    X(double, double)                       \
    X(float, float)                         \
    X(unsigned short, unsigned short)       \
    X(unsigned short, float)
