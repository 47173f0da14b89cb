// Helpers shared by the grain-removal steps: argument checks, destinations, the split of a
// step's rows over host jobs, the host's callbacks, and the separable Gaussian row engine.
#ifndef PLANO_SRC_IMAGE_GRAIN_INTERNAL_HPP
#define PLANO_SRC_IMAGE_GRAIN_INTERNAL_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "common/job_batch.hpp"
#include "image/plate_internal.hpp"
#include "plano/grain.h"

namespace plano::grain {

// ---- checks and destinations ----

// *window inside image (code 32), or the whole image for null.
bool resolve_window(const Plx_Image *image, const Plx_Window *window, Plx_Window &out, const char *function);
// An optional destination (null: new, made = true) (re)formed to format, type and size and
// given source's frame offset; code 7 when it shares pixels with source. Null after
// registering the failure under function.
Plx_Image *prepare_dest(Plx_Image *dest, const Plx_Image *source, Plx_ImageFormat format, Plx_PixelType type,
                        const char *function, bool &made);
// Calls f(T{}) for the grain steps' pixel types (unsigned char, unsigned short, float);
// code 12 under function otherwise.
template <class F>
bool dispatch_grain_type(const Plx_Image *image, const char *function, F &&f)
{
    switch (image->type) {
    case PLX_TYPE_UCHAR: f(uint8_t{}); return true;
    case PLX_TYPE_USHORT: f(uint16_t{}); return true;
    case PLX_TYPE_FLOAT: f(float{}); return true;
    default: PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_TYPE, "pixel type not supported", image->type); return false;
    }
}
// Full scale of a pixel type (1 for float).
template <class T>
constexpr float full_scale()
{
    return std::is_floating_point_v<T> ? 1.0f : float(std::numeric_limits<T>::max());
}
// A float held to an integer type's range and rounded to nearest; floats kept.
template <class T>
inline T round_store(float v)
{
    if constexpr (std::is_floating_point_v<T>) {
        return T(v);
    } else {
        if (!(v > 0.0f)) return T(0);
        if (v >= full_scale<T>()) return std::numeric_limits<T>::max();
        return T(v + 0.5f);
    }
}

// Orders NaNs above every number, so selecting a median has a strict weak order on any
// float input.
template <class T>
inline bool value_less(T a, T b)
{
    if constexpr (std::is_floating_point_v<T>)
        return a < b || (b != b && a == a);
    else
        return a < b;
}

// ---- the host ----

inline bool interrupted(const ThreadHostInterface *host)
{
    return host != nullptr && host->interrupt != nullptr && host->interrupt(host->callback_context) != 0;
}
inline void report_progress(const ThreadHostInterface *host, int32_t percentage)
{
    if (host != nullptr && host->progress != nullptr) host->progress(host->callback_context, percentage);
}

// Runs body(first_row, row_count, lead) over `rows` rows split into the host's number of
// jobs; the lead job (job 0, on the calling thread) alone reports progress, so reports come
// in order. body must write only its own rows and return false after registering a failure.
// On a failed start or job, registers code 1 under function.
template <class Body>
bool run_bands(const ThreadHostInterface *host, uint32_t rows, const Body &body, const char *function)
{
    struct Job {
        const Body *body;
        Band band;
    };
    const uint32_t n = std::max<uint32_t>(1, std::min(job_count(host), rows));
    plx::HeapPtr<Job> jobs(plx::heap_alloc<Job>(n, function, __FILE__, __LINE__));
    plx::HeapPtr<ThreadedWorker *> workers(plx::heap_alloc<ThreadedWorker *>(n, function, __FILE__, __LINE__));
    if (!jobs || !workers) return false;
    for (uint32_t i = 0; i < n; ++i) jobs.get()[i] = Job{&body, band_of(i, n, rows)};
    const ThreadedJobFunction run = [](void *record) -> Plx_Bool {
        const Job &job = *static_cast<const Job *>(record);
        return (*job.body)(job.band.first, job.band.count, job.band.first == 0) ? 1 : 0;
    };
    const JobsResult result = run_jobs(host, run, jobs.get(), sizeof(Job), n, workers.get());
    if (result == JobsResult::ok) return true;
    plx_err_register_fileline(function, PLX_ERROR_CALLEE, __FILE__, __LINE__, jobs_failure_message(result), 0);
    return false;
}

// Asks the host's interrupt every 10 rows of a band and, for the lead job, reports
// base + span * done / count. True when the band should stop.
inline bool band_checkpoint(const ThreadHostInterface *host, uint32_t done, uint32_t count, bool lead, int32_t base,
                            int32_t span)
{
    if (done % 10 != 0) return false;
    if (lead) report_progress(host, base + int32_t(int64_t(span) * done / std::max<uint32_t>(count, 1)));
    return interrupted(host);
}

// ---- separable Gaussian ----

// A normalised Gaussian of `taps` (odd) float weights.
struct Gaussian {
    int32_t half = 0;
    plx::HeapPtr<float> weight;
};
bool make_gaussian(double sigma, uint32_t taps, Gaussian &g, const char *function);

// One output row y of the Gaussian of a C-channel image over columns [x0, x1), edges
// replicated, values read as load(pixel value): first down the columns into scratch
// ((x1 - x0 + 2 half) C floats), then along the row into out ((x1 - x0) C floats). The sums
// run in one fixed order, so a row's result does not depend on which job computes it.
template <class T, class Load>
void gaussian_row(const Plx_Image *image, int32_t channels, int32_t y, int32_t x0, int32_t x1, const Gaussian &g,
                  Load load, float *__restrict scratch, float *__restrict out)
{
    const int32_t h = g.half, C = channels, width = image->width, last_row = image->height - 1;
    const float *w = g.weight.get();
    const int32_t lo = x0 - h, span = x1 - x0 + 2 * h;
    // Columns of the span that lie inside the image, read straight from the rows.
    const int32_t in_lo = std::max(lo, 0), in_hi = std::min(lo + span, width);
    float *s = scratch + std::size_t(in_lo - lo) * C;
    const std::size_t n = std::size_t(in_hi - in_lo) * C;
    std::fill_n(s, n, 0.0f);
    for (int32_t k = 0; k <= 2 * h; ++k) {
        const T *p = static_cast<const T *>(plx_image_row(image, std::clamp(y + k - h, 0, last_row))) +
                     std::size_t(in_lo) * C;
        const float wk = w[k];
        for (std::size_t i = 0; i < n; ++i) s[i] += wk * load(p[i]);
    }
    // Columns beyond the image repeat the edge columns.
    for (int32_t j = 0; j < in_lo - lo; ++j)
        for (int32_t c = 0; c < C; ++c) scratch[std::size_t(j) * C + c] = s[c];
    for (int32_t j = in_hi - lo; j < span; ++j)
        for (int32_t c = 0; c < C; ++c) scratch[std::size_t(j) * C + c] = s[n - C + c];
    const std::size_t m = std::size_t(x1 - x0) * C;
    std::fill_n(out, m, 0.0f);
    for (int32_t k = 0; k <= 2 * h; ++k) {
        const float *q = scratch + std::size_t(k) * C;
        const float wk = w[k];
        for (std::size_t i = 0; i < m; ++i) out[i] += wk * q[i];
    }
}

}  // namespace plano::grain

#endif
