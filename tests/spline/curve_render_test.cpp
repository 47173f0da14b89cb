// Curves rendered into polygons and mattes: the step rule, where points land, T along the
// polygon, the step cache and render targets, garbage masks, T ranges, feathered mattes and
// the feather band's contours.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "failure_check.hpp"
#include "spline_test_util.hpp"

namespace {

using plano_test::fails_with;
using spline_test::make_curve;
using spline_test::Point;
using spline_test::XSplinePtr;

using spline_test::FreeWith;
using PolygonPtr = std::unique_ptr<Polygon2D, FreeWith<vPolygon2DDelete>>;
using ImagePtr = std::unique_ptr<Plx_Image, FreeWith<plx_image_free>>;

struct Emitted {
    double x, y, width, t;
};
std::vector<Emitted> points_of(const Polygon2D *p, bool finished_open = false)
{
    std::vector<Emitted> out;
    for (const Polygon2DEdge *e = p->head; e != nullptr; e = e->next)
        out.push_back({e->x, e->y, e->start_width, e->start_t});
    // A finished open polyline's last point is only its last record's end.
    const Polygon2DEdge *t = p->tail;
    if (finished_open && t != nullptr) out.push_back({t->end_x, t->end_y, t->end_width, t->end_t});
    return out;
}
std::vector<Emitted> render(const XSpline *c, double a, double b, double *cache = nullptr)
{
    PolygonPtr p(pPolygon2DNew());
    EXPECT_TRUE(bXSplineRender(c, a, b, cache, 1u, p.get()));
    return points_of(p.get(), c->open != 0);
}

std::vector<Point> circle_points(int n, double cx, double cy, double r, double shape, double width)
{
    std::vector<Point> points;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        points.push_back({cx + r * std::cos(a), cy + r * std::sin(a), shape, width});
    }
    return points;
}

// Square with corners (shape 0) at its four control points.
XSplinePtr square(double x0, double y0, double side, bool open = false)
{
    return make_curve({{x0, y0, 0.0}, {x0 + side, y0, 0.0}, {x0 + side, y0 + side, 0.0}, {x0, y0 + side, 0.0}}, open);
}

TEST(CurveRender, StepRuleFromSpanShapeAndSize)
{
    // Straight spans between corner points (neighbours on the same line): D = trunc(0.5
    // sqrt(trunc d)) as c = -1.
    struct Case {
        float length, a, want;
    } cases[] = {{100, 1.0f, 0.2f}, {100, 0.5f, 0.1f}, {400, 1.0f, 0.1f}, {3, 1.0f, 0.2f}, {0, 1.0f, 0.1f} /* A = M = B: c taken as 0 */,
                 {100, 0.0f, 0.2f}};
    for (const Case &k : cases) {
        const float got = fEvaluateXSplineStepSize(7, -1000, 0, 0, 0, 0, 0, k.length, 0, 0, k.length + 1000, 0, 0, k.a);
        EXPECT_FLOAT_EQ(got, k.want) << k.length << " " << k.a;
    }
    // A bent span adds to D: the same chord bowed by smooth neighbours takes smaller steps.
    const float bent = fEvaluateXSplineStepSize(0, 0, 100, 1, 0, 0, 1, 100, 0, 1, 100, 100, 1, 1.0f);
    EXPECT_LT(bent, 0.2f);
    // b bounds the spacing to about b pixels (up to twice that where the parameter runs
    // fastest, halfway along a span between corners).
    XSplinePtr c = make_curve({{0, 0, 0.0}, {100, 0, 0.0}, {100, 100, 0.0}}, true);
    const std::vector<Emitted> points = render(c.get(), 1.0, 2.0);
    for (size_t i = 1; i < points.size(); ++i)
        EXPECT_LE(std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y), 2.0 * 2.0) << i;
    // All points on one spot: the default step, and the loop ends.
    XSplinePtr dot = make_curve({{5, 5}, {5, 5}, {5, 5}});
    EXPECT_EQ(render(dot.get(), 1.0, 2.0).size(), 3u * 11u);  // c taken as 0: D = 10
}

