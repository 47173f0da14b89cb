// The coarse correlation search: correlation images against a plain double reference, peak
// picking, chamfer distances, and the per-region search on real tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "plano/track_correlation.h"
#include "plano_host/host.h"
#include "track_test_util.hpp"

namespace {

using namespace track_test;

// Scores (and overlaps, with a search mask) computed plainly in double from the formulas.
struct Reference {
    std::vector<double> score, overlap;
    int32_t h = 0, w = 0;
};

// Builds the expected output for every offset (dy, dx) at which the whole template fits inside the
// search image, as a weighted normalised cross-correlation cc / sqrt(p * q) over the template
// pixels that are kept, and with a search mask also the kept fraction of the template's total
// weight.
Reference reference(const Plx_Image *t, const Plx_Image *weight, const Plx_Image *s, const Plx_Image *smask)
{
    Reference ref;
    // One score per placement, so a 14 x 17 search image and a 6 x 5 template give 14 - 6 + 1 = 9
    // rows by 17 - 5 + 1 = 13 columns.
    ref.h = s->height - t->height + 1;
    ref.w = s->width - t->width + 1;
    // Every format other than grey is summed over three channels, so a fourth (alpha) channel
    // never enters the reference.
    const int ch = t->format == PLX_FORMAT_GREY ? 1 : 3;
    // The total is the weight of the whole template, whatever the search mask does, so it is the
    // denominator of the overlap fraction.
    double total = 0;
    for (int32_t r = 0; r < t->height; ++r)
        for (int32_t c = 0; c < t->width; ++c) total += weight ? px(weight, r, c) : 1.0;
    for (int32_t dy = 0; dy < ref.h; ++dy)
        for (int32_t dx = 0; dx < ref.w; ++dx) {
            double cc = 0, p = 0, q = 0, n = 0;
            for (int32_t r = 0; r < t->height; ++r)
                for (int32_t c = 0; c < t->width; ++c) {
                    const double wv = weight ? px(weight, r, c) : 1.0;
                    // A pixel with zero weight, or one that lands on a clear search-mask pixel,
                    // adds nothing to the sums or to the kept weight n.
                    if (wv == 0 || (smask && px(smask, dy + r, dx + c) == 0)) continue;
                    n += wv;
                    for (int k = 0; k < ch; ++k) {
                        const double a = px(t, r, c, k), b = px(s, dy + r, dx + c, k);
                        cc += wv * a * b;
                        p += wv * a * a;
                        q += wv * b * b;
                    }
                }
            // Without a search mask p is the whole template's energy.
            ref.score.push_back(p > 0 && q > 0 ? cc / std::sqrt(p * q) : 0);
            // Overlap is filled only when a search mask is given, which is how expect_matches
            // knows whether to check the second component.
            if (smask) ref.overlap.push_back(total > 0 ? n / total : 0);
        }
    return ref;
}

// Requires the output to have the reference's size, then compares channel 0 with the score to
// within tol and, only when the reference has overlaps, channel 1 with the overlap to within 1e-6.
void expect_matches(const Image &out_image, const Reference &ref, double tol)
{
    ASSERT_NE(out_image, nullptr);
    const Plx_Image *out = out_image.get();
    ASSERT_EQ(out->height, ref.h);
    ASSERT_EQ(out->width, ref.w);
    for (int32_t r = 0; r < ref.h; ++r)
        for (int32_t c = 0; c < ref.w; ++c) {
            // Row-major index, matching the order in which reference pushes values: dy in the
            // outer loop, dx in the inner one.
            const size_t i = size_t(r) * size_t(ref.w) + size_t(c);
            ASSERT_NEAR(px(out, r, c, 0), ref.score[i], tol) << r << "," << c;
            if (!ref.overlap.empty()) {
                ASSERT_NEAR(px(out, r, c, 1), ref.overlap[i], 1e-6) << r << "," << c;
            }
        }
}

// A random texture in [0, 1] of full scale, stored in the given type.
double full_scale(Plx_PixelType type)
{
    // The value that a draw of 1.0 maps to for each integer pixel type; float, double and any
    // other type keep 1.
    switch (type) {
    case PLX_TYPE_UCHAR: return 255;
    case PLX_TYPE_USHORT: return 65535;
    case PLX_TYPE_INT: return 1000000;
    case PLX_TYPE_UINT: return 3000000000.0;
    default: return 1;
    }
}

Image random_image(Plx_ImageFormat format, Plx_PixelType type, int32_t h, int32_t w, unsigned seed)
{
    std::mt19937 gen(seed);
    // Drawing from 0.05 up keeps every pixel above zero, so every window has positive energy; for
    // 8-bit pixels the smallest value is round(0.05 * 255) = 13.
    std::uniform_real_distribution<double> u(0.05, 1.0);
    const double scale = full_scale(type);
    // Integer types get rounded values; float and double keep the exact draw.
    const bool integral = type != PLX_TYPE_FLOAT && type != PLX_TYPE_DOUBLE;
    return make(format, type, h, w, [&](int32_t, int32_t, int) {
        const double v = u(gen) * scale;
        return integral ? std::round(v) : v;
    });
}

// Copies the h x w window whose top-left corner is at row y, column x; note that Plx_Window takes
// x and y before the width and the height.
Image cut(const Plx_Image *im, int32_t y, int32_t x, int32_t h, int32_t w)
{
    Image out(plx_image_extract_q(im, Plx_Window{x, y, w, h}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 1, nullptr));
    // Zeroing the origin makes the piece carry no position from the image it was cut from.
    out->x = out->y = 0;
    return out;
}

// Calls the correlation with no result image, no status and a zero progress share; the texture
// threshold defaults to 0.
Image correlate(const ThreadHostInterface *host, const Plx_Image *t, const Plx_Image *weight, const Plx_Image *s,
                const Plx_Image *smask, double texture = 0)
{
    return Image(pgiTrackImageCorrelate2D_q(host, t, weight, s, smask, texture, nullptr, nullptr, 0));
}

class TrackCorrelation : public HostTest {};

// A wider 8-bit template than the reference test's; output types, formats and sizes are
// checked there.
TEST_F(TrackCorrelation, TemplateCutFromTheSearchImagePeaksWhereItWasCut)
{
    // A 16 x 12 template cut at row 7, column 19 of a 40 x 50 image, so the output has 25 x 39
    // offsets and the true peak is at (7, 19).
    Image s = random_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 40, 50, 1);
    Image t = cut(s.get(), 7, 19, 16, 12);
    // Clears every pixel where (r + 3c) is a multiple of 7, which scatters holes under the
    // template at every offset.
    Image m = mask_of(40, 50, [](int32_t r, int32_t c) { return (r + 3 * c) % 7 != 0; });
    // Each search runs twice, once without a search mask and once with m.
    for (const Plx_Image *smask : {static_cast<const Plx_Image *>(nullptr), static_cast<const Plx_Image *>(m.get())}) {
        Image out = correlate(table(), t.get(), nullptr, s.get(), smask);
        ASSERT_NE(out, nullptr);
        int32_t row = -1, col = -1;
        double best = -1;
        // Zero minimum overlap, score and sharpness; with a start of -1 any positive peak is
        // accepted.
        ASSERT_TRUE(bGetBestCorrScore(out.get(), 0.0, 0.0, 0.0, &row, &col, &best));
        EXPECT_EQ(std::make_pair(row, col), std::make_pair(7, 19));
        EXPECT_NEAR(best, 1.0, 1e-5);
    }
}

