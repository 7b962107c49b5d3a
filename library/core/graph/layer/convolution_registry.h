// The convolution, matrix-product and recurrent operators the graph builder
// can make: Conv, ConvTranspose, Gemm, MatMul and LSTM from ONNX, and the
// Caffe Convolution, DepthwiseConvolution and Deconvolution layers.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

namespace ConvolutionLayers {

// Their rows in the graph builder's operator table; opsets are checked by
// the builders themselves.
void addOperatorRows(OperatorTable& table);

}  // namespace ConvolutionLayers
}  // namespace core
}  // namespace tovra
