// Median-filter images against a plainly written per-pixel median (with masks, rejection
// and windows), capacity and clearing, and the failures a caller can cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "failure_check.hpp"
#include "pellux/image_test_util.hpp"
#include "plano/plano.h"

namespace {

using plano_test::fails_with;
using plx_test::ImagePtr;
using plx_test::make;

// Deleter that lets MedianPtr free the median image through vFreeMedianFilterImage.
struct MedianFree {
    void operator()(MedianFilterImage *m) const { vFreeMedianFilterImage(m); }
};
using MedianPtr = std::unique_ptr<MedianFilterImage, MedianFree>;

// 37 columns make four full groups of eight with five columns left over, so the last group is
// always partial.
constexpr int32_t kH = 9, kW = 37;

// Values from a few levels only, so that equal magnitudes (and their tie rule) occur.
ImagePtr random_frame(Plx_PixelType t, Plx_ImageFormat f, std::mt19937 &gen)
{
    ImagePtr im = make(f, t, kH, kW);
    // Full scale of each type: 255, 65535, or 1.0 for float.
    const double full = t == PLX_TYPE_UCHAR ? 255 : t == PLX_TYPE_USHORT ? 65535 : 1.0;
    // Five levels, from 0 to 4 quarters of full scale, so equal values are common.
    std::uniform_int_distribution<int> level(0, 4);
    double px[4];
    for (int32_t r = 0; r < kH; ++r)
        for (int32_t c = 0; c < kW; ++c) {
            // All four channels are drawn for every pixel, whatever the format.
            for (double &v : px) v = level(gen) * full / 4;
            plx_image_set_pixel(im.get(), r, c, px);
        }
    return im;
}

// The median written from its definition: per pixel, the samples of the frames that cover
// it and pass the rejection test, newest first, stably sorted by squared magnitude.
struct Input {
    // A frame, its optional sample mask, and the two images compared for rejection.
    const Plx_Image *frame, *mask, *a, *b;
};
std::vector<double> reference(const std::vector<Input> &inputs, double limit, int32_t r, int32_t c)
{
    std::vector<std::vector<double>> samples;
    // Reverse order puts the newest frame first, and the stable sort keeps that order among ties.
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
        // A clear mask bit means the frame gives no sample at this pixel.
        if (it->mask && !plx_image_get_bit(it->mask, r, c)) continue;
        if (limit > 0) {
            const auto pa = plx_test::pixel(it->a, r, c), pb = plx_test::pixel(it->b, r, c);
            double d = 0;
            // The squared distance uses only the first three channels, so any alpha in b is
            // ignored.
            for (int k = 0; k < 3; ++k) d += (pa[k] - pb[k]) * (pa[k] - pb[k]);
            // A sample is rejected once the distance reaches the limit; equality counts as
            // rejected.
            if (d >= limit) continue;
        }
        auto p = plx_test::pixel(it->frame, r, c);
        // Samples keep three channels, and alpha plays no part.
        p.resize(3);
        samples.push_back(p);
    }
    // An empty result tells the caller that the pixel has no sample.
    if (samples.empty()) return {};
    auto m2 = [](const std::vector<double> &p) { return p[0] * p[0] + p[1] * p[1] + p[2] * p[2]; };
    std::stable_sort(samples.begin(), samples.end(), [&](const auto &x, const auto &y) { return m2(x) < m2(y); });
    // Index size/2 is the middle for odd counts and the upper middle for even ones, e.g. index 2
    // of 4.
    return samples[samples.size() / 2];
}

