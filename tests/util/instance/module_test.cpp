/*
 * Exercises the environment list, the module registries and TovraInstance against stub modules
 * loaded as shared libraries. A test typically binds an instance to an entry of the list, then
 * reads counters exported by the stub to learn which objects were made, destroyed or released. The
 * list, the registries and the counters of a loaded stub belong to the whole process, so tests
 * compare counts before and after instead of expecting fixed totals. Checks that a library has
 * gone come only after finalizeEnvironment has dropped the instance's hold on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/blas/blas_module.h"
#include "dnn/dnn_accelerator_module.h"
#include "stub_modules.h"
#include "util/api_logger.h"
#include "util/exceptions.h"
#include "util/instance/environment.h"
#include "util/instance/tovra_instance.h"
#include "util/module/module_helper.h"
#include "util/module/remote_module.h"
#include "util/thread_pool.h"

using tovra::TovraInstance;
using tovra::Util::Environment;
using namespace tovra::Util::ModuleHelper;
using namespace tovra::Util::Exceptions;

namespace {

const char* const kVulkan = "libtovra_vulkan.so";

// Gives an instance already bound to the list entry with this id. Ids 0 to 4 bind here; 5 is the
// node that refuses, so initEnvironment throws for it.
std::shared_ptr<TovraInstance> bound(int id) {
    auto instance = TovraInstance::create();
    instance->initEnvironment(Environment::getInstance().getDetail(id));
    return instance;
}

// The library must be loaded by someone else: the handle taken here is closed at the end of its
// statement, so fn stays callable only while an instance holds the module. A failed ASSERT returns
// from this helper alone, and the caller goes on with the values it passed in, which is why
// callers start them at zero.
void remoteCounts(int& made, int& destroyed) {
    const auto fn = stub::entry<void (*)(int*, int*)>(stub::loaded("libtovra_remote"), "stubRemoteCounts");
    ASSERT_TRUE(fn);
    fn(&made, &destroyed);
}

TEST(EnvironmentWithModules, ListsCpuBlasDevicesAndNodesInOrder) {
    auto& env = Environment::getInstance();
    struct Expected {
        int type;
        const char* name;
        int backend, props;
        tovra::Util::EnvironmentSubType sub;
        const char* module;
        const char* device;
    };
    // The row index is the expected id. Names join a prefix and what the stub reports, as
    // "StubGPU" and "Stub Device" give "StubGPU-Stub Device". For accelerators, backend is the
    // provider id and props the flags of the spec; for nodes both come from the node spec.
    const Expected expected[] = {
        {0, "CPU", 0, 0, tovra::Util::ENV_SUB_TYPE_CPU, "", ""},
        {1, "CPU-StubBLAS", 0, 0, tovra::Util::ENV_SUB_TYPE_BLAS, "tovra_blas", ""},
        {2, "StubGPU-Stub Device", 6, 0, tovra::Util::ENV_SUB_TYPE_DNN_ACCELERATOR, "tovra_vulkan", "dev0"},
        {2, "StubGPU-Stub Device (FP16)", 6, 2, tovra::Util::ENV_SUB_TYPE_DNN_ACCELERATOR, "tovra_vulkan",
         "dev0-fp16"},
        {3, "REMOTE-Alpha", 11, 12, tovra::Util::ENV_SUB_TYPE_REMOTE, "tovra_remote", "node-a"},
        {3, "REMOTE-Beta", 21, 22, tovra::Util::ENV_SUB_TYPE_REMOTE, "tovra_remote", "refuses"},
    };
    const auto list = env.getList();
    // Must stop the test on a mismatch, because the loop below indexes both arrays up to 5.
    ASSERT_EQ(list.size(), std::size(expected));
    ASSERT_EQ(env.getLength(), 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]->id, i);
        EXPECT_EQ(list[i]->type, expected[i].type);
        EXPECT_STREQ(list[i]->name, expected[i].name);
        EXPECT_EQ(list[i]->backend, expected[i].backend);
        EXPECT_EQ(list[i]->props, expected[i].props);
        const auto detail = env.getDetail(i);
        EXPECT_EQ(detail->sub_type, expected[i].sub);
        EXPECT_EQ(detail->module, expected[i].module);
        EXPECT_EQ(detail->device, expected[i].device);
        // Compares addresses, not text: the list entry points into the name buffer owned by the
        // detail, so that buffer has to live as long as the entry.
        EXPECT_EQ(list[i]->name, detail->name.get());
        EXPECT_EQ(env.getList()[i], list[i]);
    }
    // The BLAS entry is the default even though accelerators and nodes follow it, and -1 resolves
    // to that default.
    EXPECT_EQ(env.getDefaultEnvID(), 1);
    EXPECT_EQ(env.resolveEnvID(-1), 1);
    EXPECT_FALSE(env.getEnv(6));
    // The CUDA module loaded but reported no device: forgotten and closed.
    EXPECT_EQ(DnnAcceleratorModuleHelper::getInstance().getAvailableModuleList(),
              std::list<std::string>{"tovra_vulkan"});
    EXPECT_FALSE(stub::loaded("libtovra_cuda.so"));
}

TEST(InstanceWithModules, BlasModeFollowsTheBoundEnvironment) {
    const auto instance = TovraInstance::create();
    EXPECT_TRUE(instance->isBlasMode());
    instance->initEnvironment(Environment::getInstance().getDetail(0));
    EXPECT_FALSE(instance->isBlasMode());
    // Binding the plain CPU turns the mode off, yet a BLAS object can still be reached, so a false
    // isBlasMode does not imply an expired getBlas.
    const auto blas = instance->getBlas().lock();
    ASSERT_TRUE(blas);
    EXPECT_EQ(*blas->getBlasProvider(), "StubBLAS");
    instance->initEnvironment(Environment::getInstance().getDetail(1));
    EXPECT_TRUE(instance->isBlasMode());
}

TEST(InstanceWithModules, DestroyingTheLastHolderUnloadsTheBlasModule) {
    Environment::getInstance();
    {
        const auto instance = bound(1);
        int made = 0, destroyed = 0;
        // The temporary handle lives until the end of this statement, which keeps the library open
        // during the call.
        stub::entry<void (*)(int*, int*)>(stub::loaded("libtovra_blas.so"), "stubBlasCounts")(&made, &destroyed);
        EXPECT_EQ(made - destroyed, 1);  // the binding replaced the object of create()
        instance->finalizeEnvironment();
    }
    EXPECT_FALSE(stub::loaded("libtovra_blas.so"));
    // Loaded again on demand.
    EXPECT_TRUE(bound(1)->isBlasMode());
}

TEST(InstanceWithModules, AcceleratorReceivesModesAndIsDestroyedThroughItsModule) {
    // If the module is not loaded yet, this snapshot holds zero creates and destroys, the values a
    // freshly loaded stub starts with, so the differences below hold either way.
    const auto before = stub::acceleratorState(kVulkan);
    for (int id : {2, 3}) {
        SCOPED_TRACE(id);
        auto instance = TovraInstance::create();
        // Both modes are set before any accelerator exists. The instance has to remember them and
        // hand them over when the binding creates the object.
        instance->setProfileMode(true);
        // The value differs between the rounds, 0 for id 2 and 1 for id 3, so a state left over
        // from the first round cannot satisfy the second.
        instance->setSequentialMode(id == 3);
        instance->initEnvironment(Environment::getInstance().getDetail(id));
        EXPECT_TRUE(instance->isDnnAcceleratorEnable());
        EXPECT_FALSE(instance->isBlasMode());
        EXPECT_EQ(instance->isDnnDataRangeFP16(), id == 3);
        const auto state = stub::acceleratorState(kVulkan);
        EXPECT_EQ(state.profile, 1);
        EXPECT_EQ(state.sequential, id == 3 ? 1 : 0);
        // Switching the accelerator off also ends the FP16 range, which matters for id 3, where it
        // was on a moment ago.
        instance->setDnnAcceleratorEnable(false);
        EXPECT_FALSE(instance->isDnnDataRangeFP16());

        const auto logged = tovra::SummaryLogger::instance()->countLog();
        instance->finalizeEnvironment();
        EXPECT_TRUE(instance->getDnnAccelerator().expired());
        EXPECT_EQ(tovra::SummaryLogger::instance()->countLog(), logged + 1);  // the stub's pending error
    }
    tovra::SummaryLogger::instance()->buildSummary("", "");
    const auto after = stub::acceleratorState(kVulkan);
    EXPECT_EQ(after.creates - before.creates, 2);
    EXPECT_EQ(after.destroys - before.destroys, 2);
    // Pinned: stays loaded with no object alive.
    EXPECT_TRUE(stub::loaded(kVulkan));
}

TEST(InstanceWithModules, AcceleratorFailuresAreReported) {
    // Works on a copy, so the changed device does not leak into the entry that the environment
    // list shares with other tests.
    auto unknownDevice = std::make_shared<tovra::Util::EnvironmentDetail>(*Environment::getInstance().getDetail(2));
    unknownDevice->device = "dev9";
    const auto instance = TovraInstance::create();
    try {
        instance->initEnvironment(unknownDevice);
        ADD_FAILURE();
    } catch (const TovraNotFound& e) {
        EXPECT_STREQ(e.what(), "Device not found.");
    }
    EXPECT_FALSE(instance->isDnnAcceleratorEnable());

    // The stub makes an interop object only for type 21 and returns null for others.
    const TOVRAGraphicsInteropDesc good{21, nullptr}, bad{0, nullptr};
    struct Case {
        const TOVRAGraphicsInteropDesc* desc;
        int backend;
        int status;
        const char* message;
    };
    // The first case finds provider 6 but gets a null object; the second has a good descriptor but
    // names a provider id that is not loaded.
    for (const Case& c : {Case{&bad, 6, -1, "Interop object is invalid."}, Case{&good, 7, -12, "Backend not found."}}) {
        try {
            instance->initEnvironment(c.desc, c.backend);
            ADD_FAILURE() << c.message;
        } catch (const tovra::Util::Exceptions::TovraException& e) {
            EXPECT_EQ(e.errorCode(), c.status);
            EXPECT_STREQ(e.errorDetail(), c.message);
        }
    }
    // The same instance must still bind after three failures. The stub uses its first spec for
    // interop, whose flags are 0, hence no FP16.
    instance->initEnvironment(&good, 6);
    EXPECT_TRUE(instance->isDnnAcceleratorEnable());
    EXPECT_FALSE(instance->isDnnDataRangeFP16());
    EXPECT_FALSE(instance->getDnnAccelerator().expired());
}

TEST(InstanceWithModules, RemoteNodesBindOrAreRefused) {
    Environment::getInstance();
    {
        const auto instance = bound(4);
        int made0 = 0, destroyed0 = 0;
        // The baseline is read after node-a was bound, so its creation is already counted but its
        // destruction is not. That gives one creation and two destructions below.
        remoteCounts(made0, destroyed0);
        EXPECT_TRUE(instance->isRemoteEnable());
        EXPECT_FALSE(instance->getRemote().expired());
        try {
            instance->initEnvironment(Environment::getInstance().getDetail(5));
            ADD_FAILURE();
        } catch (const TovraInvalidArgment& e) {
            EXPECT_STREQ(e.what(), "env id invalid.");
        }
        int made = 0, destroyed = 0;
        // Both remote objects are gone by now, yet the library must still be loaded, or the
        // assertion inside remoteCounts fails. Only finalizeEnvironment lets it go.
        remoteCounts(made, destroyed);
        // The first node's object went with the rebinding, the refused one at once.
        EXPECT_EQ(made - made0, 1);
        EXPECT_EQ(destroyed - destroyed0, 2);
        EXPECT_FALSE(instance->isRemoteEnable());
        instance->finalizeEnvironment();
    }
    EXPECT_FALSE(stub::loaded("libtovra_remote"));
}

TEST(InstanceWithModules, FinalizeReleasesResourcesOfIdleModules) {
    Environment::getInstance();
    const int releases = stub::acceleratorState(kVulkan).releases;
    {
        const auto instance = bound(2);
        // finalize goes by this counter, which bound() does not raise: with it lowered again,
        // finalize returns 0 although the instance lives. It must be restored, or later calls in
        // the process keep returning -7.
        ++TovraInstance::instance_count;
        EXPECT_EQ(TovraInstance::finalize(), -7);
        --TovraInstance::instance_count;
        EXPECT_EQ(TovraInstance::finalize(), 0);  // the module still has an object
        // Neither call released anything: the first was refused, the second passed over the module
        // in use.
        EXPECT_EQ(stub::acceleratorState(kVulkan).releases, releases);
        instance->finalizeEnvironment();
    }
    EXPECT_EQ(TovraInstance::finalize(), 0);
    EXPECT_EQ(stub::acceleratorState(kVulkan).releases, releases + 1);
    EXPECT_TRUE(stub::loaded(kVulkan));
}

TEST(InstanceWithModules, FirstCachePathHolds) {
    auto& helper = DnnAcceleratorModuleHelper::getInstance();
    // Has the module loaded before the first check; for a library that is not loaded,
    // acceleratorState returns an empty path that would prove nothing.
    Environment::getInstance();
    // An empty path does not count as the first one, so "/tmp/a" is still accepted afterwards and
    // "/tmp/b" is then ignored. The path stays for the rest of the process, so no earlier test may
    // set one.
    helper.setCachePath("");
    EXPECT_EQ(stub::acceleratorState(kVulkan).cachePath, "");
    helper.setCachePath("/tmp/a");
    helper.setCachePath("/tmp/b");
    EXPECT_EQ(stub::acceleratorState(kVulkan).cachePath, "/tmp/a");
}

// Handles are made and destroyed from many threads at once; every module
// object must be destroyed through its module and the registries stay whole.
TEST(InstanceWithModules, ConcurrentHandlesCreateUseAndDestroy) {
    Environment::getInstance();
    const auto before = stub::acceleratorState(kVulkan);
    std::atomic<int> failures{0}, rounds{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                // An exception leaving a thread function would terminate the process, so it is
                // turned into a counted failure.
                try {
                    // Walks through ids 0 to 4 from a different start per thread, for example t =
                    // 3, i = 4 gives 2. Id 5 is left out because its refusal would count as a
                    // failure.
                    auto instance = bound((t + i) % 5);
                    if (auto pool = instance->getThreadPool().lock()) pool->setThreadNum(2);
                    // Locked pointers end with their if statements, so this thread holds no extra
                    // reference when finalizeEnvironment runs.
                    if (auto blas = instance->getBlas().lock())
                        if (!blas->isBlasEnabled()) ++failures;
                    if (auto dnn = instance->getDnnAccelerator().lock()) dnn->setProfileMode(false);
                    instance->finalizeEnvironment();
                    ++rounds;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // More than 8 rounds from 8 threads means that at least one thread bound and unbound
    // repeatedly.
    EXPECT_GT(rounds.load(), 8);
    const auto after = stub::acceleratorState(kVulkan);
    EXPECT_EQ(after.creates - before.creates, after.destroys - before.destroys);
    EXPECT_FALSE(stub::loaded("libtovra_blas.so"));
    EXPECT_EQ(Environment::getInstance().getLength(), 6);
}

}  // namespace
