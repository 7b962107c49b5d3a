// The activation layer's shader text: launch sizes, and every kind's code
// compiling inside the layer template in both storage types and both forms.
#include <gtest/gtest.h>

#include <glslang/Public/ShaderLang.h>

#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModuleActivation.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

// Checks the activation layer's launch arithmetic and shader text without running a shader. A
// table of DispatchCase rows feeds activation_dispatch and states the expected local size, group
// count and global size; a second test does the same for activation_invocations. The compile tests
// generate code from an argument record, put it into a whole shader, replace the type macros and
// compile the result to SPIR-V, where an exception is a failure. Parameter tensors are
// ShapeOnlyMemory objects without contents, whose shapes the generator obtains through the shapeOf
// callback.
struct DispatchCase {
    const char* name;
    uint32_t invocations;
    uint32_t max_size;
    uint32_t max_count;
    uint32_t vendor;
    uint32_t local_size;
    uint32_t groups;
    uint32_t global_size;
};

class ActivationLaunch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(ActivationLaunch, SizesTheGrid) {
    const DispatchCase& c = GetParam();
    const ActivationDispatch d = activation_dispatch(c.invocations, c.max_size, c.max_count, c.vendor);
    EXPECT_EQ(d.local_size, c.local_size);
    EXPECT_EQ(d.group_count, c.groups);
    EXPECT_EQ(d.global_size(), c.global_size);
}

