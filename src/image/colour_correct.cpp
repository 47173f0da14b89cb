// Colour balance by tonal range: shadows, midtones and highlights each push the pixels they
// weigh towards a hue, without changing their luminance.
#include <algorithm>
#include <cmath>

#include "common/internal.hpp"
#include "image/plate_internal.hpp"
#include "plano/colour.h"

namespace {

using namespace plano;

// The HSL hue ramp: 0 to 1 over the first sixth of the turn, 1 to one half, back to 0 at
// two thirds.
float hue_ramp(float t)
{
    // The ramp repeats every whole turn, so t is reduced into [0, 1) first.
    t -= std::floor(t);
    if (t < 1.0f / 6.0f) return 6.0f * t;
    if (t < 0.5f) return 1.0f;
    // The ramp falls linearly from 1 at one half to 0 at two thirds.
    if (t < 2.0f / 3.0f) return (2.0f / 3.0f - t) * 6.0f;
    return 0.0f;
}

// These are additive per-channel offsets in units of full scale, one for each tonal range.
struct Tint {
    float r, g, b;
};

// The pure colour of a hue angle less its own luminance, times the strength.
Tint tint_of(float angle, float strength)
{
    // The angle is taken in radians and converted to turns in [0, 1).
    float h = angle / 6.283185306f;
    h -= std::floor(h);
    // Red samples the ramp a third of a turn ahead of green and blue a third behind. An angle of 0
    // gives r = 1, g = 0 and b = 0.
    const float r = hue_ramp(h + 0.3333333f), g = hue_ramp(h), b = hue_ramp(h - 0.333333f);
    const float l = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    // Subtracting the luminance makes the tint's own weighted sum zero: pure red gives (0.7874,
    // -0.2126, -0.2126) times the strength, and 0.2126 * 0.7874 - 0.7874 * 0.2126 = 0.
    return {(r - l) * strength, (g - l) * strength, (b - l) * strength};
}

inline float unit(uint8_t v) { return lookup_table_8bit[v]; }
// 16-bit values divide by 65535, so 65535 reads as 1.0.
inline float unit(uint16_t v) { return float(v) * (1.0f / 65535.0f); }
inline float unit(float v) { return v; }

// The per-type output helpers: values with full scale 1.0 into a pixel.
template <class T>
void output_pixel(const float *values, uint32_t channels, T *pixel)
{
    for (uint32_t c = 0; c < channels; ++c) {
        const float v = values[c];
        if constexpr (std::is_same_v<T, float>) {
            pixel[c] = v;
        } else {
            constexpr float full = float(std::numeric_limits<T>::max());
            // Integer pixels are rounded to nearest and clamped, with NaN going to 0: 0.5 gives
            // 128 in 8 bits. Float pixels pass through without clamping.
            pixel[c] = !(v > 0.0f) ? T(0) : v >= 1.0f ? T(full) : T(v * full + 0.5f);
        }
    }
}

template <class T>
void balance(const Plx_Image *src, const Plx_Image *mask, const Tint (&tints)[3], Plx_Image *dst)
{
    const uint32_t channels = plx_image_format_channels(src->format);
    const bool bgr = src->format == PLX_FORMAT_BGR || src->format == PLX_FORMAT_BGRA;
    // BGR layouts swap the red and blue indices; green is always index 1, and a fourth alpha
    // channel is read and written back without any tint.
    const int ri = bgr ? 2 : 0, bi = bgr ? 0 : 2;
    for (int32_t y = 0; y < src->height; ++y) {
        const T *s = static_cast<const T *>(plx_image_row(src, y));
        T *d = static_cast<T *>(plx_image_row(dst, y));
        const void *m = mask ? plx_image_row(mask, y) : nullptr;
        for (int32_t x = 0; x < src->width; ++x, s += channels, d += channels) {
            float amount = 1.0f;
            // A bit mask packs 32 pixels per word, lowest bit first, so pixel x is bit x & 31 of
            // word x >> 5 and gives an amount of 0 or 1. An 8-bit mask goes through
            // lookup_table_8bit.
            if (mask != nullptr)
                amount = mask->type == PLX_TYPE_BIT
                             ? float((static_cast<const uint32_t *>(m)[x >> 5] >> (x & 31)) & 1u)
                             : lookup_table_8bit[static_cast<const uint8_t *>(m)[x]];
            float v[4];
            for (uint32_t c = 0; c < channels; ++c) v[c] = unit(s[c]);
            // Clamping keeps the three weights in [0, 1] even for float pixels outside full scale.
            const float l = std::clamp(0.2126f * v[ri] + 0.7152f * v[1] + 0.0722f * v[bi], 0.0f, 1.0f);
            // The weights are quadratic and always sum to 1: l = 0 is all shadow, and l = 0.5
            // gives 0.25, 0.5 and 0.25.
            const float w[3] = {(1.0f - l) * (1.0f - l), 2.0f * l * (1.0f - l), l * l};
            for (int k = 0; k < 3; ++k) {
                const float a = w[k] * amount;
                v[ri] += a * tints[k].r;
                v[1] += a * tints[k].g;
                v[bi] += a * tints[k].b;
            }
            // The tinted values are not clamped here; output_pixel clamps integer types.
            output_pixel(v, channels, d);
        }
    }
}

}  // namespace

