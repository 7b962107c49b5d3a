#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {

DnnAcceleratorModuleImpl::DnnAcceleratorModuleImpl(const std::shared_ptr<_DnnAcceleratorSpec>& spec)
    : currentSpec(spec) {}

// The derived part is gone by now, so this runs the base body only.
DnnAcceleratorModuleImpl::~DnnAcceleratorModuleImpl() { DnnAcceleratorModuleImpl::release(); }

std::weak_ptr<_DnnAcceleratorSpec> DnnAcceleratorModuleImpl::getCurrentAcceleratorSpec() { return currentSpec; }

bool DnnAcceleratorModuleImpl::isDefaultDumpable() { return true; }

void DnnAcceleratorModuleImpl::setDumplable(MemoryRef) {}

ArgsRef DnnAcceleratorModuleImpl::keep(std::shared_ptr<ActivationArgs> args) {
    activationArgs.push_back(args);
    return args;
}

ArgsRef DnnAcceleratorModuleImpl::createReluArgs() { return keep(std::make_shared<ReluArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createLeakyReluArgs(float alpha) {
    return keep(std::make_shared<LeakyReluArgs>(alpha));
}
ArgsRef DnnAcceleratorModuleImpl::createParameterizedReluArgs(MemoryRef slope) {
    return keep(std::make_shared<ParameterizedReluArgs>(std::move(slope)));
}
ArgsRef DnnAcceleratorModuleImpl::createSeluArgs(float alpha, float gamma) {
    return keep(std::make_shared<SeluArgs>(alpha, gamma));
}
ArgsRef DnnAcceleratorModuleImpl::createEluArgs(float alpha) { return keep(std::make_shared<EluArgs>(alpha)); }
ArgsRef DnnAcceleratorModuleImpl::createCeluArgs(float alpha) { return keep(std::make_shared<CeluArgs>(alpha)); }
ArgsRef DnnAcceleratorModuleImpl::createThresholdedReluArgs(float alpha) {
    return keep(std::make_shared<ThresholdedReluArgs>(alpha));
}
ArgsRef DnnAcceleratorModuleImpl::createGeluArgs() { return keep(std::make_shared<GeluArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createTanhArgs() { return keep(std::make_shared<TanHArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createSigmoidArgs() { return keep(std::make_shared<SigmoidArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createErfArgs() { return keep(std::make_shared<ErfArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createSoftplusArgs() { return keep(std::make_shared<SoftplusArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createClipArgs(MemoryRef min, MemoryRef max) {
    return keep(std::make_shared<ClipArgs>(std::move(min), std::move(max)));
}
ArgsRef DnnAcceleratorModuleImpl::createHardSigmoidArgs(float alpha, float beta) {
    return keep(std::make_shared<HardSigmoidArgs>(alpha, beta));
}
ArgsRef DnnAcceleratorModuleImpl::createSoftsignArgs() { return keep(std::make_shared<SoftsignArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createHardSwishArgs() { return keep(std::make_shared<HardSwishArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createSwishArgs() { return keep(std::make_shared<SwishArgs>()); }
ArgsRef DnnAcceleratorModuleImpl::createMishArgs() { return keep(std::make_shared<MishArgs>()); }

void DnnAcceleratorModuleImpl::destroyActivationArgs(ArgsRef args) {
    std::shared_ptr<ActivationArgs> locked = args.lock();
    if (!locked)
        return;
    activationArgs.remove(locked);
}

void DnnAcceleratorModuleImpl::release() { activationArgs.clear(); }

}  // namespace dnn
}  // namespace tovra