TEST(CurveRender, CornerSpansAtStepFactorZeroHitTheListedParameters)
{
    XSplinePtr c = square(10, 20, 100);
    const std::vector<Emitted> points = render(c.get(), 0.0, 1e9);
    ASSERT_EQ(points.size(), 4u * 6u);  // no threshold: each span emits L, 1.2L, ..., 2L
    for (size_t i = 0; i < points.size(); ++i) {
        const int k = int(i / 6), j = int(i % 6);
        EXPECT_NEAR(points[i].t, (k + 0.2 * j) / 4.0, 1e-7) << i;
        // Corner spans are straight: every point on the edge from corner k to corner k+1.
        const XSplineControlPoint &p = c->control_points[k], &q = c->control_points[(k + 1) % 4];
        const double cross = (q.x - p.x) * (points[i].y - p.y) - (q.y - p.y) * (points[i].x - p.x);
        EXPECT_NEAR(cross / 100.0, 0.0, 1e-4) << i;
    }
    EXPECT_EQ(points.back().x, points.front().x);  // T = 1 lands back on the head
}

TEST(CurveRender, PointsLieOnTheCurveAndChordsStayClose)
{
    std::mt19937 rng(11);
    double worst_on = 0.0, worst_sag = 0.0, worst_sag_b2 = 0.0;
    for (int trial = 0; trial < 40; ++trial) {
        const bool open = trial % 4 == 3;
        XSplinePtr c = make_curve(spline_test::random_points(rng, 4 + trial % 9), open);
        const double b = trial % 2 ? 2.0 : 8.0;
        const std::vector<Emitted> points = render(c.get(), 1.0, b);
        for (size_t i = 0; i < points.size(); ++i) {
            const std::vector<double> want = spline_test::reference_point(*c, points[i].t);
            worst_on = std::fmax(worst_on, std::hypot(points[i].x - want[0], points[i].y - want[1]));
            if (i == 0 || points[i].t <= points[i - 1].t) continue;
            // The curve halfway between two neighbours against their chord.
            const Emitted &p = points[i - 1], &q = points[i];
            const std::vector<double> m = spline_test::reference_point(*c, 0.5 * (p.t + q.t));
            const double len = std::hypot(q.x - p.x, q.y - p.y);
            const double sag = len == 0 ? 0 : std::fabs((q.x - p.x) * (m[1] - p.y) - (q.y - p.y) * (m[0] - p.x)) / len;
            worst_sag = std::fmax(worst_sag, sag / b);
            if (b == 2.0) worst_sag_b2 = std::fmax(worst_sag_b2, sag);
        }
        // Width runs straight between the span's two points.
        const Emitted &mid = points[points.size() / 3];
        EXPECT_GE(mid.width, -1e-6);
    }
    EXPECT_LT(worst_on, 2e-4);  // single-precision storage of coordinates near 300
    EXPECT_LT(worst_sag_b2, 0.1) << "at a 2 px step a chord leaves the curve by a tenth of a pixel";
    EXPECT_LT(worst_sag, 0.2) << "a chord leaves the curve by a fifth of the step";
}