TEST(MedianImage, MatchesTheDirectMedianWithMasksAndRejection)
{
    const struct {
        Plx_PixelType type;
        int frames;
        bool masks;
        float threshold;
        // 0.3 of 255 is 76.5, taken as 76, giving 17328; 0.3 of 65535 is 19660.5, taken as 19660.
        double limit;  // 3 t'^2 in the type's units
    } cases[] = {{PLX_TYPE_UCHAR, 5, false, 0.0f, 0},       {PLX_TYPE_UCHAR, 4, true, 0.0f, 0},
                 {PLX_TYPE_UCHAR, 7, true, 0.3f, 3.0 * 76 * 76}, {PLX_TYPE_USHORT, 6, true, 0.3f, 3.0 * 19660.0 * 19660.0},
                 {PLX_TYPE_FLOAT, 5, false, 0.3f, 3.0 * 0.3f * 0.3f}, {PLX_TYPE_FLOAT, 60, true, 0.0f, 0}};
    std::mt19937 gen(17);
    for (const auto &k : cases) {
        // The capacity is exactly the frame count, so the last accumulate fills the image.
        MedianPtr median(pCreateMedianFilterImage(kH, kW, k.type, uint32_t(k.frames)));
        ASSERT_NE(median, nullptr);
        std::vector<ImagePtr> owned;
        std::vector<Input> inputs;
        for (int f = 0; f < k.frames; ++f) {
            // Odd-numbered frames are RGBA and even-numbered ones are RGB.
            owned.push_back(random_frame(k.type, f % 2 ? PLX_FORMAT_RGBA : PLX_FORMAT_RGB, gen));
            Input in{owned.back().get(), nullptr, nullptr, nullptr};
            if (k.masks) {
                // A mask over part of the frame, its box somewhere inside.
                owned.push_back(plx_test::random_bits(kH, kW, 0.6, unsigned(gen())));
                ImagePtr &m = owned.back();
                for (int32_t r = 0; r < kH; ++r)
                    for (int32_t c = 0; c < f % 5; ++c) plx_image_set_bit(m.get(), r, c, 0);
                in.mask = m.get();
            }
            // Rejection images are made only when a limit is set: a is RGB and b is RGBA.
            if (k.limit > 0) {
                owned.push_back(random_frame(k.type, PLX_FORMAT_RGB, gen));
                in.a = owned.back().get();
                owned.push_back(random_frame(k.type, PLX_FORMAT_RGBA, gen));
                in.b = owned.back().get();
            }
            inputs.push_back(in);
            ASSERT_TRUE(bAccumulateMedianFilterImage(median.get(), in.frame, in.mask, in.a, in.b, k.threshold));
        }
        // The output is prefilled with 1, 2, 3, 4 so that unwritten pixels and the untouched alpha
        // can be told apart.
        ImagePtr out = make(PLX_FORMAT_RGBA, k.type, kH, kW);
        const double fill[4] = {1, 2, 3, 4};
        plx_image_fill_const(out.get(), fill);
        ImagePtr written = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, kH, kW);
        // A null window extracts the whole image, and written receives one bit per pixel.
        ASSERT_TRUE(bExtractMedianImage(median.get(), nullptr, out.get(), written.get()));
        for (int32_t r = 0; r < kH; ++r)
            for (int32_t c = 0; c < kW; ++c) {
                std::vector<double> want = reference(inputs, k.limit, r, c);
                const bool has = !want.empty();
                // A pixel with no sample must keep its prefill.
                if (!has) want = {1, 2, 3};
                want.push_back(4);  // alpha is never written
                ASSERT_EQ(plx_test::pixel(out.get(), r, c), want) << "type " << k.type << " at " << r << "," << c;
                // The bit must be 1 exactly where a median was written.
                ASSERT_EQ(plx_image_get_bit(written.get(), r, c), has ? 1 : 0);
            }
    }
}