TEST_F(TrackCorrelation, EveryFormatAndTypeMatchesTheDoubleReference)
{
    const Plx_ImageFormat formats[] = {PLX_FORMAT_GREY, PLX_FORMAT_RGB, PLX_FORMAT_RGBA};
    const Plx_PixelType types[] = {PLX_TYPE_INT, PLX_TYPE_UCHAR, PLX_TYPE_USHORT,
                                   PLX_TYPE_UINT, PLX_TYPE_FLOAT, PLX_TYPE_DOUBLE};
    Image wbits = mask_of(6, 5, [](int32_t r, int32_t c) { return (r * c) % 3 != 1; });
    unsigned seed = 10;
    // Rows of 13 offsets are summed along the template's rows, rows of 36 tap by tap.
    for (int32_t width : {17, 40})
        for (Plx_ImageFormat f : formats)
            for (Plx_PixelType ty : types) {
                SCOPED_TRACE(::testing::Message() << "format " << f << " type " << ty << " width " << width);
                // The mask is set on rows 0 to 8, and on rows 9 to 13 only where c % 13 is above
                // 4; with width 40 those clear bands repeat three times.
                Image m = mask_of(14, width, [](int32_t r, int32_t c) { return r < 9 || c % 13 > 4; });
                Image s = random_image(f, ty, 14, width, seed++);
                Image t = random_image(f, ty, 6, 5, seed++);
                // Integer types of 32 bits and double yield a double output, the rest a float
                // output, so the narrower types get the looser tolerance.
                const bool wide = ty == PLX_TYPE_INT || ty == PLX_TYPE_UINT || ty == PLX_TYPE_DOUBLE;
                const double tol = wide ? 1e-12 : 2e-5;
                Image plain = correlate(table(), t.get(), nullptr, s.get(), nullptr);
                ASSERT_NE(plain, nullptr);
                EXPECT_EQ(std::tuple(plain->type, plain->format),
                          std::tuple(wide ? PLX_TYPE_DOUBLE : PLX_TYPE_FLOAT, PLX_FORMAT_GREY));
                expect_matches(plain, reference(t.get(), nullptr, s.get(), nullptr), tol);
                // With a search mask the second component is the overlap.
                Image masked = correlate(table(), t.get(), wbits.get(), s.get(), m.get());
                ASSERT_NE(masked, nullptr);
                EXPECT_EQ(masked->format, PLX_FORMAT_VECTOR2D);
                expect_matches(masked, reference(t.get(), wbits.get(), s.get(), m.get()), tol);
            }
}

