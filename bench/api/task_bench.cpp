// The task APIs on one thread: image conversion (letterbox on the area
// average and bilinear kernels, the nearest stretch, gray equalisation) next
// to OpenCV's resize plus convertTo, and the detector's decoders alone on
// outputs already computed, reading them in place or from copies.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "api/detector.h"
#include "api/image_format.h"
#include "api/image_resize.h"
#include "api/task_handle.h"
#include "api/tovra.h"
#include "util/cpu_info.h"

#ifdef TOVRA_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Each image benchmark fills one synthetic RGBA buffer, then converts it again and again into a
// destination allocated before the loop, so only the conversion is timed. The decoder benchmarks
// build a DecodeSetup, whose constructor loads a model and runs it once, and hand it to runDecode,
// which calls the decoder repeatedly on those outputs. To force the copying path, runDecode
// replaces an entry in the call table behind networkCalls(), shared state that it has to put back
// before the next benchmark runs.
std::vector<uint8_t> rgbaImage(unsigned width, unsigned height) {
    std::vector<uint8_t> img(size_t(width) * height * 4);
    // i * 7 alone repeats every 256 bytes, and a 1920-pixel row is 7680 = 30 * 256 bytes, so all
    // rows would be identical. The i / 4099 term shifts the pattern by one every 4099 bytes: at i
    // = 4099 the value is 22 instead of 21.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 7 + i / 4099) & 0xff);
    return img;
}

// letterbox_convert of an RGBA image into a planar RGB 640 x 640 tensor.
void Letterbox(benchmark::State& state) {
    const unsigned w = static_cast<unsigned>(state.range(0)), h = static_cast<unsigned>(state.range(1));
    const auto img = rgbaImage(w, h);
    std::vector<float> dst(3 * 640 * 640);
    for (auto _ : state) {
        tovra::letterbox_convert(dst.data(), 640, 640, 3, img.data(), static_cast<int>(w * 4), w, h,
                                 TOVRA_IMAGE_FORMAT_RGBA, TOVRA_NETWORK_IMAGE_FORMAT_RGB,
                                 TOVRA_NETWORK_IMAGE_CHANNEL_FIRST, TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_FP32, true);
        benchmark::DoNotOptimize(dst.data());
    }
    // The label is worked out here from the width and the CPU flags, not reported by
    // letterbox_convert, so it has to follow any change to the kernel choice there. Width 1920
    // gives area average, 320 gives bilinear.
    const bool average = w > 640;
    const tovra::Util::CPUInfo& cpu = tovra::Util::CPUInfo::getInstance();
    state.SetLabel(!average ? (cpu.avx2 ? "bilinear, avx2 row blend" : "bilinear, portable")
                            : cpu.sse2 ? "area average, sse2" : "area average, portable");
}
BENCHMARK(Letterbox)->ArgNames({"w", "h"})->Args({1920, 1080})->Args({320, 240})->Unit(benchmark::kMillisecond);

