// The two limits of a closed curve's feather band: the outer contour (the rendered curve
// pushed out along the control polygon's bisector normals) and the inner contour (pushed in,
// with the points that land inside a neighbouring edge's band removed).
#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "common/internal.hpp"
#include "plano/curve_render.h"
#include "plano/polygon_fill.h"
#include "spline/spline_internal.hpp"

namespace {

using PolygonPtr = std::unique_ptr<Polygon2D, decltype(&vPolygon2DDelete)>;
using ImagePtr = std::unique_ptr<Plx_Image, decltype(&plx_image_free)>;

// Reports errors under the name bDetermineXSplineOrientation, whichever caller it serves. A curve
// is accepted only when check_curve passes and its open field is zero.
bool check_closed(const XSpline *curve)
{
    if (!plano::spline::check_curve(curve, "bDetermineXSplineOrientation")) return false;
    if (curve->open == 0) return true;
    PLX_ERR_START_AS("bDetermineXSplineOrientation", PLX_ERROR_INCOMPATIBLE, "open curve", 0);
    return false;
}

// The sign of the control polygon's shoelace area (positive runs clockwise on the screen,
// where y points down).
uint32_t orientation_flag(const XSpline &curve)
{
    // Shoelace sum over the control polygon, wrapping from the last point back to the first. For
    // the square (0,0),(1,0),(1,1),(0,1) the terms are 0, 1, 1 and 0, so the sum is 2 and the flag
    // is 1. A zero sum, as from collinear points, also gives 1.
    double twice_area = 0.0;
    const XSplineControlPoint *p = curve.control_points;
    for (uint32_t i = 0; i < curve.count; ++i) {
        const XSplineControlPoint &a = p[i], &b = p[(i + 1) % curve.count];
        twice_area += a.x * b.y - b.x * a.y;
    }
    return twice_area < 0.0 ? 0u : 1u;
}

// The bisector normal at control point k of a closed curve, in single precision.
void bisector_normal(const XSpline &curve, uint32_t k, float normal[2])
{
    // Indices are taken modulo n, so k = n wraps to point 0 and k = 0 takes point n-1 as its
    // predecessor.
    const uint32_t n = curve.count;
    const XSplineControlPoint &prev = curve.control_points[(k + n - 1) % n], &point = curve.control_points[k % n],
                              &next = curve.control_points[(k + 1) % n];
    const float e1[2] = {float(point.x - prev.x), float(point.y - prev.y)};
    const float e2[2] = {float(next.x - point.x), float(next.y - point.y)};
    const float l1 = std::hypot(e1[0], e1[1]), l2 = std::hypot(e2[0], e2[1]);
    // If all three points coincide, this default direction is kept, so the length below is never
    // zero and the normal comes out as (1/√2, -1/√2).
    float d[2] = {1.0f, 1.0f};
    if (l1 > 0.0f && l2 > 0.0f) {
        d[0] = e1[0] / l1 + e2[0] / l2;
        d[1] = e1[1] / l1 + e2[1] / l2;
        // A control polygon folding straight back has no bisector: the outgoing edge's
        // normal is the one across both edges.
        if (d[0] == 0.0f && d[1] == 0.0f) d[0] = e2[0], d[1] = e2[1];
    } else if (l1 > 0.0f || l2 > 0.0f) {
        // Only one neighbouring edge has length, so its direction stands in for the bisector.
        const float *e = l1 > 0.0f ? e1 : e2;
        d[0] = e[0];
        d[1] = e[1];
    }
    // The normal is d turned a quarter turn, (d.y, -d.x) scaled to unit length. For example, d =
    // (1, 0) gives (0, -1).
    const float length = std::hypot(d[0], d[1]);
    normal[0] = d[1] / length;
    normal[1] = -d[0] / length;
}

// Both coordinates are truncated toward zero and moved into the image's frame. Anything off the
// image reads as clear, so callers treat it like a pixel that has been cleared.
bool set_bit_at(const Plx_Image &bits, float x, float y)
{
    const double c = std::trunc(double(x)) - bits.x, r = std::trunc(double(y)) - bits.y;
    if (!(c >= 0.0 && r >= 0.0 && c < bits.width && r < bits.height)) return false;
    return plx_image_get_bit(&bits, int32_t(r), int32_t(c)) != 0;
}

// Makes quad (a closed polygon of four records) run through the four corners.
void place_quad(Polygon2D &quad, const Plx_Vector2_f corners[4])
{
    // Only the first four records are written, and each end is set to the next corner, so the four
    // records form a closed quadrilateral. quad must already hold at least four linked records.
    Polygon2DEdge *e = quad.head;
    for (int i = 0; i < 4; ++i, e = e->next) {
        e->x = corners[i].x;
        e->y = corners[i].y;
        e->end_x = corners[(i + 1) % 4].x;
        e->end_y = corners[(i + 1) % 4].y;
    }
}

// The four points (i, i) only provide four edge records for place_quad to overwrite. On any
// failure the partly built polygon is freed and a null pointer is returned.
PolygonPtr new_quad()
{
    PolygonPtr quad(pPolygon2DNew(), vPolygon2DDelete);
    if (quad == nullptr) return quad;
    for (int i = 0; i < 4; ++i) {
        if (!bPolygon2DAddWidePointWithT(quad.get(), float(i), float(i), 0.0f, 0.0f))
            return PolygonPtr(nullptr, vPolygon2DDelete);
    }
    if (!bPolygon2DClose(quad.get())) return PolygonPtr(nullptr, vPolygon2DDelete);
    return quad;
}

}  // namespace

