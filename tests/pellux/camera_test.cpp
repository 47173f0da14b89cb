// Cameras: known projections, round trips of every kind in both precisions, derivatives against
// central differences, lines, caches, records rebuilt from their fields, and the failure codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "failure_check.hpp"
#include "pellux/pellux.h"

namespace {

using plano_test::fails_with;

#define EXPECT_XY_NEAR(v, x_, y_, tol) do { EXPECT_NEAR((v).x, x_, tol); EXPECT_NEAR((v).y, y_, tol); } while (0)

struct Kind {
    const char *name;
    int32_t type;
    std::vector<double> coeffs;  // as build_va takes them
};

// Realistic lens strengths: the distorted kinds move the image corners by tens of pixels.
const std::vector<Kind> kKinds{
    {"linear", PLX_LINEAR_CAMERA, {}},
    {"affine", PLX_AFFINE_CAMERA, {3.0}},
    {"radial1", PLX_RADIAL_CAMERA_1, {-0.2}},
    {"radial2", PLX_RADIAL_CAMERA_2, {-0.2, 0.05}},
    {"radial3", PLX_RADIAL_CAMERA_3, {-0.2, 0.05, -0.01}},
    {"inv_radial", PLX_INV_RADIAL_CAMERA, {0.15}},
    {"xy", PLX_XY_DISTORTION_CAMERA, {0.05, -0.03, 0.04, -0.02}},
};

constexpr double kZh = 2.0, kFx = 800.0, kFy = 780.0, kX0 = 320.0, kY0 = 240.0;

// The record of kind k in double (Plx_Camera) or single (Plx_Camera_f) precision.
template <class C = Plx_Camera>
C make(const Kind &k)
{
    C c;
    std::memset(&c, 0, sizeof c);
    double a[4] = {0, 0, 0, 0};
    std::copy(k.coeffs.begin(), k.coeffs.end(), a);
    if constexpr (std::is_same_v<C, Plx_Camera>)
        EXPECT_TRUE(plx_camera_build_va(&c, k.type, kZh, kFx, kFy, kX0, kY0, a[0], a[1], a[2], a[3])) << k.name;
    else
        EXPECT_TRUE(plx_cameraf_build_va(&c, k.type, kZh, kFx, kFy, kX0, kY0, a[0], a[1], a[2], a[3])) << k.name;
    return c;
}

// Normalised points over most of the frame, at several depths.
std::vector<Plx_Vector3> scene_points()
{
    std::vector<Plx_Vector3> out;
    for (double y = -0.36; y <= 0.37; y += 0.18)
        for (double x = -0.48; x <= 0.49; x += 0.16)
            for (double z : {1.0, 3.5}) out.push_back({x * z, y * z, z});
    return out;
}

Plx_Vector3 project(const Plx_Camera &c, Plx_Vector3 p)
{
    Plx_Vector3 q{};
    EXPECT_TRUE(c.point_project(&c, &p, &q, nullptr, nullptr, nullptr));
    return q;
}

// Pointers to the fields a parameter derivative reports, in record order.
std::vector<double *> fields(Plx_Camera &c)
{
    std::vector<double *> f{&c.fx, &c.fy, &c.skew, &c.x0, &c.y0, &c.zh};
    for (double &k : c.k) f.push_back(&k);
    return f;
}

}  // namespace

