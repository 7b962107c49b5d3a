// The device-free steps of shader building: the storage-type macros, the
// SPIR-V version of a device context and the glslang compile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovra {
namespace dnn {
namespace vulkan {

enum class ShaderDialect { GlslFloat, GlslHalf, Hlsl };

// Put behind "#version 450" of a half-storage shader: 16-bit storage, half
// arithmetic and subgroup operations on halves, and the half counterpart of
// uintBitsToFloat.
extern const char* const kHalfExtensionBlock;

// The text with $FLOAT$, $FLOAT2$, $FLOAT3$, $FLOAT4$, $UINT_BITS_TO_FLOAT$
// and (GLSL only) $EXTENSION$ filled for the dialect, in that order.
std::string fillTypeMacros(const std::string& source, ShaderDialect dialect);

constexpr unsigned kSpirv10 = 0x00010000u;
constexpr unsigned kSpirv13 = 0x00010300u;
// SPIR-V 1.0 for a Vulkan 1.0.x context, 1.3 for any later one.
unsigned spirvVersionForApi(uint32_t apiVersion);

// The device limits that the compiler checks work-group sizes against.
struct ComputeLimits {
    uint32_t maxComputeWorkGroupCount[3];
    uint32_t maxComputeWorkGroupSize[3];
};

// Compiles a filled compute shader to SPIR-V words for the version. glslang's
// process state must be initialised. Throws TovraDnnError
// "glslang::TShader::parse fails.\n" or "glslang::TProgram::link fails.\n".
std::vector<uint32_t> compileToSpirv(const std::string& filled, unsigned spirvVersion, bool hlsl,
                                     const ComputeLimits& limits);

// Test-only: process-wide counts of the shader builds that ran glslang and of
// those that took their words from a cache file.
struct ShaderBuildCounts {
    unsigned long compiles;
    unsigned long diskHits;
};
ShaderBuildCounts shaderBuildCounts();
void countShaderCompile();
void countShaderDiskHit();

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
