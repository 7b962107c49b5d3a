// The CUDA module's kernels at 1M, 16M and 64M elements in both storage
// types, next to cudaMemcpy device to device of the same bytes, which sets
// the bandwidth they aim for: copy, cast, the NCHW <-> NHWC transpose,
// element-wise sum with a per-channel operand, linear resize 2x, softmax
// over C and over W, layer norm with rows of 768 and 4096, and the half
// NHWC instance normalisation next to cuDNN's per-instance batch
// normalisation of the same tensor. Bytes per second count one read and one
// write of the output's elements; times are the device's (CUDA events).
// Module-level: 2-D convolution on ResNet-50 layer shapes through the
// module's handles, NCHW against NHWC in FP16 where the device has tensor
// cores, and the preparation of a first handle (measurement) against a
// cache hit (wall time). Layer handles: GEMM through the strided call, the
// loop of 12 single calls and the pointer tables next to one bare strided
// cuBLAS call, the one-row matrix-vector path, instance normalisation on the
// float module's per-instance cuDNN loop and the half module's NHWC kernels,
// mean-variance normalisation over W and H, and reductions with and without
// their element-wise step.
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include <benchmark/benchmark.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <cudnn.h>

#include "dnn/cuda/CudaExports.h"
#include "dnn/cuda/CudaKernels.h"
#include "dnn/cuda/CudaModule.h"
#include "dnn/cuda/CudaModuleTranspose.h"
#include "dnn/cuda/CudaNormalizationFunctions.h"

namespace {

using namespace tovra::dnn::cuda;

// Every size is a power of two, so the fixed extents below divide it without a remainder: 1M
// elements over 64 channels of width 256 give height 64, and over 64 channels of width 512 give
// height 32. The rows of 768 in the layer norm are the exception. A new size has to be a multiple
// of 64 * 512 and of 4 * 64 * 256, or the integer divisions cut the shapes short.
constexpr long kSizes[] = {1L << 20, 16L << 20, 64L << 20};

// Two device arrays of n elements, a scratch of `extra` bytes (zeroed, for
// the families' operands, scales and statistics) and a pair of events
// around each run.
template <typename T>
class DeviceRun {
public:
    explicit DeviceRun(size_t n, size_t extra = 0) : n_(n) {
        // The chain stops at the first failure, and the members after it keep their null values,
        // so ok() must be checked before any pointer is used. The added 16 bytes keep the scratch
        // a real allocation when extra is 0. The source and the scratch are zeroed, the
        // destination is left as allocated.
        ok_ = cudaMalloc(&source_, n * sizeof(T)) == cudaSuccess && cudaMalloc(&destination_, n * sizeof(T)) == cudaSuccess &&
              cudaMalloc(&extra_, extra + 16) == cudaSuccess && cudaMemset(extra_, 0, extra + 16) == cudaSuccess &&
              cudaMemset(source_, 0, n * sizeof(T)) == cudaSuccess && cudaEventCreate(&start_) == cudaSuccess &&
              cudaEventCreate(&stop_) == cudaSuccess;
    }
    ~DeviceRun() {
        cudaFree(source_);
        cudaFree(destination_);
        cudaFree(extra_);
        cudaEventDestroy(start_);
        cudaEventDestroy(stop_);
    }
    bool ok() const { return ok_; }
    T* source() const { return static_cast<T*>(source_); }
    T* destination() const { return static_cast<T*>(destination_); }
    void* extra() const { return extra_; }

    // Times one call of work on stream 0; false when it or the device failed.
    template <class Work>
    bool time(benchmark::State& state, Work work) {
        // Both events go on stream 0, so the work has to be queued there as well. Work queued on
        // another stream would not lie between the two marks.
        cudaEventRecord(start_, 0);
        const cudaError_t status = work();
        cudaEventRecord(stop_, 0);
        // Waiting for the second event also covers the first, which was recorded earlier on the
        // same stream. Both must have completed before the elapsed time can be read.
        if (status != cudaSuccess || cudaEventSynchronize(stop_) != cudaSuccess) {
            state.SkipWithError(cudaGetErrorString(status));
            return false;
        }
        float ms = 0.0f;
        cudaEventElapsedTime(&ms, start_, stop_);
        // CUDA reports milliseconds and the benchmark library takes seconds, so 2.5 ms is passed
        // as 0.0025. The value counts because the registrations ask for manual time.
        state.SetIterationTime(ms / 1000.0);
        return true;
    }

    void finish(benchmark::State& state) {
        // One read and one write of n elements: 1M floats count as 8,388,608 bytes per iteration
        // and 1M halves as 4,194,304. The iteration count is final after the loop, which is why
        // runWith calls this last.
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n_ * sizeof(T)));
    }

private:
    size_t n_;
    bool ok_ = false;
    void* source_ = nullptr;
    void* destination_ = nullptr;
    void* extra_ = nullptr;
    cudaEvent_t start_ = nullptr;
    cudaEvent_t stop_ = nullptr;
};

