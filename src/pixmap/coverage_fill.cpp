// Anti-aliased fill by exact area: each pixel of a float grey image gets the part of its
// square the polygon covers. Every edge adds, to the cells it passes through, the change of
// covered area along the row (a signed accumulation, the edge's direction giving the sign);
// a running sum along each row then turns the changes into areas. The result is exact for
// outlines that do not cross themselves, costs one pass over the image plus the length of
// the outline, and needs no supersampling. Rows are split into bands over the host's jobs;
// every row is accumulated by one job from the edges in outline order, so the bits do not
// depend on the number of jobs.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "common/internal.hpp"
#include "common/job_batch.hpp"
#include "pellux/error.h"
#include "pixmap/pixmap_internal.hpp"
#include "plano/polygon_fill.h"

namespace plano::pixmap {

namespace {

// An edge in the image's pixel coordinates, clipped to columns [0, width]. dir is +1 for an
// edge going down the rows and -1 going up; y0 < y1.
struct AreaEdge {
    double x0, y0, x1, y1;
    double dir;
};

// Integral of clamp(s, 0, 1) from -infinity to u.
inline double ramp_integral(double u)
{
    if (u <= 0.0) return 0.0;
    if (u <= 1.0) return 0.5 * u * u;
    return u - 0.5;
}

// The mean over the piece's x from a to b (a <= b) of clamp(t - x, 0, 1): how much of the
// unit-high strip left of t the piece leaves to its right, per unit of its height.
inline double right_of(double t, double a, double b)
{
    if (b - a < 1e-12) return std::clamp(t - 0.5 * (a + b), 0.0, 1.0);
    return (ramp_integral(t - a) - ramp_integral(t - b)) / (b - a);
}

// The columns [first, last] of one row that an edge changed.
struct Span {
    int32_t first, last;
};

// Adds the edge's changes of area to rows [first_row, end_row), row r at
// rows + (r - first_row) * width, and notes the columns it changed in spans[r - first_row].
void accumulate_edge(const AreaEdge &e, int32_t first_row, int32_t end_row, int32_t width, double *rows,
                     std::vector<Span> *spans)
{
    if (!(e.y1 > first_row && e.y0 < end_row)) return;
    const int32_t r0 = std::max(first_row, int32_t(std::floor(e.y0 > first_row ? e.y0 : first_row)));
    const int32_t r1 = std::min(end_row, int32_t(std::ceil(e.y1 < end_row ? e.y1 : end_row)));
    const double dxdy = (e.x1 - e.x0) / (e.y1 - e.y0);
    for (int32_t r = r0; r < r1; ++r) {
        const double ya = std::max(double(r), e.y0), yb = std::min(double(r) + 1.0, e.y1);
        if (!(yb > ya)) continue;
        // x at both ends of the piece in this row, from the same formula in every job.
        const double xa = std::clamp(e.x0 + (ya - e.y0) * dxdy, 0.0, double(width));
        const double xb = std::clamp(e.x0 + (yb - e.y0) * dxdy, 0.0, double(width));
        const double lo = std::min(xa, xb), hi = std::max(xa, xb);
        const double d = (yb - ya) * e.dir;
        double *row = rows + std::ptrdiff_t(r - first_row) * width;
        // Cells left of floor(lo) see nothing of the piece; from floor(hi) + 2 on it covers
        // the whole strip. Changes past the last column are never summed.
        const int32_t c0 = int32_t(lo), c1 = std::min(width - 1, int32_t(hi) + 1);
        if (c0 > c1) continue;
        spans[r - first_row].push_back(Span{c0, c1});
        double before = 0.0;
        for (int32_t c = c0; c <= c1; ++c) {
            const double after = right_of(double(c) + 1.0, lo, hi);
            row[c] += d * (after - before);
            before = after;
        }
    }
}

// Even-odd: a winding of 2 is outside again; an accumulated area between is folded the same
// way. Rounding leaves sums a few ulps off 0 and 1 where the area is whole: those are made
// whole, so that the inside is exactly 1 and the outside exactly 0.
inline float even_odd(double s)
{
    double v = std::fabs(s);
    if (v > 1.0) {
        v -= 2.0 * std::floor(0.5 * v);
        if (v > 1.0) v = 2.0 - v;
    }
    if (v < 1e-9) return 0.0f;
    if (v > 1.0 - 1e-9) return 1.0f;
    return float(v);
}

struct CoverageJob {
    Plx_Image *alpha;
    const std::vector<AreaEdge> *edges;
    int32_t first_row, end_row;
};

// Rows are accumulated in double, a few at a time, so that areas summed over thousands of
// cells stay exact to far below a float's step.
constexpr int32_t kChunkRows = 16;

// One row from its changes: the running sum is only taken through the columns some edge
// changed; between them the value holds and is written as a run. The changes are cleared
// on the way, ready for the next rows.
void finish_row(double *in, std::vector<Span> &spans, float *out, int32_t width)
{
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.first < b.first; });
    double s = 0.0;
    int32_t next = 0;  // the first column not yet written
    for (std::size_t i = 0; i < spans.size();) {
        // Spans that overlap or touch are summed as one.
        const int32_t first = spans[i].first;
        int32_t last = spans[i].last;
        for (++i; i < spans.size() && spans[i].first <= last + 1; ++i) last = std::max(last, spans[i].last);
        std::fill(out + next, out + first, even_odd(s));
        for (int32_t c = first; c <= last; ++c) {
            s += in[c];
            in[c] = 0.0;
            out[c] = even_odd(s);
        }
        next = last + 1;
    }
    std::fill(out + next, out + width, even_odd(s));
    spans.clear();
}