// The two forms of the area-average kernel on the 1920 x 1080 -> 640 x 360 placement.
template <bool Sse2>
void AreaAverage(benchmark::State& state) {
    const auto img = rgbaImage(1920, 1080);
    std::vector<float> dst(3 * 640 * 640);
    // Fitting 1920 x 1080 into 640 x 640 scales by 1/3, giving 640 x 360; the 280 rows left over
    // are split evenly, hence the offset of 140.
    tovra::RESIZE_CONVERT_PARAM p{0, 140, 640, 360, 1920, 1080, 4, {0, 1, 2}, {0, 1, 2}, {}, {}};
    // About 1/255, which maps bytes 0 to 255 onto 0 to 1.
    for (int c = 0; c < 3; ++c) p.scale[c] = 0.00392156886f;
    for (auto _ : state) {
        (Sse2 ? tovra::downscale_average_tricolor_sse2 : tovra::downscale_average_tricolor_nosimd)(
            dst.data(), 1, 640, 640 * 640, img.data(), 1920 * 4, &p);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(AreaAverage, false)->Name("AreaAverage/portable")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(AreaAverage, true)->Name("AreaAverage/sse2")->Unit(benchmark::kMillisecond);

// The nearest stretch of the same images to 640 x 640; format 3 equalises gray.
void Nearest(benchmark::State& state) {
    const unsigned w = static_cast<unsigned>(state.range(0)), h = static_cast<unsigned>(state.range(1));
    const unsigned format = static_cast<unsigned>(state.range(2));
    const auto img = rgbaImage(w, h);
    std::vector<float> dst(3 * 640 * 640);
    for (auto _ : state) {
        // Gray output is one plane, so it needs only a third of dst, which is sized for the
        // three-plane case.
        const int channels = format == TOVRA_NETWORK_IMAGE_FORMAT_GRAY_EQUALIZE ? 1 : 3;
        if (tovra::convert(dst.data(), 640, 640, channels, img.data(), static_cast<int>(w * 4), w, h,
                           TOVRA_IMAGE_FORMAT_RGBA, format, TOVRA_NETWORK_IMAGE_CHANNEL_FIRST,
                           TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_FP32) != 0) {
            state.SkipWithError("refused");
            // SkipWithError does not leave the loop by itself, so the break is required.
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(Nearest)
    ->ArgNames({"w", "h", "format"})
    ->Args({1920, 1080, TOVRA_NETWORK_IMAGE_FORMAT_RGB})
    ->Args({320, 240, TOVRA_NETWORK_IMAGE_FORMAT_RGB})
    ->Args({1920, 1080, TOVRA_NETWORK_IMAGE_FORMAT_GRAY_EQUALIZE})
    ->Unit(benchmark::kMillisecond);

#ifdef TOVRA_BENCH_OPENCV
// cv::resize to the same placed size, then convertTo float with the same scale.
void OpenCvResize(benchmark::State& state) {
    cv::setNumThreads(1);
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto bytes = rgbaImage(w, h);
    // The Mat wraps the vector's memory without copying it, so bytes must outlive src and stay
    // unresized.
    const cv::Mat src(h, w, CV_8UC4, bytes.data());
    // The side with the smaller scale fills 640 and the other follows in integer arithmetic. For
    // 1920 x 1080, 640/1080 exceeds 640/1920, so the result is 640 x 360; 320 x 240 becomes 640 x
    // 480.
    const cv::Size placed =
        640.0f / h > 640.0f / w ? cv::Size(640, 640 * h / w) : cv::Size(640 * w / h, 640);
    cv::Mat resized, converted;
    const int mode = w > 640 ? cv::INTER_AREA : cv::INTER_LINEAR;
    for (auto _ : state) {
        cv::resize(src, resized, placed, 0, 0, mode);
        // convertTo keeps the four interleaved channels, so this path converts alpha too and
        // neither pads to a square nor splits planes; keep that in mind when comparing it with
        // Letterbox.
        resized.convertTo(converted, CV_32F, 1.0 / 255);
        benchmark::DoNotOptimize(converted.data);
    }
    state.SetLabel(mode == cv::INTER_AREA ? "INTER_AREA + convertTo" : "INTER_LINEAR + convertTo");
}
BENCHMARK(OpenCvResize)->ArgNames({"w", "h"})->Args({1920, 1080})->Args({320, 240})->Unit(benchmark::kMillisecond);
#endif

// A detector over a network that has run once: the decoders alone.
struct DecodeSetup {
    // Any failing step returns early with ready still false; the object is then fully constructed,
    // so the destructor still runs.
    DecodeSetup(const char* model, unsigned algorithm, unsigned categories, unsigned side) {
        if (tovraCreate(&net, -1, 1) != 0 || tovraOpenWeightFileA(net, model) != 0) return;
        std::vector<float> input(3 * side * side, 0.0f);
        unsigned index = 0;
        // The input has to be set on its blob before tovraUpdate, which computes the outputs that
        // the decoders later read.
        if (tovraGetBlobIndexByInputIndex(net, &index, 0) != 0 ||
            tovraSetInputBlobData(net, input.data(), static_cast<unsigned>(input.size() * 4), index) != 0 ||
            tovraUpdate(net) != 0)
            return;
        ready = tovraCreateDetector(&detector, net, 1, 0, 2, algorithm, categories, 0) == 0;
        detector->inputWidth = detector->inputHeight = side;
    }
    ~DecodeSetup() {
        // The detector was created on net, so it is destroyed first.
        tovraDestroyDetector(detector);
        tovraDestroy(net);
    }
    TOVRANetwork* net = nullptr;
    TOVRADetector* detector = nullptr;
    bool ready = false;
};

// Fails without touching its arguments; installed as refOutputBlobBuffer, it makes the decoders
// read outputs through copies.
int refused(TOVRANetwork*, float**, unsigned*, unsigned) { return -7; }

template <typename Decode>
void runDecode(benchmark::State& state, DecodeSetup& setup, Decode decode) {
    if (!setup.ready) {
        state.SkipWithError("cannot run the model");
        return;
    }
    // A copy of the whole table, taken before the entry is changed, so that the assignment after
    // the loop can restore it.
    tovra::task::NetworkCalls saved = tovra::task::networkCalls();
    if (state.range(0) == 1) tovra::task::networkCalls().refOutputBlobBuffer = refused;
    for (auto _ : state) {
        if (decode(setup.detector) != 0) {
            state.SkipWithError("decoder failed");
            // Leaves only the loop; a return here would skip the restoration and leave later
            // benchmarks on the copying path.
            break;
        }
        benchmark::DoNotOptimize(setup.detector->objects.data());
    }
    tovra::task::networkCalls() = saved;
    // Objects left by the last decode. The in-place and copying runs read the same outputs, so
    // differing counts point to a decoding difference.
    state.counters["objects"] = static_cast<double>(setup.detector->objects.size());
    state.SetLabel(state.range(0) == 1 ? "copies" : "in place");
}

void DecodeYolox(benchmark::State& state) {
    // Built outside the timed loop, so loading and inference are not counted. The last argument
    // must match the model's input, as the constructor supplies 3 * 640 * 640 floats.
    DecodeSetup setup(TOVRA_TASK_BENCH_MODELS "/yolox_8400.onnx", TOVRA_DETECTOR_ALGORITHM_YOLOX, 80, 640);
    runDecode(state, setup, [](TOVRADetector* d) { return tovra::task::yolox_postprocess(d, 0.3f, 0.45f, 1280, 720); });
}
BENCHMARK(DecodeYolox)->ArgName("copies")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void DecodeYolov4(benchmark::State& state) {
    // Here the side is 416, so the constructor supplies 3 * 416 * 416 = 519168 floats.
    DecodeSetup setup(TOVRA_TASK_BENCH_MODELS "/yolov4_10647.onnx", TOVRA_DETECTOR_ALGORITHM_YOLOV4, 80, 416);
    runDecode(state, setup,
              [](TOVRADetector* d) { return tovra::task::yolov4_postprocess(d, 0.3f, 0.45f, 1280, 720); });
}
BENCHMARK(DecodeYolov4)->ArgName("copies")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
