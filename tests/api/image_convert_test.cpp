// The image conversions of the task APIs: the nearest stretch against numpy's
// rendering, the resize kernels against a Python rendering of their integer
// formulas, and the letterbox placement.
#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/image_format.h"
#include "api/image_resize.h"
#include "util/cpu_info.h"
#include "api/tovra.h"

namespace {

const std::string kTaskFixtures = TOVRA_TASK_FIXTURES;

// A file that can't be opened records a failure without ending the test, and the result is then an
// empty string. Callers therefore need their own check on size or count before they index into it.
std::string readBytes(const std::string& name) {
    std::ifstream in(kTaskFixtures + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The source bytes the fixture script renders: (i * 53 + 7) mod 256.
std::vector<uint8_t> sourceBytes(size_t n) {
    // The sequence starts 7, 60, 113, 166, 219, 16. Since 53 is odd, 256 consecutive bytes hold
    // every value once, so a pixel read from the wrong place nearly always shows a different
    // value.
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 53 + 7) % 256);
    return b;
}

// Of the source formats used here, 2 and 3 are three bytes a pixel; 0, 1, 16 and 17 take the
// four-byte branch. The strides below depend on this.
unsigned pixelBytes(unsigned format) { return format == 2 || format == 3 ? 3 : 4; }

// The fixture is one run of raw floats without headers, so the nesting of the loops is its index:
// size, source format, destination format, channel order, range. Reordering a loop or adding a
// value shifts every later comparison unless the fixture is rendered again the same way.
TEST(FormatConvert, MatchesNumpyForEveryCombination) {
    const std::string bytes = readBytes("convert_table.bin");
    std::vector<float> expected(bytes.size() / 4);
    std::memcpy(expected.data(), bytes.data(), bytes.size());
    struct Case { unsigned sw, sh, dw, dh; };
    const Case cases[] = {{3, 2, 5, 3}, {2, 1, 4, 1}};
    size_t at = 0;
    for (const Case& c : cases)
        for (unsigned fmt : {0u, 1u, 2u, 3u, 16u, 17u}) {
            // One byte longer than the packed row, for example 3 * 3 + 1 = 10, so code that steps
            // by width instead of by stride reads the second row one byte off.
            const int stride = static_cast<int>(c.sw * pixelBytes(fmt) + 1);
            const std::vector<uint8_t> src = sourceBytes(static_cast<size_t>(stride) * c.sh);
            for (unsigned dst_format = 0; dst_format < 4; ++dst_format)
                for (unsigned order = 0; order < 2; ++order)
                    for (unsigned range = 0; range < 5; ++range) {
                        // Destination formats 0 and 1 hold three channels and 2 and 3 hold one. A
                        // 5x3 destination thus takes 45 or 15 floats, and all its combinations for
                        // one source format take (45 + 45 + 15 + 15) * 10 = 1200.
                        const size_t n = static_cast<size_t>(c.dw) * c.dh * (dst_format < 2 ? 3 : 1);
                        // The four extra floats are a guard: they must still be -7 after the call,
                        // which shows a write past the end without leaving the buffer.
                        std::vector<float> dst(n + 4, -7.0f);
                        ASSERT_EQ(tovraFormatConvert(dst.data(), c.dw, c.dh, dst_format, order, range, src.data(),
                                                     stride, c.sw, c.sh, fmt),
                                  0);
                        // Must come before the comparison, which would otherwise read past a short
                        // or empty fixture.
                        ASSERT_LE(at + n, expected.size());
                        for (size_t i = 0; i < n; ++i)
                            ASSERT_EQ(dst[i], expected[at + i])
                                << c.sw << "x" << c.sh << " src " << fmt << " dst " << dst_format << " order "
                                << order << " range " << range << " at " << i;
                        for (size_t i = n; i < n + 4; ++i) ASSERT_EQ(dst[i], -7.0f);
                        at += n;
                    }
        }
    // Both sizes together use 7200 + 1920 = 9120 floats. A fixture with combinations that the
    // loops don't visit fails here.
    EXPECT_EQ(at, expected.size());
}

// Rows vary a 2x2 conversion with a 6-byte stride. Bad arguments must be found before the first
// store, hence the look at the whole destination after each call, including the one that was given
// a null destination.
TEST(FormatConvert, RefusesBadArgumentsWritingNothing) {
    const std::vector<uint8_t> src(64, 9);
    std::vector<float> dst(64, -7.0f);
    struct Case { const char* what; float* dst; const void* src; unsigned dst_format, order, range, sw, sh, fmt; };
    const Case cases[] = {
        {"null dst", nullptr, src.data(), 1, 0, 0, 2, 2, 2},
        {"null src", dst.data(), nullptr, 1, 0, 0, 2, 2, 2},
        {"dst format 4", dst.data(), src.data(), 4, 0, 0, 2, 2, 2},
        {"source format 4", dst.data(), src.data(), 1, 0, 0, 2, 2, 4},
        {"source format 18", dst.data(), src.data(), 1, 0, 0, 2, 2, 18},
        {"channel order 2", dst.data(), src.data(), 1, 2, 0, 2, 2, 2},
        {"range 5", dst.data(), src.data(), 1, 0, 5, 2, 2, 2},
        {"zero source width", dst.data(), src.data(), 1, 0, 0, 0, 2, 2},
        {"zero source height", dst.data(), src.data(), 2, 0, 0, 2, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tovraFormatConvert(c.dst, 2, 2, c.dst_format, c.order, c.range, c.src, 6, c.sw, c.sh, c.fmt), -1)
            << c.what;
        for (float v : dst) ASSERT_EQ(v, -7.0f) << c.what;
    }
    // An empty destination is not an error: it returns 0, unlike the empty sources above, and
    // still writes nothing.
    EXPECT_EQ(tovraFormatConvert(dst.data(), 0, 2, 1, 0, 0, src.data(), 6, 2, 2, 2), 0);
    for (float v : dst) ASSERT_EQ(v, -7.0f);
    // A colour format needs three channels.
    EXPECT_EQ(tovra::convert(dst.data(), 2, 2, 2, src.data(), 6, 2, 2, 2, 1, 0, 0), -1);
}

// With two levels of one pixel each, equalisation spreads 10 and 200 to the two ends of the range.
// With a single level there is no spread to divide by, and the result has to be the low end, not a
// NaN.
TEST(FormatConvert, EqualisesTwoLevelsToTheRangeEndsAndOneLevelToTheOffset) {
    // Equal channels make the gray value the level itself, so the expected ends don't depend on
    // the gray weights.
    const uint8_t two[] = {10, 10, 10, 200, 200, 200};
    const uint8_t one[] = {77, 77, 77, 77, 77, 77};
    struct Case { unsigned range; float low, high; };
    for (const Case& c : {Case{0, 0.0f, 255.0f}, Case{2, 0.0f, 1.0f}, Case{3, -1.0f, 1.0f}}) {
        float dst[2] = {};
        ASSERT_EQ(tovraFormatConvert(dst, 2, 1, 3, 0, c.range, two, 6, 2, 1, 2), 0);
        EXPECT_FLOAT_EQ(dst[0], c.low) << c.range;
        EXPECT_FLOAT_EQ(dst[1], c.high) << c.range;
        // The buffer still holds low and high from the call before, so dst[1] has to be written
        // again to become low.
        ASSERT_EQ(tovraFormatConvert(dst, 2, 1, 3, 0, c.range, one, 6, 2, 1, 2), 0);
        EXPECT_EQ(dst[0], c.low) << c.range;
        EXPECT_EQ(dst[1], c.low) << c.range;
    }
}

// Taking the sizes from the third and fourth fields would give 480 x 1 and fill only 1440 floats.
// The last of the 921600 floats would then still be -7, which is why the check looks at that one
// and at the guard behind it.
TEST(FormatConvert, ShapeFormReadsChannelLastSizesFromTheSecondAndThirdFields) {
    const std::vector<uint8_t> src(640 * 480 * 3, 50);
    std::vector<float> dst(640 * 480 * 3 + 1, -7.0f);
    ASSERT_EQ(tovra::convert(dst.data(), _TOVRAShape{3, 640, 480, 1, 4}, src.data(), 640 * 3, 640, 480, 2, 1, 1, 0),
              0);
    EXPECT_EQ(dst[640 * 480 * 3 - 1], 50.0f);
    EXPECT_EQ(dst[640 * 480 * 3], -7.0f);
}

// The reference is made before any thread starts. The threads share only the source, which they
// read, and each writes to its own buffer, so a difference points to state shared inside the
// conversion.
TEST(FormatConvert, ThreadsConvertingAtOnceGetEqualResults) {
    const std::vector<uint8_t> src = sourceBytes(97 * 61 * 4);
    std::vector<float> first(64 * 48 * 3);
    ASSERT_EQ(tovraFormatConvert(first.data(), 64, 48, 0, 1, 4, src.data(), 97 * 4, 97, 61, 17), 0);
    // Sized in full before the threads start, because they hold references to its elements and
    // growing it would move them.
    std::vector<std::vector<float>> results(8, std::vector<float>(first.size()));
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) tovraFormatConvert(r.data(), 64, 48, 0, 1, 4, src.data(), 97 * 4, 97, 61, 17);
        });
    // Joining comes before the comparison: until then the buffers are still being written.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, first);
}

