// The ONNX LSTM layer. For now only the types the tensor math's sequence
// computation takes from it.
#pragma once

namespace tovra {
namespace core {

class LSTMLayer {
public:
    // The "direction" attribute: "forward", "reverse", "bidirectional".
    enum DIRECTION { FORWARD = 0, REVERSE = 1, BIDIRECTIONAL = 2 };
};

}  // namespace core
}  // namespace tovra
