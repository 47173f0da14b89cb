// Mask peeling and cutting, the masked 3-tap smoothing, and the pixel parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "plano/track_pixels.h"
#include "plano_host/host.h"
#include "track_test_util.hpp"

namespace {

using namespace track_test;

// Only a's height and width are walked, so b must be at least that large, and a larger b matches
// whenever its top-left part agrees; pixel type and format are not compared.
bool same_bits(const Plx_Image *a, const Plx_Image *b)
{
    for (int32_t r = 0; r < a->height; ++r)
        for (int32_t c = 0; c < a->width; ++c)
            if (px(a, r, c) != px(b, r, c)) return false;
    return true;
}

// ---- pgiTrackBuildMask ----

// Peeling works in from the mask's boundary, one layer a pass, and stops at pixels where the
// images differ by the threshold or more.
TEST(TrackBuildMask, PeelsOnlyWhereTheImagesAgree)
{
    // Channel values stay within 0..199, so the +30 on the object still fits in an unsigned char
    // (at most 229).
    auto plate = [](int32_t r, int32_t c, int k) { return double((r * 7 + c * 13 + k * 31) % 200); };
    // A 4 x 3 block at rows 5..8 and columns 33..35, lying wholly inside the mask of rows 1..12
    // and columns 2..39, so peeling can reach it only through pixels that agree.
    auto object = [](int32_t r, int32_t c) { return r >= 5 && r < 9 && c >= 33 && c < 36; };
    Image a = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 14, 40, plate);
    Image b = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 14, 40, [&](int32_t r, int32_t c, int k) {
        // Only the green channel (k == 1) of the object is raised, so the images differ by exactly
        // 30 there and not at all elsewhere.
        return object(r, c) && k == 1 ? plate(r, c, k) + 30 : plate(r, c, k);
    });
    Image mask = mask_of(14, 40, [](int32_t r, int32_t c) { return r >= 1 && r < 13 && c >= 2; });
    // A thin ring of disagreement two pixels inside a solid square: the outer two layers are
    // peeled, the ring stays and shields the inside.
    auto ring = [](int32_t r, int32_t c) { return std::min(std::min(r - 2, 17 - r), std::min(c - 2, 17 - c)) == 2; };
    // The flat and ringed images differ only on the ring, by 80 in every channel.
    Image flat = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 20, 20, [](int32_t, int32_t, int) { return 100.0; });
    Image ringed = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 20, 20,
                        [&](int32_t r, int32_t c, int) { return ring(r, c) ? 180.0 : 100.0; });
    // The solid square covers rows and columns 2..17; its first two layers agree and are peeled,
    // and the ring bounds the expected inner 12 x 12 block at 4..15.
    Image square = mask_of(20, 20, [](int32_t r, int32_t c) { return r >= 2 && r < 18 && c >= 2 && c < 18; });
    Image sparse = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 9, 70, [](int32_t r, int32_t c, int k) { return r + c + k; });
    // Holes fall wherever r * c mod 5 is 3, e.g. (1, 3) and (3, 1), so the mask has many inner
    // edges as well as its outer boundary.
    Image holes = mask_of(9, 70, [](int32_t r, int32_t c) { return (r * c) % 5 != 3; });
    // Empty masks are made in both frame sizes because same_bits reads the expected image at every
    // pixel of the result.
    Image none = mask_of(14, 40, [](int32_t, int32_t) { return false; });
    Image none9 = mask_of(9, 70, [](int32_t, int32_t) { return false; });
    Image object_mask = mask_of(14, 40, object);
    Image inner = mask_of(20, 20, [](int32_t r, int32_t c) { return r >= 4 && r < 16 && c >= 4 && c < 16; });
    // Threshold 31 peels the object too, since its difference of 30 is below 31; threshold 0 peels
    // nothing, since every difference is at least 0.
    const struct {
        const char *what;
        const Plx_Image *a, *b, *mask;
        uint32_t threshold;
        const Plx_Image *expected;
    } cases[] = {
        {"object differs by 30", a.get(), b.get(), mask.get(), 20, object_mask.get()},
        {"30 is not below 31: the object goes too", a.get(), b.get(), mask.get(), 31, none.get()},
        {"one pass removes one layer", flat.get(), ringed.get(), square.get(), 5, inner.get()},
        {"identical images peel to nothing", sparse.get(), sparse.get(), holes.get(), 1, none9.get()},
        {"threshold 0 keeps the mask", sparse.get(), sparse.get(), holes.get(), 0, holes.get()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Into a caller's buffer as well as a new image.
        Scratch buffer;
        // When a buffer is given, the same pointer comes back and the mask is written into it as a
        // bit image.
        ASSERT_EQ(pgiTrackBuildMask(c.a, c.b, c.mask, c.threshold, &buffer), &buffer);
        EXPECT_EQ(buffer.type, PLX_TYPE_BIT);
        EXPECT_TRUE(same_bits(&buffer, c.expected));
        // With nullptr a new image is made and handed to Image, which owns it.
        Image out(pgiTrackBuildMask(c.a, c.b, c.mask, c.threshold, nullptr));
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(same_bits(out.get(), c.expected));
    }
    // A grey unsigned-char image cannot serve as a mask (illegal pixel type), and as the first
    // image against the RGB second one its format does not match (incompatible).
    Image grey(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 9, 70));
    EXPECT_TRUE(fails_with(pgiTrackBuildMask(sparse.get(), sparse.get(), grey.get(), 1, nullptr),
                           PLX_ERROR_ILLEGAL_PIXEL_TYPE));
    EXPECT_TRUE(fails_with(pgiTrackBuildMask(grey.get(), sparse.get(), holes.get(), 1, nullptr),
                           PLX_ERROR_INCOMPATIBLE));
}