// --- resize kernels ---

tovra::RESIZE_CONVERT_PARAM identityParam(int sw, int sh, int dw, int dh, int bpp) {
    // Value initialisation zeroes whatever is not set below.
    tovra::RESIZE_CONVERT_PARAM p{};
    p.scaled_width = dw;
    p.scaled_height = dh;
    p.src_width = sw;
    p.src_height = sh;
    p.src_pixel_bytes = bpp;
    // Channel c comes from byte c with scale 1 and offset 0, so the kernels store plain levels
    // from 0 to 255 that can be compared exactly with bytes. In four-byte pixels the last byte is
    // not read into a channel.
    for (int c = 0; c < 3; ++c) {
        p.dst_channel_index[c] = c;
        p.src_byte_offset[c] = c;
        p.scale[c] = 1.0f;
        p.offset[c] = 0.0f;
    }
    return p;
}

using Tricolor = void (*)(float*, int, int, int, const uint8_t*, long, const tovra::RESIZE_CONVERT_PARAM*);

// The three integers after the destination are the steps in floats between pixels, rows and
// channels. Here 3, 3 * width, 1 gives interleaved output; the planar calls below pass 1, width,
// width * height. Source rows are packed, so src must hold src_width * src_height *
// src_pixel_bytes bytes.
std::vector<float> runTricolor(Tricolor kernel, const std::vector<uint8_t>& src, const tovra::RESIZE_CONVERT_PARAM& p) {
    // With identity parameters no level is negative, so a pixel that a kernel skips stays visible
    // as -1.
    std::vector<float> out(static_cast<size_t>(p.scaled_width) * p.scaled_height * 3, -1.0f);
    kernel(out.data(), 3, 3 * p.scaled_width, 1, src.data(), static_cast<long>(p.src_width) * p.src_pixel_bytes, &p);
    return out;
}

