// Permutes the axes of a tensor (ONNX Transpose, Caffe Permute): output axis
// i takes input axis perm[i]. The permutation is first reduced (size-1 axes
// dropped, axes that stay adjacent merged); a reduction to fewer than two
// axes moves nothing and the output aliases the input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class TransposeLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;
    static const std::string CAFFE_LAYER_TYPE;

    explicit TransposeLayer(std::vector<unsigned> perm);
    ~TransposeLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override { return _prepareCpu(); }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void set_default_perm();
    void calc_opt_shape();
    void dnnAlloc(const Shape& shape, const std::vector<unsigned>& order, DnnMemory& out, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::vector<unsigned> perm;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::vector<unsigned> perm;
    };

    std::vector<unsigned> perm;
    Shape handle_shape;
    std::vector<unsigned> opt_perm;
    Shape opt_input_shape;
    Shape opt_output_shape;
    bool reverse_default = true;

protected:
    bool keepsPreparation() const override { return true; }
    void preparedParameters(std::vector<int64_t>& values) const override {
        appendValues(values, perm);
        values.push_back(reverse_default);
    }

private:
    // Refuses entries not below the rank and repeated entries.
    void checkPermutation(unsigned rank) const;
};

}  // namespace core
}  // namespace tovra
