// The two Gaussian steps of grain removal: smoothing, and the texture measure (the local
// standard deviation under a Gaussian window). Both run the same row engine, each output row
// worked out on its own, so bands of rows split freely over jobs.
#include <cmath>

#include "image/grain_internal.hpp"

namespace plano::grain {

namespace {

// The destination outside the window is zero, so no stale pixels of a reused image remain.
bool zero_outside(Plx_Image *dest, const Plx_Window &window)
{
    // When the window spans the destination's full width and height, the bands write every pixel,
    // so the zero fill is skipped.
    if (window.width == dest->width && window.height == dest->height) return true;
    return plx_image_fill_zero(dest) != 0;
}

// Per-job scratch of the row engine: the column sums and one output row per measure.
struct RowScratch {
    // Index i serves one measure: slot 0 holds the plain values, and slot 1 holds their squares
    // for the texture measure.
    plx::HeapPtr<float> scratch[2], out[2];
    bool allocate(int32_t width, int32_t half, int32_t channels, int measures, const char *function)
    {
        // Only the first measures slots are allocated: smoothing asks for one, texture for two;
        // any failed allocation makes the band fail.
        for (int i = 0; i < measures; ++i) {
            scratch[i].reset(
                plx::heap_alloc<float>(std::size_t(width + 2 * half) * channels, function, __FILE__, __LINE__));
            out[i].reset(plx::heap_alloc<float>(std::size_t(width) * channels, function, __FILE__, __LINE__));
            if (!scratch[i] || !out[i]) return false;
        }
        return true;
    }
};

constexpr const char *kSmooth = "pgiComputeGaussianSmoothedImage";
constexpr const char *kTexture = "pgiComputeTextureness";

template <class T>
bool smooth_band(const Plx_Image *image, Plx_Image *dest, int32_t channel, const Plx_Window &w, const Gaussian &g,
                 uint32_t first, uint32_t count, const ThreadHostInterface *host)
{
    const int32_t C = int32_t(plx_image_format_channels(image->format));
    // Each band allocates its own scratch, so bands running in separate jobs share no buffers.
    RowScratch s;
    if (!s.allocate(w.width, g.half, C, 1, kSmooth)) return false;
    const float *out = s.out[0].get();
    for (uint32_t done = 0; done < count; ++done) {
        // Interruption is polled every tenth row; breaking out still returns true, so the
        // remaining rows of the band are simply not written.
        if (done % 10 == 0 && interrupted(host)) break;
        const int32_t y = w.y + int32_t(first + done);
        gaussian_row<T>(image, C, y, w.x, w.x + w.width, g, [](T v) { return float(v); }, s.scratch[0].get(),
                        s.out[0].get());
        T *d = static_cast<T *>(plx_image_row(dest, y)) + std::size_t(w.x) * C;
        const std::size_t n = std::size_t(w.width) * C;
        // A negative channel smooths every channel; otherwise the source row is copied and only
        // that channel is replaced, e.g. channel 1 with C = 3 writes indexes 1, 4, 7 and so on.
        if (channel < 0) {
            for (std::size_t i = 0; i < n; ++i) d[i] = round_store<T>(out[i]);
        } else {
            const T *src = static_cast<const T *>(plx_image_row(image, y)) + std::size_t(w.x) * C;
            std::copy_n(src, n, d);
            for (std::size_t i = std::size_t(channel); i < n; i += C) d[i] = round_store<T>(out[i]);
        }
    }
    return true;
}

template <class T>
bool texture_band(const Plx_Image *image, Plx_Image *dest, const Plx_Window &w, const Gaussian &g, uint32_t first,
                  uint32_t count, const ThreadHostInterface *host)
{
    RowScratch s;
    if (!s.allocate(w.width, g.half, 1, 2, kTexture)) return false;
    // Samples are scaled to fractions of full scale, so the score means the same for every pixel
    // type.
    constexpr float inv = 1.0f / full_scale<T>();
    for (uint32_t done = 0; done < count; ++done) {
        if (done % 10 == 0 && interrupted(host)) break;
        const int32_t y = w.y + int32_t(first + done);
        gaussian_row<T>(image, 1, y, w.x, w.x + w.width, g, [](T v) { return float(v) * inv; }, s.scratch[0].get(),
                        s.out[0].get());
        // The same Gaussian over squared values gives the weighted mean square, and the standard
        // deviation is sqrt(E[x²] − E[x]²): values 0.2 and 0.4 weighted equally give mean 0.3,
        // mean square 0.1, variance 0.01 and a score of 0.1.
        gaussian_row<T>(
            image, 1, y, w.x, w.x + w.width, g,
            [](T v) {
                const float f = float(v) * inv;
                return f * f;
            },
            s.scratch[1].get(), s.out[1].get());
        const float *mean = s.out[0].get(), *square = s.out[1].get();
        float *d = static_cast<float *>(plx_image_row(dest, y)) + w.x;
        // Float rounding can leave the difference slightly below zero, which would make sqrt
        // return NaN.
        for (int32_t x = 0; x < w.width; ++x) d[x] = std::sqrt(std::max(0.0f, square[x] - mean[x] * mean[x]));
    }
    return true;
}

}  // namespace

}  // namespace plano::grain

