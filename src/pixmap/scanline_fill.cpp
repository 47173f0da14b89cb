// The scan-line filler of bit images and the edge collection behind every hard fill.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/internal.hpp"
#include "pixmap/pixmap_internal.hpp"
#include "pixmap/pixmap_spans.hpp"
#include "plano/polygon_fill.h"

namespace plano::pixmap {

namespace {

// Keeps the integer edge table bounded whatever the coordinates.
constexpr double kClip = 30000.0;

struct Point {
    double x, y;
};

// Clips the edge p-q against one side of the line coordinate = limit (sign +1: keeps what is
// at or below it; -1: at or above) and passes the pieces on. The part beyond the line is not
// dropped but pressed onto it, so neighbouring edges still meet and every row keeps an even
// number of crossings. axis 0 clips x, 1 clips y.
template <class Next>
void clip_side(Point p, Point q, int axis, double limit, double sign, Next &&next)
{
    auto c = [axis](const Point &v) { return axis == 0 ? v.x : v.y; };
    auto pressed = [axis, limit](Point v) {
        (axis == 0 ? v.x : v.y) = limit;
        return v;
    };
    const bool p_out = sign * (c(p) - limit) > 0.0, q_out = sign * (c(q) - limit) > 0.0;
    if (!p_out && !q_out) return next(p, q);
    if (p_out && q_out) return next(pressed(p), pressed(q));
    const double f = (limit - c(p)) / (c(q) - c(p));
    const Point m = pressed(Point{p.x + f * (q.x - p.x), p.y + f * (q.y - p.y)});
    if (p_out) {
        next(pressed(p), m);
        next(m, q);
    } else {
        next(p, m);
        next(m, pressed(q));
    }
}

void add_clipped(Point p, Point q, int32_t offset_x, int32_t offset_y, std::vector<ScanEdge> &edges)
{
    // Truncation toward zero happens in frame coordinates, before the offset comes off; the
    // clip keeps the differences within 32 bits even where the frame coordinates are not.
    auto local = [](double v, int32_t offset) { return int32_t(std::trunc(v) - double(offset)); };
    ScanEdge e{local(p.x, offset_x), local(p.y, offset_y), local(q.x, offset_x), local(q.y, offset_y)};
    if (e.y0 == e.y1) return;
    if (e.y0 > e.y1) e = ScanEdge{e.x1, e.y1, e.x0, e.y0};
    edges.push_back(e);
}

void add_edge(Point p, Point q, int32_t offset_x, int32_t offset_y, std::vector<ScanEdge> &edges)
{
    if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(q.x) || std::isnan(q.y)) return;
    // An infinite vertex stands for the farthest float: its edges are then clipped like any
    // long edge, and the rows they span keep their crossings.
    for (double *v : {&p.x, &p.y, &q.x, &q.y}) *v = std::fmax(-FLT_MAX, std::fmin(FLT_MAX, *v));
    const double x0 = offset_x - kClip, x1 = offset_x + kClip, y0 = offset_y - kClip, y1 = offset_y + kClip;
    clip_side(p, q, 0, x0, -1.0, [&](Point a, Point b) {
        clip_side(a, b, 0, x1, 1.0, [&](Point c, Point d) {
            clip_side(c, d, 1, y0, -1.0, [&](Point e, Point f) {
                clip_side(e, f, 1, y1, 1.0, [&](Point g, Point h) { add_clipped(g, h, offset_x, offset_y, edges); });
            });
        });
    });
}

}  // namespace

bool collect_scan_edges(const Polygon2D *polygon, int32_t offset_x, int32_t offset_y, std::vector<ScanEdge> &edges)
{
    try {
        edges.clear();
        for (const Polygon2DEdge *e = polygon->head; e != nullptr; e = e->next)
            add_edge(Point{e->x, e->y}, Point{e->end_x, e->end_y}, offset_x, offset_y, edges);
        // An outline left open still encloses the area its closing edge would bound.
        if (polygon->head != nullptr && !is_closed(polygon))
            add_edge(Point{polygon->tail->end_x, polygon->tail->end_y}, Point{polygon->head->x, polygon->head->y},
                     offset_x, offset_y, edges);
    } catch (...) {
        register_alloc_failure("bGET_Insert", (edges.size() + 1) * sizeof(ScanEdge));
        return false;
    }
    return true;
}

bool fill_bits(Plx_Image *image, const Polygon2D *polygon, uint32_t value, uint32_t mode, const char *function)
{
    if (mode > 2) {
        PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_TYPE, "fill mode", int64_t(mode));
        return false;
    }
    const BitOp op = mode != 0 ? BitOp::invert : value != 0 ? BitOp::set : BitOp::clear;
    return fill_spans(image, polygon, function, [image, op](int32_t y, int32_t first, int32_t last) {
        apply_bits(static_cast<uint32_t *>(plx_image_row(image, y)), first, last, op);
    });
}