TEST_F(TrackCorrelation, SixteenBitWeightsAndWideSearchMasksMatchTheReference)
{
    // Wider than 64 pixels so that whole mask words, clear and set, occur at every offset.
    Image s = random_image(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 20, 150, 3);
    Image t = random_image(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 5, 9, 4);
    Image weight = make(PLX_FORMAT_GREY, PLX_TYPE_USHORT, 5, 9, [](int32_t r, int32_t c, int) {
        return double((r * 7 + c * 3) % 5);  // includes zeros
    });
    // Columns 0 to 39 and 100 to 119 are clear; columns 40 to 99 are set; from column 120 on a
    // pixel is set where (r + c) % 3 is non-zero.
    Image m = mask_of(20, 150, [](int32_t r, int32_t c) { return (c >= 40 && c < 100) || (c >= 120 && (r + c) % 3); });
    Image out = correlate(table(), t.get(), weight.get(), s.get(), m.get());
    ASSERT_NE(out, nullptr);
    expect_matches(out, reference(t.get(), weight.get(), s.get(), m.get()), 2e-5);
    // Offsets whose template lies over clear mask only have no overlap and score 0.
    EXPECT_EQ(std::tuple(px(out.get(), 0, 0, 0), px(out.get(), 0, 0, 1)), std::tuple(0.0, 0.0));
    // At offset (3, 50) the template covers columns 50 to 58, wholly inside the set band, so all
    // of its weight is kept.
    EXPECT_NEAR(px(out.get(), 3, 50, 1), 1.0, 1e-6);
}

TEST_F(TrackCorrelation, ZeroTemplateAndEqualSizesGiveTheDegenerateAnswers)
{
    // A 12 x 12 search image with a 4 x 4 template gives a 9 x 9 output.
    Image s = random_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 12, 12, 5);
    Image zero = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 4, 4, [](int32_t, int32_t, int) { return 0.0; });
    Image out = correlate(table(), zero.get(), nullptr, s.get(), nullptr);
    ASSERT_NE(out, nullptr);
    for (int32_t r = 0; r < 9; ++r)
        for (int32_t c = 0; c < 9; ++c) ASSERT_EQ(px(out.get(), r, c), 0.0);
    int32_t row = -1, col = -1;
    double best = -1;
    ASSERT_TRUE(bGetBestCorrScore(out.get(), 0, 0.0, 0, &row, &col, &best));
    EXPECT_EQ(best, 0.0);  // zero is not an acceptable peak: the region gets no match

    // An empty weight gives zeros too.
    Image none = mask_of(4, 4, [](int32_t, int32_t) { return false; });
    Image t = cut(s.get(), 2, 2, 4, 4);
    out = correlate(table(), t.get(), none.get(), s.get(), nullptr);
    ASSERT_NE(out, nullptr);
    // Even at (2, 2), where the template was cut out, the score stays 0.
    EXPECT_EQ(px(out.get(), 2, 2), 0.0);

    // A template as large as the search image has a single placement, which matches itself with a
    // score of 1.
    Image same = correlate(table(), s.get(), nullptr, s.get(), nullptr);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(std::tuple(same->height, same->width), std::tuple(1, 1));
    EXPECT_NEAR(px(same.get(), 0, 0), 1.0, 1e-6);
}

TEST_F(TrackCorrelation, ResultIsTheSameForAnyNumberOfJobs)
{
    Image s = random_image(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 60, 70, 6);
    Image t = random_image(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 11, 13, 7);
    Image m = mask_of(60, 70, [](int32_t r, int32_t c) { return (r * 13 + c * 7) % 11 != 0; });
    // The baseline is computed without any host interface; each job count that follows must
    // reproduce it bit for bit.
    Image one = correlate(nullptr, t.get(), nullptr, s.get(), m.get());
    ASSERT_NE(one, nullptr);
    for (uint32_t jobs : {1u, 2u, 5u, 64u}) {
        plano_host_set_jobs(host_, jobs);
        Image many = correlate(table(), t.get(), nullptr, s.get(), m.get());
        ASSERT_NE(many, nullptr);
        // Each row holds width pixels of two floats, the score and the overlap, because 8-bit
        // input gives float output and the search mask adds the second component.
        for (int32_t r = 0; r < one->height; ++r)
            ASSERT_EQ(0, std::memcmp(plx_image_row(one.get(), r), plx_image_row(many.get(), r),
                                     size_t(one->width) * 2 * sizeof(float)))
                << "jobs " << jobs << " row " << r;
    }
}

