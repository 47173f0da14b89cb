// The directional median: at each textured pixel, the median of the channel over an ellipse
// laid along the local isophote, long where the image is flat across it and narrowing as the
// gradient grows, so grain is averaged along edges and never across them.
#include <algorithm>
#include <cmath>

#include "image/grain_internal.hpp"

namespace plano::grain {

namespace {

constexpr const char *kName = "pgiComputeDirectionalMedianFilter";
constexpr float kMaxLength = 100.0f;

struct Params {
    float length, gain, offset, threshold;
};

// Gradient of the first smoothing at (x, y) over full scale: central differences inside,
// one-sided at the image's border.
template <class T>
inline float derivative(const T *p, int32_t i, int32_t n, std::ptrdiff_t step)
{
    if (n < 2) return 0.0f;
    constexpr float half = 0.5f / full_scale<T>(), one = 1.0f / full_scale<T>();
    if (i == 0) return (float(p[step]) - float(p[0])) * one;
    if (i == n - 1) return (float(p[0]) - float(p[-step])) * one;
    return (float(p[step]) - float(p[-step])) * half;
}

// The median of v[0..n): the middle value, or for an even count the mean of the middle two
// (an integer mean rounds down).
template <class T>
inline T median_of(T *v, std::size_t n)
{
    const std::size_t mid = n / 2;
    std::nth_element(v, v + mid, v + n, value_less<T>);
    if (n % 2 == 1) return v[mid];
    const T lower = *std::max_element(v, v + mid, value_less<T>);
    if constexpr (std::is_floating_point_v<T>)
        return T((lower + v[mid]) * T(0.5));
    else
        return T((uint32_t(lower) + uint32_t(v[mid])) >> 1);
}

template <class T>
bool directional_band(const Plx_Image *channel, const Plx_Window &w, const Plx_Image *texture, const Plx_Image *fine,
                      const Params &p, Plx_Image *dest, Plx_Image *score, uint32_t first, uint32_t count,
                      const ThreadHostInterface *host, bool lead)
{
    const int32_t r = int32_t(p.length) + 1;
    const std::size_t capacity = std::size_t(4 * r + 2) * std::size_t(2 * r + 1);
    plx::HeapPtr<T> values(plx::heap_alloc<T>(capacity, kName, __FILE__, __LINE__));
    if (!values) return false;
    T *v = values.get();
    const int32_t W = channel->width, H = channel->height;
    const double L = p.length, L2 = L * L, floor_minor = std::min(L, 1.5);
    const std::ptrdiff_t fine_step = fine->stride / std::ptrdiff_t(sizeof(T));
    for (uint32_t done = 0; done < count; ++done) {
        if (band_checkpoint(host, done, count, lead, 50, 40)) break;
        const int32_t y = w.y + int32_t(first + done);
        const float *t = static_cast<const float *>(plx_image_row(texture, y));
        const T *f = static_cast<const T *>(plx_image_row(fine, y));
        T *d = static_cast<T *>(plx_image_row(dest, y));
        float *sc = static_cast<float *>(plx_image_row(score, y));
        for (int32_t x = w.x; x < w.x + w.width; ++x) {
            const float s = std::min(std::log(t[x]) + p.offset, 1.0f);
            if (!(s >= p.threshold)) continue;
            const float gx = derivative(f + x, x, W, 1), gy = derivative(f + x, y, H, fine_step);
            const double g = std::sqrt(double(gx) * gx + double(gy) * gy);
            const double minor = std::max(L / (g * p.gain + 1.0), floor_minor);
            // The major axis along the isophote: direction (cos a, sin a), a = atan2(-gx, gy),
            // which is the gradient turned a quarter and normalised ((1, 0) without one).
            const double ca = g > 0.0 ? gy / g : 1.0, sa = g > 0.0 ? -gx / g : 0.0;
            // Inverse of R diag(L^2, minor^2) R^T: [[qa, qb], [qb, qc]].
            const double im = 1.0 / L2, in = 1.0 / (minor * minor);
            const double qa = ca * ca * im + sa * sa * in, qb = ca * sa * (im - in), qc = sa * sa * im + ca * ca * in;
            std::size_t n = 0;
            const int32_t dy0 = std::max(-r, -y), dy1 = std::min(r, H - 1 - y);
            for (int32_t dy = dy0; dy <= dy1; ++dy) {
                // The ellipse's chord at this dy, widened by a pixel each way; the exact test
                // below decides, so rounding in the chord never loses a pixel.
                const double disc = qb * qb * dy * dy - qa * (qc * dy * dy - 1.0);
                const double centre = -qb * dy / qa, reach = std::sqrt(std::max(disc, 0.0)) / qa;
                const int32_t lo = std::max({-r, -x, int32_t(std::floor(centre - reach)) - 1});
                const int32_t hi = std::min({r, W - 1 - x, int32_t(std::ceil(centre + reach)) + 1});
                const T *row = static_cast<const T *>(plx_image_row(channel, y + dy)) + x;
                for (int32_t dx = lo; dx <= hi; ++dx) {
                    const double q = qa * dx * dx + 2.0 * qb * dx * dy + qc * dy * dy;
                    if (q > 1.0) continue;
                    v[n++] = row[dx];
                    if (q <= 0.3) v[n++] = row[dx];
                }
            }
            d[x] = median_of(v, n);
            sc[x] = s;
        }
    }
    return true;
}

}  // namespace

}  // namespace plano::grain

