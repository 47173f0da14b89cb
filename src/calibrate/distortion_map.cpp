// Distortion maps: per pixel, the 16-bit displacement that a camera's distortion gives the
// pixel's centre (or that removing it gives), and the margins an image needs to hold its
// distorted version.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "calibrate/calibrate_internal.hpp"
#include "common/job_batch.hpp"
#include "pellux/detail/util.hpp"

using namespace plano::lens;

namespace {

// One unit is 0.01 pixel: 65536 * (0.5 + d * 100 / 65536) = 32768 + 100 d.
constexpr double kScale = 0.00152587890625;
// Displacements that differ from a whole unit by rounding in the last bits (a camera without
// distortion maps a centre back onto itself only to within an ulp) still count as that unit.
constexpr double kUnitSlack = 1e-6;

inline uint16_t encode(double displacement, double scale)
{
    double v = 65536.0 * (0.5 + displacement * scale) + kUnitSlack;
    v = v > 0.0 ? v : 0.0;  // also a NaN
    v = v < 65535.0 ? v : 65535.0;
    return uint16_t(int32_t(v));
}

// Codes n displacement pairs into RGB pixels (blue 0). The SSE2 path gives the same bits:
// the same double arithmetic and clamps (max and min against 0 and 65535, a NaN going to 0),
// truncation, then a pack through the signed 16-bit range and back.
void store_run(const double *du, const double *dv, int32_t n, double y_scale, uint16_t *p)
{
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128d half = _mm_set1_pd(0.5), full = _mm_set1_pd(65536.0), slack = _mm_set1_pd(kUnitSlack),
                  lo = _mm_setzero_pd(), hi = _mm_set1_pd(65535.0);
    const auto code4 = [&](const double *d, __m128d scale) {
        __m128d a = _mm_add_pd(_mm_mul_pd(full, _mm_add_pd(half, _mm_mul_pd(_mm_loadu_pd(d), scale))), slack);
        __m128d b = _mm_add_pd(_mm_mul_pd(full, _mm_add_pd(half, _mm_mul_pd(_mm_loadu_pd(d + 2), scale))), slack);
        a = _mm_min_pd(_mm_max_pd(a, lo), hi);
        b = _mm_min_pd(_mm_max_pd(b, lo), hi);
        return _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
    };
    const __m128d su = _mm_set1_pd(kScale), sv = _mm_set1_pd(y_scale);
    const __m128i bias = _mm_set1_epi32(32768), flip = _mm_set1_epi16(int16_t(0x8000));
    for (; i + 4 <= n; i += 4, p += 12) {
        const __m128i u = _mm_sub_epi32(code4(du + i, su), bias), v = _mm_sub_epi32(code4(dv + i, sv), bias);
        const __m128i uv = _mm_xor_si128(_mm_packs_epi32(u, v), flip);     // u0..u3 v0..v3
        const __m128i pairs = _mm_unpacklo_epi16(uv, _mm_srli_si128(uv, 8));  // u0 v0 u1 v1 ...
        uint32_t w[4];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w), pairs);
        for (int k = 0; k < 4; ++k) {
            std::memcpy(p + 3 * k, &w[k], sizeof w[k]);
            p[3 * k + 2] = 0;
        }
    }
#endif
    for (; i < n; ++i, p += 3) {
        p[0] = encode(du[i], kScale);
        p[1] = encode(dv[i], y_scale);
        p[2] = 0;
    }
}

// The fast paths of the closed-form models; others go through the camera's own operation.
enum class Model { generic, identity, radial, xy };

struct MapSpec {
    Plx_Camera camera;  // centre already shifted
    Model model;
    int radial_terms;
    const Plx_Image *mask;
    Plx_Window active;  // of the mask, in its own pixels
    bool inverse;
    double y_scale;     // kScale, negated for flip-y
    Plx_Image *map;
};

struct RowJob {
    const MapSpec *spec;
    plano::Band band;
};

