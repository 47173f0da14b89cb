// Grain removal: the spatial median against a plainly written per-pixel median, the
// smoothing against a direct 2D sum, noise of a flat patch lowered while a step edge keeps
// its place and height, the blend rules (weights, matte, windows), the same bits for any job
// count, interrupts, and the failures a caller can cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "failure_check.hpp"
#include "pellux/image_test_util.hpp"
#include "plano/plano.h"
#include "plano_host/host.h"
#include "test_host.hpp"

namespace {

using plano_test::fails_with;
using plano_test::HostPtr;
using plx_test::ImagePtr;
using plx_test::make;
using plx_test::noise_image;
using plx_test::raw_bytes;
using plx_test::value_at;

// Settings whose cached images are freed with them.
struct Settings : GrainSettings {
    // Starts from grain_settings_default(), so each test sets only the fields it checks and every
    // other field keeps its default.
    Settings() : GrainSettings(grain_settings_default()) {}
    // Copying is deleted because a copy would hold the same cached image pointers, and both
    // destructors would then pass them to vGrainSettingsFreeImages.
    Settings(const Settings &) = delete;
    // bRemoveGrainImage leaves its intermediate images (median, coarse, weight and the rest) in
    // the settings between calls; they are freed here once the test is done with them.
    ~Settings() { vGrainSettingsFreeImages(this); }
};

// An 8-bit RGB plate: green is a vertical step from 60 to 180 at column `edge` with Gaussian
// grain of the given sigma; red and blue hold a fixed pattern.
ImagePtr step_plate(int32_t h, int32_t w, int32_t edge, double sigma, unsigned seed)
{
    // make takes rows before columns, so the plate is h rows high and w columns wide.
    ImagePtr im = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, h, w);
    // A fixed seed makes the grain the same on every run, and with it every expected value below.
    std::mt19937 gen(seed);
    std::normal_distribution<double> grain(0.0, sigma);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            // Red is (7r + c) mod 256 and blue (r + 3c) mod 256, e.g. 9 and 7 at row 1, column 2.
            // Green is rounded and clamped to 0..255 so that it fits the 8-bit channel.
            const double px[3] = {double((r * 7 + c) % 256), std::clamp(std::round((c < edge ? 60 : 180) + grain(gen)), 0.0, 255.0),
                                  double((r + 3 * c) % 256)};
            plx_image_set_pixel(im.get(), r, c, px);
        }
    return im;
}

// Population standard deviation of channel ch over rows r0..r1-1 and columns c0..c1-1, taken as
// the mean of squares minus the squared mean. An empty range divides by zero.
double patch_sd(const Plx_Image *im, int32_t r0, int32_t r1, int32_t c0, int32_t c1, int ch)
{
    double s = 0, s2 = 0, n = 0;
    for (int32_t r = r0; r < r1; ++r)
        for (int32_t c = c0; c < c1; ++c) {
            const double v = value_at(im, r, c, ch);
            s += v, s2 += v * v, n += 1;
        }
    return std::sqrt(s2 / n - (s / n) * (s / n));
}

