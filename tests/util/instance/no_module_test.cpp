#include <gtest/gtest.h>

#include "util/exceptions.h"
#include "util/instance/environment.h"
#include "util/instance/tovra_instance.h"
#include "util/module/module_helper.h"
#include "util/module/remote_module.h"

using tovra::TovraInstance;
using tovra::Util::Environment;
using tovra::Util::EnvironmentDetail;
using namespace tovra::Util::ModuleHelper;
using namespace tovra::Util::Exceptions;

namespace {

// Passes only if fn throws E or a type derived from it, with both the code and the text as given.
// Any other exception leaves the helper and fails the test that called it.
template <typename E, typename Fn>
void expectThrows(Fn&& fn, int status, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.errorCode(), status);
        EXPECT_STREQ(e.what(), message.c_str());
    }
}

// Builds an entry by hand, because the list holds only the CPU here and has no detail that names a
// module.
std::shared_ptr<EnvironmentDetail> detail(tovra::Util::EnvironmentSubType sub, std::string module,
                                          std::string device = "") {
    auto d = std::make_shared<EnvironmentDetail>();
    d->sub_type = sub;
    d->module = std::move(module);
    d->device = std::move(device);
    return d;
}

TEST(EnvironmentWithoutModules, ListHoldsOnlyThePlainCpu) {
    auto& env = Environment::getInstance();
    ASSERT_EQ(env.getLength(), 1);
    const auto list = env.getList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->id, 0);
    EXPECT_EQ(list[0]->type, 0);
    EXPECT_STREQ(list[0]->name, "CPU");
    EXPECT_EQ(list[0]->backend, 0);
    EXPECT_EQ(list[0]->props, 0);
    // Without a BLAS entry the default falls back to id 0.
    EXPECT_EQ(env.getDefaultEnvID(), 0);
    EXPECT_EQ(env.getEnv(0), list[0]);
    EXPECT_EQ(env.getDetail(0)->sub_type, tovra::Util::ENV_SUB_TYPE_CPU);
    EXPECT_EQ(env.getList()[0], list[0]);
}

// The lookups answer a bad id with an empty result, while resolveEnvID throws. An id has to be
// compared at full width: cut to 16 bits, 65536 would pass as the CPU entry and 65535 would become
// -1, the request for the default.
TEST(EnvironmentWithoutModules, IdsOutsideTheListAreRefused) {
    auto& env = Environment::getInstance();
    // 65536 and -65536 wrap to 0 in 16 bits.
    for (int id : {-2, 1, 65536, -65536, 65535})
        EXPECT_FALSE(env.getEnv(id) || env.getDetail(id)) << id;
    EXPECT_EQ(env.resolveEnvID(-1), 0);
    EXPECT_EQ(env.resolveEnvID(0), 0);
    for (int id : {-2, 1, 65536, -65536})
        expectThrows<TovraInvalidArgment>([&] { env.resolveEnvID(id); }, -1, "env id invalid.");
}

TEST(RegistriesWithoutModules, HandOutDummiesAndForgetTheirKeys) {
    auto& dnn = DnnAcceleratorModuleHelper::getInstance();
    // An unknown key still yields a wrapper that can be called, so callers test isAvailable and
    // not the pointer.
    EXPECT_FALSE(dnn.getModule("not-a-module")->isAvailable());
    // A fresh process lists both keys; when an earlier test of the same run
    // has already tried the modules, their keys are gone.
    const auto keys = dnn.getAvailableModuleList();
    if (!keys.empty())
        EXPECT_EQ(keys, (std::list<std::string>{"tovra_cuda", "tovra_vulkan"}));
    // Looking for a default tries the listed modules. None loads, so their keys are dropped and
    // the list is empty further down.
    const auto wrapper = dnn.getDefaultModule();
    EXPECT_FALSE(wrapper->isAvailable());
    EXPECT_TRUE(wrapper->isLoaded());
    EXPECT_TRUE(wrapper->getAcceleratorList().empty());
    EXPECT_EQ(wrapper->getAcceleratorProviderID(), 0);
    EXPECT_FALSE(wrapper->createInstance("dev0"));
    EXPECT_TRUE(dnn.getAvailableModuleList().empty());
    EXPECT_FALSE(dnn.getModule("tovra_vulkan")->isAvailable());

    auto& blas = BlasModuleHelper::getInstance();
    EXPECT_FALSE(blas.getModule("tovra_blas")->getInstance());
    EXPECT_TRUE(blas.getAvailableModuleList().empty());

    auto& remote = RemoteModuleHelper::getInstance();
    EXPECT_FALSE(remote.getModule("tovra_remote")->isAvailable());
    // After release and callNotifyRelease the registry must go on handing out a wrapper, here with
    // an empty node list.
    remote.release();
    remote.callNotifyRelease();
    EXPECT_TRUE(remote.getModule("tovra_remote")->getNodeList().empty());
}

