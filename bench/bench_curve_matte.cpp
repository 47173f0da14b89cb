// Roto curves into float mattes beside Cairo in the same run. A closed 50-point X-spline (a
// wobbly blob over most of the frame, shapes mixed from corners to the smoothest) is rendered
// into 1920x1080 and 4096x2160 float grey mattes:
//   aa:        anti-aliased, every point's edge width 0.5 with the centred sense, so a linear
//              ramp one pixel wide across the outline;
//   feather20: a 20 px feather, edge width 10 on each side of the outline, so a linear ramp
//              from 0 ten pixels outside to 1 ten pixels inside.
//   exact:     the exact-area fill (bImageFillPolygonCoverage), what plano matte uses for
//              shapes whose edges are at most a pixel wide; Cairo's side is its plain fill.
// Ours: pPolygonFromXSpline (step factor 1, longest step 2 px, 0.2 px threshold) and the
// fill, timed together. Cairo: the same rendered outline (flattened here once, so
// Cairo is spared the curve) given as a path, filled anti-aliased (its default 256x15 grid,
// even-odd) into a cleared A8 surface and converted to float; for the feather, the A8 fill is
// blurred by three box passes each way whose spread matches the 20 px ramp's (exact in
// integers, a smooth step centred on the outline) on its way to float.
// Before timing, the anti-aliased mattes of both are compared with a 16x16 supersampled
// coverage of the same outline (even-odd); the errors are printed after the times.
//
//   bench_curve_matte --write-shape FILE WIDTH  writes the 1920x1080 blob as a plano matte
//   shape file with the given full feather width (bench/curve_matte_command.sh uses it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef PLANO_HAVE_CAIRO
#include <cairo.h>
#endif

#include "plano/plano.h"
#include "plano_host/host.h"

#include "ratio_reporter.hpp"