TEST(Camera, KnownProjectionsOfEachKind)
{
    // Worked by hand: normalised (0.5, -0.25) at depth 2, fx 100, fy 200, centre (10, 20).
    Plx_Camera c;
    Plx_Vector3 p{1.0, -0.5, 2.0}, q;
    ASSERT_TRUE(plx_camera_build_linear(&c, 1.0, 100, 200, 10, 20) && plx_camera_project_point(&c, &p, &q));
    EXPECT_DOUBLE_EQ(q.x, 60.0);
    EXPECT_DOUBLE_EQ(q.y, -30.0);
    EXPECT_DOUBLE_EQ(q.z, 1.0);
    // Affine: no division by Z; skew 4 adds 4*y.
    ASSERT_TRUE(plx_camera_build_affine(&c, 1.0, 100, 200, 4, 10, 20) && plx_camera_project_point(&c, &p, &q));
    EXPECT_DOUBLE_EQ(q.x, 100 * 1.0 + 4 * -0.5 + 10);
    EXPECT_DOUBLE_EQ(q.y, 200 * -0.5 + 20);
    // r^2 = 0.3125: d = 1 + 0.1 r^2 + 0.01 r^4 + 0.001 r^6.
    const double r2 = 0.3125, d = 1 + 0.1 * r2 + 0.01 * r2 * r2 + 0.001 * r2 * r2 * r2;
    ASSERT_TRUE(plx_camera_build_radial_3(&c, 1.0, 100, 200, 10, 20, 0.1, 0.01, 0.001) &&
                plx_camera_project_point(&c, &p, &q));
    EXPECT_XY_NEAR(q, 100 * 0.5 * d + 10, 200 * -0.25 * d + 20, 1e-12);
    // x/y: x (1 + cxx x^2 + cxy y^2), y (1 + cyx x^2 + cyy y^2).
    ASSERT_TRUE(plx_camera_build_xy_distortion(&c, 1.0, 100, 200, 10, 20, 0.1, 0.2, 0.3, 0.4) &&
                plx_camera_project_point(&c, &p, &q));
    EXPECT_XY_NEAR(q, 100 * 0.5 * (1 + 0.1 * 0.25 + 0.2 * 0.0625) + 10,
                   200 * -0.25 * (1 + 0.3 * 0.25 + 0.4 * 0.0625) + 20, 1e-12);
    // Inverse radial removes distortion in closed form: back-projecting the pixel of normalised
    // (0.5, -0.25) multiplies by 1 + K1 r^2.
    Plx_Vector3 pixel{100 * 0.5 + 10, 200 * -0.25 + 20, 1.0};
    ASSERT_TRUE(plx_camera_build_inv_radial(&c, 1.0, 100, 200, 10, 20, 0.2) &&
                plx_camera_backproject_point(&c, &pixel, &q));
    EXPECT_XY_NEAR(q, 0.5 * (1 + 0.2 * r2), -0.25 * (1 + 0.2 * r2), 1e-12);
    EXPECT_EQ(q.z, 1.0);

    Plx_Matrix33 M;
    ASSERT_TRUE(plx_camera_build_affine(&c, 2.0, 100, 200, 4, 10, 20));
    plx_camera_fill_fullmatrix_s(&c, &M);
    const double full[3][3] = {{100, 4, 10}, {0, 200, 20}, {0, 0, 2}};
    const double no_skew[3][3] = {{100, 0, 10}, {0, 200, 20}, {0, 0, 2}};
    EXPECT_EQ(std::memcmp(M.m, full, sizeof full), 0);
    plx_camera_fill_matrix_s(&c, &M);
    EXPECT_EQ(std::memcmp(M.m, no_skew, sizeof no_skew), 0);
}