TEST_F(TrackCorrelation, InterruptStopsAfterTheFirstRowAndProgressIsReported)
{
    Image s = random_image(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 30, 30, 8);
    Image t = cut(s.get(), 3, 3, 8, 8);
    plano_host_set_jobs(host_, 1);
    // The done time is expected to end up advanced by exactly the 4.0 share given to the call.
    StatusTime st{10.0, 0.0};
    Image full(pgiTrackImageCorrelate2D_q(table(), t.get(), nullptr, s.get(), nullptr, 0, nullptr, &st, 4.0));
    ASSERT_NE(full, nullptr);
    EXPECT_NEAR(st.done, 4.0, 1e-9);
    EXPECT_GE(plano_host_last_progress(host_), 39);

    // While an interrupt is requested the correlation still returns an image, with only the first
    // row filled; the request is cleared straight after, so later tests are unaffected.
    plano_host_request_interrupt(host_, 1);
    Image part = correlate(table(), t.get(), nullptr, s.get(), nullptr);
    plano_host_request_interrupt(host_, 0);
    ASSERT_NE(part, nullptr);
    // Row 0 of the partial image must equal the full result; every later row must stay zero.
    EXPECT_EQ(px(part.get(), 0, 5), px(full.get(), 0, 5));
    for (int32_t r = 1; r < part->height; ++r)
        for (int32_t c = 0; c < part->width; ++c) ASSERT_EQ(px(part.get(), r, c), 0.0);
}

TEST_F(TrackCorrelation, TextureThresholdKeepsOnlySteepInteriorPixels)
{
    // A template flat except for one vertical edge: only pixels beside the edge are steep.
    Image t = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 7, 9, [](int32_t, int32_t c, int) { return c < 4 ? 40.0 : 200.0; });
    Image s = random_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 15, 16, 9);
    // Only rows 1 to 5 of columns 3 and 4 count as steep; the first and last rows and columns are
    // never kept.
    Image expected_weight = mask_of(7, 9, [](int32_t r, int32_t c) { return r > 0 && r < 6 && (c == 3 || c == 4); });
    // A threshold of 0.5 of 255 is 127.5, which the step of 160 exceeds.
    Image out = correlate(table(), t.get(), nullptr, s.get(), nullptr, 0.5);  // (160)^2 >= (127.5)^2
    expect_matches(out, reference(t.get(), expected_weight.get(), s.get(), nullptr), 2e-5);
    // Too high a threshold leaves no pixel: all zero.
    out = correlate(table(), t.get(), nullptr, s.get(), nullptr, 0.9);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(px(out.get(), 4, 4), 0.0);
    // A 16-bit weight keeps its values on the steep pixels.
    Image w16 = make(PLX_FORMAT_GREY, PLX_TYPE_USHORT, 7, 9, [](int32_t r, int32_t, int) { return double(r + 1); });
    // The expected weight is the 16-bit weight r + 1 where the texture test keeps a pixel, and
    // zero everywhere else.
    Image expected16 = make(PLX_FORMAT_GREY, PLX_TYPE_USHORT, 7, 9, [](int32_t r, int32_t c, int) {
        return r > 0 && r < 6 && (c == 3 || c == 4) ? double(r + 1) : 0.0;
    });
    out = correlate(table(), t.get(), w16.get(), s.get(), nullptr, 0.5);
    expect_matches(out, reference(t.get(), expected16.get(), s.get(), nullptr), 2e-5);
}

TEST_F(TrackCorrelation, BadArgumentsGetTheirCodes)
{
    Image s = random_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 10, 10, 11);
    Image t = cut(s.get(), 0, 0, 4, 4);
    // Both images are grey-with-alpha, and that format is refused.
    Image ga = random_image(PLX_FORMAT_GREY_ALPHA, PLX_TYPE_UCHAR, 4, 4, 12);
    Image gas = random_image(PLX_FORMAT_GREY_ALPHA, PLX_TYPE_UCHAR, 10, 10, 12);
    EXPECT_TRUE(fails_with(correlate(nullptr, ga.get(), nullptr, gas.get(), nullptr), PLX_ERROR_ILLEGAL_FORMAT));
    // Bit masks as the template and the search image are refused by pixel type.
    Image bits = mask_of(4, 4, [](int32_t, int32_t) { return true; });
    Image sbits = mask_of(10, 10, [](int32_t, int32_t) { return true; });
    EXPECT_TRUE(fails_with(correlate(nullptr, bits.get(), nullptr, sbits.get(), nullptr),
                           PLX_ERROR_ILLEGAL_PIXEL_TYPE));
    // A search image smaller than the template or of another type, a mask of another size.
    EXPECT_TRUE(fails_with(correlate(nullptr, s.get(), nullptr, t.get(), nullptr), PLX_ERROR_INCOMPATIBLE));
    Image sf = random_image(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 10, 10, 13);
    EXPECT_TRUE(fails_with(correlate(nullptr, t.get(), nullptr, sf.get(), nullptr), PLX_ERROR_INCOMPATIBLE));
    // A 4 x 4 search mask does not match the 10 x 10 search image.
    EXPECT_TRUE(fails_with(correlate(nullptr, t.get(), nullptr, s.get(), bits.get()), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(correlate(nullptr, nullptr, nullptr, s.get(), nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));

    // A worker handed an output of the wrong shape refuses it.
    Image wrong(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_DOUBLE, 7, 7));
    CorrelationJob job{nullptr, t.get(), nullptr, s.get(), nullptr, wrong.get(), 0, 7, nullptr, 0, nullptr};
    EXPECT_TRUE(fails_with(pgiImageCorrelate2D_gl_uc(&job), PLX_ERROR_INCOMPATIBLE));
    // The same job run through gbApplyCorrelationToWindow yields 0.
    EXPECT_EQ(gbApplyCorrelationToWindow(&job), 0);
    // ... and a worker of another type refuses the job.
    EXPECT_TRUE(fails_with(pgiImageCorrelate2D_gl_f(&job), PLX_ERROR_INCOMPATIBLE));
}