namespace {

struct Size {
    int width, height;
};
const Size kSizes[] = {{1920, 1080}, {4096, 2160}};
const char *const kEdgeNames[] = {"aa", "feather20", "exact"};
const double kEdgeWidths[] = {0.5, 10.0, 0.0};
constexpr int kExact = 2;
constexpr uint32_t kPoints = 50;

std::string size_name(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }
std::string label(const char *side, int edge, Size s, int jobs)
{
    return std::string(side) + "/" + kEdgeNames[edge] + " " + size_name(s) + " j" + std::to_string(jobs);
}

// The same blob at every size: radii wobbling by up to a fifth around 0.36 of the frame,
// shapes cycling through corners, soft and smooth points.
struct BlobPoint {
    double x, y, shape;
};
std::vector<BlobPoint> blob_points(Size s)
{
    std::mt19937 rng{2024};
    std::uniform_real_distribution<double> jitter(-0.04, 0.04);
    const double shapes[] = {1.0, 0.5, 0.0, 0.8, 0.3};
    std::vector<BlobPoint> v;
    for (uint32_t i = 0; i < kPoints; ++i) {
        const double a = 2 * M_PI * i / kPoints;
        const double r = 1 + 0.10 * std::sin(3 * a) + 0.05 * std::cos(7 * a + 1) + jitter(rng);
        v.push_back({s.width / 2.0 + 0.36 * s.width * r * std::cos(a), s.height / 2.0 + 0.36 * s.height * r * std::sin(a),
                     shapes[i % 5]});
    }
    return v;
}

XSpline *blob(Size s, double edge_width)
{
    XSpline *curve = pXSplineAlloc(kPoints);
    if (curve == nullptr) return nullptr;
    curve->open = 0;
    const std::vector<BlobPoint> v = blob_points(s);
    for (uint32_t i = 0; i < kPoints; ++i) {
        const double at[2] = {v[i].x, v[i].y};
        if (!bXSplineFillControlPoint(&curve->control_points[i], at, v[i].shape, i, edge_width, 1.0, nullptr)) {
            vXSplineFree(curve);
            return nullptr;
        }
    }
    return curve;
}

Polygon2D *render(const XSpline *curve) { return pPolygonFromXSpline(curve, 1.0, 2.0, 0.2, nullptr); }

// Ours: render and fill, one job on the calling thread or the host's jobs; exact: the
// exact-area fill instead of the feathered one.
bool plano_matte(const XSpline *curve, Plx_Image *alpha, const ThreadHostInterface *host, bool exact = false)
{
    Polygon2D *p = render(curve);
    if (p == nullptr) return false;
    const Plx_Bool ok = exact             ? bImageFillPolygonCoverage(alpha, p, host)
                        : host == nullptr ? bImageFillPolygonAlpha(alpha, nullptr, p, nullptr, nullptr)
                                          : bImageFillPolygonAlphaThreaded(alpha, nullptr, p, nullptr, nullptr, host);
    vPolygon2DDelete(p);
    return ok != 0;
}

struct Point {
    double x, y;
};
std::vector<Point> outline_of(const Polygon2D *p)
{
    std::vector<Point> v;
    for (const Polygon2DEdge *e = p->head; e != nullptr; e = e->next) v.push_back({e->x, e->y});
    return v;
}

// ---- the coverage reference ----

// Every pixel's share of the outline's inside (even-odd), from 16 x 16 samples at
// (c + (i + 0.5) / 16, r + (j + 0.5) / 16).
std::vector<float> reference_coverage(const std::vector<Point> &outline, Size s)
{
    constexpr int kSub = 16;
    std::vector<float> coverage(std::size_t(s.width) * s.height, 0.0f);
    std::vector<int32_t> diff(std::size_t(s.width) * kSub + 1);
    std::vector<double> xs;
    const std::size_t n = outline.size();
    for (int r = 0; r < s.height; ++r) {
        std::fill(diff.begin(), diff.end(), 0);
        for (int j = 0; j < kSub; ++j) {
            const double y = r + (j + 0.5) / kSub;
            xs.clear();
            for (std::size_t i = 0; i < n; ++i) {
                const Point &a = outline[i], &b = outline[(i + 1) % n];
                if ((a.y <= y) == (b.y <= y)) continue;
                xs.push_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y));
            }
            std::sort(xs.begin(), xs.end());
            // Sample k of the row lies at (k + 0.5) / 16: inside for xs[i] <= it < xs[i + 1].
            auto sample = [&s](double x) {
                return int32_t(std::clamp(std::ceil(kSub * x - 0.5), 0.0, double(s.width * kSub)));
            };
            for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
                ++diff[std::size_t(sample(xs[i]))];
                --diff[std::size_t(sample(xs[i + 1]))];
            }
        }
        float *row = &coverage[std::size_t(r) * s.width];
        int32_t inside = 0;
        for (int c = 0; c < s.width; ++c) {
            int32_t count = 0;
            for (int k = 0; k < kSub; ++k) count += inside += diff[std::size_t(c) * kSub + k];
            row[c] = float(count) / (kSub * kSub);
        }
    }
    return coverage;
}

struct Errors {
    double mean = 0, max = 0;
};
// Errors against the reference: the mean over the edge pixels (those where the reference or
// any matte compared lies strictly between 0 and 1; one set for all), the largest over all.
std::vector<Errors> coverage_errors(const std::vector<float> &reference, const std::vector<const float *> &mattes)
{
    auto edge = [](float v) { return v > 0.0f && v < 1.0f; };
    std::vector<Errors> e(mattes.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        bool on_edge = edge(reference[i]);
        for (const float *m : mattes) on_edge = on_edge || edge(m[i]);
        for (std::size_t k = 0; k < mattes.size(); ++k) {
            const double d = std::fabs(double(mattes[k][i]) - reference[i]);
            e[k].max = std::max(e[k].max, d);
            if (on_edge) e[k].mean += d;
        }
        count += on_edge ? 1 : 0;
    }
    for (Errors &x : e) x.mean /= double(std::max<std::size_t>(count, 1));
    return e;
}

