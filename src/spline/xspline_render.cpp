// Rendering X-splines into polygons: the render target, the step rule, drawing the rational
// quintic pieces of a span, and the whole-curve, near-point and optimiser-state renderers.
#include <cmath>
#include <cstdarg>
#include <memory>

#include "common/internal.hpp"
#include "plano/curve_render.h"
#include "spline/spline_internal.hpp"

namespace {

using plano::spline::RenderTarget;
using plano::spline::Span;

// No span is cut into more than this many steps, whatever the settings or the cache say.
constexpr double kMinStepFraction = 1e-5;

// The rational quintic piece (6 Bernstein rows of X, Y, Z, W) at t, by de Casteljau on the
// three components that matter; false where the denominator vanishes.
bool piece_point(const double (*rows)[4], double t, double vertex[2])
{
    // Only the X, Y and W columns are copied, so the passes below can overwrite them in place;
    // column 2 (Z) is never read.
    double x[6], y[6], w[6];
    for (int j = 0; j < 6; ++j) {
        x[j] = rows[j][0];
        y[j] = rows[j][1];
        w[j] = rows[j][3];
    }
    const double s = 1.0 - t;
    // Each level replaces entry j with the blend of entries j and j+1, so after five levels x[0],
    // y[0] and w[0] hold the quintic at t. At t = 0, s is 1 and every level keeps x[j], so the
    // result is row 0.
    for (int level = 5; level > 0; --level) {
        for (int j = 0; j < level; ++j) {
            x[j] = s * x[j] + t * x[j + 1];
            y[j] = s * y[j] + t * y[j + 1];
            w[j] = s * w[j] + t * w[j + 1];
        }
    }
    // Only an exact zero is refused; a tiny but nonzero w still divides.
    if (w[0] == 0.0) return false;
    vertex[0] = x[0] / w[0];
    vertex[1] = y[0] / w[0];
    return true;
}

// Only x, y and edge_width are tested; shape is not. The error is registered under bXSplineRender
// even when the near-point renderer calls this.
bool check_finite_points(const XSpline &curve)
{
    for (uint32_t i = 0; i < curve.count; ++i) {
        const XSplineControlPoint &p = curve.control_points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.edge_width)) {
            PLX_ERR_START_AS("bXSplineRender", PLX_ERROR_ILLEGAL_ARGUMENT, "control point not finite", i);
            return false;
        }
    }
    return true;
}

// Draws tau in [start, end] of one piece at step (in tau), then its end.
bool draw_piece(const XSplineControlStruct &pieces, int piece, double step, uint32_t k, bool closed,
                Polygon2D *polygon)
{
    const double start = pieces.piece_start[piece], end = pieces.piece_end[piece];
    const double L = pieces.length, w1 = pieces.widths[piece][0], w2 = pieces.widths[piece][1];
    // With tau in [L, 2L], span k maps to T in [kL, (k+1)L]. For n = 4 and k = 2, tau from 0.25 to
    // 0.5 gives T from 0.5 to 0.75.
    const double t0 = (double(k) - 1.0) * L;
    const auto *rows = pieces.coefficients[piece];
    auto emit = [&](double tau) {
        double v[2];
        if (!piece_point(rows, tau, v)) {
            PLX_ERR_START_AS("bDrawXSplineSection", PLX_ERROR_DIVISION_BY_ZERO, "zero denominator", 0);
            return false;
        }
        // The width is linear in tau: at tau = L it is w1, at 2L it is w2. For L = 0.25 and tau =
        // 0.375 it is 0.5 w1 + 0.5 w2.
        const double width = (2.0 - tau / L) * w1 + (tau / L - 1.0) * w2;
        double T = tau + t0;
        // On a closed curve a T outside [0, 1] is moved back by one period; an open curve keeps T
        // as computed.
        if (closed) T = T < 0.0 ? T + 1.0 : T > 1.0 ? T - 1.0 : T;
        // Vertex, width and T are narrowed to single precision here.
        if (!bPolygon2DAddWidePointWithT(polygon, float(v[1]), float(v[0]), float(width), float(T))) {
            PLX_ERR_PASS();
            return false;
        }
        return true;
    };
    // Steps counted from the start rather than summed, so that no rounding creeps in.
    for (uint64_t i = 0;; ++i) {
        const double tau = start + double(i) * step;
        // A step closer than half a step to the end is dropped, since the end is emitted anyway.
        // For start 0, end 1 and step 0.3 this emits 0, 0.3 and 0.6, then 1. The negated test also
        // stops on NaN.
        if (!(tau < end - 0.5 * step)) break;
        if (!emit(tau)) return false;
    }
    // The end is always emitted, so every drawn piece adds at least one point.
    return emit(end);
}

}  // namespace