extern "C" {

// The channel count is checked here because output_pixel writes as many channels as it is given
// without any check.
PLANO_API Plx_Bool bColourOutputPixel_uc8(const float *values, uint32_t channels, uint8_t *pixel)
{
    if (values == nullptr || pixel == nullptr || channels == 0 || channels > 4) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "needs values, a pixel and 1 to 4 channels", channels);
        return 0;
    }
    output_pixel(values, channels, pixel);
    return 1;
}

PLANO_API Plx_Image *pgiColourCorrectImage(const Plx_Image *source, const Plx_Image *mask,
                                           const ColourBalance *balance_settings, Plx_Image *dest)
{
    if (!plate::check_image(source, __func__)) return nullptr;
    if (balance_settings == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null balance", 0);
        return nullptr;
    }
    if (source->format != PLX_FORMAT_RGB && source->format != PLX_FORMAT_RGBA && source->format != PLX_FORMAT_BGR &&
        source->format != PLX_FORMAT_BGRA) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_FORMAT, "colour balance needs a colour image", source->format);
        return nullptr;
    }
    if (source->type != PLX_TYPE_UCHAR && source->type != PLX_TYPE_USHORT && source->type != PLX_TYPE_FLOAT) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_PIXEL_TYPE, "unsupported pixel type", source->type);
        return nullptr;
    }
    if (mask != nullptr) {
        if (!plate::check_image(mask, __func__)) return nullptr;
        // The mask is read by the same x and y as the image, so it must match the image's size
        // exactly.
        if (mask->format != PLX_FORMAT_GREY || (mask->type != PLX_TYPE_BIT && mask->type != PLX_TYPE_UCHAR) ||
            mask->height != source->height || mask->width != source->width) {
            PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "mask must be a grey bit or 8-bit image of the image's size",
                          mask->type);
            return nullptr;
        }
    }
    bool made;
    Plx_Image *out = plate::acquire_dest(dest, source->format, source->type, source->height, source->width, __func__,
                                         made);
    if (out == nullptr) return nullptr;
    const ColourBalance &b = *balance_settings;
    // The three tints depend only on the settings, so they are computed once per call rather than
    // per pixel.
    const Tint tints[3] = {tint_of(b.shadow_hue, b.shadow_strength), tint_of(b.midtone_hue, b.midtone_strength),
                           tint_of(b.highlight_hue, b.highlight_strength)};
    switch (source->type) {
    case PLX_TYPE_UCHAR: balance<uint8_t>(source, mask, tints, out); break;
    case PLX_TYPE_USHORT: balance<uint16_t>(source, mask, tints, out); break;
    // Float is the only type left after the type check above.
    default: balance<float>(source, mask, tints, out); break;
    }
    out->x = source->x;
    out->y = source->y;
    return out;
}

}  // extern "C"