TEST(ResizeKernels, MatchThePythonRenderingOfTheirFormulas) {
    std::istringstream cases(readBytes("resize_cases.txt"));
    int index, sw, sh, dw, dh, bpp;
    std::string kind;
    int count = 0;
    // Reading stops at the end of the list and also at the first malformed line; the count at the
    // end of the test guards against a list cut short that way.
    while (cases >> index >> kind >> sw >> sh >> dw >> dh >> bpp) {
        const std::string s = readBytes("resize_" + std::to_string(index) + "_src.bin");
        const std::string e = readBytes("resize_" + std::to_string(index) + "_out.bin");
        const std::vector<uint8_t> src(s.begin(), s.end());
        const tovra::RESIZE_CONVERT_PARAM p = identityParam(sw, sh, dw, dh, bpp);
        std::vector<Tricolor> kernels;
        if (kind == "bilinear") kernels = {tovra::resize_bilinear_tricolor_nosimd};
        if (kind == "copy") kernels = {tovra::dot_by_dot_tricolor_nosimd};
        if (kind == "average") kernels = {tovra::downscale_average_tricolor_nosimd, tovra::downscale_average_tricolor_sse2};
        // A kind that no branch above knows must fail here, or its case would pass without running
        // a kernel.
        ASSERT_FALSE(kernels.empty()) << kind;
        for (size_t k = 0; k < kernels.size(); ++k) {
            const std::vector<float> out = runTricolor(kernels[k], src, p);
            ASSERT_EQ(out.size(), e.size());
            // The bytes arrive as char, which may be signed: without the cast to uint8_t, 200
            // would be compared as -56.
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], static_cast<float>(static_cast<uint8_t>(e[i])))
                    << "case " << index << " " << kind << " form " << k << " at " << i;
        }
        if (kind == "bilinear") {
            // The planar store and the gray store of the same values.
            const size_t plane = static_cast<size_t>(dw) * dh;
            const long stride = static_cast<long>(sw) * bpp;
            std::vector<float> planar(plane * 3, -1.0f), gray(plane, -1.0f);
            tovra::resize_bilinear_tricolor_nosimd(planar.data(), 1, dw, static_cast<int>(plane), src.data(), stride,
                                                   &p);
            tovra::resize_bilinear_gray_nosimd(gray.data(), dw, src.data(), stride, &p);
            for (size_t i = 0; i < plane; ++i) {
                float v[3];
                for (int c = 0; c < 3; ++c) {
                    v[c] = static_cast<float>(static_cast<uint8_t>(e[3 * i + c]));
                    ASSERT_EQ(planar[c * plane + i], v[c]) << "case " << index << " planar at " << i;
                }
                // The comparison is exact, so the order of the additions matters: float sums
                // grouped differently can differ in the last bit. Keep the parentheses in step
                // with the kernel.
                ASSERT_EQ(gray[i], (v[0] * 0.3f + v[1] * 0.59f) + v[2] * 0.11f) << "case " << index << " gray at " << i;
            }
        }
        ++count;
    }
    // An empty case list would otherwise pass with nothing compared.
    EXPECT_GT(count, 20);
}