// T cannot be deduced and is named by the caller, while the two callables are deduced. The size
// comes from the benchmark's first argument, so each benchmark that goes through here has to be
// registered with Arg. Prepare runs once, after the scratch is zeroed and before anything is
// timed, and a false result from it skips the benchmark just as a failed allocation does.
template <typename T, class Work, class Prepare>
void runWith(benchmark::State& state, size_t extra, Work work, Prepare prepare) {
    const size_t n = size_t(state.range(0));
    DeviceRun<T> device(n, extra);
    if (!device.ok() || !prepare(device.extra())) {
        state.SkipWithError("cannot allocate device memory");
        return;
    }
    // A failed run has already marked the state as skipped, so the function leaves without
    // reporting a throughput.
    for (auto _ : state)
        if (!device.time(state, [&] { return work(n, device.source(), device.destination(), device.extra()); }))
            return;
    device.finish(state);
}

// For families that can work from a scratch of zeros: the preparation does nothing and reports
// success.
template <typename T, class Work>
void runWith(benchmark::State& state, size_t extra, Work work) {
    runWith<T>(state, extra, work, [](void*) { return true; });
}

// For families without operands: the scratch is asked for with 0 bytes and its pointer is dropped
// before work is called.
template <typename T, class Work>
void run(benchmark::State& state, Work work) {
    runWith<T>(state, 0, [&](size_t n, T* source, T* destination, void*) { return work(n, source, destination); });
}

template <typename T>
void BM_RuntimeCopy(benchmark::State& state) {
    // The yardstick goes through the same events and the same byte count as the kernels, so its
    // figure can be set directly beside theirs at each size and type.
    run<T>(state, [](size_t n, T* source, T* destination) {
        return cudaMemcpyAsync(destination, source, n * sizeof(T), cudaMemcpyDeviceToDevice, 0);
    });
}

template <typename T>
void BM_KernelCopy(benchmark::State& state) {
    // The source comes before the destination here, the reverse of the cast call below. With both
    // pointers of type T*, a swap would still compile.
    run<T>(state, [](size_t n, T* source, T* destination) { return cudaMemcpyCall(unsigned(n), source, destination); });
}

template <typename T>
void BM_CastToInt8(benchmark::State& state) {
    run<T>(state, [](size_t n, T* source, T* destination) {
        return cudaCastForwardCall(unsigned(n), destination, source, 3);
    });
}

// 64 channels of square-ish planes, N 1.
template <typename T>
void transposeBench(benchmark::State& state, bool toNhwc) {
    run<T>(state, [toNhwc](size_t n, T* source, T* destination) {
        // For 1M elements the height is 1048576 / 16384 = 64.
        const unsigned c = 64, w = 256, h = unsigned(n / (c * w));
        // Extents are listed from the fastest-moving one outwards, so NCHW starts with w and NHWC
        // with c. Both describe the same n elements.
        const uint4 nchw = make_uint4(w, h, c, 1), nhwc = make_uint4(c, w, h, 1);
        // The permutation has to match the order in which the two shapes are passed. The reverse
        // direction swaps the shapes and takes the other permutation.
        const TransposeStrides strides = toNhwc ? transposeStrides(nchw, nhwc, kPermNchwToNhwc)
                                                : transposeStrides(nhwc, nchw, kPermNhwcToNchw);
        return cudaTransposeCall(int(n), source, destination, strides.permutedSource, strides.destination);
    });
}

template <typename T>
void BM_TransposeNchwToNhwc(benchmark::State& state) {
    transposeBench<T>(state, true);
}

template <typename T>
void BM_TransposeNhwcToNchw(benchmark::State& state) {
    transposeBench<T>(state, false);
}

// Sum of an NCHW tensor (64 channels) and a per-channel operand: the
// broadcast kernel.
template <typename T>
void BM_EltwiseSumBroadcast(benchmark::State& state) {
    // The scratch is the operand itself, one element for each of the 64 channels, all zero.
    runWith<T>(state, 64 * sizeof(T), [](size_t n, T* source, T* destination, void* extra) {
        const unsigned c = 64, w = 256, h = unsigned(n / (c * w));
        // The first stride set walks the full tensor: at 1M elements, with h = 64, it is 1, 256,
        // 16384 and 1048576. The second has a step on the channel index alone, so every x and y of
        // channel 5 reads operand element 5. The 64 in the scratch size and c have to stay equal.
        return cudaEltwiseSumForwardCall(int(n), destination, source, static_cast<T*>(extra), make_uint3(w, h, c),
                                         make_uint4(1, w, w * h, w * h * c), make_uint4(0, 0, 1, 0));
    });
}