TEST(InstanceWithoutModules, BindsThePlainCpuOrReportsTheMissingBackEnd) {
    const auto instance = TovraInstance::create();
    EXPECT_TRUE(instance->getBlas().expired());
    EXPECT_FALSE(instance->isBlasMode());
    instance->initEnvironment(Environment::getInstance().getDetail(0));
    EXPECT_FALSE(instance->isBlasMode() || instance->isDnnAcceleratorEnable() || instance->isRemoteEnable());

    // A BLAS or remote module that went away leaves the plain CPU quietly.
    instance->initEnvironment(detail(tovra::Util::ENV_SUB_TYPE_BLAS, "tovra_blas"));
    EXPECT_FALSE(instance->isBlasMode());
    EXPECT_TRUE(instance->getBlas().expired());
    instance->initEnvironment(detail(tovra::Util::ENV_SUB_TYPE_REMOTE, "tovra_remote", "node"));
    EXPECT_FALSE(instance->isRemoteEnable());

    // Unlike BLAS and remote, a missing accelerator module is an error for the caller and does not
    // fall back to the CPU.
    expectThrows<TovraNotFound>(
        [&] { instance->initEnvironment(detail(tovra::Util::ENV_SUB_TYPE_DNN_ACCELERATOR, "tovra_vulkan", "d")); },
        -12, "Dnn module is not available.");
    // The descriptor is null as well, but the missing backend is what gets reported.
    expectThrows<TovraNotFound>([&] { instance->initEnvironment(nullptr, 6); }, -12, "Backend not found.");

    // Enabling something that has no module behind it has no effect, so the getters stay false.
    instance->setDnnAcceleratorEnable(true);
    instance->setRemoteEnable(true);
    instance->setBlasEnable(true);
    EXPECT_FALSE(instance->isDnnAcceleratorEnable() || instance->isRemoteEnable() || instance->isBlasMode());
    EXPECT_FALSE(instance->isDnnDataRangeFP16());
    EXPECT_TRUE(instance->getDnnAccelerator().expired());
    instance->finalizeEnvironment();
}

TEST(InstanceWithoutModules, FinalizeRefusesWhileHandlesLive) {
    EXPECT_EQ(TovraInstance::finalize(), 0);
    // Raises the handle count by hand to act as a live handle, and lowers it again so that later
    // calls are not refused. The last two calls show that finalize may be repeated.
    ++TovraInstance::instance_count;
    EXPECT_EQ(TovraInstance::finalize(), -7);
    --TovraInstance::instance_count;
    EXPECT_EQ(TovraInstance::finalize(), 0);
    EXPECT_EQ(TovraInstance::finalize(), 0);
}

TEST(InstanceWithoutModules, DefaultInstanceHoldsNoModules) {
    // The default instance is handed out as a weak pointer and is kept alive elsewhere, so the
    // test need not create anything first.
    const auto instance = TovraInstance::getDefault().lock();
    EXPECT_TRUE(instance->getDnnAccelerator().expired());
    EXPECT_TRUE(instance->getRemote().expired());
    EXPECT_FALSE(instance->isLayerFusionDisabled());
}

}  // namespace