// Columns [x_begin, x_end) of the map's row y that lie inside the mask, in runs.
template <class F>
void for_each_run(const MapSpec &s, int32_t y, F f)
{
    const int32_t width = s.map->width;
    if (s.mask == nullptr) {
        f(0, width);
        return;
    }
    if (y < s.active.y || y >= s.active.y + s.active.height) return;
    const auto *bits = static_cast<const uint32_t *>(plx_image_row(s.mask, y));
    const int32_t end = std::min(width, s.active.x + s.active.width);
    int32_t x = std::max(0, s.active.x);
    while (x < end) {
        while (x < end && !((bits[x >> 5] >> (x & 31)) & 1u)) ++x;
        const int32_t start = x;
        while (x < end && ((bits[x >> 5] >> (x & 31)) & 1u)) ++x;
        if (x > start) f(start, x);
    }
}

// Per-job scratch of the closed-form rows: the normalised x of every column's centre (the
// camera's skew enters per row) and the displacements of one run.
struct Scratch {
    double *column = nullptr, *du = nullptr, *dv = nullptr;
    ~Scratch()
    {
        std::free(column);
        std::free(du);
        std::free(dv);
    }
};

// Displacements of the centres of columns [x0, x1) on a row at normalised yn, from the
// model's closed form written as the displacement itself, fx xn (d - 1) for a radial factor
// d, so that no distortion gives exactly zero. Plain loops over arrays, for the vectoriser.
template <Model M, int N>
void closed_run(const Plx_Camera &c, const double *column, double yn, int32_t x0, int32_t x1, double *__restrict du,
                double *__restrict dv)
{
    // Locals, so that the stores cannot be taken to change the camera's fields.
    const double fx = c.fx, fy_yn = c.fy * yn, skew_yn = c.skew * yn, skew_shift = c.skew * yn / c.fx, y2 = yn * yn;
    const double k0 = c.k[0], k1 = c.k[1], k2 = c.k[2], k3 = c.k[3];
    const int32_t n = x1 - x0;
    const double *__restrict col = column + x0;
    for (int32_t i = 0; i < n; ++i) {
        const double xn = col[i] - skew_shift, x2 = xn * xn;
        double ex, ey;  // relative changes of x and y
        if constexpr (M == Model::radial) {
            const double s = x2 + y2;
            double p = N == 3 ? k2 : N == 2 ? k1 : k0;
            if constexpr (N >= 2) p = (N == 3 ? k1 : k0) + s * p;
            if constexpr (N >= 3) p = k0 + s * p;
            ex = ey = s * p;
        } else {
            ex = k0 * x2 + k1 * y2;
            ey = k2 * x2 + k3 * y2;
        }
        du[i] = fx * xn * ex + skew_yn * ey;
        dv[i] = fy_yn * ey;
    }
}

void forward_closed_row(const MapSpec &s, Scratch &w, int32_t y, uint16_t *row)
{
    const Plx_Camera &c = s.camera;
    const double yn = (y + 0.5 - c.y0) / c.fy;
    for_each_run(s, y, [&](int32_t x0, int32_t x1) {
        switch (s.model == Model::xy ? 0 : s.radial_terms) {
        case 0: closed_run<Model::xy, 0>(c, w.column, yn, x0, x1, w.du, w.dv); break;
        case 1: closed_run<Model::radial, 1>(c, w.column, yn, x0, x1, w.du, w.dv); break;
        case 2: closed_run<Model::radial, 2>(c, w.column, yn, x0, x1, w.du, w.dv); break;
        default: closed_run<Model::radial, 3>(c, w.column, yn, x0, x1, w.du, w.dv); break;
        }
        store_run(w.du, w.dv, x1 - x0, s.y_scale, row + 3 * x0);
    });
}