// Linear 2x on H and W, half-pixel: the input is a quarter of the output.
template <typename T>
void BM_ResizeLinear2x(benchmark::State& state) {
    runWith<T>(
        state, 2 * sizeof(T),
        [](size_t n, T* source, T* destination, void* extra) {
            // These are the output's extents. At 1M elements the output is 512 x 32 x 64 and the
            // input 256 x 16 x 64, which is 262,144 elements, so the call needs just the first
            // quarter of the source array. The throughput still counts n elements read.
            const int c = 64, w = 512, h = int(n / (size_t(c) * w));
            const int input[4] = {w / 2, h / 2, c, 1}, output[4] = {w, h, c, 1};
            return cudaResizeCall(int(n), static_cast<const T*>(source), static_cast<const T*>(extra), destination,
                                  input, 2, output, 1, 0, 0);
        },
        [](void* extra) {
            // The scratch starts as zeros, and a scale of zero describes no resize, so the factors
            // for H and W are copied in before the first run. They are stored in T, which makes
            // the copy 8 bytes for float and 4 for half, exactly the extra size requested above.
            const T two[2] = {T(2.0f), T(2.0f)};
            return cudaMemcpy(extra, two, sizeof(two), cudaMemcpyHostToDevice) == cudaSuccess;
        });
}

// Softmax over C (64 channels, inner H * W) and over W (rows of 256).
template <typename T>
void softmaxBench(benchmark::State& state, bool overChannels) {
    const size_t n = size_t(state.range(0));
    // The scratch holds one element for each 32 elements of the tensor, and the same 32 goes to
    // the call, so the two should change together. At 1M elements that is 32,768: over C there are
    // 16,384 lines of 64 with two groups of 32 each, and over W 4,096 rows of 256 with eight
    // groups each.
    runWith<T>(state, n / 32 * sizeof(T), [overChannels](size_t n, T* source, T* destination, void* extra) {
        // An inner extent of 1 makes the axis the contiguous one. Over C, neighbours on the axis
        // lie n / 64 elements apart, which is 16,384 at 1M.
        const int inner = overChannels ? int(n / 64) : 1, axis = overChannels ? 64 : 256;
        return cudaSoftMaxCall(int(n), source, inner, axis, 32, static_cast<T*>(extra), destination);
    });
}

template <typename T>
void BM_SoftmaxOverC(benchmark::State& state) {
    softmaxBench<T>(state, true);
}

template <typename T>
void BM_SoftmaxOverW(benchmark::State& state) {
    softmaxBench<T>(state, false);
}

template <typename T>
void layerNormBench(benchmark::State& state, int length) {
    // The scratch carries two arrays of one row's length, the scale first and the second operand
    // directly behind it at scale + length. Both are zero.
    runWith<T>(state, 2 * size_t(length) * sizeof(T), [length](size_t n, T* source, T* destination, void* extra) {
        const T* scale = static_cast<const T*>(extra);
        // The row count is rounded down: 1M elements make 1,365 rows of 768, which cover 1,048,320
        // elements and leave the last 256 untouched, while rows of 4096 fit exactly at 256. The
        // null pointers are cast because a bare nullptr carries no element type from which T could
        // be found.
        return cudaLayerNormalizationForwardCall(int(n / size_t(length)), length, 1e-5f, destination,
                                                 static_cast<T*>(nullptr), static_cast<T*>(nullptr),
                                                 static_cast<const T*>(source), scale, scale + length);
    });
}

template <typename T>
void BM_LayerNorm768(benchmark::State& state) {
    layerNormBench<T>(state, 768);
}

template <typename T>
void BM_LayerNorm4096(benchmark::State& state) {
    layerNormBench<T>(state, 4096);
}

// Instance normalisation of 4 instances of 64 channels, rows of 256.
constexpr unsigned kInstanceBatch = 4, kInstanceChannels = 64, kInstanceWidth = 256;

// NHWC: scale, bias, statistics and the partial sums in the scratch.
void BM_InstanceNormNHWC(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    // One instance row takes 4 * 64 * 256 = 65,536 elements across the batch, so 1M elements give
    // a height of 16.
    const unsigned h = unsigned(n / (kInstanceBatch * kInstanceChannels * kInstanceWidth));
    const uint4 shape = make_uint4(kInstanceChannels, kInstanceWidth, h, kInstanceBatch);
    // Computed before the run because its results size the scratch. The pair 4 and 32 is passed
    // again to the kernel call below and has to be the same there, or the kernel would work with a
    // division other than the one the memory was sized for.
    const InstanceNormShape s = instanceNormShape(shape, 4, 32);
    const size_t scratch = 2 * size_t(s.I) * sizeof(float);
    runWith<__half>(state, 128 * sizeof(__half) + scratch + instanceNormWorkspaceBytes(s),
                    [&](size_t n, __half* source, __half* destination, void* extra) {
                        __half* params = static_cast<__half*>(extra);
                        // The 128 halves take 256 bytes, so the floats behind them stay aligned.
                        float* statistics = reinterpret_cast<float*>(params + 128);
                        return cudaInstanceNormalizationNHWCCall(int(n), destination, source, params,
                                                                 params + kInstanceChannels,
                                                                 shape, 4, 32, 1e-5f, statistics, statistics + 2 * s.I);
                    });
}

