// Down-resolution: filter names, the box filter against direct 2x2 means, the Gaussian
// filter against a plainly written 2D reference and its frequency response, the Blackman
// filter's geometry, centring and response, and the failures a caller can cause.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "failure_check.hpp"
#include "pellux/image_test_util.hpp"
#include "plano/plano.h"

namespace {

using plano_test::fails_with;
using plx_test::ImagePtr;
using plx_test::make;
using plx_test::noise_image;
using plx_test::value_at;

// Grey float image with value f(column) in every row.
template <class F>
ImagePtr column_image(int32_t h, int32_t w, F f)
{
    ImagePtr im = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, h, w);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) static_cast<float *>(plx_image_row(im.get(), r))[c] = float(f(c));
    return im;
}

ImagePtr down(const Plx_Image *src, int32_t h, int32_t w, DownResFilter f, float p)
{
    return ImagePtr(pgiDownResImage(src, h, w, f, p, 0.0f, nullptr));
}

TEST(DownRes, FilterNamesBySubstringInSearchOrder)
{
    const struct {
        const char *text;
        DownResFilter filter;
    } cases[] = {{"box", DOWNRES_FILTER_BOX},          {"BOX", DOWNRES_FILTER_BOX},
                 {"fast gauss", DOWNRES_FILTER_GAUSSIAN}, {"GAUSS", DOWNRES_FILTER_GAUSSIAN},
                 {"blackman", DOWNRES_FILTER_BLACKMAN}, {"BLACKMAN", DOWNRES_FILTER_BLACKMAN},
                 {"gauss or box", DOWNRES_FILTER_BOX},  {"blackman-gauss", DOWNRES_FILTER_BLACKMAN}};
    for (const auto &c : cases) EXPECT_EQ(eInterpretFilterTypeString(c.text), c.filter) << c.text;
    EXPECT_EQ(eInterpretFilterTypeString("Gaussian"), DOWNRES_FILTER_UNKNOWN);
    EXPECT_TRUE(fails_with(false, 12));
    EXPECT_EQ(eInterpretFilterTypeString(nullptr), DOWNRES_FILTER_UNKNOWN);
    EXPECT_TRUE(fails_with(false, 32));
}

TEST(DownRes, BoxIsTheMeanOfEach2x2Block)
{
    ImagePtr src = noise_image(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 48, 64, 3);
    src->x = 7, src->y = -3;
    ImagePtr out = down(src.get(), 24, 32, DOWNRES_FILTER_BOX, 0.0f);
    ASSERT_NE(out, nullptr);
    for (int32_t r = 0; r < 24; ++r)
        for (int32_t c = 0; c < 32; ++c)
            for (int ch = 0; ch < 3; ++ch) {
                const double sum = value_at(src.get(), 2 * r, 2 * c, ch) + value_at(src.get(), 2 * r, 2 * c + 1, ch) +
                                   value_at(src.get(), 2 * r + 1, 2 * c, ch) +
                                   value_at(src.get(), 2 * r + 1, 2 * c + 1, ch);
                ASSERT_EQ(value_at(out.get(), r, c, ch), std::floor(sum / 4.0 + 0.5)) << r << " " << c;
            }
    EXPECT_EQ(out->x, 3);
    EXPECT_EQ(out->y, -2);
    ImagePtr big = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 480, 640);
    EXPECT_TRUE(fails_with(down(big.get(), 160, 213, DOWNRES_FILTER_BOX, 0.0f), 7));
}

TEST(DownRes, ConstantImagesStayConstant)
{
    const struct {
        DownResFilter filter;
        int32_t h, w, oh, ow;
        float p;
    } cases[] = {{DOWNRES_FILTER_GAUSSIAN, 30, 36, 10, 12, 0.5f}, {DOWNRES_FILTER_GAUSSIAN, 31, 37, 12, 15, 0.8f},
                 {DOWNRES_FILTER_BLACKMAN, 24, 32, 12, 16, 6.0f}, {DOWNRES_FILTER_BLACKMAN, 30, 36, 10, 12, 9.0f}};
    const struct {
        Plx_PixelType type;
        double level;
    } types[] = {{PLX_TYPE_UCHAR, 173}, {PLX_TYPE_USHORT, 40001}, {PLX_TYPE_FLOAT, 0.3}};
    for (const auto &c : cases)
        for (const auto &t : types) {
            ImagePtr src = make(PLX_FORMAT_RGBA, t.type, c.h, c.w);
            const double px[4] = {t.level, t.level, t.level, t.level};
            plx_image_fill_const(src.get(), px);
            ImagePtr out = down(src.get(), c.oh, c.ow, c.filter, c.p);
            ASSERT_NE(out, nullptr);
            const double tol = t.type == PLX_TYPE_FLOAT ? 1e-6 : 0.0;
            for (int32_t r = 0; r < c.oh; ++r)
                for (int32_t col = 0; col < c.ow; ++col)
                    ASSERT_NEAR(value_at(out.get(), r, col, 2), value_at(src.get(), 0, 0, 2), tol)
                        << c.filter << " type " << t.type << " at " << r << "," << col;
        }
}