namespace plano::spline {

// In mode 0 the two pointers are only checked for null and then dropped, and polygon stays null. A
// mode above 1 reads no variable arguments at all.
bool read_render_target(uint32_t mode, va_list args, RenderTarget *target)
{
    target->mode = mode;
    target->polygon = nullptr;
    if (mode == 1) {
        target->polygon = va_arg(args, Polygon2D *);
        if (target->polygon != nullptr) return true;
    } else if (mode == 0) {
        const void *first = va_arg(args, const void *);
        const void *second = va_arg(args, const void *);
        if (first != nullptr && second != nullptr) return true;
    }
    PLX_ERR_START_AS("bInterpretVAList", PLX_ERROR_ILLEGAL_ARGUMENT,
                     mode > 1 ? "unknown render mode" : "null render target", mode);
    return false;
}

// A NaN in a or b fails these comparisons. An infinite b passes and later never caps the step.
bool check_step_settings(double a, double b, const char *function)
{
    if (a >= 0.0 && std::isfinite(a) && b > 0.0) return true;
    PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_ARGUMENT, "step factor or maximum step out of range", 0);
    return false;
}

double step_fraction(const double A[2], const double M[2], const double B[2], double a, double b)
{
    // These are the vectors from the midpoint to each end; c is the cosine of the angle between
    // them at M. A straight span gives c = -1, and a folded one approaches 1. If an end coincides
    // with M, the product is 0 and c is taken as 0.
    const double ax = A[0] - M[0], ay = A[1] - M[1], bx = B[0] - M[0], by = B[1] - M[1];
    const double product = (ax * ax + ay * ay) * (bx * bx + by * by);
    const double c = product == 0.0 ? 0.0 : (ax * bx + ay * by) / std::sqrt(product);
    const double d = std::hypot(B[0] - A[0], B[1] - A[1]);
    // Longer spans take a few more steps; bent ones (c towards 1) up to twenty more.
    const double D = std::trunc(0.5 * std::sqrt(std::trunc(d))) + std::trunc(10.0 * (1.0 + c));
    // D is 0 only when trunc(d) < 4 and c < -0.9. Like a = 0, it falls back to the largest
    // fraction, 0.2.
    double fraction = D == 0.0 ? 0.2 : a / D;
    if (fraction > 0.2 || fraction == 0.0) fraction = 0.2;
    // The maximum step bounds each step's share of the chord d, not the arc; a zero-length span is
    // never capped.
    if (d > 0.0 && fraction * d > b) fraction = b / d;
    return std::fmax(fraction, kMinStepFraction);
}

double span_step_fraction(const Span &span, double a, double b)
{
    // The curve at the span's two ends (where the far neighbours weigh nothing) and halfway.
    double A[2], M[2], B[2];
    span_point(span, 0.0, A);
    span_point(span, 0.5, M);
    span_point(span, 1.0, B);
    return step_fraction(A, M, B, a, b);
}

bool render_xspline_span(const Span &span, double L, uint32_t k, bool closed, double fraction,
                         const RenderTarget &target)
{
    // Mode 0 draws nothing, so a mode-0 render only computes step fractions (and fills the cache).
    if (target.mode != 1) return true;
    XSplineControlStruct pieces;
    build_span_pieces(span, L, &pieces);
    const double step = fraction * L;
    // The pieces are drawn in order 0 to 2; a piece whose start is not below its end, NaN
    // included, is skipped.
    for (int piece = 0; piece < 3; ++piece) {
        if (!(pieces.piece_start[piece] < pieces.piece_end[piece])) continue;
        if (!draw_piece(pieces, piece, step, k, closed, target.polygon)) {
            PLX_ERR_PASS();
            return false;
        }
    }
    return true;
}