// The cuDNN road for the same tensor in NCHW: batch normalisation in
// training mode once per instance, each a batch of one, 1 x C x H x W.
// cuDNN 9 marks this interface as deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_InstanceNormCudnnLoop(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const int c = int(kInstanceChannels), w = int(kInstanceWidth);
    const int h = int(n / (size_t(kInstanceBatch) * c * w));
    cudnnHandle_t handle = nullptr;
    cudnnTensorDescriptor_t data = nullptr, parameters = nullptr;
    // The data is half but the parameters are described as float, which is what cuDNN expects for
    // batch normalisation of half data. Spatial mode takes one scale and one bias per channel,
    // hence 1 x C x 1 x 1.
    if (cudnnCreate(&handle) != CUDNN_STATUS_SUCCESS || cudnnCreateTensorDescriptor(&data) != CUDNN_STATUS_SUCCESS ||
        cudnnCreateTensorDescriptor(&parameters) != CUDNN_STATUS_SUCCESS ||
        cudnnSetTensor4dDescriptor(data, CUDNN_TENSOR_NCHW, CUDNN_DATA_HALF, 1, c, h, w) != CUDNN_STATUS_SUCCESS ||
        cudnnSetTensor4dDescriptor(parameters, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, c, 1, 1) !=
            CUDNN_STATUS_SUCCESS) {
        // A failed setup does not return here: both branches go on to the cleanup at the end,
        // which is also why the handle and the descriptors start as null.
        state.SkipWithError("cannot set up cuDNN");
    } else {
        runWith<__half>(state, 2 * size_t(c) * sizeof(float), [&](size_t, __half* source, __half* destination, void* extra) {
            const float alpha = 1.0f, beta = 0.0f;
            const float* scale = static_cast<const float*>(extra);
            // Elements of one instance: 64 * 16 * 256 = 262,144 at 1M, so the four calls cover the
            // whole tensor.
            const size_t stride = size_t(c) * h * w;
            // With a batch of one, the mean and variance that training mode takes over N, H and W
            // are those of a single instance, which makes this an instance normalisation. The null
            // pointers mean that no running or saved statistics are kept. All four calls fall
            // inside one timed run, and a cuDNN failure is turned into a CUDA error because the
            // timer understands no other status.
            for (unsigned i = 0; i < kInstanceBatch; ++i)
                if (cudnnBatchNormalizationForwardTraining(handle, CUDNN_BATCHNORM_SPATIAL, &alpha, &beta, data,
                                                           source + i * stride, data, destination + i * stride,
                                                           parameters, scale, scale + c, 1.0, nullptr, nullptr, 1e-5,
                                                           nullptr, nullptr) != CUDNN_STATUS_SUCCESS)
                    return cudaErrorUnknown;
            return cudaSuccess;
        });
    }
    cudnnDestroyTensorDescriptor(parameters);
    cudnnDestroyTensorDescriptor(data);
    cudnnDestroy(handle);
}
#pragma GCC diagnostic pop

// ResNet-50 convolutions: channels in, out, extent, kernel, stride.
struct ConvolutionShape {
    unsigned c, k, hw, r, stride;
};
constexpr ConvolutionShape kResNetShapes[] = {
    {64, 64, 56, 3, 1}, {64, 256, 56, 1, 1}, {128, 128, 28, 3, 1}, {256, 256, 14, 3, 1}, {512, 512, 7, 3, 1},
    {256, 512, 56, 1, 2}};

// Modules come from a factory function and have to go back through its counterpart, so a plain
// delete is replaced.
struct ModuleDeleter {
    void operator()(tovra::dnn::DnnAcceleratorModule* module) const { destroyDnnAcceleratorInstance(module); }
};
using ModulePtr = std::unique_ptr<tovra::dnn::DnnAcceleratorModule, ModuleDeleter>;

// Takes the first accelerator whose FP16 flag equals the request and creates that one alone. The
// comparison with 0 turns the masked bit into a bool first, since the bit itself need not be 1.
// The result is null when no accelerator matches, so each caller checks it and skips.
ModulePtr moduleOf(bool half) {
    int count = 0;
    getAcceleratorCount(&count);
    for (int i = 0; i < count; ++i) {
        _DnnAcceleratorSpec spec{};
        getAcceleratorSpec(&spec, i);
        if (((spec.flags & tovra::dnn::DNN_ACCELERATOR_SPEC_FLAG_FP16) != 0) == half)
            return ModulePtr(createDnnAcceleratorInstance(spec.id));
    }
    return nullptr;
}

tovra::dnn::_DnnShape shapeOf(unsigned n, unsigned c, unsigned h, unsigned w) {
    // Extents run from the innermost outwards, the reverse of the parameter order, and are
    // followed by the element count: shapeOf(1, 64, 56, 56) starts with 56, 56, 64, 1 and 200704.
    return tovra::dnn::_DnnShape{w, h, c, n, n * c * h * w, 4};
}