// The bilinear forms with the AVX2 row blend give the portable bits in the
// interleaved, planar and gray stores.
TEST(ResizeKernels, Avx2BilinearEqualsPortable) {
    // Has to come before the first call of an AVX2 form, which would stop the process with an
    // illegal instruction on a processor without it.
    if (!tovra::Util::CPUInfo::getInstance().avx2) GTEST_SKIP() << "AVX2 is not available on this processor";
    // Widths from 4 to 641 cover rows shorter than a vector, whole multiples of eight and rows
    // with a remainder, with both pixel sizes.
    for (const auto& c : {std::array<int, 5>{2, 1, 4, 1, 3}, std::array<int, 5>{7, 5, 23, 11, 4},
                          std::array<int, 5>{33, 17, 64, 40, 3}, std::array<int, 5>{320, 3, 641, 7, 4}}) {
        const int sw = c[0], sh = c[1], dw = c[2], dh = c[3], bpp = c[4];
        std::vector<uint8_t> src(static_cast<size_t>(sw) * sh * bpp);
        // Adding i / 7 breaks the 256-byte period that i * 37 alone would have.
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + i / 7);
        const tovra::RESIZE_CONVERT_PARAM p = identityParam(sw, sh, dw, dh, bpp);
        const std::string what = std::to_string(sw) + "x" + std::to_string(sh) + " to " + std::to_string(dw) + "x" +
                                 std::to_string(dh);
        EXPECT_EQ(runTricolor(tovra::resize_bilinear_tricolor_avx2, src, p),
                  runTricolor(tovra::resize_bilinear_tricolor_nosimd, src, p))
            << what;
        const size_t plane = static_cast<size_t>(dw) * dh;
        const long stride = static_cast<long>(sw) * bpp;
        std::vector<float> planar[2], gray[2];
        // Index 0 holds the portable result and index 1 the AVX2 one.
        for (int k = 0; k < 2; ++k) {
            planar[k].assign(plane * 3, -1.0f);
            gray[k].assign(plane, -1.0f);
            (k ? tovra::resize_bilinear_tricolor_avx2 : tovra::resize_bilinear_tricolor_nosimd)(
                planar[k].data(), 1, dw, static_cast<int>(plane), src.data(), stride, &p);
            (k ? tovra::resize_bilinear_gray_avx2 : tovra::resize_bilinear_gray_nosimd)(gray[k].data(), dw,
                                                                                       src.data(), stride, &p);
        }
        EXPECT_EQ(planar[1], planar[0]) << what;
        EXPECT_EQ(gray[1], gray[0]) << what;
    }
}