extern "C" {

PLANO_API Plx_Image *pgiComputeDirectionalMedianFilter(const Plx_Image *channel, const Plx_Window *window,
                                                       const Plx_Image *texture, const Plx_Image *fine,
                                                       const Plx_Image *coarse, float length, float gain,
                                                       float offset, float threshold, Plx_Image *dest,
                                                       Plx_Image **score, const ThreadHostInterface *host)
{
    using namespace plano::grain;
    (void)coarse;
    if (!plano::check_image(channel, kName) || !plano::check_image(texture, kName) ||
        !plano::check_image(fine, kName))
        return nullptr;
    if (score == nullptr) {
        PLX_ERR_START_AS(kName, PLX_ERROR_ILLEGAL_ARGUMENT, "null score slot", 0);
        return nullptr;
    }
    if (channel->format != PLX_FORMAT_GREY) {
        PLX_ERR_START_AS(kName, PLX_ERROR_ILLEGAL_TYPE, "not a grey image", channel->format);
        return nullptr;
    }
    if (!dispatch_grain_type(channel, kName, [](auto) {})) return nullptr;
    if (texture->format != PLX_FORMAT_GREY || texture->type != PLX_TYPE_FLOAT || fine->format != PLX_FORMAT_GREY ||
        fine->type != channel->type || !plano::plate::check_size(texture, channel->height, channel->width, kName) ||
        !plano::plate::check_size(fine, channel->height, channel->width, kName)) {
        PLX_ERR_START_AS(kName, PLX_ERROR_INCOMPATIBLE, "texture or first smoothing does not fit the channel", 0);
        return nullptr;
    }
    if (!(length > 0.0f && length <= kMaxLength) || !(gain >= 0.0f) || !std::isfinite(gain) ||
        !std::isfinite(offset) || !std::isfinite(threshold)) {
        PLX_ERR_START_AS(kName, PLX_ERROR_ILLEGAL_ARGUMENT, "length, gain, offset or threshold out of range", 0);
        return nullptr;
    }
    Plx_Window w;
    if (!resolve_window(channel, window, w, kName)) return nullptr;
    // Outputs are re-formed before they are written, so one that is also an input would be
    // destroyed before it is read.
    const auto overlaps = [&](const Plx_Image *o) {
        return o != nullptr && (plano::share_pixels(o, channel) || plano::share_pixels(o, texture) ||
                                plano::share_pixels(o, fine));
    };
    if (overlaps(dest) || overlaps(*score) || (dest != nullptr && *score != nullptr && plano::share_pixels(dest, *score))) {
        PLX_ERR_START_AS(kName, PLX_ERROR_INCOMPATIBLE, "an output shares pixels with an input or the other output", 0);
        return nullptr;
    }
    bool made = false, score_made = false;
    Plx_Image *out = prepare_dest(dest, channel, PLX_FORMAT_GREY, channel->type, kName, made);
    if (out == nullptr) return nullptr;
    Plx_Image *sc = prepare_dest(*score, channel, PLX_FORMAT_GREY, PLX_TYPE_FLOAT, kName, score_made);
    bool ok = sc != nullptr && plx_image_fill_zero(out) && plx_image_fill_zero(sc);
    if (ok && w.width > 0 && w.height > 0) {
        const Params p{length, gain, offset, threshold};
        dispatch_grain_type(channel, kName, [&](auto t) {
            using T = decltype(t);
            ok = run_bands(
                host, uint32_t(w.height),
                [&](uint32_t first, uint32_t count, bool lead) {
                    return directional_band<T>(channel, w, texture, fine, p, out, sc, first, count, host, lead);
                },
                kName);
        });
    }
    if (!ok) {
        if (sc != nullptr && score_made) plx_image_free(sc);
        plano::plate::release_dest(out, made);
        return nullptr;
    }
    *score = sc;
    return out;
}

}  // extern "C"