bool fill_bits_at_centres(Plx_Image *image, const Polygon2D *polygon, const char *function)
{
    if (polygon->head == nullptr || image->width == 0 || image->height == 0) return true;
    struct Edge {
        double x0, y0, slope;
        int32_t first_row, end_row;
    };
    const int32_t height = image->height;
    std::vector<Edge> edges, by_row;
    // first[r] .. first[r + 1]: the edges of by_row that start at row r.
    std::vector<int32_t> first;
    std::vector<double> crossings;
    std::vector<const Edge *> active;
    // Pixel (c, r) is sampled at its centre: shifting the outline by half a pixel puts that
    // centre at (c, r).
    const double ox = image->x + 0.5, oy = image->y + 0.5;
    auto add = [&](double x0, double y0, double x1, double y1) {
        if (std::isnan(x0) || std::isnan(y0) || std::isnan(x1) || std::isnan(y1)) return;
        x0 = std::fmax(-FLT_MAX, std::fmin(FLT_MAX, x0)) - ox, x1 = std::fmax(-FLT_MAX, std::fmin(FLT_MAX, x1)) - ox;
        y0 = std::fmax(-FLT_MAX, std::fmin(FLT_MAX, y0)) - oy, y1 = std::fmax(-FLT_MAX, std::fmin(FLT_MAX, y1)) - oy;
        if (y0 == y1) return;
        if (y0 > y1) std::swap(x0, x1), std::swap(y0, y1);
        // Rows r with y0 <= r < y1, within the image.
        const int32_t first_row = ceil_index(y0, 0, height);
        const int32_t end_row = ceil_index(y1, 0, height);
        if (first_row < end_row) edges.push_back(Edge{x0, y0, (x1 - x0) / (y1 - y0), first_row, end_row});
    };
    try {
        std::size_t count = 1;
        for (const Polygon2DEdge *e = polygon->head; e != nullptr; e = e->next) ++count;
        edges.reserve(count);
        for (const Polygon2DEdge *e = polygon->head; e != nullptr; e = e->next) add(e->x, e->y, e->end_x, e->end_y);
        if (!is_closed(polygon))
            add(polygon->tail->end_x, polygon->tail->end_y, polygon->head->x, polygon->head->y);
        // Bucketed by first row, in one pass rather than a sort.
        first.assign(std::size_t(height) + 1, 0);
        for (const Edge &e : edges) ++first[std::size_t(e.first_row) + 1];
        for (int32_t r = 0; r < height; ++r) first[std::size_t(r) + 1] += first[std::size_t(r)];
        by_row.resize(edges.size());
        std::vector<int32_t> fill(first.begin(), first.end() - 1);
        for (const Edge &e : edges) by_row[std::size_t(fill[std::size_t(e.first_row)]++)] = e;
        crossings.reserve(edges.size());
        active.reserve(edges.size());
    } catch (...) {
        register_alloc_failure("pGET_Init", (edges.size() + 1) * sizeof(Edge));
        plx_err_register_fileline(function, PLX_ERROR_CALLEE, __FILE__, __LINE__, "", 0);
        return false;
    }
    std::size_t started = 0;
    for (int32_t r = 0; r < height; ++r) {
        for (; started < std::size_t(first[std::size_t(r) + 1]); ++started) active.push_back(&by_row[started]);
        crossings.clear();
        // Edges that have ended leave the list (its order does not matter: the crossings
        // are sorted).
        for (std::size_t i = 0; i < active.size();) {
            const Edge *e = active[i];
            if (e->end_row <= r) {
                active[i] = active.back();
                active.pop_back();
                continue;
            }
            const double x = e->x0 + (r - e->y0) * e->slope;
            crossings.push_back(std::isnan(x) ? e->x0 : x);  // 0 times an infinite slope
            ++i;
        }
        if (active.empty()) {
            if (started == by_row.size()) break;
            continue;
        }
        std::sort(crossings.begin(), crossings.end());
        auto *row = static_cast<uint32_t *>(plx_image_row(image, r));
        // Even-odd pairs; column c is inside when xL <= c < xR.
        for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
            const int32_t from = ceil_index(crossings[i], 0, image->width);
            const int32_t to = ceil_index(crossings[i + 1], 0, image->width);
            if (from < to) apply_bits(row, from, to - 1, BitOp::set);
        }
    }
    return true;
}

bool check_bit_image(const Plx_Image *image, const char *function)
{
    if (!check_image(image, function)) return false;
    if (image->type != PLX_TYPE_BIT) {
        PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_PIXEL_TYPE, "not a bit image", int64_t(image->type));
        return false;
    }
    return true;
}

}  // namespace plano::pixmap

extern "C" {

PLANO_API Plx_Bool bImageFillPolygonBinaryImage(Plx_Image *image, const Polygon2D *polygon, uint32_t value,
                                                uint32_t mode)
{
    using namespace plano::pixmap;
    if (!check_polygon(polygon) || !check_bit_image(image, __func__)) return 0;
    return fill_bits(image, polygon, value, mode, __func__) ? 1 : 0;
}

}  // extern "C"