bool render_xspline(const XSpline &curve, double a, double b, double *cache, const RenderTarget &target)
{
    const uint32_t n = curve.count;
    const bool closed = curve.open == 0;
    // A closed curve needs three control points; an open one needs just one.
    if (n < (closed ? 3u : 1u)) {
        PLX_ERR_START_AS("bXSplineRenderMedium", PLX_ERROR_ILLEGAL_ARGUMENT, "too few control points", n);
        return false;
    }
    if (!check_finite_points(curve)) return false;
    // Every cache entry is checked before any span is drawn, so a bad entry leaves the polygon
    // untouched.
    for (uint32_t k = 0; cache != nullptr && k < n; ++k) {
        if (!(cache[k] >= 0.0 && std::isfinite(cache[k]))) {
            PLX_ERR_START_AS("bXSplineRenderMedium", PLX_ERROR_ILLEGAL_ARGUMENT, "step cache entry out of range", k);
            return false;
        }
    }
    const double L = 1.0 / n;
    for (uint32_t k = 0; k < n; ++k) {
        // An open curve's spans clamp their points, so the last one settles onto the last
        // control point.
        const Span span = span_of(curve, k);
        // A nonzero cache entry is reused without recomputing, so entries kept after the points
        // move still carry the old fractions. Only a zero entry is computed and stored.
        double fraction = cache != nullptr ? cache[k] : 0.0;
        if (fraction == 0.0) {
            fraction = span_step_fraction(span, a, b);
            if (cache != nullptr) cache[k] = fraction;
        }
        fraction = std::fmax(fraction, kMinStepFraction);
        if (!render_xspline_span(span, L, k, closed, fraction, target)) {
            PLX_ERR_PASS();
            return false;
        }
    }
    // Mode 0 has no polygon to close or finish.
    if (target.mode != 1) return true;
    const Plx_Bool ended = closed ? bPolygon2DClose(target.polygon) : bPolygon2DFinishOpen(target.polygon);
    if (!ended) PLX_ERR_PASS();
    return ended != 0;
}

}  // namespace plano::spline

extern "C" {

PLANO_API Plx_Bool bXSplineRender(const XSpline *curve, double step_factor, double maximum_step, double *step_cache,
                                  uint32_t mode, ...)
{
    // check_record lets an empty curve through; render_xspline then refuses it as too few control
    // points.
    if (!plano::spline::check_record(curve, &XSpline::control_points) ||
        !plano::spline::check_step_settings(step_factor, maximum_step))
        return 0;
    // va_start needs mode to be the last named parameter of this function.
    PLANO_READ_RENDER_TARGET(mode, target, read);
    if (!read || !plano::spline::render_xspline(*curve, step_factor, maximum_step, step_cache, target)) {
        PLX_ERR_PASS();
        return 0;
    }
    return 1;
}

PLANO_API Plx_Bool bXSplineRenderNearPoint(const XSpline *curve, uint32_t index, double step_factor,
                                           double maximum_step, uint32_t mode, ...)
{
    if (!plano::spline::check_record(curve, &XSpline::control_points) ||
        !plano::spline::check_step_settings(step_factor, maximum_step))
        return 0;
    const uint32_t n = curve->count;
    // Three points are needed here even on an open curve.
    if (n < 3 || index >= n) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, n < 3 ? "too few control points" : "index past the end", index);
        return 0;
    }
    PLANO_READ_RENDER_TARGET(mode, target, read);
    if (!read || !check_finite_points(*curve)) {
        PLX_ERR_PASS();
        return 0;
    }
    const bool closed = curve->open == 0;
    const double L = 1.0 / n;
    // The spans that start two points before the point up to the one starting after it.
    for (int64_t offset = -2; offset <= 1; ++offset) {
        int64_t k = int64_t(index) + offset;
        if (closed) {
            // The double modulo maps negative k into [0, n): (-2 % 5 + 5) % 5 = 3.
            k = (k % int64_t(n) + int64_t(n)) % int64_t(n);
        } else if (k < 0 || k >= int64_t(n)) {
            continue;  // an open curve has no span there
        }
        const Span span = plano::spline::span_of(*curve, uint32_t(k));
        // No cache is used here, so each call recomputes the fractions; the polygon is left
        // neither closed nor finished.
        const double fraction = plano::spline::span_step_fraction(span, step_factor, maximum_step);
        if (!plano::spline::render_xspline_span(span, L, uint32_t(k), closed, fraction, target)) {
            PLX_ERR_PASS();
            return 0;
        }
    }
    return 1;
}

PLANO_API Plx_Bool bXSplineOptReadControlPoint(const SumoStateVector *state, XSplineControlPoint *point,
                                               double *ds_dtheta)
{
    if (!plano::spline::check_not_null({state, point})) return 0;
    const uint32_t size = state->x.v.rows;
    // A size-2 state is a position with shape 1; a size-3 state adds the shape parameter theta.
    if ((size != 2 && size != 3) || state->x.v.data == nullptr) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "not a control-point state", size);
        return 0;
    }
    const double *x = state->x.v.data;
    double shape = 1.0, derivative = 0.0;
    if (size == 3) {
        // theta = tan((s - 0.5) pi) spreads the shape's open interval over the whole line.
        shape = std::atan(x[2]) / M_PI + 0.5;
        derivative = 1.0 / ((x[2] * x[2] + 1.0) * M_PI);
    }
    const double position[2] = {x[0], x[1]};
    if (!bXSplineFillControlPoint(point, position, shape, 0, 0.0, 1.0, nullptr)) {
        PLX_ERR_PASS();
        return 0;
    }
    if (ds_dtheta != nullptr) *ds_dtheta = derivative;
    return 1;
}

