// The spatial median filter: each pixel of a window becomes, per channel, the median of the
// square about it, the image's edge pixels repeated outward so every square is full and its
// median is one of its values.
#include <algorithm>
#include <cstring>

#include "image/grain_internal.hpp"

namespace plano::grain {

namespace {

constexpr const char *kName = "pgiMedian";
// Larger squares would only be a way to ask for hours of work and gigabytes of scratch.
constexpr uint32_t kMaxSide = 1023;

// One row of 8-bit medians by a histogram slid along the row: each step takes out one column
// of the square and puts in the next, and the median moves from where it was, so a pixel
// costs about two columns of work instead of a selection over the whole square. The result
// is the same order statistic a selection would give.
void slide_row(const uint8_t *const *rows, const int32_t *cols, uint32_t kw, uint32_t kh, int32_t width, int32_t C,
               uint8_t *out)
{
    const uint32_t mid = kw * kh / 2;
    for (int32_t c = 0; c < C; ++c) {
        uint32_t hist[256] = {};
        const auto column = [&](int32_t col, int32_t add, int32_t &below, int32_t m) {
            for (uint32_t i = 0; i < kh; ++i) {
                const uint8_t v = rows[i][col + c];
                hist[v] += uint32_t(add);
                if (v < m) below += add;
            }
        };
        int32_t m = 0, below = 0;
        for (uint32_t j = 0; j < kw; ++j) column(cols[j], 1, below, m);
        for (int32_t x = 0; x < width; ++x) {
            if (x > 0) {
                column(cols[x - 1], -1, below, m);
                column(cols[x - 1 + int32_t(kw)], 1, below, m);
            }
            // Move m until exactly `below` values lie under it with below <= mid < below + hist[m].
            while (below > int32_t(mid)) below -= int32_t(hist[--m]);
            while (below + int32_t(hist[m]) <= int32_t(mid)) below += int32_t(hist[m++]);
            out[std::size_t(x) * C + c] = uint8_t(m);
        }
    }
}

template <class T>
bool median_band(const Plx_Image *source, Plx_Image *dest, const Plx_Window &window, uint32_t kw, uint32_t kh,
                 uint32_t first, uint32_t count, const ThreadHostInterface *host)
{
    const int32_t C = int32_t(plx_image_format_channels(source->format));
    const int32_t rx = int32_t(kw / 2), ry = int32_t(kh / 2);
    const std::size_t n = std::size_t(kw) * kh, mid = n / 2;
    plx::HeapPtr<T> values(plx::heap_alloc<T>(n, kName, __FILE__, __LINE__));
    // Source column of tap j of window column i: cols[i + j], clamped into the image.
    plx::HeapPtr<int32_t> cols(plx::heap_alloc<int32_t>(std::size_t(window.width) + kw, kName, __FILE__, __LINE__));
    plx::HeapPtr<const T *> rows(plx::heap_alloc<const T *>(kh, kName, __FILE__, __LINE__));
    if (!values || !cols || !rows) return false;
    for (int64_t i = 0; i < int64_t(window.width) + kw - 1; ++i)
        cols.get()[i] = int32_t(std::clamp<int64_t>(window.x - rx + i, 0, source->width - 1)) * C;
    T *v = values.get();
    for (uint32_t done = 0; done < count; ++done) {
        if (done % 10 == 0 && interrupted(host)) break;
        const int32_t y = window.y + int32_t(first + done);
        for (uint32_t i = 0; i < kh; ++i)
            rows.get()[i] = static_cast<const T *>(
                plx_image_row(source, int32_t(std::clamp<int64_t>(int64_t(y) - ry + i, 0, source->height - 1))));
        T *out = static_cast<T *>(plx_image_row(dest, y)) + std::size_t(window.x) * C;
        if constexpr (std::is_same_v<T, uint8_t>) {
            slide_row(rows.get(), cols.get(), kw, kh, window.width, C, out);
            continue;
        }
        for (int32_t x = 0; x < window.width; ++x) {
            const int32_t *cx = cols.get() + x;
            for (int32_t c = 0; c < C; ++c) {
                std::size_t k = 0;
                for (uint32_t i = 0; i < kh; ++i) {
                    const T *row = rows.get()[i] + c;
                    for (uint32_t j = 0; j < kw; ++j) v[k++] = row[cx[j]];
                }
                std::nth_element(v, v + mid, v + n, value_less<T>);
                out[std::size_t(x) * C + c] = v[mid];
            }
        }
    }
    return true;
}

// Pixels outside the window keep the source's values.
void copy_outside(const Plx_Image *source, Plx_Image *dest, const Plx_Window &window)
{
    if (window.width == source->width && window.height == source->height) return;
    const std::size_t row = std::size_t(plx_image_min_stride(source->format, source->type, source->width));
    for (int32_t y = 0; y < source->height; ++y) std::memcpy(plx_image_row(dest, y), plx_image_row(source, y), row);
}

}  // namespace

}  // namespace plano::grain

extern "C" {

PLANO_API Plx_Image *pgiMedian(const Plx_Image *source, const Plx_Window *window, uint32_t width, uint32_t height,
                               Plx_Image *dest, const ThreadHostInterface *host)
{
    using namespace plano::grain;
    if (!plano::plate::check_value_image(source, kName)) return nullptr;
    if (width % 2 == 0 || height % 2 == 0) {
        PLX_ERR_START_AS(kName, PLX_ERROR_ILLEGAL_ARGUMENT, "filter size must be odd", width % 2 == 0 ? width : height);
        return nullptr;
    }
    if (width > kMaxSide || height > kMaxSide) {
        PLX_ERR_START_AS(kName, PLX_ERROR_ILLEGAL_ARGUMENT, "filter size too large", std::max(width, height));
        return nullptr;
    }
    if (dest != nullptr && (dest == source || plano::share_pixels(dest, source))) {
        PLX_ERR_START_AS(kName, PLX_ERROR_INCOMPATIBLE, "can't do spatial median in-place", 0);
        return nullptr;
    }
    Plx_Window w;
    if (!resolve_window(source, window, w, kName)) return nullptr;
    bool made = false;
    Plx_Image *out = prepare_dest(dest, source, source->format, source->type, kName, made);
    if (out == nullptr) return nullptr;
    copy_outside(source, out, w);
    bool ok = true;
    if (w.width > 0 && w.height > 0)
        plx::dispatch_numeric_type(source->type, [&](auto t) {
            using T = decltype(t);
            ok = run_bands(
                host, uint32_t(w.height),
                [&](uint32_t first, uint32_t count, bool) {
                    return median_band<T>(source, out, w, width, height, first, count, host);
                },
                kName);
        });
    if (!ok) {
        plano::plate::release_dest(out, made);
        return nullptr;
    }
    return out;
}

}  // extern "C"
