// Distortion maps and the margins of a distorted image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "failure_check.hpp"
#include "plano/lens.h"
#include "plano_host/host.h"

using plano_test::fails_with;

namespace {

// Map size in pixels; build passes it as width and height, then as rows and columns.
constexpr int32_t kW = 320, kH = 240;

// A two-coefficient radial camera with fx = 300, fy = 310 and principal point (161, 118.5).
Plx_Camera radial(double k1, double k2)
{
    Plx_Camera c{};
    EXPECT_TRUE(plx_camera_build_radial_2(&c, 1.0, 300.0, 310.0, 161.0, 118.5, k1, k2));
    return c;
}

// Owns a map image and frees it on destruction. Each pixel holds three uint16 channels: the x and
// y displacement codes and a third channel. Code 32768 means zero displacement, and one unit is
// 0.01 px.
struct Map {
    Plx_Image *image;
    explicit Map(Plx_Image *i) : image(i) {}
    ~Map() { plx_image_free(image); }
    const uint16_t *px(int32_t x, int32_t y) const
    {
        // Channels are interleaved, so pixel x starts at element 3 * x of its row.
        return static_cast<const uint16_t *>(plx_image_row(image, y)) + 3 * x;
    }
    // Displacement in pixels of channel c (0 x, 1 y).
    double d(int32_t x, int32_t y, int c) const { return (px(x, y)[c] - 32768.0) / 100.0; }
    // Bilinear displacement at a point of the pixel-centre lattice (x + 0.5 is pixel x's centre).
    double at(double x, double y, int c) const
    {
        // Subtracting 0.5 turns pixel-centre coordinates into indices. For example, x = 10.75
        // gives ix = 10 and tx = 0.25, blending pixel 10 at 0.75 with pixel 11 at 0.25. Callers
        // must keep ix + 1 inside the image.
        const double fx = x - 0.5, fy = y - 0.5;
        const int32_t ix = int32_t(std::floor(fx)), iy = int32_t(std::floor(fy));
        const double tx = fx - ix, ty = fy - iy;
        return (1 - ty) * ((1 - tx) * d(ix, iy, c) + tx * d(ix + 1, iy, c)) +
               ty * ((1 - tx) * d(ix, iy + 1, c) + tx * d(ix + 1, iy + 1, c));
    }
};

// Wraps the threaded builder with two zero numeric arguments. A non-null into is filled and
// returned instead of a new image.
Plx_Image *build(const Plx_Camera &c, uint32_t inverse, const Plx_Image *mask = nullptr, uint32_t flip = 0,
                 Plx_Image *into = nullptr, const ThreadHostInterface *host = nullptr)
{
    return pgiBuildDistortionMapThreaded(&c, kW, kH, mask, inverse, kH, kW, 0.0, 0.0, flip, into, host);
}

TEST(DistortionMap, NoDistortionIsTheMiddleCode)
{
    Plx_Camera linear{};
    ASSERT_TRUE(plx_camera_build_linear(&linear, 1.0, 300.0, 310.0, 161.0, 118.5));
    for (const Plx_Camera &c : {linear, radial(0.0, 0.0)})
        for (uint32_t inverse : {0u, 1u}) {
            // Zero distortion must give neutral codes even with nonzero values in the two numeric
            // arguments.
            Map m(pgiBuildDistortionMap(&c, kW, kH, nullptr, inverse, kH, kW, 3.0, -2.0, 0, nullptr));
            ASSERT_NE(m.image, nullptr);
            EXPECT_EQ(m.image->format, PLX_FORMAT_RGB);
            EXPECT_EQ(m.image->type, PLX_TYPE_USHORT);
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    const uint16_t *p = m.px(x, y);
                    // The ASSERT stops at the first bad pixel rather than reporting all 76800 of
                    // them.
                    ASSERT_TRUE(p[0] == 32768 && p[1] == 32768 && p[2] == 0) << x << "," << y << " inverse " << inverse;
                }
        }
}

