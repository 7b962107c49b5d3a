// The cast table of the CUDA kernels in float and half storage, shared by
// the host test of the conversion and the device test of the launcher.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "dnn/cuda/CudaKernelFunctions.h"
#include "util/half_float.h"

namespace tovra_test {

struct CastCase {
    std::string name;
    int code;  // ONNX element type
    bool half;
    float input;
    float expected;  // the stored value after the cast
};

inline void PrintTo(const CastCase& c, std::ostream* out) {
    *out << c.name;
}

inline std::vector<CastCase> castCases() {
    return {
        {"uint8_wraps_300_7", 2, false, 300.7f, 44.0f},
        {"uint8_keeps_255_9", 2, false, 255.9f, 255.0f},
        {"uint8_clamps_negative", 2, false, -1.5f, 0.0f},
        {"int8_wraps_minus_200_5", 3, false, -200.5f, 56.0f},
        {"int8_truncates_127_9", 3, false, 127.9f, 127.0f},
        {"uint16_wraps_70000", 4, false, 70000.0f, 4464.0f},
        {"int16_wraps_40000", 5, false, 40000.0f, -25536.0f},
        {"int16_wraps_minus_40000", 5, false, -40000.0f, 25536.0f},
        {"int32_clamps_3e9", 6, false, 3e9f, 2147483648.0f},
        {"int32_truncates_negative", 6, false, -7.9f, -7.0f},
        {"int64_clamps_1e20", 7, false, 1e20f, 9223372036854775808.0f},
        {"int64_keeps_minus_3e9", 7, false, -3e9f, -3e9f},
        {"bool_negative_zero", 9, false, -0.0f, 0.0f},
        {"bool_nan", 9, false, std::nanf(""), 1.0f},
        {"bool_small", 9, false, 0.001f, 1.0f},
        {"uint32_clamps_negative", 12, false, -5.0f, 0.0f},
        {"uint32_clamps_5e9", 12, false, 5e9f, 4294967296.0f},
        {"uint64_clamps_negative", 13, false, -1.0f, 0.0f},
        {"uint64_keeps_1e19", 13, false, 1e19f, 1e19f},
        // Half storage: 300.7 is stored as 300.75 and 255.9 as 255.875.
        {"half_uint8_wraps_300_7", 2, true, 300.7f, 44.0f},
        {"half_uint8_keeps_255_9", 2, true, 255.9f, 255.0f},
        {"half_uint8_clamps_negative", 2, true, -1.5f, 0.0f},
        {"half_int8_wraps_minus_200_5", 3, true, -200.5f, 56.0f},
        // 16-bit targets saturate; 32767 comes back as 32768.
        {"half_int16_saturates_40000", 5, true, 40000.0f, 32768.0f},
        {"half_int16_saturates_minus_40000", 5, true, -40000.0f, -32768.0f},
        {"half_uint16_keeps_60000", 4, true, 60000.0f, 60000.0f},
        {"half_uint16_clamps_negative", 4, true, -3.0f, 0.0f},
        {"half_int32_truncates", 6, true, -1000.5f, -1000.0f},
        {"half_uint32_clamps_negative", 12, true, -2.0f, 0.0f},
        {"half_bool_negative_zero", 9, true, -0.0f, 0.0f},
        {"half_bool_nan", 9, true, std::nanf(""), 1.0f},
        {"half_bool_small", 9, true, 0.001f, 1.0f},
    };
}

inline float roundToHalf(float value) {
    unsigned short half = 0;
    float back = 0.0f;
    tovra::Util::half_float::float2half_buf(&half, &value, 1);
    tovra::Util::half_float::half2float_buf(&back, &half, 1);
    return back;
}

// The conversion that CastForward applies for a code, before the rounding
// to the storage type.
inline float castOnHost(int code, float value, bool half) {
    using namespace tovra::dnn::cuda;
    switch (code) {
    case 2: return castElement<unsigned char>(value, half);
    case 3: return castElement<signed char>(value, half);
    case 4: return castElement<unsigned short>(value, half);
    case 5: return castElement<short>(value, half);
    case 6: return castElement<int>(value, half);
    case 7: return castElement<CastInt64>(value, half);
    case 9: return castElement<bool>(value, half);
    case 12: return castElement<unsigned int>(value, half);
    case 13: return castElement<CastUInt64>(value, half);
    default: return value;
    }
}

}  // namespace tovra_test