TEST(GrainMedian, MatchesADirectPerPixelMedian)
{
    // Each case gives the image layout, the kernel width and height, the window to filter and the
    // job count for the host.
    const struct {
        Plx_ImageFormat format;
        Plx_PixelType type;
        uint32_t kw, kh;
        Plx_Window window;
        uint32_t jobs;
    } cases[] = {
        {PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 3, 3, {0, 0, 23, 17}, 1},
        {PLX_FORMAT_GREY, PLX_TYPE_USHORT, 5, 3, {0, 0, 23, 17}, 2},
        {PLX_FORMAT_RGBA, PLX_TYPE_FLOAT, 1, 7, {4, 2, 11, 9}, 5},
        {PLX_FORMAT_GREY, PLX_TYPE_DOUBLE, 9, 9, {0, 0, 23, 17}, 3},  // wider than some bands
        {PLX_FORMAT_GREY, PLX_TYPE_INT, 3, 5, {20, 14, 3, 3}, 1},
        {PLX_FORMAT_GREY_ALPHA, PLX_TYPE_UCHAR, 7, 5, {3, 2, 15, 12}, 2},  // the sliding histogram
    };
    // Each case is checked pixel by pixel over the whole 23-column, 17-row image, both inside and
    // outside the window.
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.type << " " << k.kw << "x" << k.kh);
        // The seed is derived from the kernel size, so each case draws different noise.
        ImagePtr src = noise_image(k.format, k.type, 17, 23, k.kw * 31 + k.kh, 8);  // ties occur
        HostPtr host(plano_host_new(k.jobs));
        // The returned image is owned by ImagePtr and freed at the end of each case.
        ImagePtr out(pgiMedian(src.get(), &k.window, k.kw, k.kh, nullptr, plano_host_interface(host.get())));
        ASSERT_NE(out, nullptr);
        const int channels = int(plx_image_format_channels(k.format));
        for (int32_t r = 0; r < 17; ++r)
            for (int32_t c = 0; c < 23; ++c)
                for (int ch = 0; ch < channels; ++ch) {
                    // A window is x, y, width, height, with x counting columns. Pixels outside it
                    // must keep their source value exactly.
                    const bool inside = r >= k.window.y && r < k.window.y + k.window.height && c >= k.window.x &&
                                        c < k.window.x + k.window.width;
                    double expect = value_at(src.get(), r, c, ch);
                    if (inside) {
                        std::vector<double> v;
                        // Neighbours past the border are clamped to rows 0..16 and columns 0..22,
                        // so edge pixels are repeated rather than dropped. The {20, 14, 3, 3} case
                        // sits in the bottom-right corner to reach that clamping.
                        for (int32_t dy = -int32_t(k.kh / 2); dy <= int32_t(k.kh / 2); ++dy)
                            for (int32_t dx = -int32_t(k.kw / 2); dx <= int32_t(k.kw / 2); ++dx)
                                v.push_back(value_at(src.get(), std::clamp(r + dy, 0, 16), std::clamp(c + dx, 0, 22), ch));
                        std::sort(v.begin(), v.end());
                        // Every kernel side is odd, so the sample count is odd and the middle is
                        // exact: 3x3 gives 9 values and index 4, 9x9 gives 81 and index 40. A
                        // median returns one of its inputs, which is why the check can use exact
                        // equality.
                        expect = v[v.size() / 2];
                    }
                    ASSERT_EQ(value_at(out.get(), r, c, ch), expect) << r << "," << c << " ch " << ch;
                }
    }
}

TEST(GrainSmoothing, MatchesADirect2DSumWithRepeatedEdges)
{
    // sigma 3 asks for 25 taps; the 9-row image holds at most 9.
    for (const float sigma : {0.8f, 3.0f}) {
        // 9 rows by 30 columns of float noise. The rows are the short side that the kernel must
        // fit into.
        ImagePtr src = noise_image(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 9, 30, 7);
        // Rows 1..7 and columns 3..22 are smoothed, and every other output pixel is expected to be
        // 0.
        const Plx_Window win{3, 1, 20, 7};
        // Only the source, the window and sigma are given, and the returned image is owned by
        // ImagePtr.
        ImagePtr out(pgiComputeGaussianSmoothedImage(-1, src.get(), &win, sigma, nullptr, nullptr, nullptr, 0, 0));
        ASSERT_NE(out, nullptr);
        // The reach is int(4 sigma) capped at 4: sigma 0.8 gives 3 (7 taps), and sigma 3 gives 12,
        // capped to 4 (9 taps).
        const int32_t half = std::min(int32_t(4 * sigma), 4);
        std::vector<double> g;
        double sum = 0;
        // Each tap gets weight exp(-i^2 / 2 sigma^2). The next line normalises them, so the
        // truncated kernel still sums to 1 and a flat image stays flat.
        for (int32_t i = -half; i <= half; ++i) g.push_back(std::exp(-i * i / (2.0 * sigma * sigma))), sum += g.back();
        for (double &v : g) v /= sum;
        for (int32_t r = 0; r < 9; ++r)
            for (int32_t c = 0; c < 30; ++c) {
                double expect = 0;
                // The filter is separable, so the weight of tap (i, j) is the product of the two
                // 1D weights. Clamped indices repeat the edge rows and columns.
                if (r >= 1 && r < 8 && c >= 3 && c < 23)
                    for (int32_t i = -half; i <= half; ++i)
                        for (int32_t j = -half; j <= half; ++j)
                            expect += g[i + half] * g[j + half] * value_at(src.get(), std::clamp(r + i, 0, 8), std::clamp(c + j, 0, 29));
                // The 1e-5 tolerance leaves room for float arithmetic in the filter against the
                // double sum computed here.
                ASSERT_NEAR(value_at(out.get(), r, c), expect, 1e-5) << sigma << " " << r << "," << c;
            }
    }
}