// Pixels are homogeneous with the camera's zh as their third coordinate; back-projection
// gives normalised points with 1 there (affine cameras ignore depth, the others divide by it).
TEST(Camera, EveryKindRoundTripsPointsAndHomogeneousPixelsInBothPrecisions)
{
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        Plx_Camera c = make(k);
        Plx_Camera_f cf = make<Plx_Camera_f>(k);
        for (const Plx_Vector3 &p : scene_points()) {
            const bool affine = k.type == PLX_AFFINE_CAMERA;
            double x = affine ? p.x : p.x / p.z, y = affine ? p.y : p.y / p.z;
            Plx_Vector3 pixel = project(c, p), back, scaled_back, distorted, undistorted;
            EXPECT_EQ(pixel.z, kZh);
            ASSERT_TRUE(c.point_backproject(&c, &pixel, &back, nullptr, nullptr));
            EXPECT_XY_NEAR(back, x, y, 1e-10);
            EXPECT_EQ(back.z, 1.0);
            // (u, v, w) stands for (zh u / w, zh v / w): any multiple is the same pixel.
            const Plx_Vector3 scaled{pixel.x * 3.0, pixel.y * 3.0, pixel.z * 3.0};
            ASSERT_TRUE(plx_camera_backproject_point(&c, &scaled, &scaled_back));
            EXPECT_XY_NEAR(scaled_back, back.x, back.y, 1e-12);
            ASSERT_TRUE(plx_camera_remove_distortion(&c, &scaled, &undistorted));
            EXPECT_EQ(undistorted.z, kZh);

            // Distortion of a pixel and its removal are inverse, in both orders.
            ASSERT_TRUE(c.point_add_distortion(&c, &pixel, &distorted, nullptr, nullptr));
            ASSERT_TRUE(c.point_remove_distortion(&c, &distorted, &undistorted, nullptr, nullptr));
            EXPECT_XY_NEAR(undistorted, pixel.x, pixel.y, 1e-7);
            ASSERT_TRUE(c.point_remove_distortion(&c, &pixel, &undistorted, nullptr, nullptr));
            ASSERT_TRUE(c.point_add_distortion(&c, &undistorted, &distorted, nullptr, nullptr));
            EXPECT_XY_NEAR(distorted, pixel.x, pixel.y, 1e-7);
            // Projection is the linear part after adding distortion.
            Plx_Vector3 linear_pixel{kFx * x + c.skew * y + kX0, kFy * y + kY0, kZh};
            ASSERT_TRUE(c.point_add_distortion(&c, &linear_pixel, &distorted, nullptr, nullptr));
            EXPECT_XY_NEAR(distorted, pixel.x, pixel.y, 1e-7);

            // Single precision agrees with double to float accuracy, and round-trips too.
            Plx_Vector3_f pf{float(p.x), float(p.y), float(p.z)}, qf, bf;
            ASSERT_TRUE(plx_cameraf_project_point(&cf, &pf, &qf));
            EXPECT_XY_NEAR(qf, pixel.x, pixel.y, 2e-3);
            EXPECT_EQ(qf.z, float(kZh));
            ASSERT_TRUE(plx_cameraf_backproject_point(&cf, &qf, &bf));
            EXPECT_XY_NEAR(bf, x, y, 2e-6);
        }
    }
}

TEST(Camera, JacobiansAndParameterDerivativesMatchCentralDifferences)
{
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        Plx_Camera c = make(k);
        if (k.type != PLX_AFFINE_CAMERA) c.skew = 1.5;  // exercised by every type's linear part
        for (const Plx_Vector3 &p : scene_points()) {
            if (p.z != 1.0) continue;
            Plx_Matrix22 J;
            Plx_Camera deriv[2];
            Plx_Vector3 q;
            ASSERT_TRUE(c.point_project(&c, &p, &q, &J, deriv, nullptr));
            EXPECT_EQ(deriv[0].type, k.type);
            EXPECT_EQ(deriv[1].point_project, nullptr);

            const double h = 1e-6;
            for (int axis = 0; axis < 2; ++axis) {
                Plx_Vector3 lo = p, hi = p;
                (axis == 0 ? lo.x : lo.y) -= h;
                (axis == 0 ? hi.x : hi.y) += h;
                Plx_Vector3 a = project(c, lo), b = project(c, hi);
                EXPECT_NEAR(J.m[0][axis], (b.x - a.x) / (2 * h), 1e-6 * kFx) << " du/d" << axis;
                EXPECT_NEAR(J.m[1][axis], (b.y - a.y) / (2 * h), 1e-6 * kFx) << " dv/d" << axis;
            }
            // Each field perturbed in a copy whose operations are re-installed.
            Plx_Camera base = c;
            std::vector<double *> f = fields(base), du = fields(deriv[0]), dv = fields(deriv[1]);
            for (size_t i = 0; i < f.size(); ++i) {
                const double step = std::fabs(*f[i]) > 1 ? 1e-6 * std::fabs(*f[i]) : 1e-6, saved = *f[i];
                Plx_Vector3 ends[2];  // at -step and +step of field i
                for (int e = 0; e < 2; ++e) {
                    *f[i] = saved + (e ? step : -step);
                    ASSERT_TRUE(plx_camera_internalize(&base));
                    ends[e] = project(base, p);
                }
                *f[i] = saved;
                EXPECT_NEAR(*du[i], (ends[1].x - ends[0].x) / (2 * step), 1e-5 * (1 + std::fabs(*du[i]))) << i;
                EXPECT_NEAR(*dv[i], (ends[1].y - ends[0].y) / (2 * step), 1e-5 * (1 + std::fabs(*dv[i]))) << i;
            }
        }
    }
}

