// Graph inputs: blobs that no layer produces and the application fills.
// Each builder reads one model declaration into a blob description.
#pragma once

#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class OperatorTable;

// Only the scope of the input builders; there is no input layer.
class DataLayer {
public:
    // One entry of an ONNX graph's "input" list (a value-info node).
    class OnnxBuilder : public DataBlobBuilder {
    public:
        explicit OnnxBuilder(const Util::PTree::IPTree& valueInfo);
    };

    // A Caffe layer of type "Input".
    class CaffeBuilder : public DataBlobBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
    };

    // The net-level "input" with "input_dim" or "input_shape" of an older
    // prototxt; only one 4-D input can be declared this way.
    class OldInputCaffeBuilder : public DataBlobBuilder {
    public:
        explicit OldInputCaffeBuilder(const Util::PTree::IPTree& net);
    };
};

// The rows of the graph inputs and constants that the operator table
// dispatches: ONNX "Constant", Caffe "Input" and "DummyData".
void addDataBlobOperatorRows(OperatorTable& table);

}  // namespace core
}  // namespace tovra
