// Curves into polygons and bit images: Bezier rendering, new polygons from either curve type,
// the garbage mask of several curves, and selecting pixels by their curve parameter.
#include <cmath>
#include <cstdarg>
#include <memory>

#include "common/internal.hpp"
#include "plano/curve_render.h"
#include "plano/polygon_fill.h"
#include "spline/spline_internal.hpp"

namespace {

using plano::spline::RenderTarget;
using PolygonPtr = std::unique_ptr<Polygon2D, decltype(&vPolygon2DDelete)>;

// Every coordinate and handle of every span must be finite. The error names the index of the first
// bad span.
bool check_finite_spans(const BezierCurve &curve)
{
    for (uint32_t k = 0; k < curve.count; ++k) {
        const BezierCurveSpan &s = curve.spans[k];
        const double v[8] = {s.start_x, s.start_y, s.end_x, s.end_y,
                             s.start_handle[0], s.start_handle[1], s.end_handle[0], s.end_handle[1]};
        for (double x : v) {
            if (!std::isfinite(x)) {
                PLX_ERR_START_AS("bBezierCurveRenderMedium", PLX_ERROR_ILLEGAL_ARGUMENT, "span not finite", k);
                return false;
            }
        }
    }
    return true;
}

bool render_bezier(const BezierCurve &curve, double a, double b, const RenderTarget &target)
{
    const uint32_t n = curve.count;
    // An open curve needs at least one span and a closed curve at least two.
    if (n < (curve.open ? 1u : 2u)) {
        PLX_ERR_START_AS("bBezierCurveRenderMedium", PLX_ERROR_ILLEGAL_ARGUMENT, "too few spans", n);
        return false;
    }
    if (!check_finite_spans(curve)) return false;
    for (uint32_t k = 0; k < n; ++k) {
        const BezierCurveSpan &span = curve.spans[k];
        const double A[2] = {span.start_x, span.start_y}, B[2] = {span.end_x, span.end_y};
        double M[2];
        bBezierCurveSpanMidpoint(&span, M);
        // The step is worked out for every span. Only mode 1 then emits points, so in other modes
        // this loop just runs the span checks.
        const double step = plano::spline::step_fraction(A, M, B, a, b);
        if (target.mode != 1) continue;
        auto emit = [&](double t) {
            double p[2];
            vBezierSpanComputeVertex(&span, t, p, nullptr);
            // Span index plus local t, scaled to the whole curve. With n = 4, k = 1 and t = 0.5, T
            // = 0.375.
            double T = (double(k) + t) / double(n);
            if (T > 1.0) T -= 1.0;
            if (!bPolygon2DAddWidePointWithT(target.polygon, float(p[1]), float(p[0]), 0.0f, float(T))) {
                PLX_ERR_PASS();
                return false;
            }
            return true;
        };
        // Samples run at t = 0, step, 2·step and so on, while t is below 1 - step/2, and then t =
        // 1 is added. With step 0.3 this gives 0, 0.3, 0.6 and 1.0, so no last gap is shorter than
        // half a step.
        for (uint64_t i = 0;; ++i) {
            const double t = double(i) * step;
            if (!(t < 1.0 - 0.5 * step)) break;
            if (!emit(t)) return false;
        }
        if (!emit(1.0)) return false;
    }
    // The polygon is closed here in mode 1, whether or not the curve is open.
    if (target.mode == 1 && !bPolygon2DClose(target.polygon)) {
        PLX_ERR_PASS();
        return false;
    }
    return true;
}

// A polygon as the curve renderers' callers want it: centred feather, the given threshold.
PolygonPtr new_curve_polygon(double distance_threshold)
{
    PolygonPtr polygon(pPolygon2DNew(), vPolygon2DDelete);
    if (polygon != nullptr) {
        vPolygon2DSetDistanceThreshold(polygon.get(), float(distance_threshold));
        vPolygon2DSetEdgeSense(polygon.get(), 1);
    }
    return polygon;
}

// Appends points (x, y pairs) with width 0 and T 0 and finishes the polyline.
bool add_polyline(Polygon2D *polygon, std::initializer_list<const double *> points)
{
    // Points are added as (y, x) with zero width and T. The polyline is then finished as an open
    // one.
    for (const double *p : points) {
        if (!bPolygon2DAddWidePointWithT(polygon, float(p[1]), float(p[0]), 0.0f, 0.0f)) return false;
    }
    return bPolygon2DFinishOpen(polygon) != 0;
}

}  // namespace

