// ONNX TopK: the k largest or smallest elements of every slice along one
// axis, with their positions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class TopKLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    TopKLayer() = default;
    ~TopKLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    // An empty input or k = 0 is handled in _compute, which sets both outputs empty.
    bool isAcceptEmptyBlob() override { return true; }
    std::string getLayerType() const override { return LAYER_TYPE; }
    void resetTemporaryData() override;

    // Returns false while input 1 has no data yet, and throws unless it holds exactly one element
    // in one dimension.
    bool prepare_with_k_input();

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int opset = 0;
        int axis = -1;
        int k = -1;
        // Kept as an int like the attribute it is read from; create turns any nonzero value into
        // true.
        int largest = 1;
        int sorted = 1;
    };

    int opset = 0;
    int axis = -1;
    // A negative value means not known, or not valid, and is refused when the output shape is
    // computed.
    int k = -1;
    bool largest = true;
    bool sorted = true;

private:
    // Handles slices begin up to, but not including, end, numbered across all outer blocks.
    void computeSlices(const float* x, float* values, float* indices, unsigned n, unsigned inner, unsigned begin,
                       unsigned end) const;
};

}  // namespace core
}  // namespace tovra