TEST(Grain, LowersFlatNoiseAndKeepsAStepEdge)
{
    constexpr int32_t kH = 64, kW = 96, kEdge = 48;
    // The step is at column 48 of 96, with grain of sigma 8 and seed 11.
    ImagePtr src = step_plate(kH, kW, kEdge, 8.0, 11);
    // The destination starts as a copy of the source, so anything the call leaves alone can be
    // compared with the source directly.
    ImagePtr dest(plx_image_copy_q(src.get(), nullptr));
    Settings s;
    s.window = {0, 0, kW, kH};
    // The arguments in order are source, destination, image window (none), settings, matte (none)
    // and host (none).
    ASSERT_TRUE(bRemoveGrainImage(src.get(), dest.get(), nullptr, &s, nullptr, nullptr));
    // The patches cover rows 8..55 and columns 8..31 or 64..87, each lying wholly on one side of
    // the step at 48.
    for (const int32_t c0 : {8, 64}) {
        const double before = patch_sd(src.get(), 8, 56, c0, c0 + 24, 1), after = patch_sd(dest.get(), 8, 56, c0, c0 + 24, 1);
        // The filtered spread must fall below a third of the input's, which is about 2.7 for grain
        // of sigma 8.
        EXPECT_LT(after, before / 3) << "flat patch at column " << c0;
    }
    // Where each row crosses half height, and the height of the step beside it.
    for (int32_t r = 4; r < kH - 4; ++r) {
        // crossing stays -1 when no crossing is found, and the check below then fails by a wide
        // margin.
        int32_t crossing = -1;
        for (int32_t c = 1; c < kW && crossing < 0; ++c)
            if (value_at(dest.get(), r, c - 1, 1) < 120 && value_at(dest.get(), r, c, 1) >= 120) crossing = c;
        EXPECT_NEAR(crossing, kEdge, 1) << "row " << r;
    }
    // low sums columns 41..45 and high sums columns 50..54, three to seven columns off the step on
    // each side.
    double low = 0, high = 0;
    for (int32_t r = 8; r < 56; ++r)
        for (int32_t k = 3; k < 8; ++k) low += value_at(dest.get(), r, kEdge - k, 1), high += value_at(dest.get(), r, kEdge - 1 + k, 1);
    // 48 rows times 5 columns gives 240 samples per side, and their mean difference must stay
    // within 4 of 180 - 60 = 120.
    EXPECT_NEAR((high - low) / (48 * 5), 120.0, 4.0);
    // Red and blue are untouched.
    for (int32_t r = 0; r < kH; ++r)
        for (int32_t c = 0; c < kW; ++c)
            for (int ch : {0, 2}) ASSERT_EQ(value_at(dest.get(), r, c, ch), value_at(src.get(), r, c, ch));
}