// The memories of one layer at batch 1.
struct ConvolutionLayer {
    tovra::dnn::MemoryRef source, weight, bias, destination;
    unsigned pads[2], strides[2], dilations[2] = {1, 1};
    ConvolutionLayer(tovra::dnn::DnnAcceleratorModule& m, const ConvolutionShape& s) {
        // The padding is r / 2 at both ends, so a 3x3 kernel at stride 1 keeps the extent: (56 + 2
        // - 3) / 1 + 1 = 56. The 1x1 kernel at stride 2 has no padding and halves it: (56 - 1) / 2
        // + 1 = 28 in integer division.
        const unsigned out = (s.hw + 2 * (s.r / 2) - s.r) / s.stride + 1;
        source = m.createMemory(shapeOf(1, s.c, s.hw, s.hw));
        // The output channels take the batch position of the weight, one filter of c x r x r for
        // each.
        weight = m.createMemory(shapeOf(s.k, s.c, s.r, s.r));
        bias = m.createMemory(shapeOf(1, s.k, 1, 1));
        destination = m.createMemory(shapeOf(1, s.k, out, out));
        pads[0] = pads[1] = s.r / 2;
        strides[0] = strides[1] = s.stride;
    }
    tovra::dnn::HandleRef prepare(tovra::dnn::DnnAcceleratorModule& m) {
        // The same pads serve both ends of each axis, in line with the symmetric padding in the
        // destination's extent.
        return m.createConvolution2DHandle(destination, source, weight, bias, pads, pads, strides, dilations, 1,
                                           tovra::dnn::ArgsRef{});
    }
};

// Runs a layer whose cached choice is put in first: algorithm 1 with the
// tensor-op math type in the layout given.
template <typename T>
void BM_Convolution(benchmark::State& state, ConvolutionShape shape, cudnnTensorFormat_t format) {
    // Declared ahead of the layer, so the module is destroyed after the memories it created. The
    // cast gives access to members of the concrete class, and a null module or one of another
    // element type ends in the same skip.
    ModulePtr module = moduleOf(std::is_same<T, __half>::value);
    auto* cuda = module ? dynamic_cast<CudaModule<T>*>(module.get()) : nullptr;
    if (!cuda) return state.SkipWithError("no module of this precision");
    if (format == CUDNN_TENSOR_NHWC && !cuda->tensorOp) return state.SkipWithError("no NHWC trial on this device");
    ConvolutionLayer layer(*module, shape);
    const unsigned pads[2] = {shape.r / 2, shape.r / 2}, strides[2] = {shape.stride, shape.stride},
                   dilations[2] = {1, 1};
    // This has to come before the layer is prepared. The shapes, pads, strides, dilations and data
    // type identify the entry, so they repeat the layer's own values; with a different one the
    // preparation would not find this choice, and the run would not show the requested layout.
    cuda->resource.lock()->setConvolutionAlgorithm(
        CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM, CUDNN_TENSOR_OP_MATH, format,
        cuda->getMemoryShape(layer.source), cuda->getMemoryShape(layer.weight), pads[0], pads[1], strides[0],
        strides[1], dilations[0], dilations[1], cuda->dataType, 1);
    const tovra::dnn::HandleRef handle = layer.prepare(*module);
    cudaEvent_t start, stop;
    cudaEventCreate(&start);
    cudaEventCreate(&stop);
    for (auto _ : state) {
        cudaEventRecord(start, 0);
        module->convolution(handle);
        cudaEventRecord(stop, 0);
        // The elapsed time can be read once the second event has completed, so each iteration
        // waits for its own convolution before the next is queued.
        cudaEventSynchronize(stop);
        float ms = 0;
        cudaEventElapsedTime(&ms, start, stop);
        state.SetIterationTime(ms / 1000.0);
    }
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
}

// The first preparation of a fresh geometry measures; the second takes the
// cache and makes no Find call.
template <typename T>
void BM_ConvolutionPreparation(benchmark::State& state, bool cacheHit) {
    ModulePtr module = moduleOf(std::is_same<T, __half>::value);
    if (!module) return state.SkipWithError("no module of this precision");
    // Another source height for every first preparation, so that each one misses.
    unsigned height = 60;
    // The timer is stopped around everything except the one prepare call, because this benchmark
    // reports host time and not the time between device events.
    for (auto _ : state) {
        state.PauseTiming();
        // The extent is used for both height and width. The counter advances just in the measuring
        // case, which starts at 60 and so stays clear of the 56 used for the hit.
        ConvolutionLayer layer(*module, ConvolutionShape{64, 64, cacheHit ? 56 : height++, 3, 1});
        // An untimed preparation puts the geometry into the cache. Its handle is given back at
        // once, since the timed call needs the stored choice and not the handle.
        if (cacheHit) module->destroyHandle(layer.prepare(*module));
        // Drains the work queued so far, so that the timed preparation does not wait for it.
        cudaDeviceSynchronize();
        state.ResumeTiming();
        const tovra::dnn::HandleRef handle = layer.prepare(*module);
        state.PauseTiming();
        module->destroyHandle(handle);
        // The timer must be running when the loop comes round, since the next iteration begins by
        // pausing it.
        state.ResumeTiming();
    }
}

// --- Layer handles ----------------------------------------------------------------
// Whole runs of the module's handles, timed by events around one run.

