// The activation layer of the module on the software device: every kind in
// both storage types, from a plain or packed source or in place, against a
// double-precision formula; parameter tensors, launch sizes, shared shader
// modules and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "dnn/vulkan/vulkan_module_fixture.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"
#include "util/exceptions.h"
#include "util/half_float.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using tovra::Util::Exceptions::TovraDnnError;
using tovra::Util::Exceptions::TovraUnsupportDnnLayer;
using tovra::Util::half_float::float2half;
using tovra::Util::half_float::half2float;

// Exactly as the tensor stores it.
template <class T>
float stored(float v) {
    // References must start from the value the shader reads, not from the literal: in half storage
    // 0.1f becomes 0.09997559, and the difference would otherwise count as an error of the layer.
    return std::is_same<T, float>::value ? v : half2float(float2half(v));
}

// [-100, 100] with the signed zeros, tiny values and each kind's thresholds
// (softplus and mish 20 and 11, ELU 0, hard-swish and hard-sigmoid ends).
std::vector<float> activationInputs(size_t n) {
    // These 35 values come first, so a tensor of at least 35 elements holds all of them.
    std::vector<float> v = {0.0f,  -0.0f, 1e-3f,  -1e-3f, 1.0f,   -1.0f, 3.0f,   -3.0f,  2.9f,   -2.9f,
                            3.1f,  -3.1f, 2.5f,   -2.5f,  11.0f,  -11.0f, 10.9f, -10.9f, 11.1f,  20.0f,
                            -20.0f, 19.9f, 20.1f, 100.0f, -100.0f, 0.5f,  -0.5f, 0.25f,  -0.25f, 5.0f,
                            -5.0f, 0.6f,  0.4f,   -0.6f,  -0.4f};
    // The ramp continues from index 35 instead of starting at -100: with 126 elements it runs from
    // about -44.4 to 98.4. It stays below 100, since i never reaches n.
    for (size_t i = v.size(); i < n; ++i)
        v.push_back(-100.0f + 200.0f * static_cast<float>(i) / static_cast<float>(n));
    // Matters for n below 35, where the loop adds nothing and the list has to be cut to the
    // tensor's length.
    v.resize(n);
    return v;
}

// std::erf is overloaded, so its bare name cannot initialise a std::function. This wrapper settles
// on the double version.
double erfRef(double x) { return std::erf(x); }

// One activation kind: make builds its argument record through the module under test, and
// reference computes the same function in double. The parameters in the two must be kept equal, as
// nothing links them.
struct KindCase {
    const char* name;
    std::function<ArgsRef(DnnAcceleratorModule&)> make;
    std::function<double(double)> reference;
    // Extra absolute error allowed: the rational approximation of erf.
    double approximation;
};

// Doubles made from float literals on purpose of equality: they hold exactly the float values
// passed to createSeluArgs, not the nearest doubles to the decimal numbers.
const double SELU_ALPHA = 1.67326319f, SELU_GAMMA = 1.05070102f;

