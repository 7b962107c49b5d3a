// Graphics-interop image transfers of the module's tensors, the module made on
// the application's own software device and queue: rgba32f storage images in
// the general layout loaded into tensors (sampling, channel orders, ranges,
// gray, equalisation) and tensors dumped into images, against a
// double-precision loop of the same conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "dnn/vulkan/VulkanMemoryImage.h"
#include "dnn/vulkan/vulkan_application_device.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_module_fixture.h"
#include "util/exceptions.h"
#include "util/half_float.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using tovra::Util::Exceptions::TovraDnnError;
using tovra::test::vulkan::ApplicationDevice;
using tovra::test::vulkan::StorageImage;

// The pixels of an image, rgba rows.
std::vector<float> texels(uint32_t width, uint32_t height, float (*value)(uint32_t u, uint32_t v, uint32_t c)) {
    // Row by row with four floats per texel, so component c of texel (u, v) lands at (v * width +
    // u) * 4 + c, the index convertReference and the dump test read with.
    std::vector<float> rgba;
    for (uint32_t v = 0; v < height; ++v)
        for (uint32_t u = 0; u < width; ++u)
            for (uint32_t c = 0; c < 4; ++c)
                rgba.push_back(value(u, v, c));
    return rgba;
}

// What a value becomes once a tensor of element type T has held it. For float it is returned as
// is; for the half type it goes through float and half and back, so 0.1 comes back as about
// 0.099976. Expected values pass through here so that the storage rounding is not counted as a
// conversion error.
template <class T>
double stored(double v) {
    return std::is_same<T, float>::value ? v : Util::half_float::half2float(Util::half_float::float2half(float(v)));
}

// The conversion for formats 0 to 2, in double precision: nearest texel,
// the range, then the channel order or the gray mix.
std::vector<double> convertReference(const std::vector<float>& rgba, uint32_t width, uint32_t height,
                                     const TOVRAGraphicsInteropVulkanImage& r, const _DnnShape& s) {
    // With channel 0 the tensor is planar: x is the width, y the height and z the channels. With
    // channel 1 the channels come innermost: x holds them, y is the width and z the height, so
    // shape 3, 8, 2 means two rows of eight pixels with three components each.
    const uint32_t H = r.channel == 0 ? s.y : s.z;
    const uint32_t W = r.channel == 0 ? s.x : s.y;
    // NaN marks an element the conversion does not write, such as an extra channel or a second
    // batch entry. expectNear then demands the fill value of load there instead of a converted
    // one.
    std::vector<double> out(s.len, std::nan(""));
    // Maps a component of 0 to 1 onto 0 to 255, -128 to 127, 0 to 1, or -1 to 1 for the ranges 0,
    // 1, 2 and 3.
    auto ranged = [&](double x) {
        switch (r.range) {
        case 0: return x * 255.0;
        case 1: return x * 255.0 - 128.0;
        case 2: return x;
        default: return x * 2.0 - 1.0;
        }
    };
    // The integer division rounds down to the nearest texel at or before the exact position. Eight
    // columns read by a width of 4 give 0, 2, 4, 6; by a width of 5 they give 0, 1, 3, 4, 6; by a
    // width of 16 each column is used twice.
    for (uint32_t t = 0; t < H * W; ++t) {
        const uint32_t u = (t % W) * width / W, v = (t / W) * height / H;
        const float* p = &rgba[(static_cast<size_t>(v) * width + u) * 4];
        const double red = ranged(p[0]), green = ranged(p[1]), blue = ranged(p[2]);
        // Element of channel c for pixel t. Planar tensors step a whole plane of x * y per
        // channel, channel-last ones keep the x channels of a pixel side by side. The image's
        // fourth component is not read in either layout.
        auto at = [&](uint32_t c) -> double& { return out[r.channel == 0 ? c * s.y * s.x + t : t * s.x + c]; };
        if (r.format == 0) {
            at(0) = blue, at(1) = green, at(2) = red;
        } else if (r.format == 1) {
            at(0) = red, at(1) = green, at(2) = blue;
        } else {
            // The weights add up to 1, so mixing after the range gives the same as mixing before
            // it: the -128 or -1 offset comes through whole.
            at(0) = 0.3 * red + 0.59 * green + 0.11 * blue;
        }
    }
    return out;
}