// Any camera through its own add-distortion operation.
void forward_generic_row(const MapSpec &s, int32_t y, uint16_t *row)
{
    const Plx_Camera &c = s.camera;
    const double v = y + 0.5;
    for_each_run(s, y, [&](int32_t x0, int32_t x1) {
        for (int32_t x = x0; x < x1; ++x) {
            double du = 0.0, dv = 0.0;
            const double u = x + 0.5;
            if (s.model == Model::generic) {
                const Plx_Vector3 in = {u, v, c.zh};
                Plx_Vector3 out;
                int32_t code = 0;
                if (!c.point_add_distortion(&c, &in, &out, nullptr, &code) || out.z == 0.0) continue;  // beyond the lens
                du = out.x * c.zh / out.z - u;
                dv = out.y * c.zh / out.z - v;
                if (!std::isfinite(du) || !std::isfinite(dv)) continue;
            }
            uint16_t *p = row + 3 * x;
            p[0] = encode(du, kScale);
            p[1] = encode(dv, s.y_scale);
            p[2] = 0;
        }
    });
}

// Removing distortion is solved by Newton iteration; each row starts from a fresh cache so
// that the bits do not depend on where a band begins.
void inverse_row(const MapSpec &s, int32_t y, uint16_t *row)
{
    const Plx_Camera &c = s.camera;
    const double v = y + 0.5;
    Plx_PositionState cache{};
    for_each_run(s, y, [&](int32_t x0, int32_t x1) {
        for (int32_t x = x0; x < x1; ++x) {
            const double u = x + 0.5;
            const Plx_Vector3 in = {u, v, c.zh};
            Plx_Vector3 undistorted, back;
            int32_t code = 0;
            if (!c.point_remove_distortion(&c, &in, &undistorted, &cache, &code) ||
                !c.point_add_distortion(&c, &undistorted, &back, nullptr, &code))
                continue;
            const double ux = undistorted.x * c.zh / undistorted.z, uy = undistorted.y * c.zh / undistorted.z;
            const double bx = back.x * c.zh / back.z, by = back.y * c.zh / back.z;
            if (!(std::fabs(bx - u) + std::fabs(by - v) <= 0.5)) continue;
            uint16_t *p = row + 3 * x;
            p[0] = encode(ux - u, kScale);
            p[1] = encode(uy - v, s.y_scale);
            p[2] = 0;
        }
    });
}

Plx_Bool map_rows(void *argument)
{
    const RowJob &job = *static_cast<const RowJob *>(argument);
    const MapSpec &s = *job.spec;
    const bool closed = !s.inverse && (s.model == Model::radial || s.model == Model::xy);
    Scratch w;
    if (closed) {
        const std::size_t n = std::size_t(s.map->width);
        w.column = PLX_ALLOC(double, n);
        w.du = PLX_ALLOC(double, n);
        w.dv = PLX_ALLOC(double, n);
        if (w.column == nullptr || w.du == nullptr || w.dv == nullptr) return PLX_FALSE;
        for (int32_t x = 0; x < s.map->width; ++x) w.column[x] = (x + 0.5 - s.camera.x0) / s.camera.fx;
    }
    for (uint32_t r = job.band.first; r < job.band.first + job.band.count; ++r) {
        auto *row = static_cast<uint16_t *>(plx_image_row(s.map, int32_t(r)));
        if (s.inverse)
            inverse_row(s, int32_t(r), row);
        else if (closed)
            forward_closed_row(s, w, int32_t(r), row);
        else
            forward_generic_row(s, int32_t(r), row);
    }
    return PLX_TRUE;
}

// A copy of the camera with its operations in place.
bool usable_camera(const Plx_Camera *camera, Plx_Camera *out, const char *function)
{
    *out = *camera;
    if (out->point_add_distortion == nullptr || out->point_remove_distortion == nullptr) {
        if (!plx_camera_internalize(out)) return pass(function);
    }
    if (out->zh == 0.0 || out->fx == 0.0 || out->fy == 0.0)
        return fail(function, PLX_ERROR_DIVISION_BY_ZERO, "camera with a zero focal length or zh");
    return true;
}

// The mask's active subwindow, checked against the frame it must cover.
bool mask_window(const Plx_Image *mask, int32_t width, int32_t height, Plx_Window *window, const char *function)
{
    if (mask->type != PLX_TYPE_BIT) return fail(function, PLX_ERROR_ILLEGAL_PIXEL_TYPE, "mask is not a bit image");
    if (mask->width != width || mask->height != height)
        return fail(function, PLX_ERROR_INCOMPATIBLE, "mask size differs from the image's");
    if (!plx_image_get_active_subwindow_b(mask, window)) return pass(function);
    return true;
}

}  // namespace