template <typename Run>
void timeRuns(benchmark::State& state, Run run) {
    // The counterpart of DeviceRun::time for handles: run returns no status, so a device failure
    // shows up when the second event is waited for. The loop is left with break and not with
    // return, so the events are still destroyed.
    cudaEvent_t start, stop;
    cudaEventCreate(&start);
    cudaEventCreate(&stop);
    for (auto _ : state) {
        cudaEventRecord(start, 0);
        run();
        cudaEventRecord(stop, 0);
        if (cudaEventSynchronize(stop) != cudaSuccess) {
            state.SkipWithError("device failure");
            break;
        }
        float ms = 0;
        cudaEventElapsedTime(&ms, start, stop);
        state.SetIterationTime(ms / 1000.0);
    }
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
}

// Products of 256 x 256 matrices: (z, w) extents of A, B and the destination.
struct GemmShape {
    // m is the row count of A and of the destination. The other matrix extents are fixed at 256 in
    // BM_Gemm, and dz * dw is the number of products.
    const char* name;
    unsigned m, az, aw, bz, bw, dz, dw;
};
// In the second and third shapes A has a w extent of 1 against 2 in B, so each matrix of A serves
// two products: 6 * 2 = 12 and 7 * 2 = 14. The first shape has as many products as the second but
// pairs the matrices one to one, so the two can be compared directly.
constexpr GemmShape kGemmShapes[] = {
    {"strided_12", 256, 12, 1, 12, 1, 12, 1},
    {"loop_12", 256, 6, 1, 6, 2, 6, 2},
    {"pointer_tables_14", 256, 7, 1, 7, 2, 7, 2},
    {"gemv_m1_strided_12", 1, 12, 1, 12, 1, 12, 1},
};

template <typename T>
void BM_Gemm(benchmark::State& state, GemmShape s) {
    ModulePtr module = moduleOf(std::is_same<T, __half>::value);
    if (!module) return state.SkipWithError("no module of this precision");
    const unsigned n = 256, k = 256;
    // A is m x k and B is k x n, with the column count as the innermost extent. The fifth value is
    // the element count and has to equal the product of the extents before it.
    const auto a = module->createMemory(tovra::dnn::_DnnShape{k, s.m, s.az, s.aw, k * s.m * s.az * s.aw, 4});
    const auto b = module->createMemory(tovra::dnn::_DnnShape{n, k, s.bz, s.bw, n * k * s.bz * s.bw, 4});
    const auto d = module->createMemory(tovra::dnn::_DnnShape{n, s.m, s.dz, s.dw, n * s.m * s.dz * s.dw, 4});
    const auto handle = module->createGemmHandle(d, a, b, {}, 1.0f, 0.0f, false, false);
    timeRuns(state, [&] { module->gemm(handle); });
    // A multiplication and an addition per inner step: one product of 256 x 256 matrices takes
    // 33,554,432 operations, and twelve take about 0.403 billion. The rate flag divides the total
    // by the measured device time.
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * s.m * n * k * s.dz * s.dw * double(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
}

// One bare strided-batched cuBLAS call of the strided shape, on the module's
// cuBLAS handle: the figure the strided path aims to stay within 5% of.
void BM_BareCublasStrided(benchmark::State& state) {
    ModulePtr module = moduleOf(false);
    auto* cuda = module ? dynamic_cast<CudaModule<float>*>(module.get()) : nullptr;
    if (!cuda) return state.SkipWithError("no FP32 module");
    const int n = 256, batch = 12;
    const auto a = module->createMemory(shapeOf(1, batch, n, n)), b = module->createMemory(shapeOf(1, batch, n, n));
    const auto d = module->createMemory(shapeOf(1, batch, n, n));
    module->destroyHandle(module->createGemmHandle(d, a, b, {}, 1.0f, 0.0f, false, false));
    const float* pa = CudaModule<float>::mem_cast(a)->get();
    const float* pb = CudaModule<float>::mem_cast(b)->get();
    float* pd = CudaModule<float>::mem_cast(d)->get();
    const float one = 1.0f, zero = 0.0f;
    // Distance in elements between consecutive matrices, 65,536 here. The cast comes before the
    // product, so the multiplication is done in 64 bits.
    const long long stride = (long long)n * n;
    timeRuns(state, [&] {
        // B is passed first and A second: cuBLAS reads matrices by columns while these are stored
        // by rows, and the transpose of A * B is the product of the transposes in reverse order.
        // With square matrices every leading dimension is n.
        cublasSgemmStridedBatched(cuda->cublasHandle, CUBLAS_OP_N, CUBLAS_OP_N, n, n, n, &one, pb, n, stride, pa, n,
                                  stride, &zero, pd, n, stride, batch);
    });
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n * batch * double(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
}

// (4, 64, 56, 56): the float module's one cuDNN call per instance against
// the half module's NHWC kernels over the whole tensor.
template <typename T>
void BM_InstanceNormHandle(benchmark::State& state) {
    constexpr bool half = std::is_same<T, __half>::value;
    ModulePtr module = moduleOf(half);
    if (!module) return state.SkipWithError("no module of this precision");
    const auto src = module->createMemory(shapeOf(4, 64, 56, 56)), dst = module->createMemory(shapeOf(4, 64, 56, 56));
    const auto scale = module->createMemory(shapeOf(1, 1, 1, 64)), bias = module->createMemory(shapeOf(1, 1, 1, 64));
    // The layout is set on the source before the handle is created, so that the handle is made for
    // an NHWC input. The float module keeps the layout its memories were created with.
    if (half) CudaModule<T>::mem_cast(src)->setFormat(CUDNN_TENSOR_NHWC);
    const auto handle = module->createInstancenormalizationHandle(dst, src, scale, bias, 1e-5f);
    timeRuns(state, [&] { module->instancenormalization(handle); });
    // One read and one write of 802,816 elements, which is 6,422,528 bytes per run in float and
    // half of that in half. The leading 64-bit factor keeps the whole product in 64 bits.
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 4 * 64 * 56 * 56 * int64_t(sizeof(T)));
}

// Mean-variance normalisation over {W, H} of (1, 64, 112, 112) on the kernel road.
template <typename T>
void BM_MeanVarianceWH(benchmark::State& state) {
    ModulePtr module = moduleOf(std::is_same<T, __half>::value);
    if (!module) return state.SkipWithError("no module of this precision");
    const auto src = module->createMemory(shapeOf(1, 64, 112, 112)), dst = module->createMemory(shapeOf(1, 64, 112, 112));
    // The two axis flags are combined into one mask and stand for W and H, so each of the 64
    // channels is normalised over its own 112 x 112 plane.
    const auto handle = module->createNormalizationHandle(dst, src, tovra::dnn::DNN_AXIS_X | tovra::dnn::DNN_AXIS_Y,
                                                          tovra::dnn::DnnNormalizeMode(2));
    timeRuns(state, [&] { module->normalization(handle); });
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 64 * 112 * 112 * int64_t(sizeof(T)));
}