TEST(GrainDirectional, RunsAlongTheIsophoteAndSkipsFlatPixels)
{
    // A one-pixel line of 200 on 0, and a first smoothing that rises across it: the isophote
    // runs along the line, so the ellipse (half-axes 5 and 1.5) gathers 16 line values
    // against 14 beside it. Laid across, it would gather 2 against 18.
    constexpr int32_t kN = 21, kLine = 10;
    // The line runs along a column and then along a row, so both orientations of the isophote are
    // tried.
    for (const bool vertical : {true, false}) {
        // fine holds 10 times the distance across, 0..200 over 21 pixels, so it fits in 8 bits and
        // rises straight across the line.
        ImagePtr channel = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, kN, kN), fine = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, kN, kN);
        ImagePtr texture = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, kN, kN);
        for (int32_t r = 0; r < kN; ++r)
            for (int32_t c = 0; c < kN; ++c) {
                const int32_t across = vertical ? c : r;
                // Texture is 0.5 everywhere except the first three columns, where 0.001 puts those
                // pixels under the threshold.
                const double v = across == kLine ? 200 : 0, f = 10.0 * across, t = c < 3 ? 0.001 : 0.5;
                plx_image_set_pixel(channel.get(), r, c, &v);
                plx_image_set_pixel(fine.get(), r, c, &f);
                plx_image_set_pixel(texture.get(), r, c, &t);
            }
        Plx_Image *score = nullptr;
        ImagePtr out(pgiComputeDirectionalMedianFilter(channel.get(), nullptr, texture.get(), fine.get(), nullptr, 5.0f,
                                                       100.0f, 0.0f, -2.0f, nullptr, &score, nullptr));
        // ImagePtr takes score so that it is freed, while the raw pointer is still read below.
        ImagePtr score_image(score);
        ASSERT_NE(out, nullptr);
        // k runs from 5 to 15, so the long half-axis of 5 stays inside rows or columns 0..20 and
        // no repeated edge value enters the count.
        for (int32_t k = 5; k < 16; ++k) {
            const int32_t r = vertical ? k : kLine, c = vertical ? kLine : k;
            // Most of the gathered values are 200, so the median is 200.
            EXPECT_EQ(value_at(out.get(), r, c), 200) << vertical << " " << k;
            // Where the texture passes, the score is its natural log: ln 0.5 is about -0.693.
            EXPECT_FLOAT_EQ(float(value_at(score, r, c)), std::log(0.5f));
        }
        // ln(0.001) lies below the threshold: both outputs stay 0.
        EXPECT_EQ(value_at(out.get(), 15, 1), 0);
        // In both orientations, (15, 1) lies in column 1, off the line and inside the low-texture
        // strip.
        EXPECT_EQ(value_at(score, 15, 1), 0);
    }
}

TEST(Grain, SameBitsForAnyJobCount)
{
    // Each pixel type runs the full filter at 1, 2 and 5 jobs.
    for (const Plx_PixelType type : {PLX_TYPE_UCHAR, PLX_TYPE_FLOAT}) {
        ImagePtr plate = step_plate(41, 57, 30, 10.0, 5);
        // Converting to RGBA of the given type tests a four-channel layout and float pixels as
        // well as 8-bit ones.
        ImagePtr src(plx_image_convert_q(plate.get(), PLX_FORMAT_RGBA, type, nullptr));
        std::vector<std::vector<uint8_t>> results;
        for (const uint32_t jobs : {1u, 2u, 5u}) {
            HostPtr host(plano_host_new(jobs));
            std::vector<int32_t> progress;
            // The callback appends every report to progress, which is passed as the user pointer.
            plano_host_set_progress_callback(
                host.get(), [](void *user, int32_t p) { static_cast<std::vector<int32_t> *>(user)->push_back(p); },
                &progress);
            ImagePtr dest(plx_image_copy_q(src.get(), nullptr));
            Settings s;
            // Channel 1 is green, the channel that carries the step and the grain.
            s.channel = 1;
            // The window covers columns 3..52 and rows 2..38, inside the 57 by 41 plate and clear
            // of its edges.
            s.window = {3, 2, 50, 37};
            ASSERT_TRUE(bRemoveGrainImage(src.get(), dest.get(), nullptr, &s, nullptr, plano_host_interface(host.get())));
            // The intermediates cached in the settings are appended to the output bytes, so they
            // too must match bit for bit across job counts.
            std::vector<uint8_t> bytes = raw_bytes(dest.get());
            for (const Plx_Image *im : {s.weight_image, s.directional_image, s.texture_image, s.coarse_image}) {
                const std::vector<uint8_t> b = raw_bytes(im);
                bytes.insert(bytes.end(), b.begin(), b.end());
            }
            results.push_back(bytes);
            // Reports come in order, from the first smoothing on.
            ASSERT_FALSE(progress.empty());
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
            // The first report must be 40, and the last must be at least 90 and below 100.
            EXPECT_EQ(progress.front(), 40);
            EXPECT_GE(progress.back(), 90);
            EXPECT_LT(progress.back(), 100);
        }
        // The results at 2 and 5 jobs are compared with the single-job result.
        EXPECT_EQ(results[0], results[1]) << type;
        EXPECT_EQ(results[0], results[2]) << type;
    }
}

