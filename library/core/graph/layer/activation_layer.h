// The common base of the element-wise activation layers: one input, one
// output of the same shape, in-place reuse of the input, the CPU run of a
// kernel object block by block on the instance's pool, and the accelerator
// run through an argument record and a handle made by the module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "core/simd/activation.h"
#include "core/simd/layer_simd_util.h"

namespace tovra {
namespace core {

class ActivationLayer : public DNNLayerBase {
public:
    class ActivationBuilderBase : public LayerBuilder {
    public:
        ~ActivationBuilderBase() override;
        virtual std::string getActivationType() = 0;
    };

    // The builder of one layer class, which makes the layer from the
    // builder's parameters.
    template <class Layer>
    class BuilderOf : public ActivationBuilderBase {
    public:
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override {
            return fillLayerWithBlobLists(makeLayer(), blobs, instance);
        }
        std::string getActivationType() override { return Layer::LAYER_TYPE; }

    protected:
        virtual std::shared_ptr<Layer> makeLayer() const = 0;
    };

    // The builder of a layer class without parameters.
    template <class Layer>
    class PlainBuilderOf : public BuilderOf<Layer> {
    protected:
        std::shared_ptr<Layer> makeLayer() const override { return std::make_shared<Layer>(); }
    };

    ~ActivationLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    void fillOutputShapeSpec(std::vector<BlobSpec>& specs) override;
    bool isAcceptEmptyBlob() override { return true; }
    ReuseComputeMap getReuseComputeMap() override;
    bool isReuseComputeMapFixed() const override { return true; }
    bool isDnnLayerAvailable() override;
    bool _prepareCpu() override;
    void _releaseDnn() override;
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;
    void _reuseInputComputeCpu() override;
    void _reuseInputComputeDnn() override;
    std::unique_ptr<TileStep> makeTileStep(const std::vector<bool>& chained) override;
    bool offersTileStep() const override { return true; }
    bool isTileStepFixed() const override { return isSimdActivationFixed(); }

    virtual void dnnAlloc(DnnMemory& out, const DnnMemory& in);

protected:
    // Operands beyond the input are read when preparing (whether they have
    // data), so only the one-input forms keep their preparation.
    bool keepsPreparation() const override { return inputs.size() == 1; }

public:
    virtual std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() = 0;
    virtual std::list<std::weak_ptr<dnn::DnnMemoryInterface>> getDnnActivationHandleRefMemory() { return {}; }
    virtual std::shared_ptr<simd::Activation> createSimdActivation() = 0;
    virtual void _activation(Tensor& out, const Tensor& in);
    virtual void _activation(Tensor& inout);
    virtual bool isAcceptReuseCompute() const { return true; }
    // Whether the kernel depends on the layer's attributes alone, so that the
    // one made at the first run serves every later run. Layers whose kernel
    // reads blob values or blob references when it is made answer false.
    virtual bool isSimdActivationFixed() const { return true; }
    // The least elements worth a task of its own: exp-like by default.
    virtual unsigned leastShare() const { return simd::kShareExpElements; }

    bool isDnnActivationHandleAvailable(std::weak_ptr<dnn::ActivationArgs> record);

    // Splits [0, n) into contiguous ranges of whole units, at least `least`
    // elements and at most one range per pool thread, and runs fn(begin, end)
    // on them; jobs under two ranges stay on the calling thread.
    static void forEachRange(const std::weak_ptr<TovraInstance>& instance, unsigned n, unsigned unit,
                             const std::function<void(unsigned, unsigned)>& fn,
                             unsigned least = simd::kShareExpElements);

protected:
    std::weak_ptr<dnn::ActivationArgs> activationArgs;

private:
    // The kernel of a fixed activation, made once; the one of any other made
    // for each run.
    std::shared_ptr<simd::ActivationNormal> keptKernel;

private:
    void releaseActivationArgs();
    const simd::ActivationNormal& normalKernel();
    void runKernel(float* out, const float* in, unsigned n, unsigned unit);
};

namespace Activation {

// The validation of the layers made by the fusion passes, which report the
// input and the output count separately.
void validateSingleInputOutput(ActivationLayer& layer);

// Shared pieces of the activation builders.
void checkOpset(int opset, int minimum, int maximum);
// Walks the node's attributes: a listed name sets its float (key "f",
// default 0), an ignored name is accepted, any other name is refused.
void readFloatAttributes(const Util::PTree::IPTree& node, const std::vector<std::pair<std::string, float*>>& fields,
                         const std::vector<std::string>& ignored = {});
// Reads the floats of a Caffe parameter block when the layer has one; the
// block may hold the value keys and the ignored keys only.
void readCaffeBlock(const Util::PTree::IPTree& node, const std::string& block,
                    const std::vector<std::pair<std::string, float*>>& fields,
                    const std::vector<std::string>& ignored = {});

}  // namespace Activation
}  // namespace core
}  // namespace tovra