// 8-bit pixels go eight at a time through a sorting network when a row has at most 32
// frames, and one by one otherwise: frame counts on both sides of that limit, frame windows
// and extraction windows that start and end inside a group of eight, groups with some pixels
// unsampled, both output formats, and output-mask bits that straddle a word.
TEST(MedianImage, EightBitGroupsMatchTheDirectMedian)
{
    const struct {
        int frames;
        bool masks;
        float threshold;
        Plx_ImageFormat output;
        Plx_Window window;
    } cases[] = {{1, false, 0.0f, PLX_FORMAT_RGB, {0, 0, kW, kH}},   {2, true, 0.0f, PLX_FORMAT_RGB, {5, 1, 32, 7}},
                 {17, true, 0.3f, PLX_FORMAT_RGB, {0, 0, kW, kH}},   {32, false, 0.0f, PLX_FORMAT_RGBA, {3, 0, 34, kH}},
                 {32, true, 0.0f, PLX_FORMAT_RGB, {5, 1, 32, 7}},    {33, true, 0.0f, PLX_FORMAT_RGB, {0, 0, kW, kH}},
                 {40, false, 0.3f, PLX_FORMAT_RGBA, {0, 0, kW, kH}}};
    std::mt19937 gen(29);
    for (const auto &k : cases) {
        // The capacity matches the frame count, so the 32 and 33 cases fall on either side of the
        // group limit.
        MedianPtr median(pCreateMedianFilterImage(kH, kW, PLX_TYPE_UCHAR, uint32_t(k.frames)));
        std::vector<ImagePtr> owned;
        std::vector<Input> inputs;
        for (int f = 0; f < k.frames; ++f) {
            // Every third frame, starting with frame 0, is RGBA.
            owned.push_back(random_frame(PLX_TYPE_UCHAR, f % 3 ? PLX_FORMAT_RGB : PLX_FORMAT_RGBA, gen));
            Input in{owned.back().get(), nullptr, nullptr, nullptr};
            if (k.masks) {
                // Random bits at density 0.85; then columns below f mod 7 and from 37 - (f mod 4)
                // on are cleared, so coverage starts and ends inside a group of eight.
                owned.push_back(plx_test::random_bits(kH, kW, 0.85, unsigned(gen())));
                for (int32_t r = 0; r < kH; ++r)
                    for (int32_t c = 0; c < kW; ++c)
                        if (c < f % 7 || c >= kW - f % 4) plx_image_set_bit(owned.back().get(), r, c, 0);
                in.mask = owned.back().get();
            }
            if (k.threshold > 0) {
                // Both rejection images are RGB here.
                owned.push_back(random_frame(PLX_TYPE_UCHAR, PLX_FORMAT_RGB, gen));
                in.a = owned.back().get();
                owned.push_back(random_frame(PLX_TYPE_UCHAR, PLX_FORMAT_RGB, gen));
                in.b = owned.back().get();
            }
            inputs.push_back(in);
            ASSERT_TRUE(bAccumulateMedianFilterImage(median.get(), in.frame, in.mask, in.a, in.b, k.threshold));
        }
        ImagePtr out = make(k.output, PLX_TYPE_UCHAR, kH, kW), written = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, kH, kW);
        const double fill[4] = {1, 2, 3, 4};
        plx_image_fill_const(out.get(), fill);
        // Only the window is extracted; every other pixel must keep its prefill and a clear bit.
        ASSERT_TRUE(bExtractMedianImage(median.get(), &k.window, out.get(), written.get()));
        const Plx_Window &w = k.window;
        for (int32_t r = 0; r < kH; ++r)
            for (int32_t c = 0; c < kW; ++c) {
                // {5, 1, 32, 7} covers columns 5..36 and rows 1..7, starting inside the first
                // group and ending inside the last.
                const bool inside = c >= w.x && c < w.x + w.width && r >= w.y && r < w.y + w.height;
                // 3 * 76 * 76 is the 8-bit limit for a threshold of 0.3, as in the previous test.
                std::vector<double> want = inside ? reference(inputs, k.threshold > 0 ? 3.0 * 76 * 76 : 0, r, c)
                                                  : std::vector<double>{};
                const bool has = !want.empty();
                if (!has) want = {1, 2, 3};
                // Alpha is compared only when the output format has it.
                if (k.output == PLX_FORMAT_RGBA) want.push_back(4);
                ASSERT_EQ(plx_test::pixel(out.get(), r, c), want) << k.frames << " frames at " << r << "," << c;
                ASSERT_EQ(plx_image_get_bit(written.get(), r, c), has ? 1 : 0) << k.frames << " frames";
            }
    }
}

TEST(MedianImage, WindowsCapacityAndClearing)
{
    std::mt19937 gen(3);
    // The median image has a capacity of two frames.
    MedianPtr median(pCreateMedianFilterImage(kH, kW, PLX_TYPE_UCHAR, 2));
    ImagePtr f0 = random_frame(PLX_TYPE_UCHAR, PLX_FORMAT_RGB, gen), f1 = random_frame(PLX_TYPE_UCHAR, PLX_FORMAT_RGB, gen);
    ASSERT_TRUE(bAccumulateMedianFilterImage(median.get(), f0.get(), nullptr, nullptr, nullptr, 0.0f));
    ASSERT_TRUE(bAccumulateMedianFilterImage(median.get(), f1.get(), nullptr, nullptr, nullptr, 0.0f));
    // A third frame is refused once both slots are used.
    EXPECT_TRUE(fails_with(bAccumulateMedianFilterImage(median.get(), f0.get(), nullptr, nullptr, nullptr, 0.0f), 7));
    // An empty mask adds nothing, even to a full image.
    ImagePtr empty = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, kH, kW);
    plx_image_fill_zero(empty.get());
    // This succeeds although the image is full, because nothing is added.
    EXPECT_TRUE(bAccumulateMedianFilterImage(median.get(), f0.get(), empty.get(), nullptr, nullptr, 0.0f));

    ImagePtr out = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, kH, kW);
    // out is zeroed, so pixels outside the window must stay 0.
    plx_image_fill_zero(out.get());
    // The window covers columns 5..24 and rows 2..5.
    const Plx_Window window{5, 2, 20, 4};
    // A null written mask is accepted.
    ASSERT_TRUE(bExtractMedianImage(median.get(), &window, out.get(), nullptr));
    const std::vector<Input> both{{f0.get(), nullptr, nullptr, nullptr}, {f1.get(), nullptr, nullptr, nullptr}};
    for (int32_t r = 0; r < kH; ++r)
        for (int32_t c = 0; c < kW; ++c) {
            const bool inside = c >= 5 && c < 25 && r >= 2 && r < 6;
            // Two samples: the larger by magnitude (the later frame on a tie).
            const std::vector<double> want = inside ? reference(both, 0, r, c) : std::vector<double>{0, 0, 0};
            ASSERT_EQ(plx_test::pixel(out.get(), r, c), want) << r << "," << c;
        }
    // Clearing drops every accumulated sample.
    vClearMedianFilterImage(median.get());
    const auto before = plx_test::raw_bytes(out.get());
    ImagePtr mask = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, kH, kW);
    const double one = 1;
    // The mask is set to all ones, so the extraction must clear the bits rather than just leave
    // them.
    plx_image_fill_const(mask.get(), &one);
    ASSERT_TRUE(bExtractMedianImage(median.get(), nullptr, out.get(), mask.get()));
    // Nothing was written into out.
    EXPECT_EQ(plx_test::raw_bytes(out.get()), before);
    EXPECT_EQ(plx_image_bit_count(mask.get()), 0u);
    // Cleared, it takes frames again.
    EXPECT_TRUE(bAccumulateMedianFilterImage(median.get(), f0.get(), nullptr, nullptr, nullptr, 0.0f));
}