std::vector<float> pixels_of(const Plx_Image *image)
{
    std::vector<float> v;
    for (int r = 0; r < image->height; ++r) {
        const float *row = static_cast<const float *>(plx_image_row(image, r));
        v.insert(v.end(), row, row + image->width);
    }
    return v;
}

#ifdef PLANO_HAVE_CAIRO
// ---- Cairo ----

// The feather's stand-in: three box passes each way, of widths 11, 11 and 13, whose combined
// spread (standard deviation 5.8 px) is the 20 px linear ramp's (20 / sqrt(12)). Edges are
// replicated. Sums are kept (not averages) so that all six passes stay exact in integers:
// at most 255 (11 11 13)^2 < 2^31.
constexpr int kBoxRadii[3] = {5, 5, 6};
constexpr int kMaxRadius = 6;
constexpr double kBoxNorm = 255.0 * (11 * 11 * 13) * (11 * 11 * 13);

// One box pass along a row held with copies of its end values on either side (in points at
// the row's first value): out[i] = in[i - radius] + ... + in[i + radius].
void box_row(const int32_t *in, int32_t *out, int n, int radius)
{
    int32_t sum = 0;
    for (int j = -radius; j <= radius; ++j) sum += in[j];
    for (int i = 0; i < n; ++i) {
        out[i] = sum;
        sum += in[i + radius + 1] - in[i - radius];
    }
}
// Replicates a row's end values into its margins.
void pad_row(int32_t *row, int n)
{
    for (int j = 1; j <= kMaxRadius + 1; ++j) row[-j] = row[0], row[n - 1 + j] = row[n - 1];
}

// The blur in one sweep down the image: rows are made on demand, in order, and every stage
// keeps the rows it has made in a ring of the 2 radius + 2 rows the vertical pass after it
// reads. The A8 image is read once and the float image written once; all between stays in
// cache.
class BoxBlur {
public:
    BoxBlur(int width, int height)
        : width_(width), height_(height), pad_a_(std::size_t(width) + 2 * (kMaxRadius + 1)), pad_b_(pad_a_.size())
    {
        for (int k = 0; k < 3; ++k) {
            rings_[k].slots = 2 * kBoxRadii[k] + 2;
            rings_[k].rows.resize(std::size_t(rings_[k].slots) * width);
            sums_[k].resize(std::size_t(width));
        }
    }
    void run(const uint8_t *a8, std::ptrdiff_t a8_stride, Plx_Image *alpha)
    {
        a8_ = a8;
        a8_stride_ = a8_stride;
        for (Ring &ring : rings_) ring.made = 0;
        const float scale = float(1.0 / kBoxNorm);
        for (int r = 0; r < height_; ++r) {
            const int32_t *sums = vertical(2, r);
            float *out = static_cast<float *>(plx_image_row(alpha, r));
            for (int c = 0; c < width_; ++c) out[c] = float(sums[c]) * scale;
        }
    }

private:
    struct Ring {
        int slots = 0, made = 0;
        std::vector<int32_t> rows;
    };
    // Row r of the A8 image through the three passes along it, into dst.
    void horizontal(int r, int32_t *dst)
    {
        int32_t *a = pad_a_.data() + kMaxRadius + 1, *b = pad_b_.data() + kMaxRadius + 1;
        const uint8_t *in = a8_ + std::ptrdiff_t(r) * a8_stride_;
        for (int c = 0; c < width_; ++c) a[c] = in[c];
        pad_row(a, width_);
        box_row(a, b, width_, kBoxRadii[0]);
        pad_row(b, width_);
        box_row(b, a, width_, kBoxRadii[1]);
        pad_row(a, width_);
        box_row(a, dst, width_, kBoxRadii[2]);
    }
    // Row r (clamped) of what vertical pass k reads: the rows blurred along for k = 0, else
    // the rows of pass k - 1.
    const int32_t *input(int k, int r)
    {
        r = std::clamp(r, 0, height_ - 1);
        Ring &ring = rings_[k];
        while (ring.made <= r) {
            int32_t *dst = &ring.rows[std::size_t(ring.made % ring.slots) * width_];
            if (k == 0) {
                horizontal(ring.made, dst);
            } else {
                const int32_t *made = vertical(k - 1, ring.made);
                std::copy(made, made + width_, dst);
            }
            ++ring.made;
        }
        return &ring.rows[std::size_t(r % ring.slots) * width_];
    }
    // Row q of vertical pass k; each pass is asked for its rows in order.
    const int32_t *vertical(int k, int q)
    {
        int32_t *sums = sums_[k].data();
        const int radius = kBoxRadii[k];
        if (q == 0) {
            std::fill(sums, sums + width_, 0);
            for (int j = -radius; j <= radius; ++j) {
                const int32_t *in = input(k, j);
                for (int c = 0; c < width_; ++c) sums[c] += in[c];
            }
            return sums;
        }
        const int32_t *add = input(k, q + radius), *sub = input(k, q - 1 - radius);
        for (int c = 0; c < width_; ++c) sums[c] += add[c] - sub[c];
        return sums;
    }

