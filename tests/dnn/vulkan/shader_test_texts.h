// Small shader templates in the module's form, shared by the shader tests
// and the shader bench: dst[i] = src[i] * 2 + 1 over four-component values.
#pragma once

namespace tovra_test {

// GLSL: version line, extension line, the type macros and one layer macro,
// $WORK_GROUP_SIZE$.
inline const char* const kScaleTemplate =
    "#version 450\n"
    "$EXTENSION$\n"
    "layout(local_size_x = $WORK_GROUP_SIZE$) in;\n"
    "layout(std430, binding = 0) buffer Dst { $FLOAT4$ dst[]; };\n"
    "layout(std430, binding = 1) readonly buffer Src { $FLOAT4$ src[]; };\n"
    "void main() {\n"
    "    uint i = gl_GlobalInvocationID.x;\n"
    "    dst[i] = src[i] * $UINT_BITS_TO_FLOAT$(0x40000000u) + $FLOAT$(1.0);\n"
    "}\n";

// HLSL with the same effect, mapping the bit-pattern function itself.
inline const char* const kScaleHlslTemplate =
    "#define uintBitsToFloat asfloat\n"
    "[[vk::binding(0)]] RWStructuredBuffer<$FLOAT4$> dst;\n"
    "[[vk::binding(1)]] RWStructuredBuffer<$FLOAT4$> src;\n"
    "[numthreads(4, 1, 1)]\n"
    "void main(uint3 id : SV_DispatchThreadID) {\n"
    "    dst[id.x] = src[id.x] * $UINT_BITS_TO_FLOAT$(0x40000000u) + $FLOAT$(1.0);\n"
    "}\n";

}  // namespace tovra_test