// ---- pgiTrackCombineMask ----

TEST(TrackCombineMask, CopiesMaskedPixelsOfTheWindow)
{
    // Each value encodes channel, row and column; the largest, 2000 + 144 + 11 = 2155, fits in an
    // unsigned short.
    Image im = make(PLX_FORMAT_RGB, PLX_TYPE_USHORT, 10, 12,
                    [](int32_t r, int32_t c, int k) { return double(1000 * k + 16 * r + c); });
    Image mask = mask_of(10, 12, [](int32_t r, int32_t c) { return (r + c) % 3 == 0; });
    // The window starts at row 2 and column -1 and is 6 high and 5 wide, so its first column lies
    // left of the image.
    Image out(pgiTrackCombineMask(im.get(), mask.get(), 2, -1, 6, 5, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::tuple(out->format, out->type), std::tuple(PLX_FORMAT_RGB, PLX_TYPE_USHORT));
    ASSERT_EQ(out->height, 6);
    ASSERT_EQ(out->width, 5);
    for (int32_t r = 0; r < 6; ++r)
        for (int32_t c = 0; c < 5; ++c) {
            const int32_t sr = r + 2, sc = c - 1;
            // E.g. output (0, 2) reads source (2, 1), where 2 + 1 is divisible by 3, giving 1000k
            // + 33; output (1, 0) reads column -1 and must be 0.
            const bool set = sc >= 0 && (sr + sc) % 3 == 0;
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(px(out.get(), r, c, k), set ? 1000.0 * k + 16 * sr + sc : 0.0) << r << "," << c;
        }
    // With no mask bits set, every output pixel must be zero; channel 2 is checked.
    Image empty = mask_of(10, 12, [](int32_t, int32_t) { return false; });
    Scratch buffer;
    ASSERT_EQ(pgiTrackCombineMask(im.get(), empty.get(), 0, 0, 3, 4, &buffer), &buffer);
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 4; ++c) EXPECT_EQ(px(&buffer, r, c, 2), 0.0);
    Image small = mask_of(3, 3, [](int32_t, int32_t) { return true; });
    // The 3 x 3 mask does not match the 10 x 12 image, so the call is refused.
    EXPECT_TRUE(fails_with(pgiTrackCombineMask(im.get(), small.get(), 0, 0, 3, 4, nullptr), PLX_ERROR_INCOMPATIBLE));
}

// ---- pgiSmoothImage ----

