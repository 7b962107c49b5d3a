// Copies a rectangular, optionally strided and reversed block out of a
// tensor: ONNX Slice with attributes (opsets 1-9) or index inputs (10-19),
// and Caffe Crop. Each form resolves to a start, end and step per axis; a
// slice that cuts nothing aliases its input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class OnnxSliceLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;
    enum LayerType : int { OnnxSlice = 0, CaffeCrop = 1 };

    OnnxSliceLayer(const std::vector<int>& given_axes, const std::vector<int>& given_ends,
                   const std::vector<int>& given_starts, unsigned slice_version, LayerType type);
    ~OnnxSliceLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    void resetTemporaryData() override {
        prepared = false;
        forgetPreparation();
    }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override { return _prepareCpu(); }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    bool prepare_with_attribute();
    bool prepare_with_input();
    bool prepare_caffe_crop();
    void setup_copy_param();
    void proc_copy(int begin, int end);
    bool check_no_slice_mode();
    void dnnAlloc(DnnMemory& out, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::vector<int> axes, starts, ends;
        unsigned slice_version = 10;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        static bool isSuppotedType(const std::string& type) { return type == "Crop"; }
        CaffeBuilder(const Util::PTree::IPTree& layer, const std::string& type);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::vector<int> axes, starts, ends;
    };

    std::vector<int> given_axes;
    std::vector<int> given_ends;
    std::vector<int> given_starts;
    unsigned rank = 0;
    unsigned slice_version;
    bool prepared = false;
    Shape prepared_shape;
    LayerType layer_type;
    std::vector<int> slice_starts, slice_ends, slice_steps;
    std::vector<int64_t> src_offsets, src_steps, dst_strides;
    std::vector<unsigned> dst_dims;
    // The axes proc_copy walks: rank, less the trailing axes merged into runs.
    unsigned copy_rank = 0;

protected:
    // Kept while the index inputs, where there are any, are constant.
    bool keepsPreparation() const override;
    void preparedParameters(std::vector<int64_t>& values) const override;

private:
    void resetAxes(const Shape& in);
    void finishResolution(const Shape& in);
    // Pointers to the starts and steps of the innermost (at most four) axes.
    unsigned innermostFirst() const { return rank > 4 ? rank - 4 : 0; }
    const float* inData = nullptr;
    float* outData = nullptr;
};

}  // namespace core
}  // namespace tovra