// The Gaussian filter written plainly from its definition: 2D weights about each output
// sample's exact centre, taps outside the source left out.
double gaussian_reference(const Plx_Image *src, int32_t oh, int32_t ow, double sigma, int32_t r, int32_t c,
                          int ch = 0)
{
    auto taps = [&](int32_t in, int32_t out, int32_t o, std::vector<std::pair<int32_t, double>> &list) {
        list.clear();
        if (in == out) {
            list.push_back({o, 1.0});
            return;
        }
        const double s = in * sigma / out;
        const int32_t n = 2 * int32_t(std::trunc(4 * s + 0.5)) + 1;
        const double centre = (2.0 * o + 1) * in / (2.0 * out);
        const int32_t first = int32_t((2 * o + 1) * in / (2 * out)) - n / 2;
        // An even whole ratio drops the last tap, which keeps the mask symmetric.
        const int32_t used = in % out == 0 && (in / out) % 2 == 0 && n > 1 ? n - 1 : n;
        for (int32_t j = 0; j < used; ++j) {
            const int32_t p = first + j;
            const double x = p + 0.5 - centre;
            if (p >= 0 && p < in) list.push_back({p, std::exp(-x * x / (2 * s * s))});
        }
    };
    std::vector<std::pair<int32_t, double>> ty, tx;
    taps(src->height, oh, r, ty);
    taps(src->width, ow, c, tx);
    double sum = 0, weights = 0;
    for (auto [y, wy] : ty)
        for (auto [x, wx] : tx) {
            sum += wy * wx * value_at(src, y, x, ch);
            weights += wy * wx;
        }
    return sum / weights;
}

TEST(DownRes, GaussianMatchesTheDirectDefinition)
{
    const struct {
        Plx_PixelType type;
        int32_t h, w, oh, ow;
        float sigma;
        double tol;
        Plx_ImageFormat format = PLX_FORMAT_GREY;
    } cases[] = {{PLX_TYPE_FLOAT, 37, 29, 11, 15, 0.7f, 2e-6},  // ratios that are not whole
                 {PLX_TYPE_FLOAT, 27, 40, 9, 10, 0.4f, 2e-6},   // odd and even whole ratios
                 {PLX_TYPE_UCHAR, 33, 50, 11, 20, 1.0f, 0.5001},
                 {PLX_TYPE_DOUBLE, 20, 23, 20, 7, 0.6f, 2e-6},  // one direction unchanged
                 // Colour rows take four-lane sums, eight outputs at a time where a whole ratio
                 // gives them the same weights (3, 7, 11 taps), with the edges and tails apart.
                 {PLX_TYPE_UCHAR, 30, 81, 10, 27, 0.27f, 0.5001, PLX_FORMAT_RGB},
                 {PLX_TYPE_FLOAT, 28, 140, 14, 70, 0.6f, 2e-6, PLX_FORMAT_RGBA},
                 {PLX_TYPE_FLOAT, 33, 114, 11, 38, 0.3f, 2e-6, PLX_FORMAT_RGB}};
    for (const auto &k : cases) {
        const int channels = int(plx_image_format_channels(k.format));
        ImagePtr src = noise_image(k.format, k.type, k.h, k.w, 11);
        ImagePtr out = down(src.get(), k.oh, k.ow, DOWNRES_FILTER_GAUSSIAN, k.sigma);
        ASSERT_NE(out, nullptr);
        for (int32_t r = 0; r < k.oh; ++r)
            for (int32_t c = 0; c < k.ow; ++c)
                for (int ch = 0; ch < channels; ++ch)
                    ASSERT_NEAR(value_at(out.get(), r, c, ch),
                                gaussian_reference(src.get(), k.oh, k.ow, k.sigma, r, c, ch), k.tol)
                        << "type " << k.type << " format " << k.format << " at " << r << "," << c << "," << ch;
    }
}

