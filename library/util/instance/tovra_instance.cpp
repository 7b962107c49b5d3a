/*
 * Creates execution contexts, binds them to one environment and tears them down again. An instance
 * owns its module objects strongly but keeps the accelerator and remote wrappers weakly, while the
 * registries control when modules load and unload. Binding first turns modes off, then makes the
 * object under the registry's lock, and enables a mode only once its object exists. Profile and
 * sequential settings are remembered here and replayed to an accelerator that is bound later.
 */
#include "util/instance/tovra_instance.h"

#include "core/blas/simd_blas_module.h"
#include "util/api_logger.h"
#include "util/exceptions.h"
#include "util/instance/environment.h"
#include "util/module/module_helper.h"
#include "util/module/remote_module.h"
#include "util/tensor/simd_tensor_ops.h"
#include "util/thread_pool.h"

namespace tovra {

using Util::ModuleHelper::BlasModuleHelper;
using Util::ModuleHelper::DnnAcceleratorModuleHelper;
using Util::ModuleHelper::RemoteModuleHelper;

// Starts at zero; finalize refuses to act while it is anything else.
std::atomic<int32_t> TovraInstance::instance_count{0};

TovraInstance::TovraInstance(bool isDefault, std::shared_ptr<Util::ThreadPool> pool,
                             std::shared_ptr<blas::BlasModule> blas,
                             std::shared_ptr<Util::ModuleHelper::IDnnAcceleratorModuleWrapper> /*dnn*/)
    : pool(std::move(pool)), blas(std::move(blas)), defaultInstance(isDefault) {
    // In this body the plain names pool and blas mean the parameters, which the initializer list
    // has already moved from, so the members must be reached through this->. The module gets only
    // a weak reference to the pool.
    cpuBlas = std::make_shared<blas::SimdBlasModule>(std::weak_ptr<Util::ThreadPool>(this->pool));
    blasMode = this->blas != nullptr;
}

TovraInstance::~TovraInstance() {
    // These objects must go before the registries are asked to release. Left to normal member
    // destruction, they would still be alive during the calls below and count as users of their
    // modules.
    blas.reset();
    dnnAccelerator.reset();
    dnnWrapper.reset();
    // Unloads the modules whose last objects belonged to this instance.
    BlasModuleHelper::getInstance().release();
    DnnAcceleratorModuleHelper::getInstance().release();
    RemoteModuleHelper::getInstance().release();
}

std::shared_ptr<TovraInstance> TovraInstance::create() {
    // The registries must outlive an instance kept until process exit.
    RemoteModuleHelper::getInstance();
    auto pool = std::make_shared<Util::ThreadPool>(false);
    auto blasObject =
        BlasModuleHelper::getInstance().withDefaultModule([](const auto& wrapper) { return wrapper->getInstance(); });
    auto dnnWrapper = DnnAcceleratorModuleHelper::getInstance().getDefaultModule();
    auto instance = std::make_shared<TovraInstance>(false, std::move(pool), std::move(blasObject), dnnWrapper);
    // Needs a shared pointer to the finished instance, so it cannot happen in the constructor. The
    // default instance skips this step, which is why its getTensorOps gives an empty pointer.
    instance->tensorOps = TensorUtil::SimdTensorOps::create(instance);
    return instance;
}

namespace {

std::shared_ptr<TovraInstance> makeDefaultInstance() {
    // Its destructor releases through all three registries, so they must be
    // built first and thus outlive it at process exit.
    RemoteModuleHelper::getInstance();
    return std::make_shared<TovraInstance>(true, std::make_shared<Util::ThreadPool>(true),
                                           BlasModuleHelper::getInstance().createDummyModule()->getInstance(),
                                           DnnAcceleratorModuleHelper::getInstance().createDummyModule());
}

}  // namespace

// The static holds the owning reference and callers get a weak one, so objects that refer to the
// default instance cannot prolong its life. Initialization of the static is thread-safe.
std::weak_ptr<TovraInstance> TovraInstance::getDefault() {
    static const std::shared_ptr<TovraInstance> instance = makeDefaultInstance();
    return instance;
}

std::weak_ptr<TovraInstance> TovraInstance::select(const std::weak_ptr<TovraInstance>& a,
                                                   const std::weak_ptr<TovraInstance>& b,
                                                   const std::weak_ptr<TovraInstance>& c) {
    if (auto locked = a.lock())
        if (!locked->defaultInstance) return a;
    if (auto locked = b.lock())
        if (!locked->defaultInstance) return b;
    // c is returned untested: it may be expired or the default instance, so the caller still has
    // to lock it and check.
    return c;
}

int TovraInstance::finalize() {
    // Tested before any registry is touched, so a refused call notifies no module.
    if (instance_count.load() != 0) return -7;
    DnnAcceleratorModuleHelper::getInstance().callNotifyRelease();
    BlasModuleHelper::getInstance().callNotifyRelease();
    RemoteModuleHelper::getInstance().callNotifyRelease();
    return 0;
}

void TovraInstance::initEnvironment(std::shared_ptr<Util::EnvironmentDetail> detail) {
    // All modes go off before anything is bound, so a throw below leaves the instance with no
    // module enabled. Only the flags change: a BLAS object from create() is still held under the
    // plain CPU entry, and setBlasEnable(true) can switch it back on.
    blasMode = false;
    dnnDisabled = true;
    remoteEnabled = false;
    // Each binding runs under its registry's lock: another handle being
    // destroyed meanwhile must not unload the module between the test and
    // the making of the object.
    switch (detail->sub_type) {
    case Util::ENV_SUB_TYPE_REMOTE:
        RemoteModuleHelper::getInstance().withModule(detail->module, [&](const auto& wrapper) {
            // A module that stopped reporting nodes leaves the plain CPU.
            if (!wrapper->isAvailable()) return;
            initRemoteNode(wrapper, detail->device);
            // initRemoteNode reports failure only by leaving remote empty, so the result is tested
            // here.
            if (!remote) throw Util::Exceptions::TovraInvalidArgment("env id invalid.");
            remoteEnabled = true;
        });
        break;
    case Util::ENV_SUB_TYPE_BLAS:
        blas = BlasModuleHelper::getInstance().withModule(detail->module,
                                                          [](const auto& wrapper) { return wrapper->getInstance(); });
        // A BLAS module that yields no object is not an error, unlike an accelerator: the instance
        // simply stays out of BLAS mode.
        blasMode = blas != nullptr;
        break;
    case Util::ENV_SUB_TYPE_DNN_ACCELERATOR:
        DnnAcceleratorModuleHelper::getInstance().withModule(detail->module, [&](const auto& wrapper) {
            if (!wrapper->isAvailable()) throw Util::Exceptions::TovraNotFound("Dnn module is not available.");
            initDnnAccelerator(wrapper, detail->device);
            if (!dnnAccelerator) throw Util::Exceptions::TovraNotFound("Device not found.");
            dnnDisabled = false;
        });
        break;
    default:
        break;
    }
    passModesToDnn();
}

// Searches the accelerator modules for one of provider type 2 whose provider id equals backend.
// The first match decides: if it cannot make an object from desc the call throws, and later
// modules are not tried.
void TovraInstance::initEnvironment(const TOVRAGraphicsInteropDesc* desc, int backend) {
    auto& helper = DnnAcceleratorModuleHelper::getInstance();
    for (const auto& key : helper.getAvailableModuleList()) {
        const bool bound = helper.withModule(key, [&](const auto& wrapper) {
            if (wrapper->getAcceleratorProviderType() != 2 || wrapper->getAcceleratorProviderID() != backend)
                return false;
            auto object = wrapper->createInstance(desc);
            if (!object) throw Util::Exceptions::TovraInvalidArgment("Interop object is invalid.");
            dnnWrapper = wrapper;
            dnnAccelerator = std::move(object);
            return true;
        });
        if (!bound) continue;
        // Modes change only after a module has been bound, so a failed search or a rejected desc
        // leaves the earlier modes in force.
        blasMode = false;
        dnnDisabled = false;
        passModesToDnn();
        return;
    }
    throw Util::Exceptions::TovraNotFound("Backend not found.");
}

void TovraInstance::initDnnAccelerator(std::shared_ptr<Util::ModuleHelper::IDnnAcceleratorModuleWrapper> wrapper,
                                       std::string device) {
    // Dropping the old object first lets the caller read an empty dnnAccelerator as failure,
    // whichever of the early returns was taken.
    dnnAccelerator.reset();
    if (!wrapper->isAvailable()) return;
    dnnWrapper = wrapper;
    dnnAccelerator = wrapper->createInstance(device.c_str());
    if (!dnnAccelerator) return;
    // The spec is only weakly held by the module object, so it is locked for as long as its flags
    // are read.
    if (const auto spec = dnnAccelerator->getCurrentAcceleratorSpec().lock())
        dnnDataRangeFP16 = (spec->flags & dnn::DNN_ACCELERATOR_SPEC_FLAG_FP16) != 0;
}

void TovraInstance::initRemoteNode(std::shared_ptr<Util::ModuleHelper::IRemoteModuleWrapper> wrapper,
                                   std::string node) {
    // As with the accelerator, an empty remote afterwards is the only sign of failure.
    remote.reset();
    if (!wrapper->isAvailable()) return;
    remoteWrapper = wrapper;
    remote = wrapper->createInstance(node.c_str());
}

// The setters reach only an object that already exists; this hands their stored values to one
// bound afterwards.
void TovraInstance::passModesToDnn() {
    if (!dnnAccelerator) return;
    dnnAccelerator->setProfileMode(profileMode);
    dnnAccelerator->setSequentialMode(sequentialMode);
}

void TovraInstance::finalizeEnvironment() {
    // The order matters: the object goes first so that an error raised by its destruction can
    // still be collected, and checkDnnError needs dnnWrapper, which is therefore reset only after
    // it.
    dnnAccelerator.reset();
    checkDnnError();
    dnnWrapper.reset();
    remoteWrapper.reset();
    remote.reset();
}

void TovraInstance::checkDnnError() {
    // The wrapper is held weakly, so once it has gone there is nothing left to ask. A null error
    // string means nothing is pending.
    const auto wrapper = dnnWrapper.lock();
    if (!wrapper) return;
    if (const char* error = wrapper->checkAcceleratorError()) SummaryLogger::instance()->addLog(error);
}

void TovraInstance::setProfileMode(bool on) {
    // Stored even without an accelerator, so that passModesToDnn can apply it later.
    profileMode = on;
    if (dnnAccelerator) dnnAccelerator->setProfileMode(on);
}

void TovraInstance::setSequentialMode(bool on) {
    sequentialMode = on;
    if (dnnAccelerator) dnnAccelerator->setSequentialMode(on);
}

std::weak_ptr<Util::ThreadPool> TovraInstance::getThreadPool() {
    if (forbidden) throw Util::Exceptions::TovraInvalidState("forbidden");
    return pool;
}

// Returns a reference to the member itself, so it is valid only while the instance lives, and the
// caller must copy it to keep the pool longer.
const std::shared_ptr<Util::ThreadPool>& TovraInstance::getThreadPoolRef() {
    if (forbidden) throw Util::Exceptions::TovraInvalidState("forbidden");
    return pool;
}

std::weak_ptr<blas::BlasModule> TovraInstance::getBlas() {
    if (forbidden) throw Util::Exceptions::TovraInvalidState("forbidden");
    return blas;
}

// Not subject to forbidden, unlike the pool and the selected BLAS module.
std::shared_ptr<blas::SimdBlasModule> TovraInstance::getCpuBlas() { return cpuBlas; }

std::weak_ptr<TensorUtil::SimdTensorOps> TovraInstance::getTensorOps() { return tensorOps; }

std::weak_ptr<TovraInstance> DefaultTovraInstance() { return TovraInstance::getDefault(); }

}  // namespace tovra