// Each test gets a fresh application device and a module that borrows its physical device, device
// and queue. T is the element type the module stores: float, or unsigned short holding half
// floats.
template <class T>
class VulkanImageTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        // The resource, and with it the loader, ready.
        tovra::test::vulkan::softwareDevice(0);
        application = std::make_unique<ApplicationDevice>(vkd().vkGetInstanceProcAddr, !std::is_same<T, float>::value);
        // A fatal failure here keeps the test body from running, but TearDown still runs;
        // resetting the empty module pointer is harmless then.
        ASSERT_NE(application->device, VK_NULL_HANDLE);
        module = std::make_unique<VulkanModule<T>>(std::shared_ptr<_DnnAcceleratorSpec>(), application->physical(),
                                                   application->device, application->deviceQueue);
    }
    void TearDown() override {
        // The module works on the application's device and queue, so it has to be gone before they
        // are destroyed.
        module.reset();
        application.reset();
    }
    VulkanContext& context() { return module->getContext(); }

    // An image whose commands go through the module's queue thread, which
    // owns the application's queue while the module lives.
    std::unique_ptr<StorageImage> image(uint32_t width, uint32_t height) {
        // The lambda keeps a reference to the module's context, so an image must not outlive the
        // module. The tests hold their images as locals, which end before TearDown resets the
        // module.
        VulkanContext& c = context();
        return std::make_unique<StorageImage>(*application, width, height,
                                              [&c](VkCommandBuffer cmd) { c.queueThread->submit(cmd, true, false); });
    }

    // Loads the image into a new tensor filled with -7 first.
    std::vector<float> load(const TOVRAGraphicsInteropVulkanImage& record, const _DnnShape& shape,
                            MemoryRef* keep = nullptr) {
        // The fill makes untouched elements recognisable: -7 is exact in both storage types, so
        // expectNear can compare it without a tolerance.
        MemoryRef memory = module->createMemory(shape);
        const std::vector<float> fill(shape.len, -7.0f);
        module->loadMemory(memory, fill.data(), shape.len);
        // The descriptor takes a pointer to a record that is not const, hence the local copy. Both
        // need to live through the loadMemory call only as far as this helper is concerned; they
        // end with it.
        TOVRAGraphicsInteropVulkanImage copy = record;
        TOVRAGraphicsInteropDesc desc{21, &copy};
        module->loadMemory(memory, &desc);
        std::vector<float> out(shape.len);
        module->dumpMemory(out.data(), memory, shape.len);
        // With keep the tensor stays alive and the caller takes over the reference, which lets a
        // test look at the kernel the load left on it. Without keep it is destroyed here.
        if (keep)
            *keep = memory;
        else
            module->destroyMemory(memory);
        return out;
    }

    // The tolerance grows with the size of the values: at scale 255 it is 0.00051 for float and
    // 0.51 for half, at scale 1 it is 0.000002 and 0.002. A size mismatch returns before the loop,
    // which would otherwise index past the shorter vector.
    void expectNear(const std::vector<float>& actual, const std::vector<double>& expected, double scale) {
        ASSERT_EQ(actual.size(), expected.size());
        const double tolerance = (std::is_same<T, float>::value ? 2e-6 : 2e-3) * scale;
        for (size_t i = 0; i < actual.size(); ++i) {
            if (std::isnan(expected[i]))
                EXPECT_EQ(actual[i], -7.0f) << "element " << i << " is not the image's";
            else
                EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
        }
    }

    // Declared before the module so that plain member destruction, in reverse order, also takes
    // the module down first.
    std::unique_ptr<ApplicationDevice> application;
    std::unique_ptr<VulkanModule<T>> module;
};

using StorageTypes = ::testing::Types<float, unsigned short>;
// Runs every typed test below once per storage type, float and half.
TYPED_TEST_SUITE(VulkanImageTransfer, StorageTypes, StorageName);

