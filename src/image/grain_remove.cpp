// Grain removal of one channel of a plate: the steps in order over the processing window
// grown by the filters' reach, the per-pixel weight from the texture scores, and the blend
// back into the destination channel. The intermediate images live in the caller's settings.
#include <cmath>

#include "image/grain_internal.hpp"

namespace plano::grain {

namespace {

constexpr const char *kName = "bRemoveGrainImage";
constexpr uint32_t kMaxWeightSide = 255;

bool fail(int32_t code, const char *message, int64_t number = 0)
{
    PLX_ERR_START_AS(kName, code, message, number);
    return false;
}

bool check_settings(const GrainSettings &s)
{
    if (s.channel < 1 || s.channel > 3) return fail(PLX_ERROR_ILLEGAL_TYPE, "channel must be 1, 2 or 3", s.channel);
    if (s.texture_window < 2 || s.texture_window > 4095)
        return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "texture window out of range", s.texture_window);
    if (s.median_size % 2 == 0 || s.median_size > 1023)
        return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "median size must be odd and at most 1023", s.median_size);
    const auto positive = [](float v) { return v > 0.0f && std::isfinite(v); };
    if (!positive(s.fine_sigma) || !positive(s.coarse_sigma))
        return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "sigmas must be positive and finite");
    if (!(s.directional_length > 0.0f && s.directional_length <= 100.0f) || !(s.gradient_gain >= 0.0f) ||
        !std::isfinite(s.gradient_gain) || !std::isfinite(s.texture_offset) || !std::isfinite(s.texture_threshold))
        return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "directional length, gain, texture offset or threshold out of range");
    if (s.weight_parameter > kMaxWeightSide)
        return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "weight window too large", s.weight_parameter);
    if (s.window.width < 0 || s.window.height < 0) return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "negative window size");
    return true;
}

bool check_images(const Plx_Image *source, const Plx_Image *dest, const Plx_Image *matte)
{
    const auto colour = [](const Plx_Image *im) {
        return im->format == PLX_FORMAT_RGB || im->format == PLX_FORMAT_RGBA;
    };
    if (!colour(source) || !colour(dest)) return fail(PLX_ERROR_ILLEGAL_TYPE, "images must be RGB or RGBA");
    if (!dispatch_grain_type(source, kName, [](auto) {})) return false;
    if (dest->type != source->type) return fail(PLX_ERROR_INCOMPATIBLE, "destination type differs", dest->type);
    if (!plate::check_size(dest, source->height, source->width, kName)) return false;
    if (matte == nullptr) return true;
    if (!check_image(matte, kName)) return false;
    if (matte->format != PLX_FORMAT_GREY) return fail(PLX_ERROR_ILLEGAL_FORMAT, "matte is not grey", matte->format);
    if (matte->type != PLX_TYPE_UCHAR) return fail(PLX_ERROR_ILLEGAL_PIXEL_TYPE, "matte is not 8-bit", matte->type);
    return plate::check_size(matte, source->height, source->width, kName);
}

// Reach of the filters beyond the processing window: the composed second smoothing, the
// texture window and the directional median's square.
int64_t margin(const GrainSettings &s)
{
    const double f = s.fine_sigma, c = s.coarse_sigma;
    const double smooth = c > f ? std::min(std::trunc(4.0 * std::sqrt(c * c - f * f)), double(1 << 30)) : 0.0;
    return std::max({int64_t(smooth), int64_t(s.texture_window / 2), int64_t(s.directional_length) + 1});
}