TEST(DownRes, GaussianSigmaZeroCopiesOrSamples)
{
    ImagePtr src = noise_image(PLX_FORMAT_RGB, PLX_TYPE_USHORT, 12, 10, 5);
    ImagePtr same = down(src.get(), 12, 10, DOWNRES_FILTER_GAUSSIAN, 0.0f);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(plx_test::raw_bytes(same.get()), plx_test::raw_bytes(src.get()));
    // Halving with no spread samples the pixel just after each pair's centre, rather than
    // losing the one tap an even ratio would drop.
    ImagePtr half = down(src.get(), 6, 5, DOWNRES_FILTER_GAUSSIAN, 0.0f);
    ASSERT_NE(half, nullptr);
    for (int32_t r = 0; r < 6; ++r)
        for (int32_t c = 0; c < 5; ++c)
            ASSERT_EQ(plx_test::pixel(half.get(), r, c), plx_test::pixel(src.get(), 2 * r + 1, 2 * c + 1));
}

// Amplitude of the fundamental of period `period` output samples in the middle row.
double amplitude(const Plx_Image *out, double frequency, double phase, int32_t from, int32_t to)
{
    double s = 0, c = 0;
    const int32_t row = out->height / 2;
    double mean = 0;
    for (int32_t x = from; x < to; ++x) mean += value_at(out, row, x);
    mean /= (to - from);
    for (int32_t x = from; x < to; ++x) {
        const double a = 2 * std::numbers::pi * frequency * x + phase;
        s += (value_at(out, row, x) - mean) * std::sin(a);
        c += (value_at(out, row, x) - mean) * std::cos(a);
    }
    return 2.0 * std::hypot(s, c) / (to - from);
}

TEST(DownRes, SineGratingsPassAtTheFiltersGain)
{
    // Gaussian 3:1 with sigma 0.5 output pixels is sigma 1.5 source pixels, gain
    // exp(-2 pi^2 s^2 f^2), here within 2e-3 of amplitude 0.4. Blackman 4:1 keeps a low
    // frequency and removes one above the output Nyquist.
    const double pi = std::numbers::pi, gauss = std::exp(-2 * pi * pi * 1.5 * 1.5 / (16.0 * 16.0));
    const struct {
        DownResFilter filter;
        float p;
        int32_t ratio, h, w;
        double period;      // source pixels
        int32_t from, to;   // output samples holding whole periods
        double low, high;   // gain
    } cases[] = {{DOWNRES_FILTER_GAUSSIAN, 0.5f, 3, 30, 480, 16.0, 16, 112, gauss - 2e-3 / 0.4, gauss + 2e-3 / 0.4},
                 {DOWNRES_FILTER_BLACKMAN, 16.0f, 4, 64, 640, 64.0, 8, 136, 0.97, 1.01},
                 {DOWNRES_FILTER_BLACKMAN, 16.0f, 4, 64, 640, 2.5, 8, 136, 0.0, 0.03}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << k.filter << " period " << k.period);
        const double f = 1.0 / k.period;
        ImagePtr src = column_image(k.h, k.w, [&](int32_t c) { return 0.5 + 0.4 * std::sin(2 * pi * f * (c + 0.5)); });
        ImagePtr out = down(src.get(), k.h / k.ratio, k.w / k.ratio, k.filter, k.p);
        ASSERT_NE(out, nullptr);
        // Output x sits at source ratio x + ratio / 2.
        const double a = amplitude(out.get(), k.ratio * f, 2 * pi * f * k.ratio / 2.0, k.from, k.to) / 0.4;
        EXPECT_GE(a, k.low);
        EXPECT_LE(a, k.high);
    }
}

TEST(DownRes, BlackmanIsCentredOnEachBlockForOddAndEvenRatios)
{
    // Through a symmetric kernel a ramp gives the value at the block's centre: the mean of
    // the block. A kernel half a pixel off would be off by half the slope.
    for (int32_t ratio : {2, 3, 4}) {
        ImagePtr src = column_image(8 * ratio, 24 * ratio, [](int32_t c) { return 0.01 * c; });
        ImagePtr out = down(src.get(), 8, 24, DOWNRES_FILTER_BLACKMAN, float(3 * ratio));
        ASSERT_NE(out, nullptr);
        for (int32_t x = 4; x < 20; ++x)
            ASSERT_NEAR(value_at(out.get(), 4, x), 0.01 * (x * ratio + (ratio - 1) / 2.0), 1e-5) << ratio << " " << x;
    }
}