// ---- peak picking ----

TEST(TrackCorrelationPeak, MaximumOverlapScoreAndSharpnessDecideThePeak)
{
    // Equal maxima of 0.9 at (1, 4), (3, 0) and (3, 1) over 0.1.
    Image grey = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 5, 6, [](int32_t r, int32_t col, int) {
        // Three equal maxima of 0.9 are placed at (1, 4), (3, 0) and (3, 1) on a background of
        // 0.1.
        return (r == 1 && col == 4) || (r == 3 && col == 1) || (r == 3 && col == 0) ? 0.9 : 0.1;
    });
    // Score and overlap: 0.99 at (0, 0) with overlap 0.2, 0.9 at (2, 2), 0.3 elsewhere.
    Image pair = make(PLX_FORMAT_VECTOR2D, PLX_TYPE_DOUBLE, 5, 5, [](int32_t r, int32_t col, int k) {
        // Channel 1 is the overlap: 0.2 at (0, 0) and 1 everywhere else.
        if (k == 1) return r == 0 && col == 0 ? 0.2 : 1.0;
        if (r == 0 && col == 0) return 0.99;
        if (r == 2 && col == 2) return 0.9;
        return 0.3;
    });
    constexpr int32_t kAny = -99;  // not checked
    // Each case gives the minimum overlap, the minimum score, the required sharpness and the
    // starting best value, then the expected row, column and best; kAny skips a check.
    const struct {
        const char *what;
        const Plx_Image *image;
        double overlap, score, sharpness, start;
        int32_t row, col;
        double best, tolerance;
    } cases[] = {
        {"equal maxima go to the larger row, then column", grey.get(), 0, 0, 0, -1, 3, 1, 0.9, 1e-7},
        {"the starting best is a floor: nothing above it changes", grey.get(), 0, 0, 0, 0.95, -7, kAny, 0.95, 0},
        {"the minimum score rejects everything below it", grey.get(), 0, 0.95, 0, -1, kAny, kAny, -1, 0},
        {"a high score with too little overlap loses to a lower one", pair.get(), 0.5, 0, 0, -1, 2, 2, kAny, 0},
        // 0.9 - 0.3 = 0.6 in both axes, 0.45 - 0.15 = 0.3 on the diagonals.
        {"sharp enough", pair.get(), 0.5, 0, 0.3, -1, kAny, kAny, 0.9, 1e-12},
        {"not sharp enough: the peak is still reported", pair.get(), 0.5, 0, 0.31, -1, 2, kAny, -1, 0},
        {"a peak on the border is never sharp", pair.get(), 0.0, 0, 0.01, -1, 0, 0, -1, 0},
    };
    // The ties case expects (3, 1), the largest row and then the largest column; a start of 0.95
    // leaves row at -7; the overlap floor of 0.5 rules out the 0.99 at (0, 0), leaving (2, 2).
    int32_t row = -7, col = -7;
    double best = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row = col = -7;
        // Best starts at each case's floor; a peak that fails the sharpness test still sets row
        // but leaves best at -1.
        best = c.start;
        ASSERT_TRUE(bGetBestCorrScore(c.image, c.overlap, c.score, c.sharpness, &row, &col, &best));
        if (c.row != kAny) { EXPECT_EQ(row, c.row); }
        if (c.col != kAny) { EXPECT_EQ(col, c.col); }
        if (c.best != kAny) { EXPECT_NEAR(best, c.best, c.tolerance); }
    }

    // A three-channel RGB image is refused by format, and an 8-bit grey image by pixel type,
    // because only float or double score images are read.
    Image bad(plx_image_form_gen(nullptr, PLX_FORMAT_RGB, PLX_TYPE_FLOAT, 2, 2));
    EXPECT_TRUE(fails_with(bGetBestCorrScore(bad.get(), 0, 0, 0, &row, &col, &best), PLX_ERROR_ILLEGAL_FORMAT));
    Image badtype(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 2, 2));
    EXPECT_TRUE(fails_with(bGetBestCorrScore(badtype.get(), 0, 0, 0, &row, &col, &best), PLX_ERROR_ILLEGAL_PIXEL_TYPE));
}

// ---- chamfer distances ----