TEST(CurveRender, ClosedWrapsOnceOpenEndsOnItsLastPoint)
{
    XSplinePtr closed = make_curve(circle_points(7, 100, 100, 50, 1.0, 3.0));
    PolygonPtr p(pPolygonFromXSpline(closed.get(), 1.0, 2.0, 0.2, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->edge_sense, 1u);
    EXPECT_EQ(p->tail->end_x, p->head->x);  // closed
    EXPECT_EQ(p->head->start_t, 0.0f);
    int wraps = 0;
    for (const Polygon2DEdge *e = p->head; e != nullptr; e = e->next)
        if (e->end_t <= e->start_t) ++wraps;
    EXPECT_EQ(wraps, 1);

    XSplinePtr open = make_curve({{0, 0, 1.0}, {50, 30, 1.0}, {90, -20, 1.0}, {140, 10, 1.0}}, true);
    const std::vector<Emitted> points = render(open.get(), 1.0, 2.0);
    EXPECT_FLOAT_EQ(points.back().x, 140.0f);
    EXPECT_FLOAT_EQ(points.back().y, 10.0f);
    EXPECT_FLOAT_EQ(points.back().t, 1.0f);
    for (size_t i = 1; i < points.size(); ++i) EXPECT_GE(points[i].t, points[i - 1].t);
    // Two points: rendered along its own clamped spans, so it also reaches its last point.
    XSplinePtr two = make_curve({{0, 0, 1.0}, {60, 0, 1.0}}, true);
    EXPECT_FLOAT_EQ(render(two.get(), 1.0, 2.0).back().x, 60.0f);
}

TEST(CurveRender, StepCacheAndTargets)
{
    XSplinePtr c = make_curve(circle_points(6, 100, 100, 60, 0.5, 0.0));
    std::vector<double> cache(6, 0.0);
    // Mode 0 computes and stores the steps but emits nothing.
    int dummy = 0;
    ASSERT_TRUE(bXSplineRender(c.get(), 1.0, 4.0, cache.data(), 0u, &dummy, &dummy));
    for (double s : cache) EXPECT_GT(s, 0.0);
    const size_t before = render(c.get(), 1.0, 4.0, cache.data()).size();
    // A frozen step survives an edit that would change it.
    c->control_points[2].x += 150;
    EXPECT_EQ(render(c.get(), 1.0, 4.0, cache.data()).size(), before);
    EXPECT_NE(render(c.get(), 1.0, 4.0).size(), before);
    cache[3] = 0.5;  // a caller's own value is used as it is
    const std::vector<Emitted> coarse = render(c.get(), 1.0, 4.0, cache.data());
    int in_span3 = 0;
    for (const Emitted &e : coarse) in_span3 += e.t > 3.0 / 6.0 && e.t < 4.0 / 6.0;
    EXPECT_EQ(in_span3, 2);  // tau = 1.5 L, where both of the span's pieces end and start

    PolygonPtr p(pPolygon2DNew());
    EXPECT_TRUE(fails_with(bXSplineRender(c.get(), 1.0, 4.0, nullptr, 2u, p.get()), 32));
    EXPECT_TRUE(fails_with(bXSplineRender(c.get(), 1.0, 4.0, nullptr, 1u, nullptr), 32));
    EXPECT_TRUE(fails_with(bXSplineRender(c.get(), 1.0, 4.0, nullptr, 0u, &dummy, nullptr), 32));
    cache[1] = -1.0;
    EXPECT_TRUE(fails_with(bXSplineRender(c.get(), 1.0, 4.0, cache.data(), 1u, p.get()), 32));
    for (double a : {-1.0, double(NAN), double(INFINITY)})
        EXPECT_TRUE(fails_with(bXSplineRender(c.get(), a, 4.0, nullptr, 1u, p.get()), 32)) << a;
    for (double b : {0.0, -1.0, double(NAN)}) EXPECT_TRUE(fails_with(bXSplineRender(c.get(), 1.0, b, nullptr, 1u, p.get()), 32));
    c->control_points[4].y = NAN;
    EXPECT_TRUE(fails_with(bXSplineRender(c.get(), 1.0, 4.0, nullptr, 1u, p.get()), 32));
    EXPECT_EQ(p->head, nullptr);  // nothing emitted by any refused call

    XSplinePtr two = make_curve({{0, 0}, {9, 9}});
    EXPECT_TRUE(fails_with(bXSplineRender(two.get(), 1.0, 4.0, nullptr, 1u, p.get()), 32));
    EXPECT_TRUE(fails_with(pPolygonFromXSpline(two.get(), 1.0, 4.0, 0.0, nullptr), 32));
    XSplinePtr none(pXSplineAlloc(0));
    EXPECT_TRUE(fails_with(pPolygonFromXSpline(none.get(), 1.0, 4.0, 0.0, nullptr), 7));
}

TEST(CurveRender, NearPointAndOptimiserStatesMatchTheWholeCurve)
{
    for (bool open : {false, true}) {
        XSplinePtr c = make_curve(circle_points(8, 100, 100, 60, 0.6, 2.0), open);
        const std::vector<Emitted> all = render(c.get(), 1.0, 3.0);
        for (uint32_t index : {0u, 3u, 7u}) {
            PolygonPtr p(pPolygon2DNew());
            ASSERT_TRUE(bXSplineRenderNearPoint(c.get(), index, 1.0, 3.0, 1u, p.get()));
            const std::vector<Emitted> near = points_of(p.get());
            ASSERT_FALSE(near.empty());
            // Every point is one of the whole render's, with the same T.
            for (const Emitted &e : near) {
                bool found = false;
                for (const Emitted &f : all) found |= f.x == e.x && f.y == e.y && f.t == e.t;
                EXPECT_TRUE(found) << "open " << open << " index " << index << " T " << e.t;
            }
            // Spans from point index - 2 to index + 2; an open curve has none past its ends.
            if (open) {
                for (const Emitted &e : near) {
                    EXPECT_GE(e.t, (index - 2.0) / 8 - 1e-6);
                    EXPECT_LE(e.t, (index + 2.0) / 8 + 1e-6);
                }
            }
        }
    }
    // Optimiser states (x, y, theta) read back as points and render as that curve.
    const std::vector<Point> pts = circle_points(5, 50, 60, 30, 0.5, 0.0);
    std::vector<std::array<double, 3>> data;
    for (const Point &p : pts) data.push_back({p.x, p.y, 0.0});  // theta 0: shape 0.5
    std::vector<SumoStateVector> states(5);
    for (size_t i = 0; i < 5; ++i) {
        states[i] = SumoStateVector{};
        states[i].x.v.rows = 3;
        states[i].x.v.data = data[i].data();
        states[i].next = i + 1 < 5 ? &states[i + 1] : nullptr;
    }
    PolygonPtr p(pPolygon2DNew());
    ASSERT_TRUE(bXSplineRenderSumo(&states[0], 3.0, 1.0, 1u, p.get()));
    XSplinePtr same = make_curve(circle_points(5, 50, 60, 30, 0.5, 0.0));
    const std::vector<Emitted> want = render(same.get(), 1.0, 3.0), got = points_of(p.get());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].x, want[i].x);
    states[3].next = nullptr;  // four states still draw, three do not
    PolygonPtr three(pPolygon2DNew());
    states[2].next = nullptr;
    EXPECT_TRUE(bXSplineRenderSumo(&states[0], 3.0, 1.0, 1u, three.get()));
    EXPECT_EQ(three->head, nullptr);

    XSplineControlPoint point;
    double ds = 0;
    data[0][2] = 1e300;
    ASSERT_TRUE(bXSplineOptReadControlPoint(&states[0], &point, &ds));
    EXPECT_NEAR(point.shape, 1.0, 1e-12);
    states[0].x.v.rows = 2;
    ASSERT_TRUE(bXSplineOptReadControlPoint(&states[0], &point, &ds));
    EXPECT_EQ(point.shape, 1.0);
    EXPECT_EQ(ds, 0.0);
    states[0].x.v.rows = 4;
    EXPECT_TRUE(fails_with(bXSplineOptReadControlPoint(&states[0], &point, &ds), 7));
}