TEST(DistortionMap, ValuesFlipAndRoundTrip)
{
    const Plx_Camera c = radial(-0.25, 0.05);
    Map forward(build(c, 0)), inverse(build(c, 1)), flipped(build(c, 0, nullptr, 1));
    ASSERT_NE(forward.image, nullptr);
    ASSERT_NE(inverse.image, nullptr);
    ASSERT_NE(flipped.image, nullptr);
    // Against the camera itself at a few pixels: within one unit (0.01 pixel).
    for (int32_t y : {0, 57, 239})
        for (int32_t x : {0, 100, 319}) {
            // Samples at pixel centres, as the map does.
            const Plx_Vector3 in = {x + 0.5, y + 0.5, 1.0};
            Plx_Vector3 out;
            ASSERT_TRUE(plx_camera_add_distortion(&c, &in, &out));
            // 0.0101 is one code unit (0.01 px) plus slack for rounding.
            EXPECT_NEAR(forward.d(x, y, 0), out.x - in.x, 0.0101);
            EXPECT_NEAR(forward.d(x, y, 1), out.y - in.y, 0.0101);
            // Flipping negates the y displacement and leaves the x code untouched.
            EXPECT_NEAR(flipped.d(x, y, 1), in.y - out.y, 0.0101);
            EXPECT_EQ(flipped.px(x, y)[0], forward.px(x, y)[0]);
        }
    // Displacements beyond the code's range of +-327.67 pixels clamp, in both directions.
    const Plx_Camera strong = radial(8.0, 0.0);
    // K1 = 8 pushes the frame edges far past the code range.
    Map clamped(build(strong, 0));
    ASSERT_NE(clamped.image, nullptr);
    int clamps = 0;
    for (int32_t y : {0, 5, 120, 234, 239})
        for (int32_t x : {0, 3, 160, 316, 319}) {
            const Plx_Vector3 in = {x + 0.5, y + 0.5, 1.0};
            Plx_Vector3 out;
            ASSERT_TRUE(plx_camera_add_distortion(&strong, &in, &out));
            for (int ch = 0; ch < 2; ++ch) {
                const double d = ch == 0 ? out.x - in.x : out.y - in.y;
                // The expected code is 32768 + 100 d, truncated and clamped to 0..65535. A
                // displacement of -400 px gives -7232, which clamps to 0.
                const double want = std::min(65535.0, std::max(0.0, std::trunc(32768.0 + 100.0 * d)));
                EXPECT_NEAR(clamped.px(x, y)[ch], want, 1.0) << x << "," << y;
                clamps += want == 0.0 || want == 65535.0;
            }
        }
    // More than 8 of the 50 sampled channels must clamp.
    EXPECT_GT(clamps, 8);
    // Undistorting by the inverse map, then distorting by the forward map, comes back.
    int checked = 0;
    for (int32_t y = 0; y < kH; y += 3)
        for (int32_t x = 0; x < kW; x += 3) {
            // The inverse map moves the pixel centre to q.
            const double qx = x + 0.5 + inverse.d(x, y, 0), qy = y + 0.5 + inverse.d(x, y, 1);
            // Skips any q within one pixel of the border so the bilinear lookup stays inside the
            // map.
            if (qx < 1 || qy < 1 || qx > kW - 1 || qy > kH - 1) continue;
            // Adding the forward displacement at q must return within half a pixel of the start.
            EXPECT_NEAR(qx + forward.at(qx, qy, 0), x + 0.5, 0.5);
            EXPECT_NEAR(qy + forward.at(qx, qy, 1), y + 0.5, 0.5);
            ++checked;
        }
    // More than 4000 of the 107 x 80 = 8560 sampled pixels must pass.
    EXPECT_GT(checked, 4000);
}