extern "C" {

PLANO_API Plx_Bool bBezierCurveRender(const BezierCurve *curve, double step_factor, double maximum_step,
                                      const void *unused, uint32_t mode, ...)
{
    (void)unused;
    if (!plano::spline::check_record(curve, &BezierCurve::spans) ||
        !plano::spline::check_step_settings(step_factor, maximum_step))
        return 0;
    // Reads the variadic arguments that mode calls for into target, and sets read to false when
    // they cannot be taken.
    PLANO_READ_RENDER_TARGET(mode, target, read);
    if (!read || !render_bezier(*curve, step_factor, maximum_step, target)) {
        PLX_ERR_PASS();
        return 0;
    }
    return 1;
}

PLANO_API Polygon2D *pPolygonFromXSpline(const XSpline *curve, double step_factor, double maximum_step,
                                         double distance_threshold, double *step_cache)
{
    if (!plano::spline::check_record(curve, &XSpline::control_points)) return nullptr;
    if (curve->count == 0) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "curve without control points", 0);
        return nullptr;
    }
    PolygonPtr polygon = new_curve_polygon(distance_threshold);
    if (polygon == nullptr) {
        PLX_ERR_PASS();
        return nullptr;
    }
    // One or two points render to almost nothing: their polyline keeps them visible.
    const XSplineControlPoint *p = curve->control_points;
    // These points go into the polygon before the rendered ones. The curve is still rendered into
    // the same polygon afterwards.
    if (curve->count <= 2) {
        const double first[2] = {p[0].x, p[0].y}, last[2] = {p[curve->count - 1].x, p[curve->count - 1].y};
        const bool added = curve->count == 1 ? add_polyline(polygon.get(), {first})
                                             : add_polyline(polygon.get(), {first, last});
        if (!added) {
            PLX_ERR_PASS();
            return nullptr;
        }
    }
    if (!bXSplineRender(curve, step_factor, maximum_step, step_cache, 1u, polygon.get())) {
        PLX_ERR_PASS();
        return nullptr;
    }
    return polygon.release();
}

PLANO_API Polygon2D *pPolygonFromBezierCurve(const BezierCurve *curve, double step_factor, double maximum_step,
                                             double distance_threshold, const void *unused)
{
    if (!plano::spline::check_record(curve, &BezierCurve::spans)) return nullptr;
    if (curve->count == 0) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "curve without spans", 0);
        return nullptr;
    }
    PolygonPtr polygon = new_curve_polygon(distance_threshold);
    if (polygon == nullptr) {
        PLX_ERR_PASS();
        return nullptr;
    }
    // A single span also gets its start and end as a polyline before the rendered points.
    if (curve->count == 1) {
        const BezierCurveSpan &s = curve->spans[0];
        const double start[2] = {s.start_x, s.start_y}, end[2] = {s.end_x, s.end_y};
        if (!add_polyline(polygon.get(), {start, end})) {
            PLX_ERR_PASS();
            return nullptr;
        }
    }
    if (!bBezierCurveRender(curve, step_factor, maximum_step, unused, 1u, polygon.get())) {
        PLX_ERR_PASS();
        return nullptr;
    }
    return polygon.release();
}