TEST(MedianImage, Failures)
{
    // A capacity of 0 is refused with code 32, and PLX_TYPE_INT as the pixel type with code 38.
    EXPECT_TRUE(fails_with(pCreateMedianFilterImage(4, 4, PLX_TYPE_UCHAR, 0), 32));
    EXPECT_TRUE(fails_with(pCreateMedianFilterImage(4, 4, PLX_TYPE_INT, 3), 38));
    // A 4 by 4, 8-bit median image with capacity 3, against which each bad input below is checked.
    MedianPtr median(pCreateMedianFilterImage(4, 4, PLX_TYPE_UCHAR, 3));
    ImagePtr rgb = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 4, 4), grey = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 4, 4);
    ImagePtr floats = make(PLX_FORMAT_RGB, PLX_TYPE_FLOAT, 4, 4), wide = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 4, 5);
    ImagePtr doubles = make(PLX_FORMAT_RGB, PLX_TYPE_DOUBLE, 4, 4), bgr = make(PLX_FORMAT_BGR, PLX_TYPE_UCHAR, 4, 4);
    ImagePtr bytes_mask = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 4, 4);
    MedianFilterImage *m = median.get();
    // A float frame given to an 8-bit median image.
    EXPECT_TRUE(fails_with(bAccumulateMedianFilterImage(m, floats.get(), nullptr, nullptr, nullptr, 0), 7));
    // A greyscale frame.
    EXPECT_TRUE(fails_with(bAccumulateMedianFilterImage(m, grey.get(), nullptr, nullptr, nullptr, 0), 39));
    // A frame five columns wide against four.
    EXPECT_TRUE(fails_with(bAccumulateMedianFilterImage(m, wide.get(), nullptr, nullptr, nullptr, 0), 7));
    // An 8-bit mask in place of a bit image.
    EXPECT_TRUE(fails_with(bAccumulateMedianFilterImage(m, rgb.get(), bytes_mask.get(), nullptr, nullptr, 0), 38));
    // A nonzero threshold with no images to compare.
    EXPECT_TRUE(fails_with(bAccumulateMedianFilterImage(m, rgb.get(), nullptr, nullptr, nullptr, 0.5f), 32));
    // Rejection images whose sizes differ.
    EXPECT_TRUE(fails_with(bAccumulateMedianFilterImage(m, rgb.get(), nullptr, rgb.get(), wide.get(), 0.5f), 7));
    EXPECT_TRUE(fails_with(bAccumulateMedianFilterImage(nullptr, rgb.get(), nullptr, nullptr, nullptr, 0), 32));
    // BGR output, then double output, then float output against the 8-bit store.
    EXPECT_TRUE(fails_with(bExtractMedianImage(m, nullptr, bgr.get(), nullptr), 39));
    EXPECT_TRUE(fails_with(bExtractMedianImage(m, nullptr, doubles.get(), nullptr), 38));
    EXPECT_TRUE(fails_with(bExtractMedianImage(m, nullptr, floats.get(), nullptr), 7));
    // Columns 2..4 run past the edge of the 4-column image.
    const Plx_Window outside{2, 0, 3, 4};
    EXPECT_TRUE(fails_with(bExtractMedianImage(m, &outside, rgb.get(), nullptr), 32));
}

}  // namespace
