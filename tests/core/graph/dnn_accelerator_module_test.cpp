/*
 * Exercises the fake module's activation records and the inherited interface behaviour. The module
 * owns each record and the tests hold ArgsRef handles, so expired() tells whether a record is
 * still alive and lock() reaches it. Typed access goes through fromArgsPtr, which yields null for
 * a record of another kind. Destroying one record, or calling release(), is seen only through
 * those references and the length of records().
 */
#include <gtest/gtest.h>

#include "fake_dnn_module.h"

namespace tovra {
namespace test {
namespace {

TEST(DnnAcceleratorModule, ActivationRecordsCarryKindAndFields) {
    FakeDnnModule module;
    struct Case {
        ArgsRef args;
        int kind;
    };
    // Order matters: the checks after the loop pick entries by position, for example cases[9] for
    // SELU and cases[14] for the thresholded ReLU, so a new kind belongs at the end.
    const Case cases[] = {
        {module.createReluArgs(), 1},
        {module.createLeakyReluArgs(0.01f), 2},
        {module.createTanhArgs(), 3},
        {module.createSigmoidArgs(), 4},
        {module.createParameterizedReluArgs({}), 5},
        {module.createEluArgs(0.5f), 6},
        {module.createClipArgs({}, {}), 7},
        {module.createErfArgs(), 8},
        {module.createSoftplusArgs(), 9},
        {module.createSeluArgs(1.67326f, 1.0507f), 10},
        {module.createHardSigmoidArgs(0.2f, 0.5f), 11},
        {module.createSoftsignArgs(), 12},
        {module.createCeluArgs(1.5f), 13},
        {module.createHardSwishArgs(), 14},
        {module.createThresholdedReluArgs(2.0f), 15},
        {module.createGeluArgs(), 16},
        {module.createSwishArgs(), 17},
        {module.createMishArgs(), 18},
    };
    for (const Case& c : cases) {
        // ASSERT rather than EXPECT, since the next line dereferences the locked pointer.
        ASSERT_FALSE(c.args.expired());
        EXPECT_EQ(c.args.lock()->getType(), c.kind);
    }
    EXPECT_EQ(module.records().size(), 18u);
    EXPECT_FLOAT_EQ(LeakyReluArgs::fromArgsPtr(cases[1].args)->alpha, 0.01f);
    auto selu = SeluArgs::fromArgsPtr(cases[9].args);
    EXPECT_FLOAT_EQ(selu->alpha, 1.67326f);
    EXPECT_FLOAT_EQ(selu->gamma, 1.0507f);
    EXPECT_FLOAT_EQ(HardSigmoidArgs::fromArgsPtr(cases[10].args)->beta, 0.5f);
    EXPECT_FLOAT_EQ(ThresholdedReluArgs::fromArgsPtr(cases[14].args)->alpha, 2.0f);
    // A conversion to another kind gives nothing rather than a wrong record.
    EXPECT_EQ(EluArgs::fromArgsPtr(cases[1].args), nullptr);
}

TEST(DnnAcceleratorModule, DestroyActivationArgsRemovesOnlyThatRecord) {
    FakeDnnModule module;
    ArgsRef a = module.createReluArgs();
    ArgsRef b = module.createReluArgs();
    ArgsRef leaky = module.createLeakyReluArgs(0.1f);
    EXPECT_NE(a.lock(), b.lock());
    module.destroyActivationArgs(a);
    EXPECT_TRUE(a.expired());
    EXPECT_FALSE(b.expired());
    module.destroyActivationArgs(a);   // expired: nothing
    module.destroyActivationArgs({});  // empty: nothing
    // Three records were made and one was destroyed; the repeated and the empty call took nothing
    // away, which leaves two.
    EXPECT_EQ(module.records().size(), 2u);
    module.destroyActivationArgs(leaky);
    EXPECT_EQ(LeakyReluArgs::fromArgsPtr(leaky), nullptr);
    module.release();
    EXPECT_TRUE(b.expired());
    // release() empties the module but leaves it usable, so a new record can be made afterwards.
    EXPECT_FALSE(module.createMishArgs().expired());
}

TEST(DnnAcceleratorModule, DefaultsOfTheInterface) {
    FakeDnnModule module(true);
    DnnAcceleratorModule& base = module;
    auto spec = base.getCurrentAcceleratorSpec().lock();
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->flags & DNN_ACCELERATOR_SPEC_FLAG_FP16, DNN_ACCELERATOR_SPEC_FLAG_FP16);
    EXPECT_TRUE(base.doesGemmNeedTransposeHack());
    // The interface's own answer, not the fake's override.
    EXPECT_TRUE(base.DnnAcceleratorModule::createReduceArgHandle({}, {}, DNN_REDUCE_ARG_MAX, DNN_AXIS_X, true, false)
                    .expired());

    // The default weight upload is the plain upload.
    _DnnShape shape{3, 1, 1, 1, 3, 1};
    MemoryRef m = base.createMemory(shape);
    const float values[3] = {1.0f, -2.0f, 0.5f};
    base.loadWeightMemory(m, values, 3);
    EXPECT_EQ(module.counters.load, 1);
    // Exact comparison works in half-float storage because 1, -2 and 0.5 are all representable
    // there without rounding.
    EXPECT_EQ(module.read(m), std::vector<float>(values, values + 3));
}

}  // namespace
}  // namespace test
}  // namespace tovra