// Reductions of (1, 64, 112, 112): sum over C alone, sum of squares over C
// with its squaring step, and L2 over nothing with its absolute-value step.
template <typename T>
void BM_Reduce(benchmark::State& state, tovra::dnn::DnnReduceMode mode, unsigned mask) {
    ModulePtr module = moduleOf(std::is_same<T, __half>::value);
    if (!module) return state.SkipWithError("no module of this precision");
    const auto src = module->createMemory(shapeOf(1, 64, 112, 112));
    // A non-zero mask here means the channel axis, which shrinks to 1. With mask 0 no axis is
    // reduced and the destination keeps the source's shape, so another mask would need its own
    // destination shape.
    const auto dst = module->createMemory(mask ? shapeOf(1, 1, 112, 112) : shapeOf(1, 64, 112, 112));
    const auto handle = module->createReduceHandle(dst, src, mode, true, mask);
    timeRuns(state, [&] { module->reduce(handle); });
    // Counts the input alone, 802,816 elements, because the output's size depends on the mask. The
    // figures are therefore not on the same scale as those that count a read and a write.
    state.SetBytesProcessed(int64_t(state.iterations()) * 64 * 112 * 112 * int64_t(sizeof(T)));
}

// The arguments after the function are stored with each registration and handed over when the
// benchmark runs. Manual time is required for all of these, as their times come from device
// events.
void registerLayerBenches() {
    for (const GemmShape& s : kGemmShapes) {
        benchmark::RegisterBenchmark((std::string("BM_Gemm<float>/") + s.name).c_str(), BM_Gemm<float>, s)
            ->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_Gemm<half>/") + s.name).c_str(), BM_Gemm<__half>, s)
            ->UseManualTime()->Unit(benchmark::kMicrosecond);
    }
    // Carries the same shape suffix as the first GEMM entry, so the two lines can be matched in
    // the output.
    benchmark::RegisterBenchmark("BM_BareCublasStrided<float>/strided_12", BM_BareCublasStrided)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_InstanceNormHandle<float>/cudnn_per_instance", BM_InstanceNormHandle<float>)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_InstanceNormHandle<half>/nhwc_kernels", BM_InstanceNormHandle<__half>)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_MeanVarianceWH<float>", BM_MeanVarianceWH<float>)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_MeanVarianceWH<half>", BM_MeanVarianceWH<__half>)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
    const struct {
        const char* name;
        tovra::dnn::DnnReduceMode mode;
        unsigned mask;
    } reductions[] = {{"sum_over_C", tovra::dnn::DNN_REDUCE_SUM, tovra::dnn::DNN_AXIS_Z},
                      {"sum_square_over_C", tovra::dnn::DNN_REDUCE_SUM_SQUARE, tovra::dnn::DNN_AXIS_Z},
                      {"l2_over_nothing", tovra::dnn::DNN_REDUCE_L2, 0}};
    for (const auto& r : reductions) {
        benchmark::RegisterBenchmark((std::string("BM_Reduce<float>/") + r.name).c_str(), BM_Reduce<float>, r.mode,
                                     r.mask)
            ->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_Reduce<half>/") + r.name).c_str(), BM_Reduce<__half>, r.mode,
                                     r.mask)
            ->UseManualTime()->Unit(benchmark::kMicrosecond);
    }
}

