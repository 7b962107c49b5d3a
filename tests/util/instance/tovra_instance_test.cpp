/*
 * Checks how TovraInstance objects are shared and chosen without binding any environment. The
 * default instance is one object for the process with a pool fixed at a single thread, while each
 * created instance has its own pool and CPU BLAS module. select then picks among weak pointers to
 * both kinds.
 */
#include "util/instance/tovra_instance.h"

#include <gtest/gtest.h>

#include "core/blas/simd_blas_module.h"
#include "util/thread_pool.h"

using tovra::TovraInstance;

namespace {

TEST(TovraInstance, DefaultInstanceIsOneSingleThreadInstanceWithoutTensorOps) {
    const auto a = TovraInstance::getDefault().lock();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, TovraInstance::getDefault().lock());
    EXPECT_EQ(a, tovra::DefaultTovraInstance().lock());
    EXPECT_TRUE(a->isDefault());
    EXPECT_FALSE(a->isBlasMode());
    EXPECT_TRUE(a->getBlas().expired());
    EXPECT_TRUE(a->getTensorOps().expired());
    EXPECT_TRUE(a->getCpuBlas());
    auto pool = a->getThreadPool().lock();
    pool->setThreadNum(8);  // a single pool never starts workers
    EXPECT_EQ(pool->getThreadNum(), 1);
}

TEST(TovraInstance, CreatedInstancesOwnTheirPoolAndModule) {
    const auto a = TovraInstance::create(), b = TovraInstance::create();
    EXPECT_FALSE(a->isDefault());
    EXPECT_NE(a->getThreadPool().lock(), b->getThreadPool().lock());
    EXPECT_NE(a->getCpuBlas(), b->getCpuBlas());
    EXPECT_EQ(a->getThreadPool().lock()->getThreadNum(), 1);
    a->getThreadPool().lock()->setThreadNum(4);
    EXPECT_EQ(a->getThreadPool().lock()->getThreadNum(), 4);
}

TEST(TovraInstance, SelectPrefersLiveNonDefaultInstancesInOrder) {
    const std::weak_ptr<TovraInstance> def = TovraInstance::getDefault();
    const auto a = TovraInstance::create(), b = TovraInstance::create();
    // Bound to an instance that dies with the inner scope, so it is expired when passed to select.
    std::weak_ptr<TovraInstance> gone;
    {
        auto temporary = TovraInstance::create();
        gone = temporary;
    }
    EXPECT_EQ(TovraInstance::select(a, b, def).lock(), a);
    EXPECT_EQ(TovraInstance::select(def, b, a).lock(), b);
    // Skips the expired and the default candidate and takes a. The default is returned only when
    // no live created instance is offered, and three expired ones give an expired result.
    EXPECT_EQ(TovraInstance::select(gone, def, a).lock(), a);
    EXPECT_EQ(TovraInstance::select(def, def, def).lock(), def.lock());
    EXPECT_TRUE(TovraInstance::select(gone, gone, gone).expired());
}

}  // namespace
