// The ONNX reductions (ReduceMin/Max/Mean/Prod/Sum/SumSquare/L1/L2/LogSum/
// LogSumExp) and ArgMin/ArgMax over a set of axes, with keepdims; ReduceSum
// from opset 13 reads its axes from its second input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

// One class serves all the modes: mode_ picks the reduction, and mode_ with opset_ decides whether
// the axes belong to the node or arrive as an input. That second choice also drives
// keepsPreparation(), so a change to takesAxesInput() changes when the layer is prepared again.
class ReduceLayer : public DNNLayerBase {
public:
    enum Mode : uint32_t {
        ReduceMin = 0,
        ReduceMax = 1,
        ReduceMean = 2,
        ReduceProd = 3,
        ReduceSum = 4,
        ReduceSumSquare = 5,
        ReduceL1 = 6,
        ReduceL2 = 7,
        ArgMin = 8,
        ArgMax = 9,
        ReduceLogSum = 10,
        ReduceLogSumExp = 11,
    };

    ReduceLayer(int opset, Mode mode, bool keepdims, const std::vector<int>& axes, const std::string& layerType,
                bool selectLastIndex, bool noopWithEmptyAxes);
    ~ReduceLayer() override;

    static bool isSupportedType(const std::string& opType);

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return layer_type_; }
    bool _prepareCpu() override;
    bool _prepareDnn() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& output, const DnnMemory& input);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        int opset_ = 0;
        Mode mode_ = ReduceMin;
        bool keepdims_ = true;
        std::vector<int> axes_;
        std::string layer_type_;
        bool select_last_index_ = false;
        bool noop_with_empty_axes_ = false;
    };

    const int opset_;
    const std::string layer_type_;
    const Mode mode_;
    const bool keepdims_;
    uint32_t axis_mask_ = 0;
    // The only constructor setting that is not const, since for some nodes the axes are known only
    // at run time.
    std::vector<int> axes_;
    const bool select_last_index_;
    const bool noop_with_empty_axes_;
    uint32_t handle_axis_mask_ = 0;

protected:
    // Axes from an input are read every run.
    bool keepsPreparation() const override { return !takesAxesInput(); }
    // The count goes first so that the list stays delimited among other values: axes {1, 2} append
    // 2, 1, 2, and no axes append a single 0.
    void preparedParameters(std::vector<int64_t>& values) const override {
        values.push_back(int64_t(axes_.size()));
        values.insert(values.end(), axes_.begin(), axes_.end());
    }

private:
    // Both conditions are needed: ReduceMax at opset 13 and ReduceSum at opset 11 give false and
    // so keep their preparation.
    bool takesAxesInput() const { return mode_ == ReduceSum && opset_ >= 13; }
    bool isArg() const { return mode_ == ArgMin || mode_ == ArgMax; }
    // Tests the current axes_, so where the axes come from an input the answer can differ between
    // runs. Empty axes without the flag are not a no-op.
    bool isNoop() const { return noop_with_empty_axes_ && axes_.empty(); }
    bool prepareAxes();
    void checkHasInput() const;
};

}  // namespace core
}  // namespace tovra