TEST(DownRes, BlackmanCutsTheSourceCentreAndNeedsOneWholeRatio)
{
    // 1000x600 to 300x150: cut to 600x600, whose ratios 2 and 4 differ.
    ImagePtr big = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 600, 1000);
    EXPECT_TRUE(fails_with(down(big.get(), 150, 300, DOWNRES_FILTER_BLACKMAN, 8.0f), 7));
    // 26x13 to 6x3: cut to the central 24x12 at (1, 0), ratio 4; the same as reducing that
    // part on its own.
    ImagePtr src = noise_image(PLX_FORMAT_RGB, PLX_TYPE_FLOAT, 13, 26, 9);
    ImagePtr part(plx_image_extract_q(src.get(), Plx_Window{1, 0, 24, 12}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 1, nullptr));
    ImagePtr a = down(src.get(), 3, 6, DOWNRES_FILTER_BLACKMAN, 10.0f), b = down(part.get(), 3, 6, DOWNRES_FILTER_BLACKMAN, 10.0f);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(plx_test::raw_bytes(a.get()), plx_test::raw_bytes(b.get()));
}

TEST(DownRes, FailuresLeaveNoImage)
{
    ImagePtr src = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 20, 30);
    ImagePtr ints = make(PLX_FORMAT_GREY, PLX_TYPE_INT, 20, 30);
    ImagePtr bits = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, 20, 30);
    ImagePtr grey = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 10, 15);
    ImagePtr small = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 9, 15);
    const struct {
        const Plx_Image *src;
        int32_t h, w;
        DownResFilter filter;
        float p;
        Plx_Image *dest;
        int32_t code;
    } cases[] = {{src.get(), 0, 15, DOWNRES_FILTER_GAUSSIAN, 1.0f, nullptr, 7},
                 {src.get(), 21, 15, DOWNRES_FILTER_GAUSSIAN, 1.0f, nullptr, 7},
                 {src.get(), 10, 15, DOWNRES_FILTER_GAUSSIAN, 1.0f, grey.get(), 7},
                 {src.get(), 10, 15, DOWNRES_FILTER_GAUSSIAN, 1.0f, small.get(), 7},
                 {src.get(), 10, 15, DOWNRES_FILTER_UNKNOWN, 1.0f, nullptr, 12},
                 {src.get(), 10, 15, DOWNRES_FILTER_GAUSSIAN, -1.0f, nullptr, 32},
                 {src.get(), 10, 15, DOWNRES_FILTER_BLACKMAN, 0.0f, nullptr, 32},
                 {ints.get(), 10, 15, DOWNRES_FILTER_BLACKMAN, 4.0f, nullptr, 38},
                 {bits.get(), 10, 15, DOWNRES_FILTER_GAUSSIAN, 1.0f, nullptr, 38},
                 {nullptr, 10, 15, DOWNRES_FILTER_BOX, 1.0f, nullptr, 32}};
    for (const auto &c : cases)
        EXPECT_TRUE(fails_with(pgiDownResImage(c.src, c.h, c.w, c.filter, c.p, 0.0f, c.dest), c.code)) << c.code;
    EXPECT_TRUE(fails_with(pgiDownResImageGaussian(src.get(), 1.0f, nullptr), 32));
}

TEST(DownRes, MasksHoldTheGaussianWeights)
{
    // 12 to 4: one shared mask, sigma 0.5 * 3 = 1.5 source pixels, 2 * 6 + 1 taps at whole offsets.
    uint32_t count = 0;
    Plx_Mask1D **masks = apCreateMasks(12, 4, 0.5f, &count);
    ASSERT_NE(masks, nullptr);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(masks[0]->size, 13u);
    const float *w = static_cast<const float *>(masks[0]->data);
    for (int j = 0; j < 13; ++j) EXPECT_NEAR(w[j], std::exp(-(j - 6) * (j - 6) / (2 * 2.25)), 1e-6) << j;
    plx_mask1D_free(masks[0]);
    free(masks);
    // 8 to 4: half-pixel offsets, the last tap dropped to keep the mask symmetric.
    masks = apCreateMasks(8, 4, 0.5f, &count);
    ASSERT_NE(masks, nullptr);
    w = static_cast<const float *>(masks[0]->data);
    const uint32_t n = masks[0]->size;
    EXPECT_EQ(w[n - 1], 0.0f);
    for (uint32_t j = 0; j + 1 < n; ++j) EXPECT_FLOAT_EQ(w[j], w[n - 2 - j]);
    plx_mask1D_free(masks[0]);
    free(masks);
    // 10 to 4: one mask per output sample.
    masks = apCreateMasks(10, 4, 0.5f, &count);
    ASSERT_NE(masks, nullptr);
    EXPECT_EQ(count, 4u);
    for (uint32_t i = 0; i < count; ++i) plx_mask1D_free(masks[i]);
    free(masks);
    EXPECT_TRUE(fails_with(apCreateMasks(4, 10, 0.5f, &count), 32));
}

}  // namespace
