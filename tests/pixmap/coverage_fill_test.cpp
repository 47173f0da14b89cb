// The exact-area fill: areas, clipping against a larger image, supersampled coverage,
// threads and refusals.
#include <cstring>

#include "failure_check.hpp"
#include "pixmap_test_util.hpp"
#include "plano_host/host.h"

namespace {

using namespace pixmap_test;
using plano_test::fails_with;

ImagePtr float_image(int32_t h, int32_t w, int32_t ox = 0, int32_t oy = 0)
{
    ImagePtr f(plx_image_form_gen_gl_f(nullptr, h, w));
    EXPECT_TRUE(plx_image_fill_const(f.get(), std::array<double, 1>{0.25}.data()));  // overwritten
    f->x = ox, f->y = oy;
    return f;
}
float at(const Plx_Image *f, int32_t r, int32_t c) { return static_cast<const float *>(plx_image_row(f, r))[c]; }

double shoelace(const std::vector<Vertex> &v)
{
    double a = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const Vertex &p = v[i], &q = v[(i + 1) % v.size()];
        a += double(p.x) * q.y - double(q.x) * p.y;
    }
    return std::fabs(a) / 2;
}

// The part of pixel (c, r) inside the outline from k x k samples, even-odd.
double supersampled(const std::vector<Vertex> &v, double c, double r, int k)
{
    int in = 0;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
            const double X = c + (j + 0.5) / k, Y = r + (i + 0.5) / k;
            bool inside = false;
            for (std::size_t e = 0; e < v.size(); ++e) {
                double xa = v[e].x, ya = v[e].y, xb = v[(e + 1) % v.size()].x, yb = v[(e + 1) % v.size()].y;
                if ((ya <= Y) == (yb <= Y)) continue;
                if (xa + (Y - ya) * (xb - xa) / (yb - ya) <= X) inside = !inside;
            }
            in += inside;
        }
    return double(in) / (k * k);
}

TEST(PixmapCoverageFill, AreasAreExactAndClippingLosesNothing)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 12; ++trial) {
        // Simple outlines within the large image, in either direction round.
        std::vector<Vertex> v = star(rng, 5 + 20 * trial, 90.3f, 70.7f, 8, 60);
        if (trial % 2) std::reverse(v.begin(), v.end());
        PolygonPtr p = closed_polygon(v);
        ImagePtr big = float_image(160, 200, -7, -5);
        ASSERT_TRUE(bImageFillPolygonCoverage(big.get(), p.get(), nullptr));
        double sum = 0;
        for (int32_t r = 0; r < 160; ++r)
            for (int32_t c = 0; c < 200; ++c) {
                const float a = at(big.get(), r, c);
                ASSERT_TRUE(a >= 0.0f && a <= 1.0f) << a;
                sum += a;
            }
        EXPECT_NEAR(sum, shoelace(v), 1e-4 * shoelace(v)) << trial;
        // Whole pixels are whole, not a rounding away from it.
        EXPECT_EQ(at(big.get(), 75, 97), 1.0f);
        EXPECT_EQ(at(big.get(), 0, 0), 0.0f);
        EXPECT_EQ(at(big.get(), 159, 199), 0.0f);
        // A window cutting the outline on every side holds the same values.
        ImagePtr cut = float_image(70, 90, 45 - 7, 40 - 5);
        ASSERT_TRUE(bImageFillPolygonCoverage(cut.get(), p.get(), nullptr));
        for (int32_t r = 0; r < 70; ++r)
            for (int32_t c = 0; c < 90; ++c) ASSERT_NEAR(at(cut.get(), r, c), at(big.get(), r + 40, c + 45), 2e-6);
    }
}

TEST(PixmapCoverageFill, MatchesSupersampledCoverageAndFoldsCrossings)
{
    std::mt19937 rng(3);
    struct Case {
        std::vector<Vertex> outline;
        double mean_tolerance, max_tolerance;
    };
    // A 16 x 16 sample count is itself off by up to a few samples per pixel an edge crosses;
    // where a scribble crosses itself the area's even-odd fold is close, not exact.
    const Case cases[] = {{star(rng, 40, 30, 25, 6, 22), 5e-4, 0.04},
                          {scribble(rng, 10, 3, 3, 57, 47), 0.003, 0.6}};
    for (const Case &k : cases) {
        PolygonPtr p = closed_polygon(k.outline);
        ImagePtr f = float_image(50, 60);
        ASSERT_TRUE(bImageFillPolygonCoverage(f.get(), p.get(), nullptr));
        double total = 0, worst = 0;
        for (int32_t r = 0; r < 50; ++r)
            for (int32_t c = 0; c < 60; ++c) {
                const double e = std::fabs(at(f.get(), r, c) - supersampled(k.outline, c, r, 16));
                total += e, worst = std::max(worst, e);
            }
        EXPECT_LT(total / (50 * 60), k.mean_tolerance);
        EXPECT_LT(worst, k.max_tolerance);
    }
}

TEST(PixmapCoverageFill, SameBitsForAnyJobCountAndRefusals)
{
    std::mt19937 rng(5);
    PolygonPtr p = closed_polygon(star(rng, 300, 150, 130, 30, 120));
    ImagePtr reference = float_image(260, 300);
    ASSERT_TRUE(bImageFillPolygonCoverage(reference.get(), p.get(), nullptr));
    for (uint32_t jobs : {1u, 3u, 8u}) {
        PlanoHost *host = plano_host_new(jobs);
        ImagePtr out = float_image(260, 300);
        ASSERT_TRUE(bImageFillPolygonCoverage(out.get(), p.get(), plano_host_interface(host)));
        for (int32_t r = 0; r < 260; ++r)
            ASSERT_EQ(std::memcmp(plx_image_row(out.get(), r), plx_image_row(reference.get(), r), 300 * 4), 0) << jobs;
        vThreadedWorkerPoolFree();
        plano_host_free(host);
    }
    // Absurd coordinates are clipped, not trusted.
    PolygonPtr wild = closed_polygon({{1e30f, 5}, {-1e30f, 50}, {NAN, 20}, {40, -1e30f}});
    EXPECT_TRUE(bImageFillPolygonCoverage(reference.get(), wild.get(), nullptr));
    ImagePtr grey(plx_image_form_gen_gl_uc(nullptr, 8, 8));
    EXPECT_TRUE(fails_with(bImageFillPolygonCoverage(grey.get(), p.get(), nullptr), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bImageFillPolygonCoverage(reference.get(), nullptr, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
}

}  // namespace