// Window a grown by m on every side, intersected with b (in 64 bits, so no side overflows).
Plx_Window grow_within(const Plx_Window &a, int64_t m, const Plx_Window &b)
{
    const int64_t x0 = std::max<int64_t>(a.x - m, b.x), y0 = std::max<int64_t>(a.y - m, b.y);
    const int64_t x1 = std::min<int64_t>(int64_t(a.x) + a.width + m, int64_t(b.x) + b.width);
    const int64_t y1 = std::min<int64_t>(int64_t(a.y) + a.height + m, int64_t(b.y) + b.height);
    if (x1 <= x0 || y1 <= y0) return Plx_Window{0, 0, 0, 0};
    return Plx_Window{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

// Weight of each pixel of window w: the centre's score lowered by each neighbour in the
// square (inside w) that scores less, by that difference times exp(-0.01 (dx^2 + dy^2)); the
// nearest flat neighbours matter most, so the blend eases from the directional median into
// the smoothing over a few pixels instead of switching at the threshold. Held to [0, 1];
// skipped pixels (score 0) weigh 0.
bool weight_band(const Plx_Image *score, const Plx_Window &w, int32_t radius, const float *spatial, Plx_Image *dest,
                 uint32_t first, uint32_t count, const ThreadHostInterface *host, bool lead)
{
    const int32_t side = 2 * radius + 1;
    for (uint32_t done = 0; done < count; ++done) {
        if (band_checkpoint(host, done, count, lead, 90, 10)) break;
        const int32_t y = w.y + int32_t(first + done);
        const float *s = static_cast<const float *>(plx_image_row(score, y));
        float *d = static_cast<float *>(plx_image_row(dest, y));
        const int32_t dy0 = std::max(-radius, w.y - y), dy1 = std::min(radius, w.y + w.height - 1 - y);
        for (int32_t x = w.x; x < w.x + w.width; ++x) {
            const float centre = s[x];
            float drop = 0.0f;
            if (centre > 0.0f) {
                const int32_t dx0 = std::max(-radius, w.x - x), dx1 = std::min(radius, w.x + w.width - 1 - x);
                for (int32_t dy = dy0; dy <= dy1; ++dy) {
                    const float *n = static_cast<const float *>(plx_image_row(score, y + dy)) + x;
                    const float *e = spatial + std::size_t(dy + radius) * side + radius;
                    for (int32_t dx = dx0; dx <= dx1; ++dx) drop = std::max(drop, e[dx] * (centre - n[dx]));
                }
            }
            d[x] = std::clamp(centre - drop, 0.0f, 1.0f);
        }
    }
    return true;
}

bool compute_weights(const Plx_Image *score, const Plx_Window &w, uint32_t parameter, Plx_Image *&cache,
                     const ThreadHostInterface *host)
{
    bool made = false;
    Plx_Image *dest = prepare_dest(cache, score, PLX_FORMAT_GREY, PLX_TYPE_FLOAT, kName, made);
    if (dest == nullptr) return false;
    cache = dest;
    if (!plx_image_fill_zero(dest)) {
        PLX_ERR_PASS();
        return false;
    }
    const int32_t radius = int32_t(parameter / 2), side = 2 * radius + 1;
    plx::HeapPtr<float> spatial(PLX_ALLOC(float, std::size_t(side) * side));
    if (!spatial) return false;
    for (int32_t dy = -radius; dy <= radius; ++dy)
        for (int32_t dx = -radius; dx <= radius; ++dx)
            spatial.get()[std::size_t(dy + radius) * side + dx + radius] =
                dx == 0 && dy == 0 ? 0.0f : float(std::exp(-0.01 * (dx * dx + dy * dy)));
    return run_bands(
        host, uint32_t(w.height),
        [&](uint32_t first, uint32_t count, bool lead) {
            return weight_band(score, w, radius, spatial.get(), dest, first, count, host, lead);
        },
        kName);
}

// The blend into the destination channel over the processing window; (gx, gy) is where the
// intermediate images' pixel (0, 0) lies in the source.
struct Blend {
    const Plx_Image *weight, *coarse, *directional, *matte;
    Plx_Image *dest;
    Plx_Window window;  // in the intermediate images
    int32_t gx, gy;
    uint32_t channel;  // 0, 1, 2
};

template <class T>
bool blend_band(const Blend &b, uint32_t first, uint32_t count)
{
    const std::size_t C = plx_image_format_channels(b.dest->format);
    for (uint32_t done = 0; done < count; ++done) {
        const int32_t y = b.window.y + int32_t(first + done);
        const float *w = static_cast<const float *>(plx_image_row(b.weight, y));
        const T *m = static_cast<const T *>(plx_image_row(b.coarse, y));
        const T *dm = static_cast<const T *>(plx_image_row(b.directional, y));
        const uint8_t *a = b.matte ? static_cast<const uint8_t *>(plx_image_row(b.matte, y + b.gy)) + b.gx : nullptr;
        T *out = static_cast<T *>(plx_image_row(b.dest, y + b.gy)) + std::size_t(b.gx) * C + b.channel;
        for (int32_t x = b.window.x; x < b.window.x + b.window.width; ++x) {
            float v = (1.0f - w[x]) * float(m[x]) + w[x] * float(dm[x]);
            T &o = out[std::size_t(x) * C];
            if (a != nullptr) {
                const float alpha = lookup_table_8bit[a[x]];
                v = v * alpha + (1.0f - alpha) * float(o);
            }
            if constexpr (std::is_floating_point_v<T>)
                o = T(v);
            else
                o = T(std::clamp(v, 0.0f, full_scale<T>()));  // truncates
        }
    }
    return true;
}

// Stores what a step made into its cache slot; false (after a code-1 record) when it failed.
bool keep(Plx_Image *result, Plx_Image *&slot)
{
    if (result == nullptr) {
        plx_err_register_fileline(kName, PLX_ERROR_CALLEE, __FILE__, __LINE__, "", 0);
        return false;
    }
    slot = result;
    return true;
}

bool remove_grain(const Plx_Image *source, Plx_Image *dest, Plx_Window *image_window, GrainSettings &s,
                  const Plx_Image *matte, const ThreadHostInterface *host)
{
    Plx_Window bounds{0, 0, source->width, source->height};
    if (image_window != nullptr) {
        if (image_window->width < 0 || image_window->height < 0)
            return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "negative image window size");
        bounds = plx_window_intersect(bounds, *image_window);
    }
    const Plx_Window grown = grow_within(s.window, margin(s), bounds);
    const Plx_Window inner = grow_within(s.window, 0, bounds);
    if (image_window != nullptr) *image_window = grown;
    if (inner.width <= 0 || inner.height <= 0) return true;
    const Plx_Window proc{inner.x - grown.x, inner.y - grown.y, inner.width, inner.height};

    // The channel is copied out of a view of the grown region, so the source may also be the
    // destination.
    Plx_Image view{};
    const bool viewed = plx_image_extract_q(source, grown, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &view) != nullptr;
    const bool extracted =
        viewed && keep(plx_image_extract_channel_q(&view, s.channel - 1, PLX_TYPE_NONE, s.channel_image),
                       s.channel_image);
    plx_image_free(&view);
    if (!extracted) {
        if (!viewed) PLX_ERR_PASS();
        return false;
    }
    if (!keep(pgiMedian(s.channel_image, nullptr, s.median_size, s.median_size, s.median_image, host),
              s.median_image))
        return false;
    if (interrupted(host)) return true;
    if (!keep(pgiComputeTextureness(s.median_image, &proc, s.texture_window, s.texture_image, host), s.texture_image))
        return false;
    if (interrupted(host)) return true;
    if (!keep(pgiComputeGaussianSmoothedImage(-1, s.median_image, nullptr, s.fine_sigma, nullptr, s.fine_image, host,
                                              30, 10),
              s.fine_image))
        return false;
    if (interrupted(host)) return true;
    // Two Gaussians compose into one whose variance is the sum, so the coarse smoothing
    // continues from the fine one when it is wider.
    const double f = s.fine_sigma, c = s.coarse_sigma;
    const bool compose = c > f;
    if (!keep(pgiComputeGaussianSmoothedImage(-1, compose ? s.fine_image : s.median_image, &proc,
                                              compose ? float(std::sqrt(c * c - f * f)) : s.coarse_sigma, nullptr,
                                              s.coarse_image, host, 40, 10),
              s.coarse_image))
        return false;
    if (interrupted(host)) return true;
    if (!keep(pgiComputeDirectionalMedianFilter(s.channel_image, &proc, s.texture_image, s.fine_image, s.coarse_image,
                                                s.directional_length, s.gradient_gain, s.texture_offset,
                                                s.texture_threshold, s.directional_image, &s.score_image, host),
              s.directional_image))
        return false;
    if (interrupted(host)) return true;
    if (!compute_weights(s.score_image, proc, s.weight_parameter, s.weight_image, host)) {
        PLX_ERR_PASS();
        return false;
    }
    if (interrupted(host)) return true;
    const Blend blend{s.weight_image, s.coarse_image, s.directional_image, matte, dest,
                      proc,           grown.x,        grown.y,             s.channel - 1};
    bool ok = false;
    dispatch_grain_type(source, kName, [&](auto t) {
        using T = decltype(t);
        ok = run_bands(
            host, uint32_t(proc.height),
            [&](uint32_t first, uint32_t count, bool) { return blend_band<T>(blend, first, count); }, kName);
    });
    return ok;
}

}  // namespace

}  // namespace plano::grain

extern "C" {

PLANO_API Plx_Bool bRemoveGrainImage(const Plx_Image *source, Plx_Image *dest, Plx_Window *image_window,
                                     GrainSettings *settings, const Plx_Image *matte,
                                     const ThreadHostInterface *host)
{
    using namespace plano::grain;
    if (!plano::check_image(source, kName) || !plano::check_image(dest, kName)) return 0;
    if (settings == nullptr) return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "null settings") ? 1 : 0;
    if (settings->window.width < 0 || settings->window.height < 0)
        return fail(PLX_ERROR_ILLEGAL_ARGUMENT, "negative window size") ? 1 : 0;
    if (settings->window.width == 0 || settings->window.height == 0 || interrupted(host)) return 1;
    if (!check_images(source, dest, matte) || !check_settings(*settings)) return 0;
    try {
        return remove_grain(source, dest, image_window, *settings, matte, host) ? 1 : 0;
    } catch (...) {
        // Nothing below throws by design; this keeps a C++ exception from crossing into C.
        PLX_ERR_START_AS(kName, PLX_ERROR_CALLEE, "unexpected exception", 0);
        return 0;
    }
}

}  // extern "C"