TEST(Grain, BlendRulesWindowsAndMatte)
{
    constexpr int32_t kH = 40, kW = 50;
    ImagePtr src = step_plate(kH, kW, 25, 8.0, 3);
    // The window covers rows 5..24 and columns 10..39 of the 50 by 40 plate.
    const Plx_Window win{10, 5, 30, 20};
    // Each run gets a fresh copy of the source as its destination, with the settings' window set
    // to win.
    const auto run = [&](Settings &s, const Plx_Image *matte, Plx_Window *image_window = nullptr) {
        ImagePtr dest(plx_image_copy_q(src.get(), nullptr));
        s.window = win;
        EXPECT_TRUE(bRemoveGrainImage(src.get(), dest.get(), image_window, &s, matte, nullptr));
        return dest;
    };
    // A threshold no score reaches gives weight 0: the channel becomes the coarse smoothing
    // of the median image. With coarse equal to fine it starts again from the median image.
    Settings flat;
    flat.texture_threshold = 2.0f;
    // With coarse_sigma equal to fine_sigma, the expected channel is one Gaussian pass over
    // median_image, which the test redoes below.
    flat.coarse_sigma = flat.fine_sigma;
    // The image window covers columns 2..46 and all 40 rows; the call narrows it to the region it
    // processed.
    Plx_Window image_window{2, 0, 45, 40};
    ImagePtr out = run(flat, nullptr, &image_window);
    // Rows 5..24 widened by 12 give 0..36, hence height 37. Columns 10..39 widened to -2..51 are
    // clipped to the given 2..46, so x and width stay 2 and 45.
    EXPECT_EQ(plx_test::as_vec(image_window), (std::vector<int>{2, 0, 45, 37}));  // margin 12 (texture 25 / 2)
    // This is the window shifted left by the image window's x of 2, because median_image is stored
    // from column 2 on.
    const Plx_Window proc{8, 5, 30, 20};
    ImagePtr coarse(pgiComputeGaussianSmoothedImage(-1, flat.median_image, &proc, flat.coarse_sigma, nullptr, nullptr,
                                                    nullptr, 0, 0));
    ASSERT_NE(coarse, nullptr);
    for (int32_t r = 0; r < kH; ++r)
        for (int32_t c = 0; c < kW; ++c) {
            const bool inside = r >= 5 && r < 25 && c >= 10 && c < 40;
            // Output column c matches column c - 2 of the recomputed smoothing for the same
            // reason. Outside the window, green must keep its source value.
            ASSERT_EQ(value_at(out.get(), r, c, 1), inside ? value_at(coarse.get(), r, c - 2) : value_at(src.get(), r, c, 1)) << r << "," << c;
        }
    // Matte 0 leaves the channel; 255 writes the blend; a half matte lies between.
    Settings s;
    // The run without a matte gives the full blend that each matte level is compared with.
    ImagePtr plain = run(s, nullptr);
    ImagePtr matte = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, kH, kW);
    for (const double a : {0.0, 255.0, 128.0}) {
        // The whole matte is filled with a single level: 0, 255 or 128.
        plx_image_fill_const(matte.get(), &a);
        ImagePtr m = run(s, matte.get());
        for (int32_t r = win.y; r < win.y + win.height; ++r)
            for (int32_t c = win.x; c < win.x + win.width; ++c) {
                const double cur = value_at(src.get(), r, c, 1), blend = value_at(plain.get(), r, c, 1), got = value_at(m.get(), r, c, 1);
                // A matte level a gives blend * a/255 + source * (255 - a)/255. At 128, a blend of
                // 100 and a source of 60 give about 80.1.
                const double expect = a == 0.0 ? cur : a == 255.0 ? blend : blend * a / 255 + cur * (255 - a) / 255;
                // Levels 0 and 255 must match exactly, while 128 allows a difference of 1 for
                // rounding to 8 bits.
                ASSERT_LE(std::abs(got - expect), a == 128.0 ? 1.0 : 0.0) << a << " at " << r << "," << c;
            }
    }
    // A zero-width window touches nothing; neither does an interrupted call.
    Settings empty;
    // The window has width 0 at column 5 and covers rows 5..14.
    empty.window = {5, 5, 0, 10};
    ImagePtr dest(plx_image_copy_q(src.get(), nullptr));
    EXPECT_TRUE(bRemoveGrainImage(src.get(), dest.get(), nullptr, &empty, nullptr, nullptr));
    // channel_image stays null: with zero width the call succeeds without building its images.
    EXPECT_EQ(empty.channel_image, nullptr);
    HostPtr host(plano_host_new(2));
    // The interrupt is requested before the call, and the call still returns true.
    plano_host_request_interrupt(host.get(), 1);
    Settings stopped;
    stopped.window = win;
    EXPECT_TRUE(bRemoveGrainImage(src.get(), dest.get(), nullptr, &stopped, nullptr, plano_host_interface(host.get())));
    // dest is still byte-equal to the source, so neither the empty call nor the interrupted one
    // wrote into it.
    EXPECT_EQ(raw_bytes(dest.get()), raw_bytes(src.get()));
}