TEST(ResizeKernels, WorkedExamples) {
    // Bilinear 2 -> 4: a, (768a + 256b + 512) / 1024, (256a + 768b + 512) / 1024, b.
    const std::vector<uint8_t> row = {40, 0, 0, 200, 0, 0};
    // Pixel centres line up: destination pixel 1 falls at 1.5 / 2 - 0.5 = 0.25 in the source,
    // giving weights 768 and 256, while pixel 0 falls at -0.25 and is clamped to a. With a = 40
    // and b = 200 the middle values are 80 and 160; the 512 rounds to nearest. Indices step by 3
    // because the output is interleaved.
    const std::vector<float> up = runTricolor(tovra::resize_bilinear_tricolor_nosimd, row, identityParam(2, 1, 4, 1, 3));
    EXPECT_EQ(up[0], 40.0f);
    EXPECT_EQ(up[3], static_cast<float>((768 * 40 + 256 * 200 + 512) / 1024));
    EXPECT_EQ(up[6], static_cast<float>((256 * 40 + 768 * 200 + 512) / 1024));
    EXPECT_EQ(up[9], 200.0f);
    // Half size: rows of 10 and 11 give the row value 42; columns 42 and 46 give 11.
    const std::vector<uint8_t> half = {10, 0, 0, 12, 0, 0, 11, 0, 0, 11, 0, 0};
    // 42 is four times the column mean 10.5 and 46 four times 11.5; their mean 44 is four times
    // 11. The quarter steps keep the halves that whole levels would lose between the two passes.
    for (Tricolor k : {tovra::downscale_average_tricolor_nosimd, tovra::downscale_average_tricolor_sse2})
        EXPECT_EQ(runTricolor(k, half, identityParam(2, 2, 1, 1, 3))[0], 11.0f);
    // 3 -> 2: pixel 0 and half of pixel 1, then half of pixel 1 and pixel 2.
    const uint32_t r = 3 * 1024 / 2;
    // Window 0 covers 0 to 1536: no partial first pixel, pixel 0 whole, 512 of pixel 1. Window 1
    // covers 1536 to 3072: it starts inside pixel 1 with the remaining 512, then takes pixel 2
    // whole and ends on a boundary, so its last weight is 0.
    const tovra::PIXEL_AVG_PARAM w0 = tovra::average_window(0, 2, 3, r), w1 = tovra::average_window(1, 2, 3, r);
    EXPECT_EQ(r, 1536u);
    EXPECT_EQ((std::vector<uint32_t>{w0.start, w0.first_weight, w0.full_count, w0.last_weight}),
              (std::vector<uint32_t>{0, 0, 1, 512}));
    EXPECT_EQ((std::vector<uint32_t>{w1.start, w1.first_weight, w1.full_count, w1.last_weight}),
              (std::vector<uint32_t>{1, 512, 1, 0}));
}

// Long windows of 255 drive the sums as high as they go: 5000 to 2 columns adds 2500 pixels a row,
// 637500 in all, far beyond 16 bits. The generator has a fixed seed, so a failure repeats with the
// same bytes.
TEST(ResizeKernels, Sse2AreaAverageEqualsPortableIncludingVeryWideAndTallWindows) {
    std::mt19937 rng(7);
    struct Case { int sw, sh, dw, dh, bpp; uint8_t fill; };  // fill 0: random bytes
    const Case cases[] = {{101, 77, 100, 76, 3, 0}, {640, 480, 416, 312, 4, 0}, {1000, 9, 3, 2, 3, 0},
                          {7, 900, 2, 3, 4, 0},     {5000, 3, 2, 1, 4, 255}, {4, 9000, 1, 1, 3, 255},
                          {6000, 2, 1, 1, 3, 0},    {3, 20000, 2, 1, 4, 0},  {1900, 1070, 630, 354, 4, 255}};
    for (const Case& c : cases) {
        std::vector<uint8_t> src(static_cast<size_t>(c.sw) * c.sh * c.bpp, c.fill);
        if (c.fill == 0)
            for (auto& b : src) b = static_cast<uint8_t>(rng());
        const tovra::RESIZE_CONVERT_PARAM p = identityParam(c.sw, c.sh, c.dw, c.dh, c.bpp);
        const std::vector<float> portable = runTricolor(tovra::downscale_average_tricolor_nosimd, src, p);
        EXPECT_EQ(runTricolor(tovra::downscale_average_tricolor_sse2, src, p), portable) << c.sw << "x" << c.sh;
    }
}

