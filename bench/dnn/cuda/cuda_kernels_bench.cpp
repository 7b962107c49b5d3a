// Copy, cast and the NCHW <-> NHWC transpose of the CUDA module's kernels,
// at 1M, 16M and 64M elements in both storage types, next to cudaMemcpy
// device to device, which sets the bandwidth they aim for. Bytes per second
// count every byte read and written; times are the device's (CUDA events).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "dnn/cuda/CudaKernels.h"
#include "dnn/cuda/CudaModuleTranspose.h"

namespace {

using namespace tovra::dnn::cuda;

constexpr long kSizes[] = {1L << 20, 16L << 20, 64L << 20};

// Two device arrays of n elements and a pair of events around each run.
template <typename T>
class DeviceRun {
public:
    explicit DeviceRun(size_t n) : n_(n) {
        ok_ = cudaMalloc(&source_, n * sizeof(T)) == cudaSuccess && cudaMalloc(&destination_, n * sizeof(T)) == cudaSuccess &&
              cudaMemset(source_, 0, n * sizeof(T)) == cudaSuccess && cudaEventCreate(&start_) == cudaSuccess &&
              cudaEventCreate(&stop_) == cudaSuccess;
    }
    ~DeviceRun() {
        cudaFree(source_);
        cudaFree(destination_);
        cudaEventDestroy(start_);
        cudaEventDestroy(stop_);
    }
    bool ok() const { return ok_; }
    T* source() const { return static_cast<T*>(source_); }
    T* destination() const { return static_cast<T*>(destination_); }

    // Times one call of work on stream 0; false when it or the device failed.
    template <class Work>
    bool time(benchmark::State& state, Work work) {
        cudaEventRecord(start_, 0);
        const cudaError_t status = work();
        cudaEventRecord(stop_, 0);
        if (status != cudaSuccess || cudaEventSynchronize(stop_) != cudaSuccess) {
            state.SkipWithError(cudaGetErrorString(status));
            return false;
        }
        float ms = 0.0f;
        cudaEventElapsedTime(&ms, start_, stop_);
        state.SetIterationTime(ms / 1000.0);
        return true;
    }

    void finish(benchmark::State& state) {
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n_ * sizeof(T)));
    }

private:
    size_t n_;
    bool ok_ = false;
    void* source_ = nullptr;
    void* destination_ = nullptr;
    cudaEvent_t start_ = nullptr;
    cudaEvent_t stop_ = nullptr;
};

template <typename T, class Work>
void run(benchmark::State& state, Work work) {
    const size_t n = size_t(state.range(0));
    DeviceRun<T> device(n);
    if (!device.ok()) {
        state.SkipWithError("cannot allocate device memory");
        return;
    }
    for (auto _ : state)
        if (!device.time(state, [&] { return work(n, device.source(), device.destination()); }))
            return;
    device.finish(state);
}

template <typename T>
void BM_RuntimeCopy(benchmark::State& state) {
    run<T>(state, [](size_t n, T* source, T* destination) {
        return cudaMemcpyAsync(destination, source, n * sizeof(T), cudaMemcpyDeviceToDevice, 0);
    });
}

template <typename T>
void BM_KernelCopy(benchmark::State& state) {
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
        const unsigned c = 64, w = 256, h = unsigned(n / (c * w));
        const uint4 nchw = make_uint4(w, h, c, 1), nhwc = make_uint4(c, w, h, 1);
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

void registerAll() {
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
#undef TOVRA_CUDA_BENCH
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess || count <= 0) {
        std::printf("no CUDA device (cudaGetDeviceCount: %d, %s)\n", int(status),
                    status != cudaSuccess ? cudaGetErrorString(status) : "0 devices");
        return 0;
    }
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