// The group count is rounded up: 1000 invocations at 64 each need 15.6 groups, so 16 are launched
// and the global size is 1024. The ARM id lowers the local size to 64, or to the device's 32 in
// the third row, or to 1 for a single element. In capped_groups, 67108864 / 1024 needs 65536
// groups but 65535 are allowed, so the global size ends 1024 short of the need.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ActivationLaunch,
    ::testing::Values(DispatchCase{"one_group", 1000, 1024, 65535, 0x10DE, 1000, 1, 1000},
                      DispatchCase{"arm", 1000, 1024, 65535, 0x13B5, 64, 16, 1024},
                      DispatchCase{"arm_small_device", 1000, 32, 65535, 0x13B5, 32, 32, 1024},
                      DispatchCase{"capped_groups", 67108864, 1024, 65535, 0x8086, 1024, 65535, 67107840},
                      DispatchCase{"remainder_group", 1025, 1024, 65535, 0x1002, 1024, 2, 2048},
                      DispatchCase{"one_element", 1, 1024, 65535, 0x13B5, 1, 1, 1}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

TEST(ActivationLaunchSize, PackedFormCountsChannelGroups) {
    EXPECT_EQ(activation_invocations(false, 3, 2, 6, 2), 72u);
    EXPECT_EQ(activation_invocations(true, 3, 2, 6, 2), 24u);  // two groups of four channels
    EXPECT_EQ(activation_invocations(true, 5, 1, 4, 1), 5u);
    // A single channel still takes one whole group of four: the channel count is rounded up to 1
    // group, not down to 0.
    EXPECT_EQ(activation_invocations(true, 5, 1, 1, 1), 5u);
}

// A slope tensor that only has a shape.
class ShapeOnlyMemory : public DnnMemoryInterface {
public:
    explicit ShapeOnlyMemory(_DnnShape shape) : shape(shape) {}
    _DnnShape shape;
};

// Shape callback handed to the generator. An expired reference locks to null and the cast of null
// gives null, so it returns false just as a memory of another type does, with shape left
// untouched. The locked pointer keeps the object alive while its shape is copied.
bool shapeOf(const std::weak_ptr<DnnMemoryInterface>& memory, _DnnShape& shape) {
    std::shared_ptr<DnnMemoryInterface> locked = memory.lock();
    auto* known = dynamic_cast<ShapeOnlyMemory*>(locked.get());
    if (!known)
        return false;
    shape = known->shape;
    return true;
}

class ActivationKernelCompile : public ::testing::Test {
protected:
    // glslang needs its process-wide setup before the first compile, so it is done once for the
    // suite and undone after the last test, not around each one.
    static void SetUpTestSuite() { glslang::InitializeProcess(); }
    static void TearDownTestSuite() { glslang::FinalizeProcess(); }
};

TEST_F(ActivationKernelCompile, EveryKindCompilesInBothStorageTypesAndForms) {
    // The destination and the slope share the shape (3, 2, 6, 2): six
    // channels, two of them in the second packed group.
    const _DnnShape shape{3, 2, 6, 2, 72, 4};
    // These locals own the tensors for the whole test. shapeOf receives weak references and would
    // report no shape once the owners were gone.
    auto slope = std::make_shared<ShapeOnlyMemory>(shape);
    auto scalar = std::make_shared<ShapeOnlyMemory>(_DnnShape{1, 1, 1, 1, 1, 4});
    // The null record stands for no activation at all. The parameterized kind appears with a
    // full-shape slope and with a one-element slope, because the generator is given the slope's
    // shape. The 20 records times 16 combinations of dialect, form and vendor give 320 texts, each
    // compiled for two SPIR-V versions.
    const std::vector<std::shared_ptr<ActivationArgs>> records = {
        nullptr,
        std::make_shared<ReluArgs>(),
        std::make_shared<LeakyReluArgs>(0.1f),
        std::make_shared<TanHArgs>(),
        std::make_shared<SigmoidArgs>(),
        std::make_shared<ParameterizedReluArgs>(slope),
        std::make_shared<ParameterizedReluArgs>(scalar),
        std::make_shared<EluArgs>(1.0f),
        std::make_shared<ClipArgs>(scalar, scalar),
        std::make_shared<ErfArgs>(),
        std::make_shared<SoftplusArgs>(),
        std::make_shared<SeluArgs>(1.67326319f, 1.05070102f),
        std::make_shared<HardSigmoidArgs>(0.2f, 0.5f),
        std::make_shared<SoftsignArgs>(),
        std::make_shared<CeluArgs>(2.0f),
        std::make_shared<HardSwishArgs>(),
        std::make_shared<ThresholdedReluArgs>(1.0f),
        std::make_shared<GeluArgs>(),
        std::make_shared<SwishArgs>(),
        std::make_shared<MishArgs>(),
    };
    const ComputeLimits limits{{65535, 65535, 65535}, {1024, 1024, 1024}};
    for (const auto& record : records)
        for (ShaderDialect dialect : {ShaderDialect::GlslFloat, ShaderDialect::GlslHalf})
            for (bool packed : {false, true})
                for (bool inPlace : {false, true})
                    for (uint32_t vendor : {0x10DEu, 0x13B5u}) {
                        // The null record has no type to ask for, so it is traced as kind 0.
                        const int kind = record ? record->getType() : 0;
                        SCOPED_TRACE("kind " + std::to_string(kind) +
                                     (dialect == ShaderDialect::GlslHalf ? " half" : " float") +
                                     (packed ? " packed" : "") + (inPlace ? " in place" : "") + " vendor " +
                                     std::to_string(vendor));
                        ActivationCodeRequest request;
                        request.vendor_id = vendor;
                        request.pack4 = packed;
                        // In place, one buffer is both source and destination, so the bindings
                        // left for parameter tensors start one lower.
                        request.first_binding = inPlace ? 1 : 2;
                        // The template argument must agree with the dialect used for the macros
                        // below: unsigned short is the storage type of half values.
                        const ActivationCode code =
                            dialect == ShaderDialect::GlslHalf
                                ? generate_activation_code<unsigned short>(record, request, shapeOf)
                                : generate_activation_code<float>(record, request, shapeOf);
                        const uint32_t n = activation_invocations(packed, shape.x, shape.y, shape.z, shape.w);
                        // A group count below the need gives the looping form.
                        const ActivationDispatch dispatch =
                            activation_dispatch(n, 16, vendor == 0x13B5u ? 1 : 65535, vendor);
                        const ActivationKernelFill fill{packed,   inPlace, shape.x, shape.y, shape.z, shape.w,
                                                        dispatch, kind == 5 ? "1" : "0", code.data, code.code};
                        // Macros are replaced after the template is filled, so that those in the
                        // inserted code are replaced as well.
                        const std::string text = fillTypeMacros(fill_activation_kernel(fill), dialect);
                        for (unsigned version : {kSpirv10, kSpirv13})
                            EXPECT_NO_THROW(compileToSpirv(text, version, false, limits)) << text;
                    }
}

// The HLSL forms of the parameter-tensor kinds, in a compute shader that
// defines the position variables as the HLSL convolution does.
TEST_F(ActivationKernelCompile, HlslFormsCompile) {
    auto slope = std::make_shared<ShapeOnlyMemory>(_DnnShape{3, 2, 6, 2, 72, 4});
    auto scalar = std::make_shared<ShapeOnlyMemory>(_DnnShape{1, 1, 1, 1, 1, 4});
    const std::vector<std::shared_ptr<ActivationArgs>> records = {
        std::make_shared<ParameterizedReluArgs>(slope), std::make_shared<ParameterizedReluArgs>(scalar),
        std::make_shared<ClipArgs>(scalar, scalar), std::make_shared<ReluArgs>()};
    const ComputeLimits limits{{65535, 65535, 65535}, {1024, 1024, 1024}};
    for (const auto& record : records)
        for (bool packed : {false, true}) {
            SCOPED_TRACE("kind " + std::to_string(record->getType()) + (packed ? " packed" : ""));
            ActivationCodeRequest request;
            request.hlsl = true;
            request.pack4 = packed;
            request.first_binding = 2;
            const ActivationCode code = generate_activation_code<float>(record, request, shapeOf);
            const std::string element = packed ? "$FLOAT4$" : "$FLOAT$";
            // HLSL names this bit cast asfloat, so the define lets text written with the GLSL name
            // compile. code.data goes to global scope, while code.code goes inside main after
            // value and the positions it may use are declared. The positions split id.x with x
            // fastest: 17 gives ox 2, oy 1, oz 0, ow 1, and 12 + 0 + 3 + 2 is 17 again.
            const std::string text = "#define uintBitsToFloat asfloat\n"
                                     "RWStructuredBuffer<" + element + "> dst : register(u0);\n" +
                                     code.data +
                                     "[numthreads(8, 1, 1)]\n"
                                     "void main(uint3 id : SV_DispatchThreadID) {\n"
                                     "    const uint ox = id.x % 3, oy = (id.x / 3) % 2, oz = (id.x / 6) % 2, ow = id.x / 12;\n"
                                     "    " + element + " value = dst[id.x];\n" +
                                     code.code +
                                     "    dst[id.x] = value;\n"
                                     "}\n";
            EXPECT_NO_THROW(compileToSpirv(fillTypeMacros(text, ShaderDialect::Hlsl), kSpirv13, true, limits))
                << text;
        }
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