// OpenCV's INTER_AREA at integer ratios: the fixed-point average is within
// one level of it, in both forms.
TEST(ResizeKernels, AreaAverageIsWithinOneLevelOfOpenCv) {
    std::istringstream cases(readBytes("cv_area_cases.txt"));
    int index, sw, sh, dw, dh, bpp;
    int count = 0;
    while (cases >> index >> sw >> sh >> dw >> dh >> bpp) {
        const std::string s = readBytes("cv_area_" + std::to_string(index) + "_src.bin");
        const std::string e = readBytes("cv_area_" + std::to_string(index) + "_out.bin");
        const std::vector<uint8_t> src(s.begin(), s.end());
        const tovra::RESIZE_CONVERT_PARAM p = identityParam(sw, sh, dw, dh, bpp);
        for (Tricolor kernel : {tovra::downscale_average_tricolor_nosimd, tovra::downscale_average_tricolor_sse2}) {
            const std::vector<float> out = runTricolor(kernel, src, p);
            ASSERT_EQ(out.size(), e.size());
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR(out[i], static_cast<float>(static_cast<uint8_t>(e[i])), 1.0f)
                    << "case " << index << " at " << i;
        }
        ++count;
    }
    // The skip needs a case list that exists but is empty; a missing file has already failed in
    // readBytes.
    if (count == 0) GTEST_SKIP() << "python3-opencv was not found when the fixtures were written";
}

// Red gives 255 * 0.3 = 76.5, which shows that the gray value is not rounded to a whole level. For
// white the weights add up to 1, and the result must be exactly 255.
TEST(ResizeKernels, GrayOfRedAndWhite) {
    tovra::RESIZE_CONVERT_PARAM p = identityParam(1, 1, 1, 1, 3);
    const uint8_t red[] = {255, 0, 0}, white[] = {255, 255, 255};
    float g = 0;
    tovra::dot_by_dot_gray_nosimd(&g, 1, red, 3, &p);
    EXPECT_FLOAT_EQ(g, 76.5f);
    tovra::dot_by_dot_gray_nosimd(&g, 1, white, 3, &p);
    EXPECT_EQ(g, 255.0f);
}

// --- letterbox ---

TEST(Letterbox, CentresA640x480ImageWithExactPadsInEveryRange) {
    // The width limits the scale: 416 / 640 = 0.65, so 480 rows become 312 and 104 are left over,
    // 52 above and 52 below when centred, or all 104 below when not.
    const std::vector<uint8_t> src(640 * 480 * 3, 200);
    // One row per range, one column per channel: the level 128 after that range's scaling. Range 2
    // gives 128 / 255 and range 3 gives 2 * 128 / 255 - 1. Only range 4 differs between channels,
    // so it also shows a pad written to the wrong plane.
    const float pads[5][3] = {{128, 128, 128},
                              {0, 0, 0},
                              {0.501960814f, 0.501960814f, 0.501960814f},
                              {0.00392162800f, 0.00392162800f, 0.00392162800f},
                              {0.0740644932f, 0.205182076f, 0.426492333f}};
    const size_t plane = 416 * 416;
    for (unsigned range = 0; range < 5; ++range)
        for (bool centred : {true, false}) {
            std::vector<float> dst(plane * 3 + 8, -7.0f);
            ASSERT_EQ(tovra::letterbox_convert(dst.data(), 416, 416, 3, src.data(), 640 * 3, 640, 480, 2, 1, 0, range,
                                               centred),
                      0);
            const int first = centred ? 52 : 0;
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < 416; ++y) {
                    // One column is enough, since the image fills the full width and each row is
                    // either all pad or all image. The source is 200 throughout, so a placed pixel
                    // can't equal the pad.
                    const float v = dst[c * plane + y * 416 + 7];
                    if (y < first || y >= first + 312)
                        ASSERT_EQ(v, pads[range][c]) << "range " << range << " row " << y;
                    else
                        ASSERT_NE(v, pads[range][c]) << "range " << range << " row " << y;
                }
            for (size_t i = plane * 3; i < dst.size(); ++i) ASSERT_EQ(dst[i], -7.0f);
        }
}

