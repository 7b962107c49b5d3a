// Graphics interop through the C interface: a network created on the
// application's own software device and queue, fed from an rgba32f storage
// image, computing on that device and writing its output 0 into another
// image, against the CPU image conversion followed by the CPU environment.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "api/tovra.h"
#include "dnn/vulkan/vulkan_application_device.h"
#include "dnn/vulkan/vulkan_compare.h"

namespace {

using tovra::test::vulkan::ApplicationDevice;
using tovra::test::vulkan::ModelRun;
using tovra::test::vulkan::relativeMaxError;
using tovra::test::vulkan::runModel;
using tovra::test::vulkan::StorageImage;

const std::string kApiFixtures = TOVRA_API_FIXTURES;
// Relu -> Sigmoid -> Clip -> PRelu on (1, 3, 8, 8).
const std::string kChain = kApiFixtures + "/chain.onnx";
constexpr unsigned kWidth = 8, kHeight = 8;
// The source frame, twice the plane's width and one and a half its height.
constexpr unsigned kImageWidth = 16, kImageHeight = 12;

// An 8-bit RGBA frame; seed changes every byte.
std::vector<uint8_t> frame(unsigned seed) {
    std::vector<uint8_t> rgba(kImageWidth * kImageHeight * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<uint8_t>((i * 37 + seed * 101 + (i / 4) * 11) % 256);
    return rgba;
}

// The same frame as the application renders it: components of 1.0 at full
// intensity.
std::vector<float> floatFrame(const std::vector<uint8_t>& rgba) {
    std::vector<float> values(rgba.size());
    for (size_t i = 0; i < rgba.size(); ++i)
        values[i] = static_cast<float>(rgba[i]) / 255.0f;
    return values;
}

class VulkanInteropNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        tovra::test::vulkan::useSharedShaderCache();
        application = std::make_unique<ApplicationDevice>(
            loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));
        ASSERT_NE(application->device, VK_NULL_HANDLE);
    }
    void TearDown() override { application.reset(); }

    // The application's own submissions, while no network uses its queue.
    std::unique_ptr<StorageImage> image(unsigned width, unsigned height) {
        ApplicationDevice& app = *application;
        return std::make_unique<StorageImage>(app, width, height, [&app](VkCommandBuffer cmd) {
            VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cmd;
            ASSERT_EQ(app.vkd.vkQueueSubmit(app.deviceQueue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
            ASSERT_EQ(app.vkd.vkQueueWaitIdle(app.deviceQueue), VK_SUCCESS);
        });
    }

    // The CPU conversion of the frame, then the chain on the CPU environment.
    std::vector<float> reference(const std::vector<uint8_t>& rgba, unsigned range) {
        std::vector<float> input(3 * kWidth * kHeight);
        EXPECT_EQ(tovraFormatConvert(input.data(), kWidth, kHeight, TOVRA_NETWORK_IMAGE_FORMAT_BGR,
                                     TOVRA_NETWORK_IMAGE_CHANNEL_FIRST, range, rgba.data(), kImageWidth * 4,
                                     kImageWidth, kImageHeight, TOVRA_IMAGE_FORMAT_RGBA),
                  0);
        const ModelRun run = runModel(kChain, 0, {{{1, 3, kHeight, kWidth}, input}});
        EXPECT_EQ(run.outputs.size(), 1u);
        return run.outputs.empty() ? std::vector<float>() : run.outputs[0];
    }

    vk::DynamicLoader loader;
    std::unique_ptr<ApplicationDevice> application;
};

TEST_F(VulkanInteropNetwork, ImageInImageOutMatchesTheCpuConversionAndEnvironment) {
    const struct {
        unsigned seed;
        unsigned range;
    } frames[] = {{1, TOVRA_NETWORK_IMAGE_RANGE_SIGNED_INT8}, {2, TOVRA_NETWORK_IMAGE_RANGE_SIGNED_FP32}};
    auto source = image(kImageWidth, kImageHeight);
    auto destination = image(kWidth, kHeight);
    std::vector<std::vector<float>> expected;
    for (const auto& f : frames)
        expected.push_back(reference(frame(f.seed), f.range));

    TOVRANetwork* net = nullptr;
    TOVRAGraphicsInteropDesc device{21, application->handles};
    ASSERT_EQ(tovraCreateWithGraphicsInterop(&net, &device, 6), 0);
    // Gone before the images and the device, also when a check fails.
    std::unique_ptr<TOVRANetwork, void (*)(TOVRANetwork*)> owner(net, tovraDestroy);
    auto detail = [&] { return std::string(tovraGetErrorDetail(net) ? tovraGetErrorDetail(net) : ""); };
    ASSERT_EQ(tovraOpenWeightFileA(net, kChain.c_str()), 0) << detail();
    ASSERT_EQ(tovraMapInputBlobGraphicsInterop(net, 0), 0) << detail();
    unsigned output = 0;
    ASSERT_EQ(tovraGetBlobIndexByOutputIndex(net, &output, 0), 0);
    for (size_t i = 0; i < std::size(frames); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The network's queue work is done: the last read of the previous
        // frame waited for it.
        source->upload(floatFrame(frame(frames[i].seed)));
        TOVRAGraphicsInteropVulkanImage in = source->record(TOVRA_NETWORK_IMAGE_FORMAT_BGR,
                                                            TOVRA_NETWORK_IMAGE_CHANNEL_FIRST, frames[i].range);
        TOVRAGraphicsInteropVulkanImage out = destination->record(0, 0, 0);
        TOVRAGraphicsInteropDesc src{21, &in}, dst{21, &out};
        ASSERT_EQ(tovraPredictWithGraphicsInterop(net, &dst, &src), 0) << detail();
        // Read back after the dump was submitted: waits until the device is idle.
        std::vector<float> blob(expected[i].size());
        ASSERT_EQ(tovraGetBlobData(net, blob.data(), static_cast<unsigned>(blob.size() * sizeof(float)), output), 0)
            << detail();
        EXPECT_LE(relativeMaxError(blob, expected[i]), 1e-4);

        // The dumped image: planes 0, 1, 2 in components 0, 1, 2; the fourth stays 0.
        const std::vector<float> texels = destination->download();
        std::vector<float> planes(expected[i].size());
        for (unsigned t = 0; t < kWidth * kHeight; ++t) {
            for (unsigned c = 0; c < 3; ++c)
                planes[c * kWidth * kHeight + t] = texels[t * 4 + c];
            EXPECT_EQ(texels[t * 4 + 3], 0.0f) << "texel " << t;
        }
        EXPECT_LE(relativeMaxError(planes, expected[i]), 1e-4);
    }
    // Every layer ran on the application's device.
    unsigned length = 0;
    ASSERT_EQ(tovraGetSummaryLength(net, &length), 0);
    std::vector<char> summary(length + 1, '\0');
    ASSERT_EQ(tovraSummary(net, summary.data(), length + 1), 0);
    const std::string text = summary.data();
    EXPECT_EQ(text.find("cpu fallback:"), std::string::npos) << text;
    for (const char* layer : {"Relu_DNN", "Sigmoid_DNN", "Clip_DNN", "PRelu_DNN"})
        EXPECT_NE(text.find(layer), std::string::npos) << layer << " in:\n" << text;
}

// Images the transfers refuse, and a mapped input the network does not
// have, end as statuses with their detail; the next frame runs as usual.
TEST_F(VulkanInteropNetwork, RefusedImagesEndAsStatusesAndTheNextFrameRuns) {
    const unsigned range = TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_FP32;
    auto source = image(kImageWidth, kImageHeight);
    auto destination = image(kWidth, kHeight);
    auto small = image(kWidth, kHeight - 1);
    source->upload(floatFrame(frame(3)));
    const std::vector<float> expected = reference(frame(3), range);

    TOVRANetwork* net = nullptr;
    TOVRAGraphicsInteropDesc device{21, application->handles};
    ASSERT_EQ(tovraCreateWithGraphicsInterop(&net, &device, 6), 0);
    std::unique_ptr<TOVRANetwork, void (*)(TOVRANetwork*)> owner(net, tovraDestroy);
    auto detail = [&] { return std::string(tovraGetErrorDetail(net) ? tovraGetErrorDetail(net) : ""); };
    ASSERT_EQ(tovraOpenWeightFileA(net, kChain.c_str()), 0) << detail();

    TOVRAGraphicsInteropVulkanImage in = source->record(TOVRA_NETWORK_IMAGE_FORMAT_BGR,
                                                        TOVRA_NETWORK_IMAGE_CHANNEL_FIRST, range);
    TOVRAGraphicsInteropVulkanImage out = destination->record(0, 0, 0);
    TOVRAGraphicsInteropVulkanImage meanStd = in, tooSmall = small->record(0, 0, 0);
    meanStd.range = TOVRA_NETWORK_IMAGE_RANGE_MEAN_STD;
    TOVRAGraphicsInteropDesc src{21, &in}, dst{21, &out}, badSrc{21, &meanStd}, badDst{21, &tooSmall};
    const struct {
        const char* name;
        unsigned mapped;
        TOVRAGraphicsInteropDesc* dst;
        TOVRAGraphicsInteropDesc* src;
        int status;
        const char* detail;
    } cases[] = {
        {"range_of_the_cpu_conversion_only", 0, &dst, &badSrc, -14, "range 4 is not known"},
        {"destination_smaller_than_the_output", 0, &badDst, &src, -14, "is smaller than the tensor plane"},
        {"input_the_network_does_not_have", 1, &dst, &src, -1, "Input index is out of range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tovraMapInputBlobGraphicsInterop(net, c.mapped), 0) << detail();
        EXPECT_EQ(tovraPredictWithGraphicsInterop(net, c.dst, c.src), c.status);
        EXPECT_NE(detail().find(c.detail), std::string::npos) << detail();
    }

    ASSERT_EQ(tovraMapInputBlobGraphicsInterop(net, 0), 0) << detail();
    ASSERT_EQ(tovraPredictWithGraphicsInterop(net, &dst, &src), 0) << detail();
    unsigned output = 0;
    ASSERT_EQ(tovraGetBlobIndexByOutputIndex(net, &output, 0), 0);
    std::vector<float> blob(expected.size());
    ASSERT_EQ(tovraGetBlobData(net, blob.data(), static_cast<unsigned>(blob.size() * sizeof(float)), output), 0)
        << detail();
    EXPECT_LE(relativeMaxError(blob, expected), 1e-4);
    const std::vector<float> texels = destination->download();
    std::vector<float> planes(expected.size());
    for (unsigned t = 0; t < kWidth * kHeight; ++t)
        for (unsigned c = 0; c < 3; ++c)
            planes[c * kWidth * kHeight + t] = texels[t * 4 + c];
    EXPECT_LE(relativeMaxError(planes, expected), 1e-4);
}

}  // namespace