TEST(DistortionMap, MaskKeepsOtherPixelsAndJobsGiveTheSameBits)
{
    const Plx_Camera c = radial(-0.25, 0.05);
    Plx_Image mask;
    // A bit image with kH rows and kW columns.
    ASSERT_NE(plx_image_form_gen_b(&mask, kH, kW), nullptr);
    ASSERT_TRUE(plx_image_fill_zero(&mask));
    for (int32_t y = 30; y < 200; ++y)
        for (int32_t x = 40 + y / 4; x < 290; ++x) plx_image_set_bit(&mask, y, x, 1);
    PlanoHost *one = plano_host_new(1), *three = plano_host_new(3);
    for (uint32_t inverse : {0u, 1u}) {
        // Both maps start as copies filled with 7. Only masked pixels may change, and the second
        // copy is built with three jobs.
        Map a(plx_image_form_gen_rgb_us(nullptr, kH, kW)), b(nullptr);
        const double marker[3] = {7, 7, 7};
        ASSERT_TRUE(plx_image_fill_const(a.image, marker));
        b.image = plx_image_copy_q(a.image, nullptr);
        ASSERT_EQ(build(c, inverse, &mask, 0, a.image, plano_host_interface(one)), a.image);
        ASSERT_EQ(build(c, inverse, &mask, 0, b.image, plano_host_interface(three)), b.image);
        for (int32_t y = 0; y < kH; ++y) {
            // Whole rows must be byte-equal between the 1-job and 3-job builds.
            ASSERT_EQ(std::memcmp(a.px(0, y), b.px(0, y), sizeof(uint16_t) * 3 * kW), 0) << "row " << y;
            for (int32_t x = 0; x < kW; ++x)
                if (!plx_image_get_bit(&mask, y, x)) {
                    ASSERT_EQ(a.px(x, y)[2], 7) << x << "," << y;
                }
        }
        // (200, 100) lies inside the mask, which spans x = 65..289 on row 100, so its third
        // channel is overwritten.
        EXPECT_NE(a.px(200, 100)[2], 7);
    }
    plano_host_free(one);
    plano_host_free(three);
    // A mask that does not cover the frame, or is not a bit image.
    Plx_Image grey;
    ASSERT_NE(plx_image_form_gen_gl_uc(&grey, kH, kW), nullptr);
    // A byte image is refused as a mask; the mask must be a bit image.
    EXPECT_TRUE(fails_with(build(c, 0, &grey), PLX_ERROR_ILLEGAL_PIXEL_TYPE));
    // A width one more than the mask's is incompatible.
    EXPECT_TRUE(fails_with(pgiBuildDistortionMap(&c, kW + 1, kH, &mask, 0, kH, kW, 0, 0, 0, nullptr),
                           PLX_ERROR_INCOMPATIBLE));
    // A negative row count and a null camera are illegal arguments.
    EXPECT_TRUE(fails_with(pgiBuildDistortionMap(&c, kW, kH, nullptr, 0, -1, kW, 0, 0, 0, nullptr),
                           PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(pgiBuildDistortionMap(nullptr, kW, kH, nullptr, 0, kH, kW, 0, 0, 0, nullptr),
                           PLX_ERROR_ILLEGAL_ARGUMENT));
    plx_image_free(&grey);
    plx_image_free(&mask);
}

TEST(DistortionMap, MarginsGrowSymmetricallyAndNeverShrink)
{
    // Pincushion pushes the corners out; the margins hold the farthest distorted centre.
    const Plx_Camera c = radial(0.2, 0.0);
    // The largest distance any corner centre lands beyond the frame after K1 = 0.2 distortion.
    double far_x = 0, far_y = 0;
    for (int32_t y : {0, kH - 1})
        for (int32_t x : {0, kW - 1}) {
            const Plx_Vector3 in = {x + 0.5, y + 0.5, 1.0};
            Plx_Vector3 out;
            ASSERT_TRUE(plx_camera_add_distortion(&c, &in, &out));
            far_x = std::max({far_x, -out.x, out.x - kW});
            far_y = std::max({far_y, -out.y, out.y - kH});
        }
    uint32_t l = 0, t = 0, r = 0, b = 0;
    int32_t w = kW, h = kH;
    // Starting from zero margins, left equals right and top equals bottom, each set to the
    // truncated overshoot. Width and height grow by both sides.
    ASSERT_TRUE(bUpdateDistortionMapDimensions(&c, kW, kH, nullptr, &l, &t, &r, &b, &w, &h));
    EXPECT_EQ(l, r);
    EXPECT_EQ(t, b);
    EXPECT_EQ(l, uint32_t(far_x));
    EXPECT_EQ(t, uint32_t(far_y));
    EXPECT_EQ(w, kW + int32_t(2 * l));
    EXPECT_EQ(h, kH + int32_t(2 * t));
    // Margins already larger than needed stay, smaller ones rise to t, and a width above the need
    // is kept. The height of 10 is raised to kH + 2t.
    uint32_t big[4] = {500, 1, 500, 2};
    int32_t bw = 5000, bh = 10;
    ASSERT_TRUE(bUpdateDistortionMapDimensions(&c, kW, kH, nullptr, &big[0], &big[1], &big[2], &big[3], &bw, &bh));
    EXPECT_EQ(big[0], 500u);
    EXPECT_EQ(big[2], 500u);
    EXPECT_EQ(big[1], t);
    EXPECT_EQ(big[3], t);
    EXPECT_EQ(bw, 5000);
    EXPECT_EQ(bh, kH + int32_t(2 * t));
    // Barrel distortion pulls everything in: nothing to add.
    uint32_t z[4] = {};
    int32_t zw = kW, zh = kH;
    const Plx_Camera barrel = radial(-0.2, 0.0);
    // With barrel distortion every corner lands inside the frame, so the margins and width stay as
    // given.
    ASSERT_TRUE(bUpdateDistortionMapDimensions(&barrel, kW, kH, nullptr, &z[0], &z[1], &z[2], &z[3], &zw, &zh));
    EXPECT_EQ(z[0] + z[1] + z[2] + z[3], 0u);
    EXPECT_EQ(zw, kW);
    // A null margin pointer is refused.
    EXPECT_TRUE(fails_with(bUpdateDistortionMapDimensions(&c, kW, kH, nullptr, nullptr, &t, &r, &b, &w, &h),
                           PLX_ERROR_ILLEGAL_ARGUMENT));
}

}  // namespace