TEST(CurveRender, BezierCurvesRenderOnTheirCubics)
{
    XSplinePtr x = make_curve(circle_points(6, 120, 90, 50, 0.7, 0.0));
    spline_test::BezierPtr b(pBezierCurveFromXSpline(x.get(), 1));
    ASSERT_NE(b, nullptr);
    PolygonPtr p(pPolygonFromBezierCurve(b.get(), 1.0, 2.0, 0.0, nullptr));
    ASSERT_NE(p, nullptr);
    const std::vector<Emitted> points = points_of(p.get());
    for (const Emitted &e : points) {
        double v[2];
        ASSERT_TRUE(bBezierCurveComputeVertex(b.get(), std::fmin(e.t, 1.0), v, nullptr));
        EXPECT_NEAR(e.x, v[0], 1e-4);
        EXPECT_NEAR(e.y, v[1], 1e-4);
        EXPECT_EQ(e.width, 0.0);
    }
    EXPECT_EQ(p->tail->end_x, p->head->x);
    // An open single span: its two ends as a polyline, then the cubic, closed.
    b->count = 1;
    b->open = 1;
    PolygonPtr one(pPolygonFromBezierCurve(b.get(), 1.0, 2.0, 0.0, nullptr));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->head->x, float(b->spans[0].start_x));
    b->open = 0;
    EXPECT_TRUE(fails_with(bBezierCurveRender(b.get(), 1.0, 2.0, nullptr, 1u, one.get()), 32));
    b->count = 0;
    EXPECT_TRUE(fails_with(pPolygonFromBezierCurve(b.get(), 1.0, 2.0, 0.0, nullptr), 7));
    b->count = 6;
}

