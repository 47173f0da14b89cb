// Blackman-windowed sinc down-resolution for whole ratios: a radial kernel, cut off at the
// output's Nyquist frequency, centred on each output pixel's r x r block of source pixels.
#include <cmath>
#include <numbers>

#include "common/internal.hpp"
#include "image/downres_internal.hpp"
#include "image/plate_internal.hpp"

namespace plano::downres {

namespace {

// Source values in [0, 1] of full scale, and results written back.
inline float to_unit(uint8_t v) { return lookup_table_8bit[v]; }
inline float to_unit(uint16_t v) { return float(v) * (1.0f / 65535.0f); }
inline float to_unit(float v) { return v; }

// Integer types take value * (full + 1) truncated, held to their range.
template <class T>
inline T from_unit(float v)
{
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        constexpr float levels = float(std::numeric_limits<T>::max()) + 1.0f;
        if (!(v >= 0.0f)) return 0;
        if (v >= 1.0f) return std::numeric_limits<T>::max();
        return T(v * levels);
    }
}

template <class T>
void filter(const Plx_Image &src, int32_t ratio, const float *kernel, int32_t m, Plx_Image *dst)
{
    const int32_t channels = int32_t(plx_image_format_channels(src.format));
    // Tap i of a block starting at source column x0 reads column x0 + (ratio - m) / 2 + i:
    // ratio and m have the same parity, so the kernel's centre is the block's centre.
    const int32_t lead = (ratio - m) / 2;
    float acc[4];
    for (int32_t y = 0; y < dst->height; ++y) {
        T *d = static_cast<T *>(plx_image_row(dst, y));
        const int32_t top = y * ratio + lead;
        const int32_t j0 = std::max(0, -top), j1 = std::min(m, src.height - top);
        for (int32_t x = 0; x < dst->width; ++x) {
            const int32_t left = x * ratio + lead;
            const int32_t i0 = std::max(0, -left), i1 = std::min(m, src.width - left);
            for (int32_t c = 0; c < channels; ++c) acc[c] = 0.0f;
            float sum = 0.0f;
            for (int32_t j = j0; j < j1; ++j) {
                const T *s = static_cast<const T *>(plx_image_row(&src, top + j)) + std::ptrdiff_t(left) * channels;
                const float *k = kernel + std::size_t(j) * m;
                for (int32_t i = i0; i < i1; ++i) {
                    const float w = k[i];
                    sum += w;
                    for (int32_t c = 0; c < channels; ++c) acc[c] += w * to_unit(s[std::ptrdiff_t(i) * channels + c]);
                }
            }
            T *out = d + std::ptrdiff_t(x) * channels;
            if (sum > 0.0f)
                for (int32_t c = 0; c < channels; ++c) out[c] = from_unit<T>(acc[c] / sum);
            else
                for (int32_t c = 0; c < channels; ++c) out[c] = T(0);
        }
    }
}

}  // namespace

bool blackman_geometry(const Plx_Image *source, int32_t height, int32_t width, Plx_Image &window, int32_t &ratio,
                       const char *function)
{
    window = *source;
    window.block = nullptr;
    window.owned = 0;
    if (source->width % width != 0 || source->height % height != 0) {
        // The centre of the source, cut to multiples of twice the output size.
        const int32_t w = source->width - source->width % (2 * width);
        const int32_t h = source->height - source->height % (2 * height);
        const int32_t cx = (source->width - w) / 2, cy = (source->height - h) / 2;
        const std::size_t pixel = std::size_t(plx_image_format_channels(source->format)) * plx_image_type_size(source->type);
        window.width = w;
        window.height = h;
        window.x = source->x + cx;
        window.y = source->y + cy;
        window.data = static_cast<char *>(plx_image_row(source, cy)) + std::size_t(cx) * pixel;
    }
    ratio = window.width / width;
    if (ratio < 1 || window.width != ratio * width || window.height != ratio * height) {
        PLX_ERR_START_AS(function, PLX_ERROR_INCOMPATIBLE, "the Blackman filter needs the same whole ratio both ways",
                         int64_t(window.width) * 65536 + window.height);
        return false;
    }
    return true;
}

bool blackman(const Plx_Image &window, int32_t ratio, float kernel_width, Plx_Image *dest, const char *function)
{
    // Even ratios centre each block between pixels, so the taps sit at half-pixel offsets
    // (an even count); odd ratios centre it on a pixel, so they sit at whole offsets and one
    // more tap keeps the kernel symmetric.
    const int32_t n = 2 * int32_t(std::trunc(double(kernel_width) * 0.5 + 0.5));
    const int32_t m = ratio % 2 == 0 ? n : n + 1;
    plx::HeapPtr<float> kernel(plx::heap_alloc<float>(std::size_t(m) * m, function, __FILE__, __LINE__));
    if (!kernel) return false;
    const double pi = std::numbers::pi, half = (m - 1) * 0.5;
    for (int32_t j = 0; j < m; ++j)
        for (int32_t i = 0; i < m; ++i) {
            const double u = i - half, v = j - half, d = std::sqrt(u * u + v * v);
            const double t = 2.0 * d / kernel_width;
            double k = 0.0;
            if (t < 1.0) {
                // sin(pi d / r) / d, whose limit at the centre is pi / r.
                const double sinc = d > 0.0 ? std::sin(d * pi / ratio) / d : pi / ratio;
                k = sinc * (0.42 + 0.5 * std::cos(pi * t) + 0.08 * std::cos(2.0 * pi * t));
            }
            kernel.get()[std::size_t(j) * m + i] = float(k);
        }
    switch (window.type) {
    case PLX_TYPE_UCHAR: filter<uint8_t>(window, ratio, kernel.get(), m, dest); break;
    case PLX_TYPE_USHORT: filter<uint16_t>(window, ratio, kernel.get(), m, dest); break;
    default: filter<float>(window, ratio, kernel.get(), m, dest); break;
    }
    dest->x = plate::scale_offset(window.x, 1, ratio);
    dest->y = plate::scale_offset(window.y, 1, ratio);
    return true;
}

}  // namespace plano::downres
