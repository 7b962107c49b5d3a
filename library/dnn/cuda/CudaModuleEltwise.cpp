/*
 * Combines one or more inputs element by element in a single memory layout that is settled when
 * the handle is created. Creation totals the inputs' element counts per format, stores the winner
 * in the handle and sets it on the destination; the run fetches the inputs in that format and
 * launches kernels on them. The operation is looked up among both the unary and the binary
 * launchers, and a null result skips that path. Binary operations reduce a list of inputs
 * pairwise, with the destination carrying the intermediate result from one kernel to the next.
 */
#include "dnn/cuda/CudaModuleEltwise.h"

#include <unordered_map>

#include "dnn/cuda/CudaEltwiseFunctions.h"
#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

cudnnTensorFormat_t eltwiseFormat(const std::vector<std::pair<cudnnTensorFormat_t, unsigned>>& inputs) {
    std::unordered_map<int, unsigned> totals;
    for (const auto& [format, count] : inputs) totals[format] += count;
    cudnnTensorFormat_t best = CUDNN_TENSOR_NCHW;
    // Indexing inserts NCHW with a total of 0 if no input has it, so an empty list also ends in
    // NCHW. With NCHW at 100 elements, another format at 100 loses and one at 101 wins.
    unsigned most = totals[CUDNN_TENSOR_NCHW];
    for (const auto& [format, total] : totals)
        if (total > most) {
            best = cudnnTensorFormat_t(format);
            most = total;
        }
    return best;
}

// Three inputs give (0, 1), (-1, 2); fewer than two give no steps.
std::vector<std::pair<int, int>> eltwiseFoldSteps(unsigned inputs) {
    std::vector<std::pair<int, int>> steps;
    for (unsigned k = 1; k < inputs; ++k) steps.emplace_back(k == 1 ? 0 : kRunningResult, int(k));
    return steps;
}

template <typename T>
HandleRef CudaModule<T>::createEltwiseHandle(MemoryRef destinationRef, unsigned count, const MemoryRef* sourceRefs,
                                             DnnEltwiseOperation operation) {
    makeCurrent();
    const auto destination = mem_cast(destinationRef);
    // Declared outside the lambda because the chosen format is needed again once the handle is
    // registered.
    std::shared_ptr<EltwiseHandle> made;
    const HandleRef handle = registerHandle(handles, [&] {
        made = std::make_shared<EltwiseHandle>();
        made->operation = operation;
        made->destination = destinationRef;
        std::vector<std::pair<cudnnTensorFormat_t, unsigned>> inputs;
        for (unsigned i = 0; i < count; ++i) {
            const auto source = mem_cast(sourceRefs[i]);
            inputs.emplace_back(source->getFormat(), source->getLength());
            made->sources.push_back(sourceRefs[i]);
        }
        made->format = eltwiseFormat(inputs);
        return made;
    });
    // Done at creation as well as in the run: a handle created later with this memory as a source
    // reads its format when choosing its own.
    destination->setFormat(made->format);
    return handle;
}

namespace {

template <typename T>
using BinaryLauncher = cudaError_t (*)(int, T*, T*, T*, const uint3&, const uint4&, const uint4&);
template <typename T>
using UnaryLauncher = cudaError_t (*)(int, T*, T*);

// The cases are the numeric values of the enumeration, so renumbering it means changing them here
// too. Codes other than 0 to 5 give null.
template <typename T>
BinaryLauncher<T> binaryLauncher(DnnEltwiseOperation operation) {
    switch (unsigned(operation)) {
        case 0: return cudaEltwiseProdForwardCall<T>;
        case 1: return cudaEltwiseSumForwardCall<T>;
        case 2: return cudaEltwiseMaxForwardCall<T>;
        case 3: return cudaEltwiseDivForwardCall<T>;
        case 4: return cudaEltwiseSubForwardCall<T>;
        case 5: return cudaEltwiseMinForwardCall<T>;
        default: return nullptr;
    }
}

// Covers codes 6 to 10, disjoint from the binary ones, so at most one of the two lookups is
// non-null.
template <typename T>
UnaryLauncher<T> unaryLauncher(DnnEltwiseOperation operation) {
    switch (unsigned(operation)) {
        case 6: return cudaEltwiseExpForwardCall<T>;
        case 7: return cudaEltwiseLogForwardCall<T>;
        case 8: return cudaEltwiseSqrtForwardCall<T>;
        case 9: return cudaEltwiseCosForwardCall<T>;
        case 10: return cudaEltwiseSinForwardCall<T>;
        default: return nullptr;
    }
}

}  // namespace

template <typename T>
void CudaModule<T>::eltwise(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<EltwiseHandle>(handleRef);
    const auto destination = liveMemory<T>(handle->destination);
    destination->setFormat(handle->format);
    const uint4 d = destination->getRawShape();
    const uint3 extents = make_uint3(d.x, d.y, d.z);
    const int n = int(destination->getLength());
    // The inputs in the working format, held for the run.
    std::vector<std::shared_ptr<Memory>> held;
    // Plain pointers, usable because held keeps the owning memories alive until the run returns.
    std::vector<Memory*> inputs;
    for (const MemoryRef& sourceRef : handle->sources) {
        held.push_back(liveMemory<T>(sourceRef));
        inputs.push_back(&held.back()->getMemory(handle->format));
    }
    if (n > 0 && !inputs.empty()) {
        const UnaryLauncher<T> unary = unaryLauncher<T>(handle->operation);
        const BinaryLauncher<T> binary = binaryLauncher<T>(handle->operation);
        if (inputs.size() == 1 && unary) error_check(unary(n, destination->get(), inputs[0]->get()));
        if (binary)
            for (const auto& [a, b] : eltwiseFoldSteps(unsigned(inputs.size()))) {
                // From the second step on, the destination is both left operand and output.
                // Subtracting three inputs writes in0 - in1 first, then reads that back and writes
                // (in0 - in1) - in2. The strides are worked out per step because the left operand
                // changes.
                Memory& left = a == kRunningResult ? *destination : *inputs[a];
                Memory& right = *inputs[b];
                error_check(binary(n, destination->get(), left.get(), right.get(), extents,
                                   broadcastStrides(left.getRawShape()), broadcastStrides(right.getRawShape())));
            }
    }
    finishRun(destination);
}

// The template bodies are in this source file, so each element type has to be instantiated here
// for other files to link.
template HandleRef CudaModule<float>::createEltwiseHandle(MemoryRef, unsigned, const MemoryRef*, DnnEltwiseOperation);
template HandleRef CudaModule<__half>::createEltwiseHandle(MemoryRef, unsigned, const MemoryRef*,
                                                           DnnEltwiseOperation);
template void CudaModule<float>::eltwise(HandleRef);
template void CudaModule<__half>::eltwise(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