TEST(Letterbox, ChannelLastStridesAndBgrOrder) {
    // 4x2 source of one red-ish colour into 4x4: rows 1 and 2 placed, channel-last BGR.
    std::vector<uint8_t> src(4 * 2 * 3);
    // Three distinct values, so that a swapped channel order shows: in BGR output the 90 of source
    // byte 2 comes first. The scale is 1, which leaves 4 - 2 = 2 rows of padding, one on each
    // side.
    for (size_t i = 0; i < src.size(); i += 3) src[i] = 30, src[i + 1] = 60, src[i + 2] = 90;
    std::vector<float> dst(4 * 4 * 3 + 4, -7.0f);
    ASSERT_EQ(tovra::letterbox_convert(dst.data(), 4, 4, 3, src.data(), 12, 4, 2, 2, 0, 1, 0, true), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const float* px = &dst[(y * 4 + x) * 3];
            const bool placed = y == 1 || y == 2;
            EXPECT_EQ(px[0], placed ? 90.0f : 128.0f);
            EXPECT_EQ(px[1], placed ? 60.0f : 128.0f);
            EXPECT_EQ(px[2], placed ? 30.0f : 128.0f);
        }
    for (size_t i = 48; i < dst.size(); ++i) ASSERT_EQ(dst[i], -7.0f);
}

// A tall image enlarged into a square: pads left and right of the placed
// columns in the gray, planar and interleaved layouts, nothing written past.
TEST(Letterbox, EnlargedImagePadsTheColumnsBesideItInEveryLayout) {
    std::vector<uint8_t> src(3 * 6 * 3);
    // The remainder is taken before the 10 is added, so values run from 10 to at most 209.
    // Interpolation and gray weighting stay within that span, which the check on placed pixels
    // below relies on.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(10 + i * 13 % 200);
    struct Layout { const char* what; unsigned format, channel; int channels; };
    const Layout layouts[] = {{"gray", TOVRA_NETWORK_IMAGE_FORMAT_GRAY, TOVRA_NETWORK_IMAGE_CHANNEL_FIRST, 1},
                              {"planar", TOVRA_NETWORK_IMAGE_FORMAT_RGB, TOVRA_NETWORK_IMAGE_CHANNEL_FIRST, 3},
                              {"interleaved", TOVRA_NETWORK_IMAGE_FORMAT_RGB, TOVRA_NETWORK_IMAGE_CHANNEL_LAST, 3}};
    // 3 x 6 into 12 x 12: placed 6 x 12 at column 3.
    for (const Layout& l : layouts) {
        const size_t plane = 144;
        std::vector<float> dst(plane * l.channels + 4, -7.0f);
        ASSERT_EQ(tovra::letterbox_convert(dst.data(), 12, 12, l.channels, src.data(), 9, 3, 6, TOVRA_IMAGE_FORMAT_RGB,
                                           l.format, l.channel, 0, true),
                  0)
            << l.what;
        for (int c = 0; c < l.channels; ++c)
            for (size_t i = 0; i < plane; ++i) {
                const size_t x = i % 12;
                // Channel-first data has whole planes one after another, channel-last has three
                // floats per pixel. Gray uses the first form with its single plane.
                const float v = l.channel == TOVRA_NETWORK_IMAGE_CHANNEL_FIRST ? dst[c * plane + i] : dst[i * 3 + c];
                if (x < 3 || x >= 9)
                    ASSERT_EQ(v, 128.0f) << l.what << " at " << i;
                else
                    ASSERT_TRUE(v >= 10.0f && v <= 210.0f) << l.what << " at " << i << ": " << v;
            }
        for (size_t i = plane * l.channels; i < dst.size(); ++i) ASSERT_EQ(dst[i], -7.0f) << l.what;
    }
}