const std::vector<KindCase>& kindCases() {
    // Built on the first call and then shared by both storage types. The references use expm1 and
    // log1p, which keep their precision near zero where exp(x) - 1 would cancel. Inputs stop at
    // 100 in size, and exp(100) is still finite in double. Celu is listed with 2.0 and with 1.0,
    // so that a parameter which is ignored shows up in the first.
    static const std::vector<KindCase> cases = {
        {"Relu", [](DnnAcceleratorModule& m) { return m.createReluArgs(); }, [](double x) { return x > 0 ? x : 0.0; },
         0},
        {"LeakyRelu", [](DnnAcceleratorModule& m) { return m.createLeakyReluArgs(0.1f); },
         [](double x) { return x < 0 ? x * static_cast<double>(0.1f) : x; }, 0},
        {"Tanh", [](DnnAcceleratorModule& m) { return m.createTanhArgs(); }, [](double x) { return std::tanh(x); }, 0},
        {"Sigmoid", [](DnnAcceleratorModule& m) { return m.createSigmoidArgs(); },
         [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, 0},
        {"Elu", [](DnnAcceleratorModule& m) { return m.createEluArgs(0.5f); },
         [](double x) { return x < 0 ? 0.5 * std::expm1(x) : x; }, 0},
        {"Erf", [](DnnAcceleratorModule& m) { return m.createErfArgs(); }, erfRef, 1.5e-7},
        {"Softplus", [](DnnAcceleratorModule& m) { return m.createSoftplusArgs(); },
         [](double x) { return std::log1p(std::exp(x)); }, 0},
        {"Selu", [](DnnAcceleratorModule& m) { return m.createSeluArgs(1.67326319f, 1.05070102f); },
         [](double x) { return x < 0 ? SELU_GAMMA * SELU_ALPHA * std::expm1(x) : SELU_GAMMA * x; }, 0},
        {"HardSigmoid", [](DnnAcceleratorModule& m) { return m.createHardSigmoidArgs(0.2f, 0.5f); },
         [](double x) { return std::min(1.0, std::max(0.0, static_cast<double>(0.2f) * x + 0.5)); }, 0},
        {"Softsign", [](DnnAcceleratorModule& m) { return m.createSoftsignArgs(); },
         [](double x) { return x / (1.0 + std::fabs(x)); }, 0},
        {"Celu", [](DnnAcceleratorModule& m) { return m.createCeluArgs(2.0f); },
         [](double x) { return std::max(0.0, x) + std::min(0.0, 2.0 * std::expm1(x / 2.0)); }, 0},
        {"Celu_one", [](DnnAcceleratorModule& m) { return m.createCeluArgs(1.0f); },
         [](double x) { return std::max(0.0, x) + std::min(0.0, std::expm1(x)); }, 0},
        {"HardSwish", [](DnnAcceleratorModule& m) { return m.createHardSwishArgs(); },
         [](double x) { return x * std::min(1.0, std::max(0.0, x / 6.0 + 0.5)); }, 0},
        {"ThresholdedRelu", [](DnnAcceleratorModule& m) { return m.createThresholdedReluArgs(1.0f); },
         [](double x) { return x > 1.0 ? x : 0.0; }, 0},
        {"Gelu", [](DnnAcceleratorModule& m) { return m.createGeluArgs(); },
         [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }, 1.5e-7},
        {"Swish", [](DnnAcceleratorModule& m) { return m.createSwishArgs(); },
         [](double x) { return x / (1.0 + std::exp(-x)); }, 0},
        {"Mish", [](DnnAcceleratorModule& m) { return m.createMishArgs(); },
         [](double x) { return x * std::tanh(std::log1p(std::exp(x))); }, 0},
    };
    return cases;
}

// How the source reaches the shader: as a separate plain tensor, as a separate tensor turned into
// packed form, or as the destination itself.
enum class Form { Plain, PackedSource, InPlace };
const Form FORMS[] = {Form::Plain, Form::PackedSource, Form::InPlace};
const char* formName(Form f) { return f == Form::Plain ? "plain" : f == Form::PackedSource ? "packed" : "in place"; }

// Fixture run once for each storage type. The using lines are needed because the base class
// depends on T, and unqualified names are not looked up in such a base.
template <class T>
class VulkanActivationLayer : public VulkanLayerTest<T> {
protected:
    using VulkanLayerTest<T>::module;
    using VulkanLayerTest<T>::memoryWith;
    using VulkanLayerTest<T>::makePacked;
    using VulkanLayerTest<T>::dump;

    // Runs one handle over values in the form; returns the destination.
    std::vector<float> run(const _DnnShape& shape, const std::vector<float>& values, ArgsRef args, Form form) {
        // In place, src and dst are the same memory, and the module is told so by an empty source
        // reference. That reference has to be given alike when the handle is created and when it
        // is launched.
        MemoryRef src = memoryWith(shape, values);
        MemoryRef dst = form == Form::InPlace ? src : module->createMemory(shape);
        // The source is packed before the handle is created, so the handle is made for the layout
        // it will read.
        if (form == Form::PackedSource)
            makePacked(src);
        HandleRef handle = module->createActivationHandle(dst, form == Form::InPlace ? MemoryRef() : src, args);
        EXPECT_FALSE(handle.expired());
        module->activation(handle, dst, form == Form::InPlace ? MemoryRef() : src);
        // The result is read back before anything is destroyed.
        std::vector<float> out = dump(dst);
        module->destroyHandle(handle);
        module->destroyMemory(src);
        // In place, dst was already destroyed as src, so a second call would name a memory that is
        // gone. The argument record is left to the caller.
        if (form != Form::InPlace)
            module->destroyMemory(dst);
        return out;
    }

    // Float: a few units in the last place of the device's exp and log. Half:
    // the value's rounding and the formula's steps in half precision.
    static double tolerance(double reference, double approximation) {
        // For a reference of 100 the float limit is about 0.002, and the half limit about 0.503.
        // The half branch leaves out the approximation term, since 1.5e-7 is far below its fixed
        // 3e-3.
        if (std::is_same<T, float>::value)
            return 2e-6 + 2e-5 * std::fabs(reference) + approximation;
        return 3e-3 + 5e-3 * std::fabs(reference);
    }

    void expectClose(const std::vector<float>& in, const std::vector<float>& out,
                     const std::function<double(double)>& reference, double approximation) {
        // A length mismatch has to stop here, because the loop indexes out by the size of in. The
        // assertion leaves this function only; the calling test goes on to its next combination.
        ASSERT_EQ(in.size(), out.size());
        for (size_t i = 0; i < in.size(); ++i) {
            const double x = stored<T>(in[i]);
            const double expected = reference(x);
            // Stops at the first NaN, so that a broken formula gives one message with its x and
            // not one for each element after it.
            ASSERT_FALSE(std::isnan(out[i])) << "x = " << x;
            EXPECT_NEAR(out[i], expected, tolerance(expected, approximation)) << "x = " << x;
        }
    }

};

// Each TYPED_TEST below is instantiated for each type in StorageTypes, with TypeParam as that
// type. The fixture is then a dependent base, which is why its members are reached through this.
TYPED_TEST_SUITE(VulkanActivationLayer, StorageTypes, StorageName);

TYPED_TEST(VulkanActivationLayer, EveryKindMatchesItsFormula) {
    // Six channels: the packed form has a partly filled second group. A
    // plain tensor of 126 elements runs one element per invocation, one of
    // 120 four.
    for (const _DnnShape& shape : {shapeOf(7, 3, 6, 1, 3), shapeOf(5, 4, 6, 1, 3)}) {
        // The lengths are 7 * 3 * 6 = 126, which leaves 2 after division by four, and 5 * 4 * 6 =
        // 120, which leaves none.
        const std::vector<float> in = activationInputs(shape.len);
        for (const KindCase& kind : kindCases())
            for (Form form : FORMS) {
                SCOPED_TRACE(std::string(kind.name) + ", " + formName(form) + ", " + std::to_string(shape.len));
                // A new record is made for each run and destroyed after it, when run has already
                // destroyed the handle that was created from it.
                ArgsRef args = kind.make(*this->module);
                this->expectClose(in, this->run(shape, in, args, form), kind.reference, kind.approximation);
                this->module->destroyActivationArgs(args);
            }
    }
}

// ARM and AMD clamp the argument to [-10, 10] first; every device gives +-1.
TYPED_TEST(VulkanActivationLayer, TanhOfLargeValuesIsOneWithAndWithoutTheVendorClamp) {
    // Exact equality is right here: tanh(10) differs from 1 by about 4e-9, less than half the
    // float spacing just below 1, so it rounds to 1 with or without the clamp. exp(100) is beyond
    // the float range, so the larger inputs also cover exponentials that overflow.
    const _DnnShape shape = shapeOf(6, 1, 1, 1, 1);
    const std::vector<float> in = {10.5f, -10.5f, 100.0f, -100.0f, 50.0f, -1e4f};
    const std::vector<float> expected = {1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f};
    for (const char* overrides : {"", "vendorID=0x13B5", "vendorID=0x1002"}) {
        this->start(overrides);
        for (Form form : FORMS)
            EXPECT_EQ(this->run(shape, in, this->module->createTanhArgs(), form), expected)
                << overrides << ", " << formName(form);
    }
}

TYPED_TEST(VulkanActivationLayer, NoRecordCopiesTheSource) {
    const _DnnShape shape = shapeOf(5, 2, 3, 2, 4);
    const std::vector<float> in = activationInputs(shape.len);
    std::vector<float> expected(in.size());
    // A copy has no rounding of its own, so the results are compared exactly with the stored
    // inputs. Since -0.0 equals 0.0, the sign of a zero is not checked. With three channels, the
    // packed source has a partly filled group.
    for (size_t i = 0; i < in.size(); ++i)
        expected[i] = stored<TypeParam>(in[i]);
    for (Form form : FORMS)
        EXPECT_EQ(this->run(shape, in, ArgsRef(), form), expected) << formName(form);
}

TYPED_TEST(VulkanActivationLayer, PreluSlopeBroadcasts) {
    // x = 3, y = 2, z = 6 channels, w = 2 batches.
    const _DnnShape shape = shapeOf(3, 2, 6, 2, 4);
    std::vector<float> in(shape.len);
    // Even elements are positive and odd ones negative: 0.5, -2, 1.5, -4 and so on. These values
    // and the slopes, multiples of 0.125 up to 9, are exact in half precision too.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (i % 2 ? -1.0f : 0.5f) * static_cast<float>(i % 7 + 1);
    // The slope has one value per channel, one value in all, or one value per element.
    const struct {
        const char* name;
        _DnnShape slope;
    } slopes[] = {{"per_channel", shapeOf(1, 1, 6, 1, 3)}, {"scalar", shapeOf(1, 1, 1, 1, 1)},
                  {"full", shape}};
    for (const auto& s : slopes)
        for (Form form : FORMS) {
            SCOPED_TRACE(std::string(s.name) + ", " + formName(form));
            std::vector<float> slopeValues(s.slope.len);
            // Each slope element differs from the others, so reading the wrong one changes the
            // result of a negative input.
            for (size_t i = 0; i < slopeValues.size(); ++i)
                slopeValues[i] = 0.125f * static_cast<float>(i + 1);
            MemoryRef slope = this->memoryWith(s.slope, slopeValues);
            ArgsRef args = this->module->createParameterizedReluArgs(slope);
            const std::vector<float> out = this->run(shape, in, args, form);
            for (unsigned n = 0; n < shape.w; ++n)
                for (unsigned c = 0; c < shape.z; ++c)
                    for (unsigned j = 0; j < shape.y; ++j)
                        for (unsigned i = 0; i < shape.x; ++i) {
                            // Elements are stored with x fastest, then y, channel and batch. For n
                            // 1, c 2, j 1, i 0, e is ((6 + 2) * 2 + 1) * 3 = 51 and the input is
                            // -3. The per-channel slope is element 2, 0.375, giving -1.125; the
                            // full slope is element 51, 6.5, giving -19.5; the scalar is 0.125,
                            // giving -0.375.
                            const size_t e = ((n * shape.z + c) * shape.y + j) * shape.x + i;
                            size_t k = 0;
                            // The full shape is tested first, because its z is above 1 as well and
                            // would be taken for a per-channel slope.
                            if (s.slope.len == shape.len)
                                k = e;
                            else if (s.slope.z > 1)
                                k = c;
                            const double x = stored<TypeParam>(in[e]);
                            const double expected = x < 0 ? x * stored<TypeParam>(slopeValues[k]) : x;
                            ASSERT_NEAR(out[e], expected, this->tolerance(expected, 0)) << "element " << e;
                        }
            // The record refers to the slope, so it is destroyed first.
            this->module->destroyActivationArgs(args);
            this->module->destroyMemory(slope);
        }
}

TYPED_TEST(VulkanActivationLayer, ClipTakesElementZeroOfItsBounds) {
    const _DnnShape shape = shapeOf(6, 5, 4, 1, 3);
    const std::vector<float> in = activationInputs(shape.len);
    // Bounds as the layer's inputs give them, and as its defaults (the
    // float's lowest and largest values).
    const struct {
        float low;
        float high;
    } bounds[] = {{-2.5f, 3.0f}, {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()},
                  {0.0f, 6.0f}};
    for (const auto& b : bounds)
        for (Form form : FORMS) {
            SCOPED_TRACE(std::to_string(b.low) + " to " + std::to_string(b.high) + ", " + formName(form));
            MemoryRef low = this->memoryWith(shapeOf(1, 1, 1, 1, 1), {b.low});
            // The second element, -50, is a decoy: a shader that indexed the bound by position
            // would clamp some outputs to -50.
            MemoryRef high = this->memoryWith(shapeOf(2, 1, 1, 1, 1), {b.high, -50.0f});
            ArgsRef args = this->module->createClipArgs(low, high);
            // The bounds lie in tensors of the storage type, so the reference uses their stored
            // values. This matters most for the default bounds, which are far outside the largest
            // finite half, 65504.
            const double lo = stored<TypeParam>(b.low), hi = stored<TypeParam>(b.high);
            this->expectClose(in, this->run(shape, in, args, form),
                              [&](double x) { return std::min(hi, std::max(lo, x)); }, 0);
            this->module->destroyActivationArgs(args);
            this->module->destroyMemory(low);
            this->module->destroyMemory(high);
        }
}

TYPED_TEST(VulkanActivationLayer, MissingParameterTensorKeepsTheLayerOffTheDevice) {
    const _DnnShape shape = shapeOf(4, 1, 1, 1, 1);
    MemoryRef src = this->memoryWith(shape, {1, -2, 3, -4});
    MemoryRef dst = this->module->createMemory(shape);
    MemoryRef bound = this->memoryWith(shapeOf(1, 1, 1, 1, 1), {0.0f});
    MemoryRef gone = this->memoryWith(shapeOf(1, 1, 1, 1, 1), {0.0f});
    // The reference outlives its memory here: gone is not empty, but it names a tensor that no
    // longer exists.
    this->module->destroyMemory(gone);
    // Covers an empty reference and a destroyed tensor, for the slope and for either bound. In the
    // clip records the other bound is valid, so one missing bound must be enough for a refusal.
    const ArgsRef records[] = {this->module->createParameterizedReluArgs(MemoryRef()),
                               this->module->createParameterizedReluArgs(gone),
                               this->module->createClipArgs(bound, gone), this->module->createClipArgs(MemoryRef(), bound)};
    for (const ArgsRef& args : records) {
        // Handlers are tried in order, so an unsupported-layer exception is reported as a failure
        // before the general handler could look at its code. The expected code is -14, apart from
        // the -13 of the refusals below.
        try {
            this->module->createActivationHandle(dst, src, args);
            ADD_FAILURE() << "accepted";
        } catch (const TovraUnsupportDnnLayer&) {
            ADD_FAILURE() << "refused as unsupported";
        } catch (const TovraDnnError& e) {
            EXPECT_EQ(e.errorCode(), -14);
        }
    }
    // A refused creation must not leave a handle registered in the module.
    EXPECT_TRUE(this->module->liveHandles().empty());
}

TYPED_TEST(VulkanActivationLayer, TensorWithoutElementsIsRefused) {
    // One zero extent makes the element count zero. The empty source reference below makes this an
    // in-place request, so the destination alone has to cause the refusal.
    MemoryRef empty = this->module->createMemory(shapeOf(0, 1, 1, 1, 1));
    try {
        this->module->createActivationHandle(empty, MemoryRef(), this->module->createReluArgs());
        FAIL() << "accepted";
    } catch (const TovraUnsupportDnnLayer& e) {
        EXPECT_EQ(e.errorCode(), -13);
    }
    EXPECT_TRUE(this->module->liveHandles().empty());
}

// Each invocation reads the element it writes: a source with fewer
// elements than the destination is refused by the capability test and by
// the handle, which would read past the source's binding.
TYPED_TEST(VulkanActivationLayer, SourceShorterThanTheDestinationIsRefused) {
    const Spec dst{false, shapeOf(8, 1, 1, 1, 1)};
    // The element counts are 7, 4, 8 and 12 against a destination of 8. Only the count decides:
    // the last source has another shape and more elements, and is accepted.
    const struct {
        _DnnShape source;
        bool accepted;
    } cases[] = {{shapeOf(7, 1, 1, 1, 1), false}, {shapeOf(2, 2, 1, 1, 2), false},
                 {shapeOf(8, 1, 1, 1, 1), true}, {shapeOf(4, 1, 3, 1, 3), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.len);
        EXPECT_EQ(this->module->canExecuteActivation(dst, Spec{false, c.source}, this->module->createReluArgs()),
                  c.accepted);
        // Accepted sources stop at the capability test. The refused ones go on, because creating
        // the handle must refuse them by itself, even if the caller never asked
        // canExecuteActivation.
        if (c.accepted)
            continue;
        MemoryRef src = this->memoryWith(c.source, std::vector<float>(c.source.len, -1.0f));
        MemoryRef out = this->module->createMemory(dst.shape);
        try {
            this->module->createActivationHandle(out, src, this->module->createReluArgs());
            ADD_FAILURE() << "accepted";
        } catch (const TovraUnsupportDnnLayer& e) {
            EXPECT_EQ(e.errorCode(), -13);
        }
    }
    EXPECT_TRUE(this->module->liveHandles().empty());
}

TYPED_TEST(VulkanActivationLayer, LeakySlopesShareOneShaderModule) {
    const _DnnShape shape = shapeOf(8, 1, 1, 1, 1);
    const std::vector<float> in = {-8, -4, -2, -1, 0, 1, 2, 4};
    MemoryRef src = this->memoryWith(shape, in);
    MemoryRef first = this->module->createMemory(shape);
    MemoryRef second = this->module->createMemory(shape);
    // The slope is a specialization constant: the second handle's text is
    // the first one's, so it neither compiles nor adds a module.
    const float slopes[2] = {0.1f, 0.2f};
    HandleRef a = this->module->createActivationHandle(first, src, this->module->createLeakyReluArgs(slopes[0]));
    // Both counts are taken after the first handle exists, so its own compile and module are
    // included and the second handle must add nothing.
    const unsigned long compiles = shaderBuildCounts().compiles;
    const size_t modules = this->context().shaderModules.size();
    HandleRef b = this->module->createActivationHandle(second, src, this->module->createLeakyReluArgs(slopes[1]));
    EXPECT_EQ(shaderBuildCounts().compiles, compiles);
    EXPECT_EQ(this->context().shaderModules.size(), modules);
    EXPECT_EQ(std::dynamic_pointer_cast<VulkanHandle<TypeParam>>(a.lock())->shaderModule,
              std::dynamic_pointer_cast<VulkanHandle<TypeParam>>(b.lock())->shaderModule);
    // Both handles are launched only after both were created. If the second slope had replaced the
    // first in the shared module, the first output would show it: -8 must give -0.8 in one and
    // -1.6 in the other.
    this->module->activation(a, first, src);
    this->module->activation(b, second, src);
    const std::vector<float> outs[2] = {this->dump(first), this->dump(second)};
    for (int h = 0; h < 2; ++h)
        for (size_t i = 0; i < in.size(); ++i) {
            const double expected = in[i] < 0 ? in[i] * static_cast<double>(stored<TypeParam>(slopes[h])) : in[i];
            EXPECT_NEAR(outs[h][i], expected, this->tolerance(expected, 0)) << "slope " << slopes[h];
        }
}

// Launch sizes of device overrides: every element taken exactly once (in
// place, a second pass would halve a negative value again). 1000 elements on
// an ARM device: 64 x 16; the last override makes the shader loop.
TYPED_TEST(VulkanActivationLayer, DeviceLimitsGiveTheSameResult) {
    // The last override allows 7 * 3 = 21 invocations, 84 elements even at four each, so a single
    // pass without a loop could not cover any of the shapes below.
    const char* overrides[] = {"", "vendorID=0x13B5", "maxComputeWorkGroupSize=7",
                               "maxComputeWorkGroupSize=7,maxComputeWorkGroupCount=3"};
    const _DnnShape shapes[] = {shapeOf(1000, 1, 1, 1, 1), shapeOf(999, 1, 1, 1, 1), shapeOf(10, 10, 6, 2, 4)};
    for (const char* o : overrides) {
        // Overrides are given at start, so each set gets a new module, and the previous one is
        // released first.
        this->module.reset();
        this->start(o);
        for (const _DnnShape& shape : shapes)
            for (Form form : FORMS) {
                SCOPED_TRACE(std::string(o) + ", " + std::to_string(shape.len) + ", " + formName(form));
                const std::vector<float> in = activationInputs(shape.len);
                // With slope 0.5 a repeated element is plain to see: -8 must become -4, and a
                // second pass in place would make it -2. An element left out would stay -8.
                this->expectClose(in, this->run(shape, in, this->module->createLeakyReluArgs(0.5f), form),
                                  [](double x) { return x < 0 ? 0.5 * x : x; }, 0);
            }
    }
}

TYPED_TEST(VulkanActivationLayer, CanExecuteUpToTheStorageRange) {
    // The flag marks the tensor as absent; as a source it asks about the in-place form.
    Spec none{true, shapeOf(0, 0, 0, 0, 0)};
    // The device's own range, and a smaller one set by override.
    const struct {
        const char* overrides;
        // Zero means that the limit is read from the running device.
        uint64_t bytes;
    } devices[] = {{"", 0}, {"maxStorageBufferRange=4096", 4096}};
    for (const auto& d : devices) {
        SCOPED_TRACE(d.overrides);
        this->module.reset();
        this->start(d.overrides);
        const uint64_t bytes = d.bytes ? d.bytes : this->context().properties.properties.limits.maxStorageBufferRange;
        // With 4096 bytes this is 1024 floats or 2048 halves, and one element more needs 4100 or
        // 4098 bytes. The device limit is a 32-bit count of bytes, so the quotient fits an
        // unsigned and adding 1 cannot wrap.
        const unsigned fits = static_cast<unsigned>(bytes / sizeof(TypeParam));
        Spec dst{false, shapeOf(fits, 1, 1, 1, 1)};
        // Only shapes are passed and no tensor is created, so even a very large device range can
        // be tested at its exact edge.
        EXPECT_TRUE(this->module->canExecuteActivation(dst, none, ArgsRef()));
        dst.shape = shapeOf(fits + 1, 1, 1, 1, 1);
        EXPECT_FALSE(this->module->canExecuteActivation(dst, dst, this->module->createMishArgs()));
    }
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