extern "C" {

PLANO_API Plx_Bool bUpdateDistortionMapDimensions(const Plx_Camera *camera, int32_t width, int32_t height,
                                                  const Plx_Image *mask, uint32_t *left, uint32_t *top,
                                                  uint32_t *right, uint32_t *bottom, int32_t *out_width,
                                                  int32_t *out_height)
{
    if (camera == nullptr || left == nullptr || top == nullptr || right == nullptr || bottom == nullptr ||
        out_width == nullptr || out_height == nullptr)
        return fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "null argument");
    if (width < 0 || height < 0) return fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "negative size");
    Plx_Camera c;
    if (!usable_camera(camera, &c, __func__)) return PLX_FALSE;
    Plx_Window w = {0, 0, width, height};
    if (mask != nullptr && !mask_window(mask, width, height, &w, __func__)) return PLX_FALSE;
    if (w.width <= 0 || w.height <= 0) return PLX_TRUE;
    double min_x = 0.0, max_x = double(width), min_y = 0.0, max_y = double(height);
    const auto sample = [&](int32_t x, int32_t y) {
        const Plx_Vector3 in = {x + 0.5, y + 0.5, c.zh};
        Plx_Vector3 out;
        int32_t code = 0;
        if (!c.point_add_distortion(&c, &in, &out, nullptr, &code) || out.z == 0.0) return;  // beyond the lens
        const double px = out.x * c.zh / out.z, py = out.y * c.zh / out.z;
        if (!std::isfinite(px) || !std::isfinite(py)) return;
        min_x = std::min(min_x, px);
        max_x = std::max(max_x, px);
        min_y = std::min(min_y, py);
        max_y = std::max(max_y, py);
    };
    // Every 4th row and column, and the last of each.
    const int32_t last_x = w.x + w.width - 1, last_y = w.y + w.height - 1;
    for (int32_t y = w.y;; y = std::min(y + 4, last_y)) {
        for (int32_t x = w.x;; x = std::min(x + 4, last_x)) {
            sample(x, y);
            if (x == last_x) break;
        }
        if (y == last_y) break;
    }
    // Margins beyond 2^30 pixels mean the lens folds over: refuse rather than wrap.
    constexpr double kMaxMargin = 1073741824.0;
    const double l = std::trunc(-min_x), r = std::trunc(max_x) - width;
    const double t = std::trunc(-min_y), b = std::trunc(max_y) - height;
    const double lr = std::max(std::max(l, r), 0.0), tb = std::max(std::max(t, b), 0.0);
    if (lr > kMaxMargin || tb > kMaxMargin)
        return fail(__func__, PLX_ERROR_OUTSIDE_RANGE, "distortion moves pixels too far", int64_t(std::max(lr, tb)));
    const uint32_t new_left = std::max(*left, uint32_t(lr)), new_right = std::max(*right, uint32_t(lr));
    const uint32_t new_top = std::max(*top, uint32_t(tb)), new_bottom = std::max(*bottom, uint32_t(tb));
    const int64_t grown_w = int64_t(width) + new_left + new_right, grown_h = int64_t(height) + new_top + new_bottom;
    if (grown_w > INT32_MAX || grown_h > INT32_MAX)
        return fail(__func__, PLX_ERROR_OUTSIDE_RANGE, "grown image too large", std::max(grown_w, grown_h));
    *left = new_left;
    *right = new_right;
    *top = new_top;
    *bottom = new_bottom;
    *out_width = std::max(*out_width, int32_t(grown_w));
    *out_height = std::max(*out_height, int32_t(grown_h));
    return PLX_TRUE;
}