TEST(TrackChamfer, RectangleByHandAndTheBruteForceDistance)
{
    // A full mask: 2 per straight and 3 per diagonal step to the ring outside the image.
    Image full = rect_mask(5, 7, 0, 0, 7, 5);
    Scratch d;
    ASSERT_TRUE(bImageChamferMap(full.get(), &d));
    // The centre (2, 3) is three straight steps from the outside, 3 x 2 = 6; every border pixel is
    // one straight step, 2.
    const int expected[5][7] = {{2, 2, 2, 2, 2, 2, 2},
                                {2, 4, 4, 4, 4, 4, 2},
                                {2, 4, 6, 6, 6, 4, 2},
                                {2, 4, 4, 4, 4, 4, 2},
                                {2, 2, 2, 2, 2, 2, 2}};
    ASSERT_EQ(d.type, PLX_TYPE_USHORT);
    for (int32_t r = 0; r < 5; ++r)
        for (int32_t c = 0; c < 7; ++c) EXPECT_EQ(px(&d, r, c), expected[r][c]) << r << "," << c;

    // Random masks, narrow and wider than a vector of distances, sparse and dense holes.
    std::mt19937 gen(4);
    // Each shape clears about one pixel in holes at random; the 1 x 40 case has no row 6, so it is
    // cleared by chance alone.
    for (const auto &[h, w, holes] : {std::tuple{13, 17, 9u}, std::tuple{29, 83, 60u}, std::tuple{1, 40, 7u}}) {
        // The lambda draws from gen for every pixel in turn, so the masks depend on the order in
        // which mask_of visits the pixels.
        Image m = mask_of(h, w, [&](int32_t r, int32_t) { return (gen() % holes != 0) && r != 6; });
        ASSERT_TRUE(bImageChamferMap(m.get(), &d));
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c) {
                // The nearest clear pixel, the ring outside the image included: 2 max + min.
                int best = 1 << 30;
                // The brute force searches the ring of rows -1 and h and columns -1 and w as well,
                // all of which count as clear.
                for (int32_t y = -1; y <= h; ++y)
                    for (int32_t x = -1; x <= w; ++x) {
                        const bool outside = y < 0 || x < 0 || y >= h || x >= w;
                        if (!outside && px(m.get(), y, x) != 0) continue;
                        const int dy = std::abs(y - r), dx = std::abs(x - c);
                        // Straight steps cost 2 and diagonal steps cost 3: for dx = 3, dy = 1 that
                        // is one diagonal plus two straight steps, 3 + 4 = 7 = 2 * 3 + 1.
                        best = std::min(best, 2 * std::max(dx, dy) + std::min(dx, dy));
                    }
                ASSERT_EQ(px(&d, r, c), best) << h << "x" << w << " at " << r << "," << c;
            }
    }
    Image grey(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 2, 2));
    // Only bit masks are accepted; an 8-bit grey image is refused by pixel type.
    EXPECT_TRUE(fails_with(bImageChamferMap(grey.get(), &d), PLX_ERROR_ILLEGAL_PIXEL_TYPE));
}

// ---- the coarse search of a region ----

// A smooth texture of Gaussian blobs, evaluated anywhere, so moved frames are exact.
struct Blobs {
    std::vector<std::array<double, 4>> blobs;  // x, y, sigma, amplitude
    explicit Blobs(unsigned seed)
    {
        std::mt19937 gen(seed);
        // Blob centres range from -10 to 170, beyond the 160-pixel frame, so the edges of the
        // frame are textured as well.
        std::uniform_real_distribution<double> pos(-10, 170), sig(2.5, 6), amp(-90, 90);
        for (int i = 0; i < 260; ++i) blobs.push_back({pos(gen), pos(gen), sig(gen), amp(gen)});
    }
    double operator()(double x, double y) const
    {
        // Values start from mid-grey, 128, and each blob adds or subtracts its amplitude.
        double v = 128;
        for (const auto &b : blobs) {
            const double dx = x - b[0], dy = y - b[1];
            // Blobs further than 5 sigma in x or y are skipped, since their factor is below
            // exp(-12.5).
            if (std::fabs(dx) > 5 * b[2] || std::fabs(dy) > 5 * b[2]) continue;
            v += b[3] * std::exp(-(dx * dx + dy * dy) / (2 * b[2] * b[2]));
        }
        // Clamped to 0 to 255, the range of the 8-bit frames.
        return std::clamp(v, 0.0, 255.0);
    }
};

using Where = std::function<std::array<double, 2>(double, double)>;

// A 160 x 160 frame whose pixel (c, r) shows the texture at where(c, r).
Image frame(const Blobs &tex, const Where &where)
{
    return make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 160, 160, [&](int32_t r, int32_t c, int) {
        // where receives (column, row), that is (x, y).
        const auto p = where(c, r);
        return std::round(tex(p[0], p[1]));
    });
}