TEST(Camera, LinesMapExactlyThroughLinearCamerasOnly)
{
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        Plx_Camera c = make(k);
        // The line through normalised (0.1, 0.2) and (-0.3, 0.05) is their cross product.
        Plx_Vector3 a{0.1, 0.2, 1}, b{-0.3, 0.05, 1};
        Plx_Vector3 line{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}, image_line, back;
        if (k.type != PLX_LINEAR_CAMERA && k.type != PLX_AFFINE_CAMERA) {
            EXPECT_TRUE(fails_with(plx_camera_project_line(&c, &line, &image_line), PLX_ERROR_UNSUPPORTED));
            int32_t code = 0;
            EXPECT_FALSE(c.line_backproject(&c, &line, &back, &code));
            EXPECT_EQ(code, PLX_ERROR_UNSUPPORTED);
            continue;
        }
        ASSERT_TRUE(plx_camera_project_line(&c, &line, &image_line));
        for (const Plx_Vector3 &p : {a, b, Plx_Vector3{0.1 + 4 * (-0.4), 0.2 + 4 * (-0.15), 1}}) {
            const Plx_Vector3 q = project(c, p);
            const double ax = image_line.x * q.x, ay = image_line.y * q.y, az = image_line.z * q.z;
            EXPECT_NEAR(ax + ay + az, 0.0, 1e-12 * (std::fabs(ax) + std::fabs(ay) + std::fabs(az)));
        }
        ASSERT_TRUE(plx_camera_backproject_line(&c, &image_line, &back));
        EXPECT_XY_NEAR(back, line.x, line.y, 1e-14);
        EXPECT_NEAR(back.z, line.z, 1e-14);
    }
    Plx_Camera c = make(kKinds[2]);
    c.fx = 0;
    Plx_Vector3 l{1, 2, 3}, out;
    int32_t code = 0;
    EXPECT_FALSE(c.line_project(&c, &l, &out, &code));
    EXPECT_EQ(code, PLX_ERROR_DIVISION_BY_ZERO);
}

TEST(Camera, CacheStartsTheSolveAndBadCachesAreHarmless)
{
    Plx_Camera c = make(kKinds[4]);  // radial3: removal needs the solve
    Plx_Vector3 pixel = project(c, {0.4, -0.3, 1}), plain, cached;
    Plx_PositionState cache{};
    ASSERT_TRUE(c.point_backproject(&c, &pixel, &plain, nullptr, nullptr));
    ASSERT_TRUE(c.point_backproject(&c, &pixel, &cached, &cache, nullptr));
    EXPECT_EQ(cache.valid, 1);
    EXPECT_EQ(cache.point[0], pixel.x);
    EXPECT_EQ(cache.point[2], pixel.z);
    EXPECT_NEAR(cache.solution[0], plain.x, 1e-12);
    EXPECT_EQ(cache.solution[2], 1.0);

    // A neighbouring pixel starts from the cached solution and reaches the same answer.
    Plx_Vector3 next{pixel.x + 1.5, pixel.y - 0.5, pixel.z};
    ASSERT_TRUE(c.point_backproject(&c, &next, &plain, nullptr, nullptr));
    ASSERT_TRUE(c.point_backproject(&c, &next, &cached, &cache, nullptr));
    EXPECT_XY_NEAR(cached, plain.x, plain.y, 1e-12);

    // A start that cannot converge falls back to the default start.
    cache.solution[0] = std::nan("");
    Plx_Vector3 expected;
    ASSERT_TRUE(c.point_remove_distortion(&c, &next, &cached, &cache, nullptr));
    ASSERT_TRUE(plx_camera_remove_distortion(&c, &next, &expected));
    EXPECT_NEAR(cached.x, expected.x, 1e-9);
    EXPECT_TRUE(std::isfinite(cache.solution[0]));

    // Inverse radial adds distortion by the solve: the cache serves projection too.
    Plx_Camera inv = make(kKinds[5]);
    Plx_PositionState inv_cache{};
    Plx_Vector3 undistorted{500, 100, kZh}, distorted, back;
    ASSERT_TRUE(inv.point_add_distortion(&inv, &undistorted, &distorted, &inv_cache, nullptr));
    EXPECT_EQ(inv_cache.valid, 1);
    ASSERT_TRUE(inv.point_remove_distortion(&inv, &distorted, &back, nullptr, nullptr));
    EXPECT_NEAR(back.x, 500, 1e-8);
}

