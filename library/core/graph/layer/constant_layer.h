// Constants: blobs that no layer produces and whose data come with the
// model. Each builder describes one blob; tensor data are loaded later as
// the weight of the same name, scalar and filler values are carried here.
#pragma once

#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

// Only the scope of the constant builders; there is no constant layer.
class ConstantLayer {
public:
    // An ONNX "Constant" node, or a graph initializer (isInitializer); an
    // initializer that the graph also lists as an input (isGraphInput) is
    // an input that holds a default value.
    class OnnxBuilder : public DataBlobBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset, bool isInitializer, bool isGraphInput);

    private:
        void describeTensor(const Util::PTree::IPTree& tensor);
        void describeSparse(const Util::PTree::IPTree& attribute);
    };

    // A Caffe layer of type "DummyData": zeros of the declared shape.
    class CaffeBuilder : public DataBlobBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
    };
};

}  // namespace core
}  // namespace tovra