TEST(Grain, ReusesItsImagesAcrossFrameSizes)
{
    Settings s;
    // The width grows from 40 to 64 and falls back to 40, so the cached images must be resized in
    // both directions.
    for (const int32_t w : {40, 64, 40}) {
        // The step sits at mid-width, and the seed is the width.
        ImagePtr src = step_plate(30, w, w / 2, 8.0, unsigned(w));
        ImagePtr dest(plx_image_copy_q(src.get(), nullptr));
        s.window = {0, 0, w, 30};
        ASSERT_TRUE(bRemoveGrainImage(src.get(), dest.get(), nullptr, &s, nullptr, nullptr));
        // coarse_image follows the current frame width rather than keeping the largest width seen.
        EXPECT_EQ(s.coarse_image->width, w);
        // In place gives the same pixels as into a copy.
        ImagePtr in_place(plx_image_copy_q(src.get(), nullptr));
        // Here the source and the destination are the same image.
        ASSERT_TRUE(bRemoveGrainImage(in_place.get(), in_place.get(), nullptr, &s, nullptr, nullptr));
        EXPECT_EQ(raw_bytes(in_place.get()), raw_bytes(dest.get()));
    }
}

TEST(Grain, FailuresLeaveTheDestinationAlone)
{
    ImagePtr src = step_plate(20, 20, 10, 5.0, 1);
    ImagePtr grey = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 20, 20);
    ImagePtr dbl = make(PLX_FORMAT_RGB, PLX_TYPE_DOUBLE, 20, 20);
    ImagePtr us = make(PLX_FORMAT_RGB, PLX_TYPE_USHORT, 20, 20);
    ImagePtr small = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 19, 20);
    ImagePtr small_matte = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 19, 20);
    ImagePtr float_matte = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 20, 20);
    ImagePtr dest(plx_image_copy_q(src.get(), nullptr));
    // The images are zeroed so that the refused inputs hold defined pixels.
    plx_image_fill_zero(grey.get());
    plx_image_fill_zero(dbl.get());
    // Each failing case starts from the defaults with a full 20 by 20 window and changes one
    // field.
    const auto with = [](void (*edit)(GrainSettings &)) {
        GrainSettings s = grain_settings_default();
        s.window = {0, 0, 20, 20};
        edit(s);
        return s;
    };
    const GrainSettings good = with([](GrainSettings &) {});
    // Each case names the inputs and the error code that fails_with must see.
    const struct {
        const Plx_Image *source, *dest, *matte;
        GrainSettings settings;
        int32_t code;
    } cases[] = {
        {nullptr, dest.get(), nullptr, good, 32},
        {grey.get(), dest.get(), nullptr, good, 12},
        {dbl.get(), dbl.get(), nullptr, good, 12},
        {src.get(), us.get(), nullptr, good, 7},
        {src.get(), small.get(), nullptr, good, 7},
        {src.get(), dest.get(), small_matte.get(), good, 7},
        {src.get(), dest.get(), float_matte.get(), good, 38},
        {src.get(), dest.get(), src.get(), good, 39},
        {src.get(), dest.get(), nullptr, with([](GrainSettings &s) { s.channel = 4; }), 12},
        {src.get(), dest.get(), nullptr, with([](GrainSettings &s) { s.median_size = 4; }), 32},
        {src.get(), dest.get(), nullptr, with([](GrainSettings &s) { s.texture_window = 1; }), 32},
        {src.get(), dest.get(), nullptr, with([](GrainSettings &s) { s.fine_sigma = -1.0f; }), 32},
        {src.get(), dest.get(), nullptr, with([](GrainSettings &s) { s.coarse_sigma = NAN; }), 32},
        {src.get(), dest.get(), nullptr, with([](GrainSettings &s) { s.directional_length = 0.0f; }), 32},
        {src.get(), dest.get(), nullptr, with([](GrainSettings &s) { s.window.width = -1; }), 32},
    };
    // Snapshot of dest; no failing call may change it.
    const std::vector<uint8_t> before = raw_bytes(dest.get());
    for (const auto &k : cases) {
        // Each case uses its own copy, since the call takes the settings mutably, and any images
        // it cached are freed right after.
        GrainSettings s = k.settings;
        EXPECT_TRUE(fails_with(bRemoveGrainImage(k.source, const_cast<Plx_Image *>(k.dest), nullptr, &s, k.matte, nullptr),
                               k.code))
            << &k - cases;
        vGrainSettingsFreeImages(&s);
    }
    EXPECT_EQ(raw_bytes(dest.get()), before);
    // The settings pointer is null here.
    EXPECT_TRUE(fails_with(bRemoveGrainImage(src.get(), dest.get(), nullptr, nullptr, nullptr, nullptr), 32));

    // The median filter and the steps refuse what they cannot do.
    EXPECT_TRUE(fails_with(pgiMedian(src.get(), nullptr, 4, 3, nullptr, nullptr), 32));
    EXPECT_TRUE(fails_with(pgiMedian(src.get(), nullptr, 3, 3, src.get(), nullptr), 7));
    ImagePtr bits = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, 4, 4);
    // Images with 1-bit pixels are refused.
    EXPECT_TRUE(fails_with(pgiMedian(bits.get(), nullptr, 3, 3, nullptr, nullptr), 38));
    // Columns 15..24 run past the edge of the 20-column image.
    const Plx_Window outside{15, 0, 10, 5};
    EXPECT_TRUE(fails_with(pgiMedian(src.get(), &outside, 3, 3, nullptr, nullptr), 32));
    EXPECT_TRUE(fails_with(pgiComputeTextureness(src.get(), nullptr, 9, nullptr, nullptr), 12));
    EXPECT_TRUE(fails_with(pgiComputeGaussianSmoothedImage(-1, dbl.get(), nullptr, 1.0f, nullptr, nullptr, nullptr, 0, 0), 12));
    EXPECT_TRUE(fails_with(pgiComputeGaussianSmoothedImage(3, src.get(), nullptr, 1.0f, nullptr, nullptr, nullptr, 0, 0), 32));
    ImagePtr tex = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 20, 20);
    Plx_Image *score = nullptr;
    // The fine image has 19 rows against the channel's 20.
    EXPECT_TRUE(fails_with(pgiComputeDirectionalMedianFilter(grey.get(), nullptr, tex.get(), small_matte.get(), nullptr, 3.0f,
                                                             1.0f, 0.0f, 0.0f, nullptr, &score, nullptr),
                           7));
    // With tex given again in the slot before &score, the call is refused with code 7.
    EXPECT_TRUE(fails_with(pgiComputeDirectionalMedianFilter(grey.get(), nullptr, tex.get(), grey.get(), nullptr, 3.0f,
                                                             1.0f, 0.0f, 0.0f, tex.get(), &score, nullptr),
                           7));
    // Neither failing call set score.
    EXPECT_EQ(score, nullptr);
}

}  // namespace