TEST(Camera, FailuresGoToTheSlotOrTheTraceAndLeaveOutputsAlone)
{
    // x (1 - 0.5 r^2) never exceeds 0.544 on the x axis: nothing distorts to x = 0.9. The cubic
    // has a root near x = -1.8, beyond the fold of the lens: it must not be taken.
    Plx_Camera lens;
    ASSERT_TRUE(plx_camera_build_radial_1(&lens, 1.0, 100, 100, 0, 0, -0.5));
    Plx_Vector3 far{90, 0, 1}, out{7, 7, 7};
    int32_t code = 0;
    EXPECT_FALSE(lens.point_backproject(&lens, &far, &out, nullptr, &code));
    EXPECT_EQ(code, PLX_ERROR_OUTSIDE_RANGE);
    EXPECT_EQ(out.x, 7);
    EXPECT_TRUE(fails_with(plx_camera_remove_distortion(&lens, &far, &out), code));

    // With a slot the trace keeps what it had.
    Plx_Camera c = make(kKinds[2]);
    Plx_Vector3 behind{1, 1, 0}, pixel_at_infinity{1, 1, 0};
    plx_err_flush_trace();
    plx_err_register_fileline("sentinel", 99, "here", 1, "", 0);
    EXPECT_FALSE(c.point_project(&c, &behind, &out, nullptr, nullptr, &code));
    EXPECT_EQ(code, PLX_ERROR_DIVISION_BY_ZERO);
    EXPECT_FALSE(c.point_add_distortion(&c, &pixel_at_infinity, &out, nullptr, &code));
    EXPECT_EQ(code, PLX_ERROR_DIVISION_BY_ZERO);
    EXPECT_FALSE(c.point_project(&c, nullptr, &out, nullptr, nullptr, &code));
    EXPECT_EQ(code, PLX_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(plx_err_get_error_count(), 1u);
    EXPECT_TRUE(fails_with(false, 99));

    // Without one the failure starts a new trace; a wrapper adds its code-1 record.
    EXPECT_FALSE(plx_camera_backproject_point(&c, &pixel_at_infinity, &out));
    ASSERT_EQ(plx_err_get_error_count(), 2u);
    Plx_ErrorRecord r[2];
    ASSERT_TRUE(plx_err_get_error(0, &r[0]) && plx_err_get_error(1, &r[1]));
    EXPECT_EQ(r[0].code, PLX_ERROR_DIVISION_BY_ZERO);
    EXPECT_STREQ(r[0].function, "plx_camera_point_backproject");
    EXPECT_EQ(r[1].code, PLX_ERROR_CALLEE);
    EXPECT_STREQ(r[1].function, "plx_camera_backproject_point");
    EXPECT_EQ(out.x, 7);

    EXPECT_TRUE(fails_with(plx_camera_project_point(nullptr, &behind, &out), PLX_ERROR_NOT_INITIALISED));
    Plx_Camera empty{};
    EXPECT_TRUE(fails_with(plx_camera_add_distortion(&empty, &behind, &out), PLX_ERROR_NOT_INITIALISED));
}

TEST(Camera, BuildersCheckTheirFieldsAndTypes)
{
    Plx_Camera c = make(kKinds[0]);
    const Plx_Camera before = c;
    EXPECT_TRUE(fails_with(plx_camera_build_linear(&c, 1, 0, 100, 0, 0), PLX_ERROR_DIVISION_BY_ZERO));
    EXPECT_TRUE(fails_with(plx_camera_build_radial_1(&c, 1, 100, 0, 0, 0, 0.1), PLX_ERROR_DIVISION_BY_ZERO));
    EXPECT_TRUE(fails_with(plx_camera_build_xy_distortion(&c, 0, 100, 100, 0, 0, 0, 0, 0, 0), PLX_ERROR_DIVISION_BY_ZERO));
    EXPECT_TRUE(fails_with(plx_camera_build_radial_2(&c, 1, 100, 100, 0, 0, std::nan(""), 0), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(plx_camera_build_linear(nullptr, 1, 100, 100, 0, 0), PLX_ERROR_ILLEGAL_ARGUMENT));
    for (int32_t type : {6, 7, 8, 10, 11, -1, 42}) {
        Plx_Camera_f cf{};
        EXPECT_TRUE(fails_with(plx_camera_build_va(&c, type, 1.0, 100.0, 100.0, 0.0, 0.0, 0.0, 0.0), PLX_ERROR_ILLEGAL_TYPE)) << type;
        EXPECT_TRUE(fails_with(plx_cameraf_build_va(&cf, type, 1.0, 100.0, 100.0, 0.0, 0.0, 0.0), PLX_ERROR_ILLEGAL_TYPE)) << type;
    }
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);  // every failure left the record alone

    // build_va gives the same record as the named builders.
    Plx_Camera named, va;
    ASSERT_TRUE(plx_camera_build_radial_2(&named, 2, 10, 20, 3, 4, 0.1, 0.2));
    ASSERT_TRUE(plx_camera_build_va(&va, PLX_RADIAL_CAMERA_2, 2.0, 10.0, 20.0, 3.0, 4.0, 0.1, 0.2));
    EXPECT_EQ(std::memcmp(&named, &va, sizeof va), 0);
    ASSERT_TRUE(plx_camera_build_affine(&named, 2, 10, 20, 5, 3, 4));
    ASSERT_TRUE(plx_camera_build_va(&va, PLX_AFFINE_CAMERA, 2.0, 10.0, 20.0, 3.0, 4.0, 5.0));
    EXPECT_EQ(std::memcmp(&named, &va, sizeof va), 0);

    Plx_Camera radial = make(kKinds[2]);
    EXPECT_TRUE(plx_camera_is_linear(&named) && plx_camera_is_linear(&c));
    EXPECT_FALSE(plx_camera_is_linear(&radial) || plx_camera_is_linear(nullptr));
}

TEST(Camera, InternalizeAndConversionRebuildTheOperations)
{
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        // Fields copied as a file reader would, with no usable operations.
        Plx_Camera original = make(k), copy = original;
        std::memset(&copy.point_project, 0, sizeof copy - offsetof(Plx_Camera, point_project));
        ASSERT_TRUE(plx_camera_internalize(&copy));
        Plx_Vector3 p{0.25, -0.4, 1.0};
        Plx_Vector3 a = project(original, p), b = project(copy, p);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);

        Plx_Camera_f cf;
        Plx_Camera back;
        ASSERT_TRUE(plx_cameraf_from_camera_q(&original, &cf) && plx_camera_from_cameraf_q(&cf, &back));
        EXPECT_EQ(back.type, k.type);
        EXPECT_NEAR(back.fx, kFx, 1e-4);
        EXPECT_NEAR(back.k[0], original.k[0], 1e-7);
        EXPECT_NEAR(a.x, project(back, p).x, 1e-3);
    }

    Plx_Camera c = make(kKinds[0]);
    const Plx_Camera before = c;
    Plx_Camera_f cf{};
    c.type = PLX_FIXED_CORNER_WARP_CAMERA;
    EXPECT_TRUE(fails_with(plx_camera_internalize(&c), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(plx_cameraf_from_camera_q(&c, &cf), PLX_ERROR_ILLEGAL_TYPE));
    c.type = PLX_CUBIC_BSPLINE_CAMERA_INV;
    EXPECT_TRUE(fails_with(plx_camera_internalize(&c), PLX_ERROR_ILLEGAL_TYPE));

    c = before;
    c.fy = 0;
    EXPECT_TRUE(fails_with(plx_camera_internalize(&c), PLX_ERROR_DIVISION_BY_ZERO));
    EXPECT_EQ(c.point_project, before.point_project);  // record left as it was

    c = before;
    c.fx = 1e300;  // beyond single precision
    EXPECT_TRUE(fails_with(plx_cameraf_from_camera_q(&c, &cf), PLX_ERROR_OUTSIDE_RANGE));
    EXPECT_EQ(cf.type, 0);
    EXPECT_EQ(cf.point_project, nullptr);
}
