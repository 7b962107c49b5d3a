/*
 * Cuts a tensor into consecutive slabs along one axis, with one kernel launch per output. The
 * shape check accepts only outputs that stay inside the source; creation then turns the shapes
 * into an offset and a size per output plus one common step. A run walks outputs and parts in
 * parallel, so the two lists must keep the same order and length.
 */
#include "dnn/cuda/CudaModuleSplit.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

std::vector<std::pair<unsigned, unsigned>> splitParts(DnnAxis axis, const uint4& s, const std::vector<uint4>& outputs,
                                                      unsigned& step) {
    const unsigned inner = innerSizeOf(axis, CUDNN_TENSOR_NCHW, s.w, s.z, s.y, s.x);
    // One step spans the whole axis with everything inside it. A source of (4, 3, 6, 2) cut along
    // DNN_AXIS_Z has inner 12 and step 72; outputs with 2 and 4 channels get the parts (0, 24) and
    // (24, 48).
    step = axisSizeOf(axis, s.w, s.z, s.y, s.x) * inner;
    std::vector<std::pair<unsigned, unsigned>> parts;
    parts.reserve(outputs.size());
    unsigned offset = 0;
    for (const uint4& o : outputs) {
        // The source's inner size serves for the outputs too, which relies on their extents
        // matching the source's off the axis, as canExecuteSplitShapes demands.
        const unsigned size = axisSizeOf(axis, o.w, o.z, o.y, o.x) * inner;
        parts.emplace_back(offset, size);
        offset += size;
    }
    return parts;
}

bool canExecuteSplitShapes(unsigned count, const _DnnShape* outputs, const _DnnShape& source, DnnAxis axis) {
    const bool oneAxis = axis == DNN_AXIS_X || axis == DNN_AXIS_Y || axis == DNN_AXIS_Z || axis == DNN_AXIS_W;
    if (!oneAxis || (count > 0 && !outputs)) return false;
    const unsigned s[4] = {source.x, source.y, source.z, source.w};
    // Summed in 64 bits, so that large extents cannot wrap round to a small total that seems to
    // fit.
    unsigned long long total = 0;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned o[4] = {outputs[i].x, outputs[i].y, outputs[i].z, outputs[i].w};
        for (unsigned a = 0; a < 4; ++a) {
            // Any other extent would read beyond the source.
            if ((1u << a) == unsigned(axis))
                total += o[a];
            else if (o[a] != s[a])
                return false;
        }
    }
    // The outputs need not use up the axis: with an extent of 6, sizes 2 and 3 pass and sizes 2
    // and 5 fail. No outputs at all pass too, with a total of 0.
    return total <= s[axis == DNN_AXIS_X ? 0 : axis == DNN_AXIS_Y ? 1 : axis == DNN_AXIS_Z ? 2 : 3];
}

template <typename T>
bool CudaModule<T>::canExecuteOnnxSplit(unsigned count, const Spec* outputs, Spec source, DnnAxis axis) {
    // Has to come before the loop, which reads the specs; the same test in canExecuteSplitShapes
    // would be too late.
    if (count > 0 && !outputs) return false;
    std::vector<_DnnShape> shapes;
    for (unsigned i = 0; i < count; ++i) shapes.push_back(outputs[i].shape);
    return canExecuteSplitShapes(count, shapes.data(), source.shape, axis);
}

template <typename T>
HandleRef CudaModule<T>::createOnnxSplitHandle(unsigned count, const MemoryRef* outputs, MemoryRef source,
                                               DnnAxis axis) {
    return registerHandle(handles, [&] {
        // The source's NCHW twin may be allocated here.
        makeCurrent();
        auto handle = std::make_shared<OnnxSplitHandle>();
        handle->src = source;
        handle->outputs.reserve(count);
        // Creation needs only the extents of the NCHW form; its contents are asked for with
        // getMemory at each run.
        const uint4 s = liveMemory<T>(source)->allocateMemory(CUDNN_TENSOR_NCHW).getNCHWShape();
        std::vector<uint4> shapes;
        for (unsigned i = 0; i < count; ++i) {
            const auto output = liveMemory<T>(outputs[i]);
            // Tagged before its shape is taken, so that splitParts sees every output in NCHW like
            // the source.
            output->setFormat(CUDNN_TENSOR_NCHW);
            shapes.push_back(output->getNCHWShape());
            handle->outputs.push_back(outputs[i]);
        }
        handle->parts = splitParts(axis, s, shapes, handle->step);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::onnxSplit(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<OnnxSplitHandle>(handleRef);
    const auto sourceMemory = liveMemory<T>(handle->src);
    // Fetched once, ahead of the loop, because all the launches read the same NCHW source.
    Memory& source = sourceMemory->getMemory(CUDNN_TENSOR_NCHW);
    for (size_t i = 0; i < handle->outputs.size(); ++i) {
        const auto output = liveMemory<T>(handle->outputs[i]);
        output->setFormat(CUDNN_TENSOR_NCHW);
        const auto& part = handle->parts[i];
        if (output->getLength() > 0)
            error_check(cudaOnnxSplitForwardCall(output->getLength(), source.get(), output->get(), part.first,
                                                 handle->step, part.second));
        // Marks each output as written, including an empty one that had no launch.
        output->update(false);
    }
    // One wait after the last launch rather than one per output; it needs a first output to wait
    // on, hence the test for an empty list.
    if (profileMode && !handle->outputs.empty()) sync(liveMemory<T>(handle->outputs[0]));
}

template bool CudaModule<float>::canExecuteOnnxSplit(unsigned, const Spec*, Spec, DnnAxis);
template bool CudaModule<__half>::canExecuteOnnxSplit(unsigned, const Spec*, Spec, DnnAxis);
template HandleRef CudaModule<float>::createOnnxSplitHandle(unsigned, const MemoryRef*, MemoryRef, DnnAxis);
template HandleRef CudaModule<__half>::createOnnxSplitHandle(unsigned, const MemoryRef*, MemoryRef, DnnAxis);
template void CudaModule<float>::onnxSplit(HandleRef);
template void CudaModule<__half>::onnxSplit(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