TEST(CurveRender, GarbageMaskOfNestedCurvesIsARing)
{
    XSplinePtr outer = make_curve(circle_points(12, 64, 64, 50, 1.0, 0.0));
    XSplinePtr inner = make_curve(circle_points(12, 64, 64, 20, 1.0, 0.0));
    const XSpline *curves[2] = {outer.get(), inner.get()};
    Polygon2D **polygons = nullptr;
    ImagePtr mask(pXSplineGarbageMask(curves, 2, 1.0, 2.0, 128, 140, &polygons));
    ASSERT_NE(mask, nullptr);
    ASSERT_NE(polygons, nullptr);
    EXPECT_EQ(mask->width, 140);
    EXPECT_FALSE(plx_image_get_bit(mask.get(), 64, 64));  // inside both: clear
    EXPECT_TRUE(plx_image_get_bit(mask.get(), 64, 64 + 35));
    EXPECT_FALSE(plx_image_get_bit(mask.get(), 64, 64 + 50));
    EXPECT_FALSE(plx_image_get_bit(mask.get(), 2, 2));
    // The polygons come back in the curves' order.
    EXPECT_GT(polygons[0]->head->x, polygons[1]->head->x);
    for (int i = 0; i < 2; ++i) vPolygon2DDelete(polygons[i]);
    free(polygons);
    XSplinePtr bad = make_curve({{0, 0}, {1, 1}});
    curves[1] = bad.get();
    polygons = nullptr;
    EXPECT_TRUE(fails_with(pXSplineGarbageMask(curves, 2, 1.0, 2.0, 128, 128, &polygons), 32));
    EXPECT_EQ(polygons, nullptr);
}

TEST(CurveRender, TValuesInRange)
{
    const float values[] = {0.0f, 0.05f, 0.1f, 0.15f, 0.3f, 0.5f, 0.89f, 0.9f, 0.95f, 1.0f};
    ImagePtr t(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 1, 10));
    for (int c = 0; c < 10; ++c) static_cast<float *>(t->data)[c] = values[c];
    struct Case {
        float t0, t1;
        const char *want;
    } cases[] = {{0.9f, 0.1f, "0110000110"}, {0.1f, 0.3f, "0011100000"}, {0.0f, 1.0f, "0111111110"}};
    for (const Case &k : cases) {
        ImagePtr mask(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_BIT, 1, 10));
        plx_image_fill_zero(mask.get());
        plx_image_set_bit(mask.get(), 0, 0, 1);  // set bits stay set
        ASSERT_TRUE(bLocateTValuesInRange(t.get(), 0, 0, 10, 1, k.t0, k.t1, mask.get()));
        for (int c = 0; c < 10; ++c)
            EXPECT_EQ(plx_image_get_bit(mask.get(), 0, c), c == 0 || k.want[c] == '1') << k.t0 << " " << c;
    }
    ImagePtr mask(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_BIT, 1, 10));
    EXPECT_TRUE(fails_with(bLocateTValuesInRange(t.get(), 5, 0, 6, 1, 0.1f, 0.2f, mask.get()), 32));
    EXPECT_TRUE(fails_with(bLocateTValuesInRange(mask.get(), 0, 0, 1, 1, 0.1f, 0.2f, mask.get()), 38));
}

TEST(CurveRender, FeatheredCircleMatchesTheRadialRamp)
{
    // Corner points on a fine circle: the outline is that circle to within 0.05 px.
    const double cx = 80.3, cy = 70.6, R = 50.0, w = 6.0;
    XSplinePtr c = make_curve(circle_points(180, cx, cy, R, 0.0, w));
    PolygonPtr p(pPolygonFromXSpline(c.get(), 1.0, 2.0, 0.2, nullptr));
    ImagePtr alpha(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 160, 170));
    ASSERT_TRUE(bImageFillPolygonAlpha(alpha.get(), nullptr, p.get(), nullptr, nullptr));
    double worst = 0.0;
    for (int r = 0; r < 160; ++r) {
        for (int col = 0; col < 170; ++col) {
            const double rho = std::hypot(col + 0.5 - cx, r + 0.5 - cy);
            const double want = std::clamp(0.5 - 0.5 * (rho - R) / w, 0.0, 1.0);
            worst = std::fmax(worst, std::fabs(static_cast<float *>(plx_image_row(alpha.get(), r))[col] - want));
        }
    }
    EXPECT_LT(worst, 0.02);
}