    int width_, height_;
    const uint8_t *a8_ = nullptr;
    std::ptrdiff_t a8_stride_ = 0;
    std::vector<int32_t> pad_a_, pad_b_;
    Ring rings_[3];
    std::vector<int32_t> sums_[3];
};

class CairoMatte {
public:
    explicit CairoMatte(Size s)
        : size_(s), surface_(cairo_image_surface_create(CAIRO_FORMAT_A8, s.width, s.height)),
          cr_(cairo_create(surface_)), blur_(s.width, s.height)
    {
        cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_set_source_rgba(cr_, 1, 1, 1, 1);
    }
    ~CairoMatte()
    {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    CairoMatte(const CairoMatte &) = delete;
    CairoMatte &operator=(const CairoMatte &) = delete;
    bool ok() const { return cairo_status(cr_) == CAIRO_STATUS_SUCCESS; }

    // The outline filled anti-aliased into the cleared A8 surface.
    void fill(const std::vector<Point> &outline)
    {
        cairo_surface_flush(surface_);
        std::memset(cairo_image_surface_get_data(surface_), 0,
                    std::size_t(cairo_image_surface_get_stride(surface_)) * size_.height);
        cairo_surface_mark_dirty(surface_);
        cairo_new_path(cr_);
        cairo_move_to(cr_, outline[0].x, outline[0].y);
        for (std::size_t i = 1; i < outline.size(); ++i) cairo_line_to(cr_, outline[i].x, outline[i].y);
        cairo_close_path(cr_);
        cairo_fill(cr_);
        cairo_surface_flush(surface_);
    }
    void to_float(Plx_Image *alpha) const
    {
        for (int r = 0; r < size_.height; ++r) {
            const uint8_t *in = a8_row(r);
            float *out = static_cast<float *>(plx_image_row(alpha, r));
            for (int c = 0; c < size_.width; ++c) out[c] = float(in[c]) * (1.0f / 255.0f);
        }
    }
    void blur_to_float(Plx_Image *alpha) { blur_.run(a8_row(0), cairo_image_surface_get_stride(surface_), alpha); }

private:
    const uint8_t *a8_row(int r) const
    {
        return cairo_image_surface_get_data(surface_) + std::ptrdiff_t(r) * cairo_image_surface_get_stride(surface_);
    }
    Size size_;
    cairo_surface_t *surface_;
    cairo_t *cr_;
    BoxBlur blur_;
};
#endif

// ---- benchmarks: range(0) size, range(1) edge, range(2) jobs ----

void BM_PlanoMatte(benchmark::State &state)
{
    const Size s = kSizes[state.range(0)];
    const int edge = int(state.range(1)), jobs = int(state.range(2));
    XSpline *curve = blob(s, kEdgeWidths[edge]);
    Plx_Image *alpha = plx_image_form_gen_gl_f(nullptr, s.height, s.width);
    PlanoHost *host = plano_host_new(uint32_t(jobs));
    // One job runs the plain fill; more go through the host's threads.
    const ThreadHostInterface *table = jobs == 1 ? nullptr : plano_host_interface(host);
    for (auto _ : state) {
        if (curve == nullptr || alpha == nullptr || !plano_matte(curve, alpha, table, edge == kExact)) {
            state.SkipWithError("render or fill failed");
            break;
        }
        benchmark::DoNotOptimize(alpha->data);
    }
    plano_host_free(host);
    plx_image_free(alpha);
    vXSplineFree(curve);
    state.SetLabel(label("plano", edge, s, jobs));
}

// The curve alone: how much of ours is the polygon.
void BM_PlanoRender(benchmark::State &state)
{
    const Size s = kSizes[state.range(0)];
    XSpline *curve = blob(s, kEdgeWidths[0]);
    for (auto _ : state) {
        Polygon2D *p = curve != nullptr ? render(curve) : nullptr;
        if (p == nullptr) {
            state.SkipWithError("render failed");
            break;
        }
        benchmark::DoNotOptimize(p->head);
        vPolygon2DDelete(p);
    }
    vXSplineFree(curve);
    state.SetLabel("plano/render only " + size_name(s));
}

#ifdef PLANO_HAVE_CAIRO
void BM_CairoMatte(benchmark::State &state)
{
    const Size s = kSizes[state.range(0)];
    const int edge = int(state.range(1));
    XSpline *curve = blob(s, kEdgeWidths[edge]);
    Polygon2D *p = curve != nullptr ? render(curve) : nullptr;
    const std::vector<Point> outline = p != nullptr ? outline_of(p) : std::vector<Point>{};
    Plx_Image *alpha = plx_image_form_gen_gl_f(nullptr, s.height, s.width);
    CairoMatte cairo(s);
    for (auto _ : state) {
        if (outline.empty() || alpha == nullptr || !cairo.ok()) {
            state.SkipWithError("no outline or no surface");
            break;
        }
        cairo.fill(outline);
        // Cairo's anti-aliased fill is its answer to both sharp cases.
        if (edge == 1)
            cairo.blur_to_float(alpha);
        else
            cairo.to_float(alpha);
        benchmark::DoNotOptimize(alpha->data);
    }
    plx_image_free(alpha);
    vPolygon2DDelete(p);
    vXSplineFree(curve);
    state.SetLabel(label("cairo", edge, s, 1));
}
#endif

void matte_arguments(benchmark::internal::Benchmark *b, std::initializer_list<int> jobs)
{
    for (int size : {0, 1})
        for (int edge : {0, 1, kExact})
            for (int j : jobs) b->Args({size, edge, j});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_PlanoMatte)->Apply([](benchmark::internal::Benchmark *b) { matte_arguments(b, {1, 2}); });
BENCHMARK(BM_PlanoRender)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
#ifdef PLANO_HAVE_CAIRO
BENCHMARK(BM_CairoMatte)->Apply([](benchmark::internal::Benchmark *b) { matte_arguments(b, {1}); });
#endif

// ---- the coverage table ----

struct CoverageRow {
    Size size{};
    std::size_t points = 0;
    std::vector<Errors> errors;  // ours (feathered, then exact), then Cairo's when built with it
    double feather_difference = -1;  // mean |ours - Cairo's| over the feather's ramp
};

std::vector<CoverageRow> measure_coverage()
{
    std::vector<CoverageRow> rows;
    for (const Size s : kSizes) {
        CoverageRow row;
        row.size = s;
        XSpline *curve = blob(s, kEdgeWidths[0]);
        Polygon2D *p = curve != nullptr ? render(curve) : nullptr;
        Plx_Image *alpha = plx_image_form_gen_gl_f(nullptr, s.height, s.width);
        if (p == nullptr || alpha == nullptr || !bImageFillPolygonAlpha(alpha, nullptr, p, nullptr, nullptr)) {
            std::fprintf(stderr, "coverage: render or fill failed at %s\n", size_name(s).c_str());
            std::exit(1);
        }
        const std::vector<Point> outline = outline_of(p);
        row.points = outline.size();
        const std::vector<float> reference = reference_coverage(outline, s), ours = pixels_of(alpha);
        if (!bImageFillPolygonCoverage(alpha, p, nullptr)) {
            std::fprintf(stderr, "coverage: exact fill failed at %s\n", size_name(s).c_str());
            std::exit(1);
        }
        const std::vector<float> exact = pixels_of(alpha);
        std::vector<const float *> mattes{ours.data(), exact.data()};
#ifdef PLANO_HAVE_CAIRO
        CairoMatte cairo(s);
        cairo.fill(outline);
        cairo.to_float(alpha);
        const std::vector<float> theirs = pixels_of(alpha);
        mattes.push_back(theirs.data());
        // The feathers side by side: how closely the blur stands in for the ramp.
        XSpline *wide = blob(s, kEdgeWidths[1]);
        if (wide != nullptr && plano_matte(wide, alpha, nullptr)) {
            const std::vector<float> ramp = pixels_of(alpha);
            cairo.fill(outline);
            cairo.blur_to_float(alpha);
            const std::vector<float> blur = pixels_of(alpha);
            double sum = 0;
            std::size_t n = 0;
            for (std::size_t i = 0; i < ramp.size(); ++i)
                if ((ramp[i] > 0.0f && ramp[i] < 1.0f) || (blur[i] > 0.0f && blur[i] < 1.0f)) {
                    sum += std::fabs(double(ramp[i]) - blur[i]);
                    ++n;
                }
            row.feather_difference = sum / double(std::max<std::size_t>(n, 1));
        }
        vXSplineFree(wide);
#endif
        row.errors = coverage_errors(reference, mattes);
        rows.push_back(row);
        plx_image_free(alpha);
        vPolygon2DDelete(p);
        vXSplineFree(curve);
    }
    return rows;
}

void print_coverage(const std::vector<CoverageRow> &rows)
{
    std::printf("\ncoverage error of the anti-aliased mattes against 16x16 supersampling (mean over edge "
                "pixels, max over all)\n%-10s %7s %10s %10s %10s %10s %10s %10s %14s\n",
                "size", "points", "aa mean", "aa max", "exact mean", "exact max", "cairo mean", "cairo max",
                "feather diff");
    for (const CoverageRow &r : rows) {
        std::printf("%-10s %7zu %10.4f %10.4f %10.4f %10.4f", size_name(r.size).c_str(), r.points, r.errors[0].mean,
                    r.errors[0].max, r.errors[1].mean, r.errors[1].max);
        if (r.errors.size() > 2)
            std::printf(" %10.4f %10.4f %14.4f\n", r.errors[2].mean, r.errors[2].max, r.feather_difference);
        else
            std::printf(" %10s %10s %14s\n", "-", "-", "-");
    }
    std::printf("(aa: the feathered fill with a one-pixel edge; exact: the exact-area fill; feather diff: mean "
                "|ours - Cairo's box blur| where either is between 0 and 1)\n");
}

// The 1920x1080 blob as a plano matte shape file; width is the full feather width there.
int write_shape(const char *file, double width)
{
    FILE *f = std::fopen(file, "w");
    if (f == nullptr) {
        std::perror(file);
        return 1;
    }
    std::fprintf(f, "{\"shapes\": [{\"name\": \"blob\", \"type\": \"xspline\", \"points\": [\n");
    const std::vector<BlobPoint> v = blob_points(kSizes[0]);
    for (std::size_t i = 0; i < v.size(); ++i)
        std::fprintf(f, "  {\"x\": %.17g, \"y\": %.17g, \"shape\": %.17g, \"width\": %.17g}%s\n", v[i].x, v[i].y,
                     v[i].shape, width, i + 1 < v.size() ? "," : "");
    std::fprintf(f, "]}]}\n");
    return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--write-shape") == 0) return write_shape(argv[2], std::atof(argv[3]));
    benchmark::Initialize(&argc, argv);
    const std::vector<CoverageRow> coverage = measure_coverage();
    RatioReporter reporter("cairo", 26, 2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_coverage(coverage);
    vThreadedWorkerPoolFree();
    benchmark::Shutdown();
    return 0;
}