PLANO_API Plx_Image *pgiBuildDistortionMapThreaded(const Plx_Camera *camera, int32_t width, int32_t height,
                                                   const Plx_Image *mask, uint32_t inverse, int32_t map_height,
                                                   int32_t map_width, double x_offset, double y_offset,
                                                   uint32_t flip_y, Plx_Image *map, const ThreadHostInterface *host)
{
    const char *name = __func__;
    if (camera == nullptr) {
        fail(name, PLX_ERROR_ILLEGAL_ARGUMENT, "null camera");
        return nullptr;
    }
    if (width < 0 || height < 0 || map_width < 0 || map_height < 0 || !std::isfinite(x_offset) ||
        !std::isfinite(y_offset)) {
        fail(name, PLX_ERROR_ILLEGAL_ARGUMENT, "size or offset out of range");
        return nullptr;
    }
    MapSpec spec{};
    if (!usable_camera(camera, &spec.camera, name)) return nullptr;
    spec.camera.x0 += x_offset;
    spec.camera.y0 += y_offset;
    spec.mask = mask;
    if (mask != nullptr && !mask_window(mask, width, height, &spec.active, name)) return nullptr;
    spec.inverse = inverse != 0;
    spec.y_scale = flip_y ? -kScale : kScale;
    switch (spec.camera.type) {
    case PLX_LINEAR_CAMERA: spec.model = Model::identity; break;
    case PLX_RADIAL_CAMERA_1:
    case PLX_RADIAL_CAMERA_2:
    case PLX_RADIAL_CAMERA_3:
        spec.model = Model::radial;
        spec.radial_terms = spec.camera.type;
        break;
    case PLX_XY_DISTORTION_CAMERA: spec.model = Model::xy; break;
    default: spec.model = Model::generic; break;
    }

    const bool made = map == nullptr;
    const bool reset = !made && (map->format != PLX_FORMAT_RGB || map->type != PLX_TYPE_USHORT ||
                                 map->width != map_width || map->height != map_height);
    if (made) {
        map = plx_image_form_gen(nullptr, PLX_FORMAT_RGB, PLX_TYPE_USHORT, map_height, map_width);
        if (map == nullptr) {
            pass(name);
            return nullptr;
        }
    } else if (reset && !plx_image_set_gen(map, PLX_FORMAT_RGB, PLX_TYPE_USHORT, map_height, map_width)) {
        pass(name);
        return nullptr;
    }
    // Pixels of a new or re-set map that the loop does not reach would otherwise be whatever
    // the memory held.
    if ((made || reset) && !plx_image_fill_zero(map)) {
        if (made) plx_image_free(map);
        pass(name);
        return nullptr;
    }
    spec.map = map;
    if (map_height == 0 || map_width == 0) return map;

    const uint32_t n = std::min(plano::job_count(host), uint32_t(map_height));
    plx::HeapPtr<RowJob> jobs(PLX_ALLOC(RowJob, n));
    plx::HeapPtr<ThreadedWorker *> workers(PLX_ALLOC(ThreadedWorker *, n));
    if (!jobs || !workers) {
        if (made) plx_image_free(map);
        return nullptr;
    }
    for (uint32_t i = 0; i < n; ++i) jobs.get()[i] = RowJob{&spec, plano::band_of(i, n, uint32_t(map_height))};
    const plano::JobsResult result = plano::run_jobs(host, map_rows, jobs.get(), sizeof(RowJob), n, workers.get());
    if (result != plano::JobsResult::ok) {
        if (made) plx_image_free(map);
        plx_err_register_fileline(name, PLX_ERROR_CALLEE, __FILE__, __LINE__, plano::jobs_failure_message(result), 0);
        return nullptr;
    }
    return map;
}

PLANO_API Plx_Image *pgiBuildDistortionMap(const Plx_Camera *camera, int32_t width, int32_t height,
                                           const Plx_Image *mask, uint32_t inverse, int32_t map_height,
                                           int32_t map_width, double x_offset, double y_offset, uint32_t flip_y,
                                           Plx_Image *map)
{
    Plx_Image *out = pgiBuildDistortionMapThreaded(camera, width, height, mask, inverse, map_height, map_width,
                                                   x_offset, y_offset, flip_y, map, nullptr);
    if (out == nullptr) PLX_ERR_PASS();
    return out;
}

}  // extern "C"