Plx_Bool coverage_rows(void *record)
{
    const CoverageJob &job = *static_cast<const CoverageJob *>(record);
    Plx_Image *alpha = job.alpha;
    const int32_t width = alpha->width;
    std::vector<double> rows;
    std::vector<Span> spans[kChunkRows];
    try {
        rows.assign(std::size_t(kChunkRows) * std::size_t(width), 0.0);
        for (int32_t first = job.first_row; first < job.end_row; first += kChunkRows) {
            const int32_t end = std::min(job.end_row, first + kChunkRows);
            for (const AreaEdge &e : *job.edges) accumulate_edge(e, first, end, width, rows.data(), spans);
            for (int32_t r = first; r < end; ++r)
                finish_row(rows.data() + std::ptrdiff_t(r - first) * width, spans[r - first],
                           static_cast<float *>(plx_image_row(alpha, r)), width);
        }
    } catch (...) {
        register_alloc_failure("bImageFillPolygonCoverage", std::size_t(kChunkRows) * std::size_t(width) * sizeof(double));
        return 0;
    }
    return 1;
}

// The outline's edges (the closing one included) in pixel coordinates, split where they
// leave the columns [0, width]: the part to the left runs down the image's left side, where
// it still changes every row's count, and the part to the right is dropped.
bool area_edges(const Polygon2D *polygon, const Plx_Image *alpha, std::vector<AreaEdge> &out)
{
    const double ox = alpha->x, oy = alpha->y, w = alpha->width;
    auto add = [&](double x0, double y0, double x1, double y1) {
        if (std::isnan(x0) || std::isnan(y0) || std::isnan(x1) || std::isnan(y1)) return;
        for (double *v : {&x0, &y0, &x1, &y1}) *v = std::clamp(*v, -double(FLT_MAX), double(FLT_MAX));
        x0 -= ox, x1 -= ox, y0 -= oy, y1 -= oy;
        if (y0 == y1) return;
        const double dir = y0 < y1 ? 1.0 : -1.0;
        if (y0 > y1) std::swap(x0, x1), std::swap(y0, y1);
        // Cut at x = 0 and x = width: the pieces between are straight in both coordinates.
        double cuts[4] = {0.0, 1.0, 1.0, 1.0};
        int n = 1;
        for (double edge_x : {0.0, w}) {
            const double t = (edge_x - x0) / (x1 - x0);
            if (t > 0.0 && t < 1.0) cuts[n++] = t;
        }
        if (n == 3 && cuts[2] < cuts[1]) std::swap(cuts[1], cuts[2]);
        cuts[n] = 1.0;
        for (int i = 0; i < n; ++i) {
            const double ta = cuts[i], tb = cuts[i + 1];
            const double ya = i == 0 ? y0 : y0 + ta * (y1 - y0), yb = i + 1 == n ? y1 : y0 + tb * (y1 - y0);
            const double xa = i == 0 ? x0 : x0 + ta * (x1 - x0), xb = i + 1 == n ? x1 : x0 + tb * (x1 - x0);
            const double mid = 0.5 * (xa + xb);
            if (!(yb > ya) || mid >= w || yb <= 0.0 || ya >= alpha->height) continue;
            if (mid <= 0.0)
                out.push_back(AreaEdge{0.0, ya, 0.0, yb, dir});
            else
                out.push_back(AreaEdge{xa, ya, xb, yb, dir});
        }
    };
    try {
        for (const Polygon2DEdge *e = polygon->head; e != nullptr; e = e->next) add(e->x, e->y, e->end_x, e->end_y);
        if (polygon->head != nullptr && !is_closed(polygon))
            add(polygon->tail->end_x, polygon->tail->end_y, polygon->head->x, polygon->head->y);
    } catch (...) {
        register_alloc_failure("bImageFillPolygonCoverage", (out.size() + 3) * sizeof(AreaEdge));
        return false;
    }
    return true;
}