extern "C" {

// *flag is written only after both checks pass. On failure it keeps its old value.
PLANO_API Plx_Bool bDetermineXSplineOrientation(const XSpline *curve, uint32_t *flag)
{
    if (!check_closed(curve) || !plano::spline::check_not_null({flag})) return 0;
    *flag = orientation_flag(*curve);
    return 1;
}

PLANO_API Polygon2D *pXSplineOuterContour(const XSpline *curve, const Polygon2D *rendered)
{
    // sign is +1 for flag 1 and -1 otherwise, so the offset goes to the same side of the curve
    // whichever way it runs.
    uint32_t flag = 1;
    if (!bDetermineXSplineOrientation(curve, &flag) || !plano::spline::check_not_null({rendered})) {
        PLX_ERR_PASS();
        return nullptr;
    }
    const float sign = flag == 1 ? 1.0f : -1.0f;
    PolygonPtr contour(pPolygon2DNew(), vPolygon2DDelete);
    if (contour == nullptr) {
        PLX_ERR_PASS();
        return nullptr;
    }
    const uint32_t n = curve->count;
    int64_t last_k = -1;
    float Nk[2] = {0.0f, 0.0f}, Nk1[2] = {0.0f, 0.0f};
    for (const Polygon2DEdge *e = rendered->head; e != nullptr; e = e->next) {
        // Maps the point's T onto the control polygon. With n = 4 and T = 0.6, v = 2.4, so k = 2
        // and f = 0.4, and the normals at points 2 and 3 are blended 0.6 : 0.4. T = 1 gives k = 4,
        // which wraps to point 0. The negated test also rejects NaN.
        const float v = float(n) * e->start_t;
        if (!(v >= 0.0f && v <= float(n))) {
            PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "rendered point's T outside [0, 1]", 0);
            return nullptr;
        }
        const int64_t k = int64_t(v);
        const float f = v - float(k);
        // The two normals are reused while consecutive rendered points fall in the same
        // control-polygon segment.
        if (k != last_k) {
            bisector_normal(*curve, uint32_t(k % n), Nk);
            bisector_normal(*curve, uint32_t((k + 1) % n), Nk1);
            last_k = k;
        }
        const float w = e->start_width * sign;
        const float x = e->x + w * ((1.0f - f) * Nk[0] + f * Nk1[0]);
        const float y = e->y + w * ((1.0f - f) * Nk[1] + f * Nk1[1]);
        // Arguments go y first, then x, as in every call to this function in these files. The
        // contour keeps neither width nor T.
        if (!bPolygon2DAddWidePointWithT(contour.get(), y, x, 0.0f, 0.0f)) {
            PLX_ERR_PASS();
            return nullptr;
        }
    }
    if (!bPolygon2DClose(contour.get())) {
        PLX_ERR_PASS();
        return nullptr;
    }
    // The caller takes ownership of the closed contour.
    return contour.release();
}