// 400 / 200 and 200 / 100 are both 2, so the image fills the destination, and the whole buffer
// must equal a direct call of the kernel. The portable form can serve as reference because the
// AVX2 form gives the same bits.
TEST(Letterbox, EqualQuotientsTakeTheBilinearKernelWithoutPadding) {
    std::vector<uint8_t> src(200 * 100 * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
    std::vector<float> dst(400 * 200 * 3, -7.0f), bilinear(400 * 200 * 3, -7.0f);
    ASSERT_EQ(tovra::letterbox_convert(dst.data(), 400, 200, 3, src.data(), 600, 200, 100, 2, 1, 0, 0, true), 0);
    const tovra::RESIZE_CONVERT_PARAM p = identityParam(200, 100, 400, 200, 3);
    tovra::resize_bilinear_tricolor_nosimd(bilinear.data(), 1, 400, 400 * 200, src.data(), 600, &p);
    EXPECT_EQ(dst, bilinear);
}

TEST(Letterbox, RefusesWhatWouldWritePastTheDestinationOrDivideByZero) {
    const std::vector<uint8_t> src(4000 * 3, 9);
    std::vector<float> dst(64, -7.0f);
    struct Case { const char* what; int dw, dh, channels; unsigned sw, sh, dst_format; };
    // For 4000x1 into 4x4 the scale is 0.001 and the single row truncates to 0; 1x4000 does the
    // same to the width. A colour format with one channel would write 48 floats where the caller
    // declared 16.
    const Case cases[] = {
        {"gray equalisation", 4, 4, 1, 4, 4, 3},
        {"colour with one channel", 4, 4, 1, 4, 4, 1},
        {"colour with four channels", 4, 3, 4, 4, 4, 1},
        {"height scaled to nothing", 4, 4, 3, 4000, 1, 1},
        {"width scaled to nothing", 4, 4, 3, 1, 4000, 1},
        {"zero source", 4, 4, 3, 0, 4, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tovra::letterbox_convert(dst.data(), c.dw, c.dh, c.channels, src.data(), 12, c.sw, c.sh, 2,
                                           c.dst_format, 0, 0, true),
                  -1)
            << c.what;
        for (float v : dst) ASSERT_EQ(v, -7.0f) << c.what;
    }
}

// The quotients are 3 / 2 = 1.5 and 6 / 5 = 1.2. The smaller one gives 2.4 columns, cut to 2, and
// 6 rows. Equal widths alone must not select the copy, which would need a sixth source row.
TEST(Letterbox, EqualWidthsWithATallerPlacementInterpolatesRowsInsteadOfCopying) {
    // 2x5 into 3x6: the height limits, the placed width truncates to 2 and the
    // placed height 6 exceeds the source's 5 rows.
    std::vector<uint8_t> src(2 * 5 * 3);
    // i / 6 is the row and i % 3 the channel, so a value names its origin: row 4, channel 0 is 80.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(20 * (i / 6) + i % 3);
    // The reference starts out filled with the pad value 128. The direct kernel call writes two of
    // every three columns, starting at column 0 since (3 - 2) / 2 truncates to 0, and leaves the
    // third as the expected padding.
    std::vector<float> dst(3 * 6 * 3 + 4, -7.0f), bilinear(3 * 6 * 3, 128.0f);
    ASSERT_EQ(tovra::letterbox_convert(dst.data(), 3, 6, 3, src.data(), 6, 2, 5, 2, 1, 0, 0, true), 0);
    const tovra::RESIZE_CONVERT_PARAM p = identityParam(2, 5, 2, 6, 3);
    tovra::resize_bilinear_tricolor_nosimd(bilinear.data(), 1, 3, 18, src.data(), 6, &p);
    EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 54), bilinear);
    // Index 15 is row 5, column 0 of the first plane.
    EXPECT_EQ(dst[3 * 5], 80.0f);  // last placed row: the last source row, clamped
    for (size_t i = 54; i < dst.size(); ++i) ASSERT_EQ(dst[i], -7.0f);
}

}  // namespace