PLANO_API Plx_Image *pXSplineGarbageMask(const XSpline *const *curves, uint32_t count, double step_factor,
                                         double maximum_step, uint32_t height, uint32_t width,
                                         Polygon2D ***polygons)
{
    // curves may be null only when count is 0.
    if (count > 0 && !plano::spline::check_not_null({curves})) return nullptr;
    if (height > INT32_MAX || width > INT32_MAX) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "mask too large", 0);
        return nullptr;
    }
    // Every polygon is made before the image is touched, so a failing curve leaves nothing.
    plx::HeapPtr<Polygon2D *> rendered(PLX_ALLOC(Polygon2D *, count > 0 ? count : 1));
    if (rendered == nullptr) return nullptr;
    uint32_t made = 0;
    // Curves are rendered from the last index down. The made polygons therefore sit at count-1
    // down to count-made, and these are the ones freed.
    auto free_rendered = [&] {
        for (uint32_t i = 0; i < made; ++i) vPolygon2DDelete(rendered.get()[count - 1 - i]);
    };
    for (uint32_t i = count; i-- > 0; ++made) {
        PolygonPtr polygon = new_curve_polygon(0.2);
        if (polygon == nullptr || !plano::spline::check_record(curves[i], &XSpline::control_points) ||
            !bXSplineRender(curves[i], step_factor, maximum_step, nullptr, 1u, polygon.get())) {
            PLX_ERR_PASS();
            free_rendered();
            return nullptr;
        }
        rendered.get()[i] = polygon.release();
    }
    Plx_Image *mask = plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_BIT, int32_t(height), int32_t(width));
    bool filled = mask != nullptr && plx_image_fill_zero(mask);
    // Inverting fills: a pixel inside an even number of curves ends up clear.
    for (uint32_t i = count; filled && i-- > 0;) {
        // Empty polygons are skipped. Value 1 with mode 1 inverts every pixel inside the polygon.
        if (rendered.get()[i]->head != nullptr)
            filled = bImageFillPolygonBinaryImage(mask, rendered.get()[i], 1, 1) != 0;
    }
    if (!filled) {
        PLX_ERR_PASS();
        plx_image_free(mask);
        free_rendered();
        return nullptr;
    }
    // When requested, the caller receives the array in curve order and owns it together with its
    // count polygons. Otherwise the polygons are freed and only the mask is returned.
    if (polygons != nullptr) {
        *polygons = rendered.release();
    } else {
        free_rendered();
    }
    return mask;
}

PLANO_API Plx_Bool bLocateTValuesInRange(const Plx_Image *t_image, int32_t x, int32_t y, int32_t width,
                                         int32_t height, float T0, float T1, Plx_Image *mask)
{
    if (!plano::spline::check_not_null({t_image, mask})) return 0;
    if (t_image->format != PLX_FORMAT_GREY || t_image->type != PLX_TYPE_FLOAT || mask->format != PLX_FORMAT_GREY ||
        mask->type != PLX_TYPE_BIT) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_PIXEL_TYPE, "not a float T image and a bit mask", 0);
        return 0;
    }
    if (mask->height != t_image->height || mask->width != t_image->width || x < 0 || y < 0 || width < 0 ||
        height < 0 || int64_t(x) + width > t_image->width || int64_t(y) + height > t_image->height) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "window outside the images", 0);
        return 0;
    }
    // T1 not above T0, which includes NaN, selects a range that passes through 1.
    const bool wraps = !(T1 > T0);
    auto in_range = [=](float T) {
        // T equal to 0 or 1 exactly is never selected. With T0 = 0.9 and T1 = 0.1, 0.95 and 0.05
        // are selected but 0.5 is not.
        if (!(T > 0.0f && T < 1.0f)) return false;
        if (!wraps) return T >= T0 && T <= T1;
        // Through 1: the low half of T counts as past 1, the high half as before it.
        return (T >= T0 || T < 0.5f) && (T <= T1 || T > 0.5f);
    };
    for (int32_t r = y; r < y + height; ++r) {
        const auto *row = static_cast<const float *>(plx_image_row(t_image, r));
        auto *bits = static_cast<uint32_t *>(plx_image_row(mask, r));
        // Column c is bit c & 31 of word c >> 5, lowest bit first. Bits are only set, never
        // cleared, so the mask's existing bits stay.
        for (int32_t c = x; c < x + width; ++c)
            if (in_range(row[c])) bits[c >> 5] |= 1u << (c & 31);
    }
    return 1;
}

}  // extern "C"