PLANO_API Polygon2D *pXSplineInnerContour(const XSpline *curve, double step_factor, double maximum_step,
                                          const Plx_Image *matte)
{
    if (!check_closed(curve) || !plano::spline::check_not_null({matte})) {
        PLX_ERR_PASS();
        return nullptr;
    }
    // The curve is rendered again here with distance threshold 0.2 and no step cache. This copy is
    // owned locally, so its widths may be changed below.
    PolygonPtr rendered(pPolygonFromXSpline(curve, step_factor, maximum_step, 0.2, nullptr), vPolygon2DDelete);
    // bits matches the matte's size and starts with every pixel set. Each edge's inward band is
    // then cleared from it.
    ImagePtr bits(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_BIT, matte->height, matte->width),
                  plx_image_free);
    PolygonPtr quad = new_quad();
    PolygonPtr contour(pPolygon2DNew(), vPolygon2DDelete);
    const double one = 1.0;
    if (rendered == nullptr || bits == nullptr || quad == nullptr || contour == nullptr ||
        !plx_image_fill_const(bits.get(), &one)) {
        PLX_ERR_PASS();
        return nullptr;
    }
    // The band is cut out of an image in the matte's frame.
    bits->x = matte->x;
    bits->y = matte->y;

    struct Candidate {
        float x, y, t;
    };
    std::vector<Candidate> candidates;
    Polygon2DEdge *head = rendered->head;
    for (Polygon2DEdge *e = head; e != nullptr; e = e->next) {
        // The first and last records take each other as neighbours, as for a closed curve.
        Polygon2DEdge *previous = e->previous != nullptr ? e->previous : rendered->tail;
        Polygon2DEdge *next = e->next != nullptr ? e->next : head;
        // Zero widths would give no band to decide the side by.
        e->start_width = std::fmax(e->start_width, 0.1f);
        e->end_width = std::fmax(e->end_width, 0.1f);
        Plx_Vector2_f sm, em, sp, ep;
        if (!bBuildPointsEitherSideOfLine(e, previous, next, &sm, &em, &sp, &ep)) {
            PLX_ERR_PASS();
            return nullptr;
        }
        const Plx_Vector2_f S{e->x, e->y}, E{e->end_x, e->end_y};
        // side 2 means undecided. The start of the edge is probed first, and the end is probed
        // only if the start gave no answer.
        uint32_t side = 2;
        bool asked = false;
        for (const auto &[origin, minus, plus] : {std::tuple{S, sm, sp}, std::tuple{E, em, ep}}) {
            if (side != 2) break;
            if (minus.x == origin.x && minus.y == origin.y) continue;  // no band there to probe
            asked = true;
            if (!bDetermineInwardsDirection(matte, &origin, &minus, &plus, &side)) {
                PLX_ERR_PASS();
                return nullptr;
            }
        }
        // An edge whose side could not be decided adds no band and no candidate.
        if (!asked || side == 2) continue;
        // side 0 takes the minus-side points as inward, and any other decided value takes the
        // plus-side points.
        const Plx_Vector2_f inward_s = side == 0 ? sm : sp, inward_e = side == 0 ? em : ep;
        const Plx_Vector2_f corners[4] = {S, inward_s, inward_e, E};
        place_quad(*quad, corners);
        // Value 0 with mode 0 clears the quad spanned by the edge and its inward offset.
        if (!bImageFillPolygonBinaryImage(bits.get(), quad.get(), 0, 0)) {
            PLX_ERR_PASS();
            return nullptr;
        }
        // The inward start point is kept only if its pixel is still set after this band and every
        // earlier band have been cleared.
        if (set_bit_at(*bits, inward_s.x, inward_s.y)) candidates.push_back({inward_s.x, inward_s.y, e->start_t});
    }
    // A point still clear of every band (give or take a pixel) is on the inner limit.
    if (!bExpandMatte(bits.get(), 1)) {
        PLX_ERR_PASS();
        return nullptr;
    }
    // Candidates are checked again after all bands are cleared and the matte is expanded. This
    // drops those covered by later edges' bands. The rest are added in rendered order and keep
    // their edge's T.
    for (const Candidate &c : candidates) {
        if (set_bit_at(*bits, c.x, c.y) && !bPolygon2DAddWidePointWithT(contour.get(), c.y, c.x, 0.0f, c.t)) {
            PLX_ERR_PASS();
            return nullptr;
        }
    }
    if (!bPolygon2DClose(contour.get())) {
        PLX_ERR_PASS();
        return nullptr;
    }
    return contour.release();
}

}  // extern "C"