extern "C" {

PLANO_API Plx_Image *pgiComputeGaussianSmoothedImage(int32_t channel, const Plx_Image *image, const Plx_Window *window,
                                                     float sigma, const Plx_Image *weight, Plx_Image *dest,
                                                     const ThreadHostInterface *host, int32_t progress_base,
                                                     int32_t progress_span)
{
    using namespace plano::grain;
    (void)weight;
    if (!plano::check_image(image, kSmooth)) return nullptr;
    // The empty lambda only checks that the pixel type is one grain removal handles, recording the
    // error otherwise.
    bool ok = dispatch_grain_type(image, kSmooth, [](auto) {});
    if (!ok) return nullptr;
    if (!(sigma > 0.0f) || !std::isfinite(sigma)) {
        PLX_ERR_START_AS(kSmooth, PLX_ERROR_ILLEGAL_ARGUMENT, "sigma must be positive and finite", 0);
        return nullptr;
    }
    // Any negative channel passes here and selects all channels in smooth_band; remove_grain
    // passes -1 for its grey images.
    if (channel >= int32_t(plx_image_format_channels(image->format))) {
        PLX_ERR_START_AS(kSmooth, PLX_ERROR_ILLEGAL_ARGUMENT, "no such channel", channel);
        return nullptr;
    }
    Plx_Window w;
    if (!resolve_window(image, window, w, kSmooth)) return nullptr;
    bool made = false;
    Plx_Image *out = prepare_dest(dest, image, image->format, image->type, kSmooth, made);
    if (out == nullptr) return nullptr;
    // A mask wider than the image only repeats its edges; the widest odd count that fits
    // keeps the smoothing centred on small images.
    const double side = std::min(image->width, image->height);
    // For example, sigma 1.5 gives 2 * 6 + 1 = 13 taps; on a 10 by 8 image, side 8 is reached, so
    // the count falls to the odd 7, and side 0 gives 1.
    double taps = 2.0 * std::trunc(4.0 * double(sigma)) + 1.0;
    if (taps >= side) taps = std::max(1.0, std::fmod(side, 2.0) == 1.0 ? side : side - 1.0);
    Gaussian g;
    // The fill comes before the empty-window test, so a zero-sized window still returns a zeroed
    // destination.
    ok = zero_outside(out, w);
    if (ok && w.width > 0 && w.height > 0) {
        ok = make_gaussian(sigma, uint32_t(taps), g, kSmooth);
        if (ok)
            dispatch_grain_type(image, kSmooth, [&](auto t) {
                using T = decltype(t);
                ok = run_bands(
                    host, uint32_t(w.height),
                    [&](uint32_t first, uint32_t count, bool) {
                        return smooth_band<T>(image, out, channel, w, g, first, count, host);
                    },
                    kSmooth);
            });
    }
    // made records whether prepare_dest created the image in this call, and release_dest receives
    // it with the image; the result is nullptr either way.
    if (!ok) {
        plano::plate::release_dest(out, made);
        return nullptr;
    }
    // Progress is reported only on success, at base plus span, e.g. 30 + 10 = 40 for the fine
    // smoothing in remove_grain.
    report_progress(host, progress_base + progress_span);
    return out;
}

PLANO_API Plx_Image *pgiComputeTextureness(const Plx_Image *median, const Plx_Window *window, uint32_t texture_window,
                                           Plx_Image *dest, const ThreadHostInterface *host)
{
    using namespace plano::grain;
    if (!plano::check_image(median, kTexture)) return nullptr;
    // The result is always grey float, whatever the median's pixel type.
    if (median->format != PLX_FORMAT_GREY) {
        PLX_ERR_START_AS(kTexture, PLX_ERROR_ILLEGAL_TYPE, "not a grey image", median->format);
        return nullptr;
    }
    bool ok = dispatch_grain_type(median, kTexture, [](auto) {});
    if (!ok) return nullptr;
    // These are the same bounds that check_settings applies to texture_window.
    if (texture_window < 2 || texture_window > 4095) {
        PLX_ERR_START_AS(kTexture, PLX_ERROR_ILLEGAL_ARGUMENT, "texture window out of range", texture_window);
        return nullptr;
    }
    Plx_Window w;
    if (!resolve_window(median, window, w, kTexture)) return nullptr;
    bool made = false;
    Plx_Image *out = prepare_dest(dest, median, PLX_FORMAT_GREY, PLX_TYPE_FLOAT, kTexture, made);
    if (out == nullptr) return nullptr;
    const uint32_t half = texture_window / 2;
    Gaussian g;
    ok = zero_outside(out, w);
    if (ok && w.width > 0 && w.height > 0) {
        // A window of 16 gives half 8, sigma 4 and 17 taps; 15 gives half 7, sigma 3.5 and 15
        // taps; 2 gives sigma 0.5 and 3 taps.
        ok = make_gaussian(half * 0.5, 2 * half + 1, g, kTexture);
        if (ok)
            dispatch_grain_type(median, kTexture, [&](auto t) {
                using T = decltype(t);
                ok = run_bands(
                    host, uint32_t(w.height),
                    [&](uint32_t first, uint32_t count, bool) {
                        return texture_band<T>(median, out, w, g, first, count, host);
                    },
                    kTexture);
            });
    }
    if (!ok) {
        plano::plate::release_dest(out, made);
        return nullptr;
    }
    return out;
}

}  // extern "C"