void registerAll() {
// The name is used twice, as text for the label and as the template to instantiate, with half in
// the label standing for __half. The library appends the argument and the timing mode to the
// label, so the size appears twice: BM_RuntimeCopy<float>/1048576/1048576/manual_time. Filters
// have to allow for that.
#define TOVRA_CUDA_BENCH(name)                                                                    \
    for (long n : kSizes) {                                                                       \
        benchmark::RegisterBenchmark((#name "<float>/" + std::to_string(n)).c_str(), name<float>) \
            ->Arg(n)->UseManualTime()->Unit(benchmark::kMicrosecond);                             \
        benchmark::RegisterBenchmark((#name "<half>/" + std::to_string(n)).c_str(), name<__half>) \
            ->Arg(n)->UseManualTime()->Unit(benchmark::kMicrosecond);                             \
    }
    TOVRA_CUDA_BENCH(BM_RuntimeCopy)
    TOVRA_CUDA_BENCH(BM_KernelCopy)
    TOVRA_CUDA_BENCH(BM_CastToInt8)
    TOVRA_CUDA_BENCH(BM_TransposeNchwToNhwc)
    TOVRA_CUDA_BENCH(BM_TransposeNhwcToNchw)
    TOVRA_CUDA_BENCH(BM_EltwiseSumBroadcast)
    TOVRA_CUDA_BENCH(BM_ResizeLinear2x)
    TOVRA_CUDA_BENCH(BM_SoftmaxOverC)
    TOVRA_CUDA_BENCH(BM_SoftmaxOverW)
    TOVRA_CUDA_BENCH(BM_LayerNorm768)
    TOVRA_CUDA_BENCH(BM_LayerNorm4096)
#undef TOVRA_CUDA_BENCH
    for (long n : kSizes) {
        // These two exist for half alone and are not templates, so the macro cannot register them.
        benchmark::RegisterBenchmark(("BM_InstanceNormNHWC<half>/" + std::to_string(n)).c_str(), BM_InstanceNormNHWC)
            ->Arg(n)->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_InstanceNormCudnnLoop<half>/" + std::to_string(n)).c_str(),
                                     BM_InstanceNormCudnnLoop)
            ->Arg(n)->UseManualTime()->Unit(benchmark::kMicrosecond);
    }
    for (const ConvolutionShape& s : kResNetShapes) {
        // Builds labels such as 64to64@56_3x3s1 or 256to512@56_1x1s2.
        const std::string name = std::to_string(s.c) + "to" + std::to_string(s.k) + "@" + std::to_string(s.hw) +
                                 "_" + std::to_string(s.r) + "x" + std::to_string(s.r) + "s" +
                                 std::to_string(s.stride);
        benchmark::RegisterBenchmark(("BM_Convolution<float>/NCHW/" + name).c_str(), BM_Convolution<float>, s,
                                     CUDNN_TENSOR_NCHW)
            ->UseManualTime()->Unit(benchmark::kMicrosecond);
        // The half module is registered in both layouts. Where the device has no tensor-op
        // support, the NHWC entry skips itself at run time.
        for (cudnnTensorFormat_t format : {CUDNN_TENSOR_NCHW, CUDNN_TENSOR_NHWC})
            benchmark::RegisterBenchmark(
                ("BM_Convolution<half>/" + std::string(format == CUDNN_TENSOR_NHWC ? "NHWC/" : "NCHW/") + name)
                    .c_str(),
                BM_Convolution<__half>, s, format)
                ->UseManualTime()->Unit(benchmark::kMicrosecond);
    }
    // No manual time here, as the cost of interest lies on the host. The fixed ten iterations also
    // bound the geometries of the measuring case, which uses the extents 60 to 69 in one run.
    for (bool hit : {false, true}) {
        const std::string what = hit ? "cache_hit" : "measured";
        benchmark::RegisterBenchmark(("BM_ConvolutionPreparation<float>/" + what).c_str(),
                                     BM_ConvolutionPreparation<float>, hit)
            ->Unit(benchmark::kMillisecond)->Iterations(10);
        benchmark::RegisterBenchmark(("BM_ConvolutionPreparation<half>/" + what).c_str(),
                                     BM_ConvolutionPreparation<__half>, hit)
            ->Unit(benchmark::kMillisecond)->Iterations(10);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    // A failed query and a count of zero end the same way, with a message and exit code 0, so a
    // machine without a device does not count as a failure. The check comes before any
    // registration or library setup.
    if (status != cudaSuccess || count <= 0) {
        std::printf("no CUDA device (cudaGetDeviceCount: %d, %s)\n", int(status),
                    status != cudaSuccess ? cudaGetErrorString(status) : "0 devices");
        return 0;
    }
    int device = 0;
    cudaDeviceProp properties{};
    // Adds the device's name and compute capability to the report's header. If either query fails,
    // the benchmarks run without that entry.
    if (cudaGetDevice(&device) == cudaSuccess && cudaGetDeviceProperties(&properties, device) == cudaSuccess)
        benchmark::AddCustomContext("cuda_device", std::string(properties.name) + " (" +
                                                       std::to_string(properties.major) + "." +
                                                       std::to_string(properties.minor) + ")");
    // Registration has to be complete before the run call, which picks from the registered list.
    // It stores entries without creating modules or allocating device memory; that happens inside
    // each benchmark.
    registerAll();
    registerLayerBenches();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