// One pass computed plainly from the rules.
std::vector<double> smooth_by_hand(const std::vector<double> &in, int32_t h, int32_t w,
                                   const std::function<bool(int32_t, int32_t)> &usable)
{
    std::vector<double> out(in.size());
    auto I = [&](int32_t r, int32_t c) { return in[size_t(r) * size_t(w) + size_t(c)]; };
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            // A pixel has both vertical neighbours only off the first and last rows, and both
            // horizontal neighbours only off the first and last columns.
            const bool rin = r > 0 && r < h - 1, cin = c > 0 && c < w - 1;
            // A direction is used only if all three of its pixels are usable, the centre included.
            const bool v = rin && usable(r - 1, c) && usable(r, c) && usable(r + 1, c);
            const bool hz = cin && usable(r, c - 1) && usable(r, c) && usable(r, c + 1);
            double o = I(r, c);
            // The weights always sum to 1: with both directions the centre gets 1/3 and each of
            // four neighbours 1/6; with one direction the centre gets 2/3 and each of two
            // neighbours 1/6; with neither, as at corners, the pixel is kept.
            if (v && hz) o = I(r, c) / 3 + (I(r - 1, c) + I(r + 1, c) + I(r, c - 1) + I(r, c + 1)) / 6;
            else if (v) o = (I(r - 1, c) + I(r + 1, c)) / 6 + 2 * I(r, c) / 3;
            else if (hz) o = (I(r, c - 1) + I(r, c + 1)) / 6 + 2 * I(r, c) / 3;
            out[size_t(r) * size_t(w) + size_t(c)] = o;
        }
    return out;
}

class TrackSmooth : public HostTest {};

TEST_F(TrackSmooth, PassesFollowTheMaskedRules)
{
    const int32_t h = 9, w = 37;
    Image im = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, h, w,
                    [](int32_t r, int32_t c, int) { return (r * 37 + c * 11) % 256; });
    auto set = [](int32_t r, int32_t c) { return (r * 5 + c * 3) % 7 != 0; };
    Image mask = mask_of(h, w, set);
    std::vector<double> plain(size_t(h * w)), masked;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) plain[size_t(r * w + c)] = px(im.get(), r, c) / 255.0;
    masked = plain;
    // once is a single masked pass over the original values, used later to check the float-input
    // case.
    const std::vector<double> once = smooth_by_hand(plain, h, w, set);
    // The same mask applies to every pass, so all three masked passes skip the same pixels.
    for (int pass = 0; pass < 3; ++pass) {
        plain = smooth_by_hand(plain, h, w, [](int32_t, int32_t) { return true; });
        masked = smooth_by_hand(masked, h, w, set);
    }
    // A null mask makes every pixel usable, so a must match the plain passes.
    Image a(pgiSmoothImage(im.get(), nullptr, 3, nullptr, nullptr, table()));
    Image b(pgiSmoothImage(im.get(), mask.get(), 3, nullptr, nullptr, table()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->type, PLX_TYPE_FLOAT);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            ASSERT_NEAR(px(a.get(), r, c), plain[size_t(r * w + c)], 1e-6) << r << "," << c;
            ASSERT_NEAR(px(b.get(), r, c), masked[size_t(r * w + c)], 1e-6) << r << "," << c;
        }
    // One pass over a float image, into a given buffer, keeps the image's place in the frame.
    Image f(plx_image_convert_q(im.get(), PLX_FORMAT_NONE, PLX_TYPE_FLOAT, nullptr));
    // A frame offset is set so that the test can check it is copied to the output.
    f->x = 3, f->y = 2;
    Scratch into;
    ASSERT_EQ(pgiSmoothImage(f.get(), mask.get(), 1, &into, nullptr, table()), &into);
    EXPECT_EQ(std::tuple(into.x, into.y), std::tuple(3, 2));
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) ASSERT_NEAR(px(&into, r, c), once[size_t(r * w + c)], 1e-6) << r << "," << c;
}

