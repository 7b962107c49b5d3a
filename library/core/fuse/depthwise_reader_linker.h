// Convolutions whose output one depthwise convolution of a stride above 1
// alone reads are told so (ConvolutionLayer::setDepthwiseReader), as are
// those that one such grouped convolution reads (setGroupedReader) and those
// that one window alone reads, a convolution of one group and more than one
// tap or a pooling layer (setWindowReader), so that their kernels keep that
// output in the caches for it (the last on one thread only). Those that one
// grouped convolution of stride 1 and more than one tap reads are told that
// (setGroupedWindowReader): kept on one thread where the member gains by it.
#pragma once

namespace tovra {
namespace core {
class Graph;

namespace fuse {

void link_depthwise_readers(Graph& graph);

}  // namespace fuse
}  // namespace core
}  // namespace tovra