Where shifted(double dx, double dy)
{
    // Pixel (x, y) of the resulting frame shows the texture at (x + dx, y + dy), so the content
    // moves by (-dx, -dy).
    return [=](double x, double y) { return std::array<double, 2>{x + dx, y + dy}; };
}

// The texture in the previous frame, seen through `where` in the current one, and one region
// over `mask`.
struct RegionSetup {
    Image previous, current, mask;
    // Both frames use the same linear camera.
    Plx_Camera camera = linear_camera();
    TrackPtr track;
    TrackRegion *region = nullptr;
    RegionArgs args;
    RegionSetup(Image p, Image c, Image m) : previous(std::move(p)), current(std::move(c)), mask(std::move(m)) {}
    // The previous frame is the texture unmoved; the current frame is the texture seen through
    // where.
    RegionSetup(const Blobs &tex, const Where &where, Image m)
        : RegionSetup(frame(tex, shifted(0, 0)), frame(tex, where), std::move(m))
    {
    }
    // Creates the track with the given pyramid levels, then adds one region over the mask; returns
    // false when either step gives null.
    bool build(uint32_t levels, uint32_t correlation_size, double rotation_range, double rotation_step,
               uint32_t search, uint32_t model, const Plx_Matrix33 &h = kIdentity)
    {
        track.reset(pTrackNew(previous.get(), &camera, current.get(), &camera, levels, nullptr));
        args.previous_mask = mask.get();
        args.homography = h;
        // correlation_size, rotation_range, rotation_step, search (twice) and model go into fixed
        // slots of the settings; the other values are the same for every test.
        args.set = {0.0, correlation_size, rotation_range, 0.0, rotation_step, search, search, model, 0.5, 0.0, 0.3,
                    10, 0.0, 1, 0.0, 1, 0.0, 8, 0.01, 0.0, 9.0};
        region = track ? add_region(track.get(), args) : nullptr;
        return region != nullptr;
    }
};

class TrackRegionOptimise : public HostTest {};

TEST_F(TrackRegionOptimise, PlainSearchRecoversATranslation)
{
    // What sits at (x, y) in the previous frame sits at (x + 5, y - 3) in the current one.
    RegionSetup s(Blobs(21), shifted(-5, 3), rect_mask(160, 160, 50, 60, 35, 31));
    ASSERT_TRUE(s.build(3, 64, 0, 1, 9, TRACK_MODEL_TRANSLATE));
    const Plx_Matrix33 before = s.region->homography;
    // Uses two jobs, so the search runs split across workers.
    plano_host_set_jobs(host_, 2);
    StatusTime st{1.0, 0.0};
    ASSERT_TRUE(bTrackRegionOptimise(s.track.get(), s.region, &st, 0.5, 0, table()));
    EXPECT_EQ(std::tuple(s.region->status, s.region->corr_offset[0], s.region->corr_offset[1]),
              std::tuple(TRACK_REGION_OK, 5, -3));
    // The homography's translation must move by exactly the found integer offset.
    EXPECT_NEAR(s.region->homography.m[0][2] - before.m[0][2], 5, 1e-12);
    EXPECT_NEAR(s.region->homography.m[1][2] - before.m[1][2], -3, 1e-12);
    EXPECT_GT(s.region->corr_score, 0.99);
    EXPECT_NEAR(st.done, 0.5, 1e-9);

    // The host's correlation slot replaces the built-in correlation, with the same arguments.
    struct Counter {
        static Plx_Image *correlate(const ThreadHostInterface *h, const Plx_Image *t, const Plx_Image *w,
                                    const Plx_Image *sr, const Plx_Image *m, double tex_t, Plx_Image *result,
                                    StatusTime *time, double share)
        {
            ++*static_cast<int *>(h->unused7);
            return pgiTrackImageCorrelate2D_q(nullptr, t, w, sr, m, tex_t, result, time, share);
        }
    };
    int calls = 0;
    ThreadHostInterface counting{};
    // The counting table starts as a copy of host_'s slots, and only the correlation slot and
    // unused7 are then replaced.
    plano_host_fill(host_, &counting);
    counting.correlation = Counter::correlate;
    counting.unused7 = &calls;
    // Resetting the homography makes the second search start from where the first one did.
    s.region->homography = before;
    ASSERT_TRUE(bTrackRegionOptimise(s.track.get(), s.region, nullptr, 0.0, 0, &counting));
    // A single call through the host slot, with the same x offset as the built-in search found.
    EXPECT_EQ(std::tuple(calls, s.region->corr_offset[0]), std::tuple(1, 5));
}