TEST_F(TrackSmooth, ZeroPassesAndOnePixelAreCopies)
{
    Image im = make(PLX_FORMAT_RGBA, PLX_TYPE_UCHAR, 3, 4, [](int32_t r, int32_t c, int k) { return r * 50 + c + k; });
    Image copy(pgiSmoothImage(im.get(), nullptr, 0, nullptr, nullptr, nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::tuple(copy->format, copy->type), std::tuple(PLX_FORMAT_RGBA, PLX_TYPE_FLOAT));
    // Pixel (2, 3) of channel 1 holds 2 * 50 + 3 + 1 = 104, which becomes 104 / 255 in the float
    // copy.
    EXPECT_NEAR(px(copy.get(), 2, 3, 1), 104.0 / 255.0, 1e-7);
    // Passes on RGBA are refused before the buffers are touched.
    EXPECT_TRUE(fails_with(pgiSmoothImage(im.get(), nullptr, 1, nullptr, nullptr, nullptr), PLX_ERROR_UNSUPPORTED));

    Image one = make(PLX_FORMAT_GREY, PLX_TYPE_DOUBLE, 1, 1, [](int32_t, int32_t, int) { return 0.625; });
    Scratch result, second;
    // A 1 x 1 image has no neighbours in either direction, so five passes leave 0.625 unchanged,
    // and the result lands in the first buffer.
    ASSERT_EQ(pgiSmoothImage(one.get(), nullptr, 5, &result, &second, table()), &result);
    EXPECT_EQ(px(&result, 0, 0), 0.625);
}

TEST_F(TrackSmooth, ColourChannelsAreSmoothedAlone)
{
    // Outside the centre, red is 0, green 0.3 and blue 0.6; at the centre only red is set, to 0.9.
    Image im = make(PLX_FORMAT_RGB, PLX_TYPE_FLOAT, 3, 3, [](int32_t r, int32_t c, int k) {
        return r == 1 && c == 1 ? (k == 0 ? 0.9 : 0.0) : 0.3 * k;
    });
    Image out(pgiSmoothImage(im.get(), nullptr, 1, nullptr, nullptr, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_NEAR(px(out.get(), 1, 1, 0), 0.3, 1e-6);                 // 0.9 / 3
    EXPECT_NEAR(px(out.get(), 1, 1, 2), 0.6 * 4 / 6, 1e-6);          // neighbours only
    EXPECT_NEAR(px(out.get(), 0, 1, 0), 0.0, 1e-7);                  // (0 + 0) / 6 + 0
    EXPECT_NEAR(px(out.get(), 1, 0, 1), (0.3 + 0.3) / 6 + 0.2, 1e-6);  // vertical rule
    EXPECT_NEAR(px(out.get(), 0, 0, 2), 0.6, 1e-7);                  // a corner is kept
}

TEST_F(TrackSmooth, ResultIsTheSameForAnyNumberOfJobs)
{
    // A fixed seed keeps the random image the same from run to run.
    std::mt19937 rng(2);
    Image im = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 53, 41,
                    [&](int32_t, int32_t, int) { return rng() % 1000 / 999.0; });
    Image mask = mask_of(53, 41, [](int32_t r, int32_t c) { return (r * c) % 4 != 1; });
    // The baseline has no table; each later run uses the fixture's table with a different job
    // count and must match it byte for byte, row by row.
    Image base(pgiSmoothImage(im.get(), mask.get(), 4, nullptr, nullptr, nullptr));
    ASSERT_NE(base, nullptr);
    for (uint32_t jobs : {1u, 2u, 5u, 80u}) {
        plano_host_set_jobs(host_, jobs);
        Image other(pgiSmoothImage(im.get(), mask.get(), 4, nullptr, nullptr, table()));
        ASSERT_NE(other, nullptr);
        for (int32_t r = 0; r < 53; ++r)
            ASSERT_EQ(0, std::memcmp(plx_image_row(base.get(), r), plx_image_row(other.get(), r), 41 * sizeof(float)))
                << "jobs " << jobs;
    }
}

// ---- pixel parameters ----

// Vertical stripes two pixels wide of the given contrast: every interior pixel has the same
// squared gradient, contrast^2.
Image stripes(double contrast)
{
    // c / 2 % 2 gives 0, 0, 1, 1, 0, 0, ..., so the value changes by the full contrast every two
    // columns.
    return make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 40, 40, [=](int32_t, int32_t c, int) { return c / 2 % 2 * contrast; });
}

// The parameter search on an image: whether it succeeded, the threshold and the sampling.
std::tuple<bool, double, uint32_t> parameters(const Plx_Image *im, const Plx_Image *mask, double start, double step,
                                              uint32_t sampling, double min_fraction, double area_fraction = 0.5,
                                              Plx_Image *gradient = nullptr, Plx_Image *selection = nullptr,
                                              const ThreadHostInterface *host = nullptr)
{
    // The sentinel values -1 and 99 show when the call leaves an output unwritten.
    double t = -1;
    uint32_t s = 99;
    const bool ok = bTrackComputePixelParameters(im, mask, start, step, sampling, min_fraction, area_fraction, &t, &s,
                                                 gradient, selection, host);
    return {ok, t, s};
}

class TrackPixelParameters : public HostTest {};

TEST_F(TrackPixelParameters, ThresholdAndSamplingOnStripes)
{
    // The contrasts are 255, 100 and 0.
    Image im = stripes(255), soft = stripes(100), flat = stripes(0);
    // 38 x 38 interior pixels all pass t = 1; checkerboard halves them to 722 <= 800.
    EXPECT_EQ(parameters(im.get(), nullptr, 1.0, 0.1, 1, 0.5), std::tuple(true, 1.0, 1u));
    // With 10 % needed: 2 (722), 4 (19 x 19 = 361) pass, 9 (12 x 12 = 144 <= 160) fails.
    EXPECT_EQ(parameters(im.get(), nullptr, 1.0, 0.1, 1, 0.1), std::tuple(true, 1.0, 4u));
    // A contrast of 100 is first reached at t = 0.3 (255 x 0.4 = 102 is too steep).
    const auto [ok, t, s] = parameters(soft.get(), nullptr, 1.0, 0.1, 1, 0.5);
    ASSERT_TRUE(ok);
    EXPECT_NEAR(t, 0.3, 1e-9);
    // Too little contrast for any positive threshold, or a start at 0: 0 and the sampling given.
    EXPECT_EQ(parameters(flat.get(), nullptr, 1.0, 0.25, 3, 0.5), std::tuple(true, 0.0, 3u));
    EXPECT_EQ(parameters(im.get(), nullptr, 0.0, 0.1, 7, 0.5), std::tuple(true, 0.0, 7u));
}

TEST_F(TrackPixelParameters, MaskCutsTheImageAndEmptyMaskGivesDefaults)
{
    Image im = stripes(255);
    Image empty = rect_mask(40, 40, 0, 0, 0, 0);
    // An empty mask returns threshold 0 with sampling 2, not the sampling of 1 that was passed in.
    EXPECT_EQ(parameters(im.get(), empty.get(), 1.0, 0.1, 1, 0.5, 0.5, nullptr, nullptr, table()),
              std::tuple(true, 0.0, 2u));
    // A 10 x 20 masked box: its 8 x 18 interior passes, but not a checkerboard of it.
    Image box = rect_mask(40, 40, 11, 5, 20, 10);
    // Passing these buffers makes the call keep its gradient and selection images so they can be
    // inspected.
    Scratch gradient, selection;
    EXPECT_EQ(parameters(im.get(), box.get(), 1.0, 0.1, 1, 0.5, 0.5, &gradient, &selection, table()),
              std::tuple(true, 1.0, 1u));
    EXPECT_EQ(std::tuple(gradient.height, gradient.width, gradient.type), std::tuple(10, 20, PLX_TYPE_UINT));
    // 65025 is 255 squared, the gradient at an interior pixel of the full-contrast stripes.
    EXPECT_EQ(px(&gradient, 3, 4), 65025.0);
    EXPECT_EQ(px(&gradient, 0, 4), 0.0);  // the cut's border has no gradient
    // The selection helper on the same gradients: a grid of step 3 over rows 1..8 and columns 1..18.
    uint32_t count = 0;
    Plx_Window bounds{};
    // The gradients kept in the previous call are reused here with threshold 65025 and sampling 9.
    ASSERT_TRUE(bComputeSelectedPixel(&gradient, 65025.0, 9, &selection, &count, &bounds, table()));
    EXPECT_EQ(count, 2u * 6u);
    EXPECT_EQ(place(bounds), (std::array<int32_t, 4>{3, 3, 16, 4}));

    Image ints(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_INT, 5, 5));
    // An int pixel type is unsupported.
    EXPECT_TRUE(fails_with(std::get<0>(parameters(ints.get(), nullptr, 1, 0.1, 1, 0.5)), PLX_ERROR_UNSUPPORTED));
    // A step of 0 is an illegal argument.
    EXPECT_TRUE(fails_with(std::get<0>(parameters(im.get(), nullptr, 1, 0.0, 1, 0.5)), PLX_ERROR_ILLEGAL_ARGUMENT));
}

TEST_F(TrackPixelParameters, SixteenBitGradientsSaturateInsteadOfWrapping)
{
    // A full-scale 16-bit step: 65535^2 + 65535^2 exceeds 32 bits and must stay the largest.
    Image im = make(PLX_FORMAT_GREY, PLX_TYPE_USHORT, 5, 5,
                    [](int32_t r, int32_t c, int) { return r + c >= 4 ? 65535.0 : 0.0; });
    Scratch gradient;
    // With both fractions at 0, the first threshold tried passes, so t stays at the start value of
    // 1.0.
    const auto [ok, t, s] = parameters(im.get(), nullptr, 1.0, 0.5, 1, 0.0, 0.0, &gradient);
    ASSERT_TRUE(ok);
    // 2 * 65535^2 = 8589672450 overflows 32 bits, so the gradient is clamped to 4294967295 (2^32 -
    // 1) rather than wrapping.
    EXPECT_EQ(px(&gradient, 2, 2), 4294967295.0);
    EXPECT_EQ(t, 1.0);
}

}  // namespace