TEST(CurveContours, OuterAndInnerLimitsOfTheBand)
{
    const double cx = 100, cy = 90, R = 50, w = 8;
    for (bool reversed : {false, true}) {
        std::vector<Point> pts = circle_points(24, cx, cy, R, 1.0, w);
        if (reversed) std::reverse(pts.begin(), pts.end());
        XSplinePtr c = make_curve(pts);
        uint32_t flag = 2;
        ASSERT_TRUE(bDetermineXSplineOrientation(c.get(), &flag));
        EXPECT_EQ(flag, reversed ? 0u : 1u);  // angles rising with y down run clockwise
        PolygonPtr rendered(pPolygonFromXSpline(c.get(), 1.0, 2.0, 0.0, nullptr));
        PolygonPtr outer(pXSplineOuterContour(c.get(), rendered.get()));
        ASSERT_NE(outer, nullptr);
        ASSERT_EQ(uiPolygon2DNumberOfPoints(outer.get()), uiPolygon2DNumberOfPoints(rendered.get()));
        const Polygon2DEdge *e = rendered->head;
        for (const Polygon2DEdge *o = outer->head; o != nullptr; o = o->next, e = e->next) {
            const double pushed = std::hypot(o->x - cx, o->y - cy) - std::hypot(e->x - cx, e->y - cy);
            // Outwards by the width; the blend of two unit normals 15 degrees apart is
            // shortened by up to 1 - cos(7.5 degrees).
            EXPECT_GT(pushed, w * 0.99) << reversed;
            EXPECT_LT(pushed, w * 1.0001) << reversed;
        }
        // The inner limit, against the filled curve.
        ImagePtr matte(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_BIT, 200, 200));
        plx_image_fill_zero(matte.get());
        ASSERT_TRUE(bImageFillPolygonBinaryImage(matte.get(), rendered.get(), 1, 0));
        PolygonPtr inner(pXSplineInnerContour(c.get(), 1.0, 2.0, matte.get()));
        ASSERT_NE(inner, nullptr);
        const double curve_radius = std::hypot(rendered->head->x - cx, rendered->head->y - cy);
        // It renders the curve at a 0.2 px threshold; a point whose pixel an earlier edge's
        // band already covers (often its neighbour's shared corner) is left out.
        PolygonPtr thinned(pPolygonFromXSpline(c.get(), 1.0, 2.0, 0.2, nullptr));
        EXPECT_GT(uiPolygon2DNumberOfPoints(inner.get()), uiPolygon2DNumberOfPoints(thinned.get()) / 3);
        for (const Polygon2DEdge *i = inner->head; i != nullptr; i = i->next)
            EXPECT_NEAR(std::hypot(i->x - cx, i->y - cy), curve_radius - w, 0.6) << reversed;
    }
    // Zero widths: the outer contour is the rendered curve point for point.
    XSplinePtr thin = make_curve(circle_points(9, 50, 50, 30, 0.3, 0.0));
    PolygonPtr rendered(pPolygonFromXSpline(thin.get(), 1.0, 2.0, 0.0, nullptr));
    PolygonPtr same(pXSplineOuterContour(thin.get(), rendered.get()));
    const Polygon2DEdge *e = rendered->head;
    for (const Polygon2DEdge *o = same->head; o != nullptr; o = o->next, e = e->next) {
        EXPECT_EQ(o->x, e->x);
        EXPECT_EQ(o->y, e->y);
    }
    thin->open = 1;
    EXPECT_TRUE(fails_with(pXSplineOuterContour(thin.get(), rendered.get()), 7));
    ImagePtr floaty(plx_image_form_gen(nullptr, PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 10, 10));
    thin->open = 0;
    EXPECT_TRUE(fails_with(pXSplineInnerContour(thin.get(), 1.0, 2.0, floaty.get()), 12));
}

}  // namespace