TEST_F(TrackRegionOptimise, CoarserLevelStillFindsTheShiftAndFlatRegionsGetNoMatch)
{
    // shifted(6, -4) moves the content by (-6, 4), which is the expected correlation offset.
    RegionSetup s(Blobs(5), shifted(6, -4), rect_mask(160, 160, 50, 50, 61, 61));
    // sqrt(61 x 61) = 61; 61 >> 1 = 30 > 16 and 61 >> 2 = 15 <= 16: level 1.
    ASSERT_TRUE(s.build(3, 16, 0, 1, 12, TRACK_MODEL_AFFINE));
    ASSERT_TRUE(bTrackRegionOptimise(s.track.get(), s.region, nullptr, 0, 0, nullptr));
    EXPECT_EQ(std::tuple(s.region->status, s.region->corr_offset[0], s.region->corr_offset[1]),
              std::tuple(TRACK_REGION_OK, -6, 4));

    // Both frames are all zero, so every score is 0 and no peak qualifies.
    auto zero = [] { return make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 160, 160, [](int32_t, int32_t, int) { return 0; }); };
    RegionSetup flat(zero(), zero(), rect_mask(160, 160, 50, 50, 21, 21));
    ASSERT_TRUE(flat.build(2, 64, 0, 1, 5, TRACK_MODEL_AFFINE));
    const Plx_Matrix33 before = flat.region->homography;
    ASSERT_TRUE(bTrackRegionOptimise(flat.track.get(), flat.region, nullptr, 0, 0, nullptr));
    EXPECT_EQ(flat.region->status, TRACK_REGION_NO_MATCH);
    // A region without a match keeps its homography byte for byte.
    EXPECT_EQ(std::memcmp(&before, &flat.region->homography, sizeof before), 0);
}

TEST_F(TrackRegionOptimise, SweepRecoversAFortyDegreeRotation)
{
    const double angle = 40.0 * M_PI / 180.0, cx = 80.5, cy = 80.5;
    // The current frame is the previous one turned by 40 degrees about the region's centre.
    RegionSetup s(
        Blobs(8),
        [&](double x, double y) {
            // Pixel centres sit at +0.5, so cx = 80.5 is a pixel boundary; the offset from the
            // centre is rotated by the angle to find the texture point.
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            return std::array<double, 2>{cx - 0.5 + std::cos(angle) * dx + std::sin(angle) * dy,
                                         cy - 0.5 - std::sin(angle) * dx + std::cos(angle) * dy};
        },
        mask_of(160, 160, [&](int32_t r, int32_t c) { return std::hypot(c + 0.5 - cx, r + 0.5 - cy) <= 22.0; }));
    ASSERT_TRUE(s.build(2, 64, 0.8, 1.0, 6, TRACK_MODEL_TRANS_ROT_SCALE));
    ASSERT_TRUE(bTrackRegionOptimise(s.track.get(), s.region, nullptr, 0, 0, nullptr));
    EXPECT_EQ(s.region->status, TRACK_REGION_OK);
    const Plx_Matrix33 &h = s.region->homography;
    // The rotation angle is read from the first column; the test also expects that column to have
    // unit length.
    EXPECT_NEAR(std::atan2(h.m[1][0], h.m[0][0]) * 180 / M_PI, 40.0, 1.5);
    EXPECT_NEAR(std::hypot(h.m[1][0], h.m[0][0]), 1.0, 1e-9);
    // The region's centre lands where it is in the current frame (search-window pixels).
    const double tx = cx - s.region->region_origin[0], ty = cy - s.region->region_origin[1];
    EXPECT_NEAR(h.m[0][0] * tx + h.m[0][1] * ty + h.m[0][2], cx - s.region->search_origin[0], 1.5);
    EXPECT_NEAR(h.m[1][0] * tx + h.m[1][1] * ty + h.m[1][2], cy - s.region->search_origin[1], 1.5);
}

TEST_F(TrackRegionOptimise, VisibilityOnlyMarksRegionsThatLeaveTheWindow)
{
    const Blobs tex(3);
    for (const double shift : {0.0, 60.0}) {
        RegionSetup s(tex, shifted(0, 0), rect_mask(160, 160, 40, 40, 21, 21));
        Image valid = rect_mask(160, 160, 0, 0, 160, 160);
        // The current frame is marked valid everywhere.
        s.args.current_valid_mask = valid.get();
        const Plx_Matrix33 h = mat33({1, 0, shift, 0, 1, 0, 0, 0, 1});
        // TRACK_NO_CORRELATION skips the correlation search; the outcome depends only on where the
        // homography places the region.
        ASSERT_TRUE(s.build(2, TRACK_NO_CORRELATION, 0, 1, 4, TRACK_MODEL_AFFINE, h));
        plano_host_set_jobs(host_, 1);
        StatusTime st{2.0, 0.0};
        ASSERT_TRUE(bTrackRegionOptimise(s.track.get(), s.region, &st, 0.25, 1, table()));
        EXPECT_EQ(s.region->status, shift == 0 ? TRACK_REGION_OK : TRACK_REGION_OUT_OF_VIEW);
        // With or without an out-of-view result, the done time advances by the full 0.25 share.
        EXPECT_NEAR(st.done, 0.25, 1e-12);
    }
    // A null track and region are refused as an illegal argument.
    EXPECT_TRUE(fails_with(bTrackRegionOptimise(nullptr, nullptr, nullptr, 0, 0, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
}

}  // namespace