PLANO_API Plx_Bool bXSplineRenderSumo(const SumoStateVector *first, double maximum_step, double step_factor,
                                      uint32_t mode, ...)
{
    if (!plano::spline::check_step_settings(step_factor, maximum_step)) return 0;
    PLANO_READ_RENDER_TARGET(mode, target, read);
    if (!read) {
        PLX_ERR_PASS();
        return 0;
    }
    uint32_t count = 0;
    // The count stops at UINT32_MAX, so a very long chain is cut there.
    for (const SumoStateVector *s = first; s != nullptr && count < UINT32_MAX; s = s->next) ++count;
    // Fewer than four states draws nothing, yet still reports success.
    if (count < 4) return 1;
    // The deleter frees the curve on every return below.
    std::unique_ptr<XSpline, decltype(&vXSplineFree)> curve(pXSplineAlloc(count), vXSplineFree);
    if (curve == nullptr) {
        PLX_ERR_PASS();
        return 0;
    }
    uint32_t i = 0;
    // This second walk visits the same first count states as the count loop above.
    for (const SumoStateVector *s = first; i < count; s = s->next, ++i) {
        if (!bXSplineOptReadControlPoint(s, &curve->control_points[i], nullptr)) {
            PLX_ERR_PASS();
            return 0;
        }
    }
    // No cache is passed, so the step fraction is computed for every span.
    if (!plano::spline::render_xspline(*curve, step_factor, maximum_step, nullptr, target)) {
        PLX_ERR_PASS();
        return 0;
    }
    return 1;
}

PLANO_API float fEvaluateXSplineStepSize(uint32_t span, float x0, float y0, float s0, float x1, float y1, float s1,
                                         float x2, float y2, float s2, float x3, float y3, float s3,
                                         float step_factor)
{
    (void)span;
    auto point = [](float x, float y, float s) {
        XSplineControlPoint p{};
        p.x = x;
        p.y = y;
        p.shape = s;
        return p;
    };
    const XSplineControlPoint P[4] = {point(x0, y0, s0), point(x1, y1, s1), point(x2, y2, s2), point(x3, y3, s3)};
    // A corner point is its own curve position.
    double A[2] = {P[1].x, P[1].y}, B[2] = {P[2].x, P[2].y}, M[2];
    // At t = 0 the far neighbour weighs nothing, so repeating P[2] in the fourth slot does not
    // change A.
    if (s1 > 0.0f) plano::spline::span_point(Span{{&P[0], &P[1], &P[2], &P[2]}}, 0.0, A);
    if (s2 > 0.0f) plano::spline::span_point(Span{{&P[1], &P[2], &P[3], &P[3]}}, 0.0, B);
    plano::spline::span_point(Span{{&P[0], &P[1], &P[2], &P[3]}}, 0.5, M);
    const float ax = float(A[0] - M[0]), ay = float(A[1] - M[1]), bx = float(B[0] - M[0]), by = float(B[1] - M[1]);
    const float product = (ax * ax + ay * ay) * (bx * bx + by * by);
    const float c = product == 0.0f ? 0.0f : (ax * bx + ay * by) / std::sqrt(product);
    const float d = std::hypot(float(B[0] - A[0]), float(B[1] - A[1]));
    // Integer arithmetic as the double rule's truncations, clamped so no conversion overflows.
    const float d_whole = std::fmin(std::trunc(d), 2.0e9f);
    // For a non-negative value, integer division by 2 matches trunc(0.5 * ...). A NaN c counts as
    // 0, giving the same D = 15 for d = 100 as the double rule.
    const int64_t D = int64_t(std::sqrt(d_whole)) / 2 + int64_t(10.0f * (1.0f + (std::isfinite(c) ? c : 0.0f)));
    float fraction = D == 0 ? 0.2f : step_factor / float(D);
    // NaN and infinity also fall back to 0.2. Unlike step_fraction, no maximum-step cap and no
    // 1e-5 floor are applied.
    if (!(fraction <= 0.2f) || fraction == 0.0f) fraction = 0.2f;
    return fraction;
}

}  // extern "C"