bool coverage_fill(Plx_Image *alpha, const Polygon2D *polygon, const ThreadHostInterface *host, const char *function)
{
    if (!check_polygon(polygon, function) || !check_image(alpha, function)) return false;
    if (alpha->format != PLX_FORMAT_GREY || alpha->type != PLX_TYPE_FLOAT) {
        PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_TYPE, "coverage fill needs a float grey image", 0);
        return false;
    }
    if (alpha->width == 0 || alpha->height == 0) return true;
    std::vector<AreaEdge> edges;
    if (!area_edges(polygon, alpha, edges)) return false;
    // Bands of fewer rows do not repay starting a job.
    constexpr uint32_t kMinRowsPerJob = 32;
    const uint32_t n = std::max(1u, std::min(job_count(host), uint32_t(alpha->height) / kMinRowsPerJob));
    if (n == 1) {
        CoverageJob job{alpha, &edges, 0, alpha->height};
        return coverage_rows(&job) != 0;
    }
    plx::HeapPtr<CoverageJob> jobs(PLX_ALLOC(CoverageJob, n));
    plx::HeapPtr<ThreadedWorker *> workers(PLX_ALLOC(ThreadedWorker *, n));
    if (!jobs || !workers) {
        plx_err_register_fileline(function, PLX_ERROR_CALLEE, __FILE__, __LINE__, "", 0);
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const Band band = band_of(i, n, uint32_t(alpha->height));
        jobs.get()[i] = CoverageJob{alpha, &edges, int32_t(band.first), int32_t(band.first + band.count)};
    }
    const JobsResult result = run_jobs(host, coverage_rows, jobs.get(), sizeof(CoverageJob), n, workers.get());
    if (result != JobsResult::ok) {
        plx_err_register_fileline(function, PLX_ERROR_CALLEE, __FILE__, __LINE__, jobs_failure_message(result), 0);
        return false;
    }
    return true;
}

}  // namespace

}  // namespace plano::pixmap

extern "C" PLANO_API Plx_Bool bImageFillPolygonCoverage(Plx_Image *alpha, const Polygon2D *polygon,
                                                        const ThreadHostInterface *host)
{
    return plano::pixmap::coverage_fill(alpha, polygon, host, __func__) ? 1 : 0;
}