// On an 8 x 8 image each component of each texel gets its own value, since c * 2 stays below 8 and
// u * 8 below 64. The numerators reach at most 511, so the quotients are exact in float and in
// half.
float gradient(uint32_t u, uint32_t v, uint32_t c) { return static_cast<float>(u * 8 + v * 64 + c * 2 + 1) / 1024.0f; }

TYPED_TEST(VulkanImageTransfer, LoadSamplesConvertsAndOrders) {
    auto image = this->image(8, 8);
    const std::vector<float> rgba = texels(8, 8, gradient);
    image->upload(rgba);
    // In the first case plane 0 is blue: element 0 reads texel (0, 0), 5 / 1024 * 255 = 1.245, and
    // element 1 reads texel (2, 0), 21 / 1024 * 255 = 5.229. The four-channel and two-batch cases
    // also check that what lies beyond the image's three planes keeps the fill. Sizes 5, 6, 7 and
    // 3 do not divide the image evenly and exercise the rounding of the sampling.
    const struct {
        const char* name;
        uint32_t format, channel, range;
        _DnnShape shape;
    } cases[] = {
        // Every second texel of every second row, as B, G, R planes.
        {"bgr_range0_planar", 0, 0, 0, shapeOf(4, 4, 3, 1, 4)},
        {"rgb_range1_planar", 1, 0, 1, shapeOf(4, 4, 3, 1, 4)},
        {"rgb_range2_planar_extra_channel", 1, 0, 2, shapeOf(4, 4, 4, 1, 4)},
        {"bgr_range3_planar_wide", 0, 0, 3, shapeOf(16, 3, 3, 2, 4)},
        {"gray_range0", 2, 0, 0, shapeOf(5, 6, 1, 1, 4)},
        {"gray_range3_channel_last", 2, 1, 3, shapeOf(1, 7, 5, 1, 4)},
        {"rgb_channel_last", 1, 1, 0, shapeOf(3, 4, 4, 1, 4)},
        {"bgr_channel_last_range1", 0, 1, 1, shapeOf(3, 8, 2, 1, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TOVRAGraphicsInteropVulkanImage record = image->record(c.format, c.channel, c.range);
        // Computed from the same floats that were uploaded, since the image stores 32-bit floats;
        // only the tensor side is rounded, by stored in the loop below. NaN marks are left alone.
        std::vector<double> expected = convertReference(rgba, 8, 8, record, c.shape);
        for (double& e : expected)
            if (!std::isnan(e))
                e = stored<TypeParam>(e);
        // Ranges 0 and 1 produce values up to 255 in size, ranges 2 and 3 up to 1, and the
        // tolerance follows.
        this->expectNear(this->load(record, c.shape), expected, c.range <= 1 ? 255.0 : 1.0);
    }
}

// Gray level k + 0.5 for every pixel value of (k + 0.5) / 255 in all three
// components: away from the bin edges in both storage types.
std::vector<float> grayLevels(const std::vector<int>& levels) {
    // Red, green and blue are equal, so a gray mix whose weights add up to 1 gives back the same
    // level; level 10 is 10.5 / 255, about 0.0412.
    std::vector<float> rgba;
    for (int k : levels)
        for (int c = 0; c < 4; ++c)
            rgba.push_back(c == 3 ? 1.0f : (static_cast<float>(k) + 0.5f) / 255.0f);
    return rgba;
}

TYPED_TEST(VulkanImageTransfer, EqualisationSpreadsTheBins) {
    // Each expected level is (cumulative count - count of the lowest bin) / D, with D the pixel
    // total less that lowest count, and then the range. For three bins D is 8 - 2 = 6, and the
    // middle one gives (5 - 2) / 6 = 0.5, which is 127.5, 0.5 or 0 in ranges 0, 2 and 3.
    const struct {
        const char* name;
        std::vector<int> levels;  // a 4 x 2 image, row by row
        uint32_t range;
        std::vector<double> expected;
    } cases[] = {
        // Two bins of N/2 pixels: the lower maps to 0, the upper to 255.
        {"two_bins", {10, 200, 10, 200, 200, 10, 200, 10}, 0, {0, 255, 0, 255, 255, 0, 255, 0}},
        {"two_bins_range1", {10, 200, 10, 200, 200, 10, 200, 10}, 1, {-128, 127, -128, 127, 127, -128, 127, -128}},
        // Cumulative counts 2, 5, 8 over D = 6: 0, 127.5, 255.
        {"three_bins_range2", {5, 5, 20, 20, 20, 90, 90, 90}, 2, {0, 0, 0.5, 0.5, 0.5, 1, 1, 1}},
        {"three_bins_range3", {5, 5, 20, 20, 20, 90, 90, 90}, 3, {-1, -1, 0, 0, 0, 1, 1, 1}},
        // One bin: D = 0 gives e = 0 through the range.
        {"one_bin_range0", std::vector<int>(8, 40), 0, std::vector<double>(8, 0)},
        {"one_bin_range1", std::vector<int>(8, 40), 1, std::vector<double>(8, -128)},
        {"one_bin_range3", std::vector<int>(8, 40), 3, std::vector<double>(8, -1)},
    };
    // Same size as the tensor's plane, so no texel is skipped or repeated and the counts are those
    // of the listed levels. The one image is uploaded anew for each case.
    auto image = this->image(4, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image->upload(grayLevels(c.levels));
        std::vector<double> expected = c.expected;
        expected.resize(16, std::nan(""));  // the second channel is not written
        for (double& e : expected)
            if (!std::isnan(e))
                e = stored<TypeParam>(e);
        this->expectNear(this->load(image->record(3, 0, c.range), shapeOf(4, 2, 2, 1, 4)), expected, 255.0);
    }
}

// Bins of 2048, 2048 and 4096 pixels: counts past 2048, where adding one to
// a half float no longer changes it, and a total past the half range.
TYPED_TEST(VulkanImageTransfer, EqualisationCountsEveryPixel) {
    const uint32_t width = 128, height = 64, n = width * height;
    std::vector<int> levels(n, 200);
    // With 8192 pixels, the first 2048 get level 10, the next 2048 level 100 and the rest stay at
    // 200.
    std::fill(levels.begin(), levels.begin() + n / 4, 10);
    std::fill(levels.begin() + n / 4, levels.begin() + n / 2, 100);
    auto image = this->image(width, height);
    image->upload(grayLevels(levels));
    std::vector<double> expected(n);
    // The cumulative counts are 2048, 4096 and 8192, and D is 8192 - 2048 = 6144. Level 100
    // therefore maps to 2048 / 6144 * 255 = 85. A counter that stuck at 2048 would miss the 4096
    // pixels of the top bin.
    for (uint32_t t = 0; t < n; ++t)
        expected[t] = stored<TypeParam>(levels[t] == 10 ? 0.0 : levels[t] == 100 ? 85.0 : 255.0);
    this->expectNear(this->load(image->record(3, 0, 0), shapeOf(width, height, 1, 1, 4)), expected, 255.0);
}

TYPED_TEST(VulkanImageTransfer, LoadKernelIsKeptUntilTheImageChanges) {
    auto image = this->image(8, 8);
    image->upload(texels(8, 8, gradient));
    const _DnnShape shape = shapeOf(4, 4, 3, 1, 4);
    MemoryRef memory;
    // Only the side effect matters here: the tensor comes back through the last argument with the
    // kernel of its first image load still attached.
    this->load(image->record(0, 0, 0), shape, &memory);
    std::shared_ptr<VulkanMemory<TypeParam>> tensor = this->module->lockMemory(memory);
    // Kept for comparing addresses only. The tensor owns the handle and may replace it on a later
    // load, so this pointer must not be followed afterwards.
    const VulkanHandle<TypeParam>* first = tensor->loadImageHandle.get();
    ASSERT_NE(first, nullptr);
    TOVRAGraphicsInteropVulkanImage record = image->record(0, 0, 0);
    TOVRAGraphicsInteropDesc desc{21, &record};
    this->module->loadMemory(memory, &desc);
    this->context().queueThread->clean();
    EXPECT_EQ(tensor->loadImageHandle.get(), first);
    // The range is part of what the kernel was built for, so changing it alone has to give a new
    // handle, and element 4 of the key has to show the new range.
    record.range = 2;
    this->module->loadMemory(memory, &desc);
    this->context().queueThread->clean();
    EXPECT_NE(tensor->loadImageHandle.get(), first);
    EXPECT_EQ(tensor->loadImageKey[4], 2u);
    // Another descriptor type is not this module's: nothing is loaded.
    std::vector<float> before(shape.len), after(shape.len);
    this->module->dumpMemory(before.data(), memory, shape.len);
    // Range 0 would scale the values by 255 compared with the range 2 load before it, so a load
    // that wrongly went ahead would show up in the comparison.
    record.range = 0;
    TOVRAGraphicsInteropDesc other{20, &record};
    this->module->loadMemory(memory, &other);
    this->module->dumpMemory(after.data(), memory, shape.len);
    EXPECT_EQ(after, before);
}

// Frame after frame with nothing waiting in between: a transfer records its
// kept command buffer again only after the previous run is over (the
// validation layer reports a command buffer recorded while pending).
TYPED_TEST(VulkanImageTransfer, TransfersBackToBackReuseTheirCommands) {
    auto source = this->image(8, 8);
    auto target = this->image(4, 4);
    const std::vector<float> rgba = texels(8, 8, gradient);
    source->upload(rgba);
    const _DnnShape shape = shapeOf(4, 4, 3, 1, 4);
    MemoryRef memory = this->module->createMemory(shape);
    // The load puts red, green and blue of 0 to 1 into planes 0, 1 and 2, and the dump writes
    // plane k into component k. The target thus ends up as the source at every second texel, with
    // the fourth component 0.
    TOVRAGraphicsInteropVulkanImage in = source->record(1, 0, 2), out = target->record(0, 0, 0);
    TOVRAGraphicsInteropDesc load{21, &in}, dump{21, &out};
    for (int frame = 0; frame < 3; ++frame) {
        // The input is the same in each frame, so one check after the last frame is enough for the
        // values; the repetition is there for the reuse of the commands.
        this->module->loadMemory(memory, &load);
        this->module->dumpMemory(&dump, memory);
    }
    this->context().queueThread->clean();
    const std::vector<float> texelsOut = target->download();
    const std::vector<double> expected = convertReference(rgba, 8, 8, in, shape);
    // Plane c of the 4 x 4 tensor starts at c * 16. The tensor has no fourth plane, so that
    // component is expected to be 0.
    for (uint32_t t = 0; t < 16; ++t)
        for (uint32_t c = 0; c < 4; ++c)
            EXPECT_NEAR(texelsOut[t * 4 + c], c < 3 ? stored<TypeParam>(expected[c * 16 + t]) : 0.0, 1e-3)
                << "texel " << t << " component " << c;
    this->module->destroyMemory(memory);
}

// Each load with another range makes a new kernel, whose command buffer comes
// from the transient pool while the worker frees the previous one into it
// after the idle waits of another thread's downloads; the validation layer's
// thread check reports a pool used by both at the same moment.
TYPED_TEST(VulkanImageTransfer, LoadsWhileAnotherThreadDownloads) {
    auto image = this->image(8, 8);
    const std::vector<float> rgba = texels(8, 8, gradient);
    image->upload(rgba);
    const _DnnShape shape = shapeOf(4, 4, 3, 1, 4), otherShape = shapeOf(6, 5, 1, 1, 2);
    MemoryRef memory = this->module->createMemory(shape), other = this->module->createMemory(otherShape);
    std::vector<float> held(otherShape.len);
    // Whole numbers from -3 to 3, exact in half as well, so the downloads can be compared for
    // equality.
    for (size_t i = 0; i < held.size(); ++i)
        held[i] = static_cast<float>(i % 7) - 3.0f;
    this->module->loadMemory(other, held.data(), otherShape.len);
    TOVRAGraphicsInteropVulkanImage record = image->record(1, 0, 0);
    TOVRAGraphicsInteropDesc desc{21, &record};
    // The callback loads into one tensor while the downloads read another, so no load may change
    // the held values and the number of differing downloads has to be 0.
    EXPECT_EQ(downloadsDifferingDuring(*this->module, other, held, 60,
                                       [&](int i) {
                                           // Alternating the two ranges makes every load differ
                                           // from the one before it, so the kept kernel never
                                           // fits.
                                           record.range = i % 2 == 0 ? 2 : 3;
                                           this->module->loadMemory(memory, &desc);
                                       }),
              0);
    std::vector<float> out(shape.len);
    this->module->dumpMemory(out.data(), memory, shape.len);
    // The record still holds the range of the last load, so the reference matches whichever turn
    // came last. Both ranges stay within -1 to 1, where half rounding is below 0.00025 and the
    // 0.002 tolerance covers it without stored.
    this->expectNear(out, convertReference(rgba, 8, 8, record, shape), 1.0);
    this->module->destroyMemory(memory);
    this->module->destroyMemory(other);
}

TYPED_TEST(VulkanImageTransfer, DumpWritesUpToFourPlanes) {
    // The 5 x 3 planes are smaller than the 6 x 4 image, which leaves a column and a row to be
    // cleared. Five planes are one more than the image has components, so the last one must not
    // appear.
    const struct {
        const char* name;
        _DnnShape shape;
        bool packedOnly;
    } cases[] = {
        {"one_plane", shapeOf(5, 3, 1, 1, 4), false},
        {"five_planes", shapeOf(5, 3, 5, 1, 4), false},
        {"two_planes_packed_only", shapeOf(5, 3, 2, 1, 4), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = this->image(6, 4);
        // Steps of a quarter from -3, at most 15.5 for the 75 elements of the largest case, are
        // exact in half too; that is what allows the equality check at the end.
        std::vector<float> values(c.shape.len);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(i) * 0.25f - 3.0f;
        MemoryRef memory = this->module->createMemory(c.shape);
        this->module->loadMemory(memory, values.data(), c.shape.len);
        if (c.packedOnly) {
            // A packed layer wrote it last: the packed copy is current, the
            // plain one stale and holding other values.
            std::shared_ptr<VulkanMemory<TypeParam>> tensor = this->module->lockMemory(memory);
            VkCommandBuffer cmd = beginCommandBuffer(this->context().device, this->context().commandPool, false);
            // The order matters: asking for the packed buffer as input first brings the loaded
            // values into it, and asking for it as output then makes it the current copy and the
            // plain one invalid.
            tensor->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
            tensor->getPackedOutputBuffer(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            ASSERT_EQ(vkd().vkEndCommandBuffer(cmd), VK_SUCCESS);
            this->context().queueThread->submit(cmd, true, false);
            {
                // The release list is shared through the context, so it is changed under its
                // mutex; the inner block drops the lock at once. The command buffer is left to the
                // context to free.
                std::lock_guard<std::mutex> lock(this->context().releaseMutex);
                this->context().releaseCommandBuffers.push_back(cmd);
            }
            // The constant is 16384 as a float and the bit pattern of 2.0 as a half. It must be
            // written after the packing pass has read the plain buffer, or the packed copy would
            // take it over.
            const std::vector<TypeParam> stale(c.shape.len, TypeParam(0x4000));
            writeDeviceMemory(this->context(), tensor->data.memory, stale.data(), stale.size());
            // Without these two conditions the case would pass through the plain buffer and not
            // test the packed path at all.
            ASSERT_TRUE(tensor->isPacked());
            ASSERT_FALSE(tensor->data.valid);
        }
        TOVRAGraphicsInteropVulkanImage record = image->record(0, 0, 0);
        TOVRAGraphicsInteropDesc desc{21, &record};
        this->module->dumpMemory(&desc, memory);
        const std::vector<float> rgba = image->download();
        const uint32_t n = c.shape.x * c.shape.y;
        // Walks the whole image, not just the plane, so the cleared border is checked as well. For
        // texel (3, 2), component 1 of a 5 x 3 plane, the source element is 15 + 10 + 3 = 28, with
        // the value 28 * 0.25 - 3 = 4.
        for (uint32_t v = 0; v < 4; ++v)
            for (uint32_t u = 0; u < 6; ++u)
                for (uint32_t k = 0; k < 4; ++k) {
                    const float actual = rgba[(v * 6 + u) * 4 + k];
                    double expected = 0.0;  // outside the plane, and the missing planes
                    if (u < c.shape.x && v < c.shape.y && k < c.shape.z)
                        expected = stored<TypeParam>(values[k * n + v * c.shape.x + u]);
                    EXPECT_EQ(actual, expected) << "texel " << u << ", " << v << " component " << k;
                }
        this->module->destroyMemory(memory);
    }
}

TYPED_TEST(VulkanImageTransfer, UnfitImagesAreRefusedBeforeAnyWork) {
    auto image = this->image(4, 4);
    TOVRAGraphicsInteropVulkanImage noPixels = image->record(0, 0, 0);
    noPixels.height = 0;
    // Each case breaks one condition: three colours need three channels, in z when planar and in x
    // when channel-last; the plane, the batch and the image must not be empty; format, channel and
    // range are one past their last value; and a dumped plane must fit the image in both
    // directions.
    const struct {
        const char* name;
        TOVRAGraphicsInteropVulkanImage record;
        _DnnShape shape;
        bool dump;
    } cases[] = {
        {"bgr_into_two_channels", image->record(0, 0, 0), shapeOf(4, 4, 2, 1, 4), false},
        {"rgb_into_two_channels_last", image->record(1, 1, 0), shapeOf(2, 4, 4, 1, 4), false},
        {"empty_plane", image->record(2, 0, 0), shapeOf(0, 4, 1, 1, 4), false},
        {"empty_plane_channel_last", image->record(2, 1, 0), shapeOf(1, 4, 0, 1, 4), false},
        {"no_batch", image->record(0, 0, 0), shapeOf(4, 4, 3, 0, 4), false},
        {"image_without_pixels", noPixels, shapeOf(4, 4, 3, 1, 4), false},
        {"format_4", image->record(4, 0, 0), shapeOf(4, 4, 3, 1, 4), false},
        {"channel_2", image->record(0, 2, 0), shapeOf(4, 4, 3, 1, 4), false},
        {"range_4", image->record(0, 0, 4), shapeOf(4, 4, 3, 1, 4), false},
        {"dump_wider_than_image", image->record(0, 0, 0), shapeOf(5, 4, 1, 1, 4), true},
        {"dump_taller_than_image", image->record(0, 0, 0), shapeOf(4, 5, 1, 1, 4), true},
        {"dump_empty_plane", image->record(0, 0, 0), shapeOf(4, 0, 1, 1, 4), true},
        {"dump_no_planes", image->record(0, 0, 0), shapeOf(4, 4, 0, 1, 4), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRef memory = this->module->createMemory(c.shape);
        // Held so that the tensor's handles and buffer can be inspected after the refusal.
        std::shared_ptr<VulkanMemory<TypeParam>> tensor = this->module->lockMemory(memory);
        TOVRAGraphicsInteropVulkanImage record = c.record;
        TOVRAGraphicsInteropDesc desc{21, &record};
        try {
            if (c.dump)
                this->module->dumpMemory(&desc, memory);
            else
                this->module->loadMemory(memory, &desc);
            // Reached only when the call did not throw. An exception of another type is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const TovraDnnError& e) {
            EXPECT_EQ(e.errorCode(), -14);
        }
        // A new tensor has neither kernels nor a buffer. Finding all three still empty shows that
        // the check came before any allocation or kernel was made.
        EXPECT_FALSE(tensor->loadImageHandle);
        EXPECT_FALSE(tensor->dumpImageHandle);
        EXPECT_EQ(tensor->data.buffer, VkBuffer(VK_NULL_HANDLE)) << "the tensor was touched";
        this->module->destroyMemory(memory);
    }
    // A descriptor of the module's type without its record.
    MemoryRef memory = this->module->createMemory(shapeOf(4, 4, 3, 1, 4));
    // The right type with a null record has to throw in both directions, unlike a foreign type,
    // which a load passes over silently.
    TOVRAGraphicsInteropDesc empty{21, nullptr};
    EXPECT_THROW(this->module->loadMemory(memory, &empty), TovraDnnError);
    EXPECT_THROW(this->module->dumpMemory(&empty, memory), TovraDnnError);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
