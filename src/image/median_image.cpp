// Median-filter images: per-pixel medians of aligned frames for clean plates.
//
// Each accumulated frame keeps its accepted RGB triples packed in one block, in row order
// over the frame's working window, with a bit per window pixel saying which pixels gave one
// and the block index where each row's samples begin. Extraction walks the rows of every
// frame side by side with one cursor per frame, so a pixel's samples are found without any
// per-pixel lists or allocations. The median is the sample of rank count / 2 when samples
// are ordered by squared magnitude, later frames first among equals: each sample becomes one
// 64-bit key (magnitude above, reversed frame number below), which makes that order total,
// so the median is simply the key with count / 2 smaller keys.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/internal.hpp"
#include "image/plate_internal.hpp"
#include "plano/median_image.h"

namespace {

using namespace plano;

// Keys are (magnitude << kFrameBits) | (kFrameMask - frame): below 2^63 for every type
// (16-bit magnitudes need 34 bits), so they compare as signed integers, which vectorise.
constexpr uint32_t kFrameBits = 29;
constexpr uint64_t kFrameMask = (uint64_t(1) << kFrameBits) - 1;

struct FrameSamples {
    Plx_Window window{};            // median-image pixels the frame was taken over
    uint32_t words = 0;             // bitmap words per window row
    uint32_t *accepted = nullptr;   // a bit per window pixel: it gave a sample
    uint32_t *row_start = nullptr;  // window.height + 1 block indexes
    void *samples = nullptr;        // the triples

    void release()
    {
        std::free(accepted);
        std::free(row_start);
        std::free(samples);
        *this = FrameSamples{};
    }
};

bool accepted_type(Plx_PixelType t) { return t == PLX_TYPE_UCHAR || t == PLX_TYPE_USHORT || t == PLX_TYPE_FLOAT; }
bool rgb_format(Plx_ImageFormat f) { return f == PLX_FORMAT_RGB || f == PLX_FORMAT_RGBA; }

// An RGB or RGBA image (code 39) of the given size (code 7).
bool check_rgb_image(const Plx_Image *image, int32_t height, int32_t width, const char *fn)
{
    if (!plate::check_image(image, fn)) return false;
    if (!rgb_format(image->format)) {
        PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_FORMAT, "needs an RGB or RGBA image", image->format);
        return false;
    }
    return plate::check_size(image, height, width, fn);
}

// The same, and of the given pixel type (code 7).
bool check_colour_image(const Plx_Image *image, int32_t height, int32_t width, Plx_PixelType type, const char *fn)
{
    if (!check_rgb_image(image, height, width, fn)) return false;
    if (image->type != type) {
        PLX_ERR_START_AS(fn, PLX_ERROR_INCOMPATIBLE, "pixel type differs from the median image's", image->type);
        return false;
    }
    return true;
}

// Squared distance of two RGB values and its limit, in a type wide enough for both.
template <class T>
using Wide = std::conditional_t<std::is_floating_point_v<T>, double, int64_t>;

template <class T>
Wide<T> limit_of(float t)
{
    // Thresholds are fractions of full scale; integer types take the level below 256 t
    // (65536 t), full scale from 1 up. Below 0 (and NaN) no pixel is rejected.
    Wide<T> level;
    if (!(t >= 0.0f))
        level = 0;
    else if constexpr (std::is_floating_point_v<T>)
        level = t;
    else if (t >= 1.0f)
        level = std::numeric_limits<T>::max();
    else
        level = Wide<T>(double(t) * (double(std::numeric_limits<T>::max()) + 1.0)) & std::numeric_limits<T>::max();
    return 3 * level * level;
}

template <class T>
inline Wide<T> distance(const T *a, const T *b)
{
    Wide<T> d = 0;
    for (int c = 0; c < 3; ++c) {
        const Wide<T> e = Wide<T>(a[c]) - Wide<T>(b[c]);
        d += e * e;
    }
    return d;
}

// The ordering key of a sample: its squared magnitude, as an integer that sorts the same.
template <class T>
inline uint64_t magnitude_key(const T *s)
{
    if constexpr (std::is_floating_point_v<T>) {
        const float m = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
        if (std::isnan(m)) return 0xFFFFFFFFu;
        const uint32_t bits = std::bit_cast<uint32_t>(m);
        return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
    } else {
        return uint64_t(s[0]) * s[0] + uint64_t(s[1]) * s[1] + uint64_t(s[2]) * s[2];
    }
}

inline bool test_bit(const uint32_t *row, int32_t i) { return (row[i >> 5] >> (i & 31)) & 1u; }
inline void put_bit(uint32_t *row, int32_t i) { row[i >> 5] |= 1u << (i & 31); }
// Set bits of a bitmap row before position i.
inline uint32_t bits_before(const uint32_t *row, int32_t i)
{
    uint32_t n = 0;
    for (int32_t w = 0; w < i >> 5; ++w) n += uint32_t(std::popcount(row[w]));
    if (i & 31) n += uint32_t(std::popcount(row[i >> 5] & ((1u << (i & 31)) - 1u)));
    return n;
}

}  // namespace

struct MedianFilterImage {
    int32_t height, width;
    Plx_PixelType type;
    uint32_t capacity, count;
    FrameSamples *frames;  // capacity slots, the first count filled
};

namespace {

// A median image (code 32) and an RGB or RGBA image of its size.
bool check_median_and_image(const MedianFilterImage *median, const Plx_Image *image, const char *fn)
{
    if (median == nullptr) {
        PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_ARGUMENT, "null median image", 0);
        return false;
    }
    return check_rgb_image(image, median->height, median->width, fn);
}

template <class T>
bool accumulate(MedianFilterImage *median, const Plx_Image *frame, const Plx_Image *mask, const Plx_Image *a,
                const Plx_Image *b, Wide<T> limit, Plx_Window win, uint64_t considered, const char *fn)
{
    FrameSamples f;
    f.window = win;
    f.words = uint32_t((win.width + 31) / 32);
    const std::size_t bitmap = std::size_t(f.words) * win.height;
    f.accepted = plx::heap_alloc<uint32_t>(bitmap, fn, __FILE__, __LINE__);
    f.row_start = f.accepted ? plx::heap_alloc<uint32_t>(std::size_t(win.height) + 1, fn, __FILE__, __LINE__) : nullptr;
    f.samples = f.row_start ? plx::heap_alloc<T>(considered * 3, fn, __FILE__, __LINE__) : nullptr;
    if (f.samples == nullptr) {
        f.release();
        return false;
    }
    std::memset(f.accepted, 0, bitmap * sizeof(uint32_t));
    const int fc = int(plx_image_format_channels(frame->format));
    const int ac = limit > 0 ? int(plx_image_format_channels(a->format)) : 0;
    const int bc = limit > 0 ? int(plx_image_format_channels(b->format)) : 0;
    T *out = static_cast<T *>(f.samples);
    uint32_t cursor = 0;
    for (int32_t r = 0; r < win.height; ++r) {
        const int32_t y = win.y + r;
        const T *src = static_cast<const T *>(plx_image_row(frame, y)) + std::ptrdiff_t(win.x) * fc;
        const uint32_t *m = mask ? static_cast<const uint32_t *>(plx_image_row(mask, y)) : nullptr;
        const T *pa = limit > 0 ? static_cast<const T *>(plx_image_row(a, y)) + std::ptrdiff_t(win.x) * ac : nullptr;
        const T *pb = limit > 0 ? static_cast<const T *>(plx_image_row(b, y)) + std::ptrdiff_t(win.x) * bc : nullptr;
        uint32_t *bits = f.accepted + std::size_t(r) * f.words;
        f.row_start[r] = cursor;
        for (int32_t c = 0; c < win.width; ++c) {
            if (m != nullptr && !test_bit(m, win.x + c)) continue;
            if (limit > 0 && distance(pa + std::ptrdiff_t(c) * ac, pb + std::ptrdiff_t(c) * bc) >= limit) continue;
            const T *p = src + std::ptrdiff_t(c) * fc;
            T *o = out + std::size_t(cursor) * 3;
            o[0] = p[0], o[1] = p[1], o[2] = p[2];
            put_bit(bits, c);
            ++cursor;
        }
    }
    f.row_start[win.height] = cursor;
    median->frames[median->count++] = f;
    return true;
}

// The position of the key of the given rank among n distinct keys. Small counts (the usual
// case: tens of frames) count the smaller keys of each candidate without branches, which
// beats partitioning.
[[gnu::always_inline]] inline uint32_t select_rank(int64_t *keys, uint32_t n, uint32_t rank)
{
    if (n > 48) {
        int64_t *k = keys + rank;
        std::nth_element(keys, k, keys + n);
        return rank;
    }
    for (uint32_t i = 0;; ++i) {
        uint32_t smaller = 0;
        for (uint32_t j = 0; j < n; ++j) smaller += keys[j] < keys[i];
        if (smaller == rank) return i;
    }
}

template <class T>
[[gnu::always_inline]] inline bool extract_body(const MedianFilterImage *median, Plx_Window win, Plx_Image *output,
                                                Plx_Image *output_mask, const char *fn)
{
    const uint32_t n = median->count;
    plx::HeapPtr<int64_t> keys(plx::heap_alloc<int64_t>(n, fn, __FILE__, __LINE__));
    plx::HeapPtr<const T *> sample(plx::heap_alloc<const T *>(n, fn, __FILE__, __LINE__));
    plx::HeapPtr<uint32_t> cursor(plx::heap_alloc<uint32_t>(n, fn, __FILE__, __LINE__));
    plx::HeapPtr<uint32_t> rows(plx::heap_alloc<uint32_t>(n, fn, __FILE__, __LINE__));
    if (!keys || !sample || !cursor || !rows) return false;
    const int oc = int(plx_image_format_channels(output->format));
    for (int32_t y = win.y; y < win.y + win.height; ++y) {
        // Frames whose window covers this row, later ones first, with their cursors at the
        // first sample at or after the extraction window's left edge.
        uint32_t active = 0;
        for (uint32_t k = n; k-- > 0;) {
            const FrameSamples &f = median->frames[k];
            const int32_t r = y - f.window.y;
            if (r < 0 || r >= f.window.height || f.window.x >= win.x + win.width ||
                f.window.x + f.window.width <= win.x)
                continue;
            const uint32_t *bits = f.accepted + std::size_t(r) * f.words;
            cursor.get()[k] = f.row_start[r] + bits_before(bits, std::max(win.x - f.window.x, 0));
            rows.get()[active++] = k;
        }
        if (active == 0) continue;
        T *o = static_cast<T *>(plx_image_row(output, y));
        uint32_t *mrow = output_mask ? static_cast<uint32_t *>(plx_image_row(output_mask, y)) : nullptr;
        for (int32_t x = win.x; x < win.x + win.width; ++x) {
            uint32_t count = 0;
            for (uint32_t i = 0; i < active; ++i) {
                const uint32_t k = rows.get()[i];
                const FrameSamples &f = median->frames[k];
                const int32_t c = x - f.window.x;
                if (c < 0 || c >= f.window.width) continue;
                if (!test_bit(f.accepted + std::size_t(y - f.window.y) * f.words, c)) continue;
                const T *s = static_cast<const T *>(f.samples) + std::size_t(cursor.get()[k]++) * 3;
                sample.get()[k] = s;
                keys.get()[count++] = int64_t((magnitude_key(s) << kFrameBits) | (kFrameMask - k));
            }
            if (count == 0) continue;
            const int64_t key = keys.get()[select_rank(keys.get(), count, count / 2)];
            const T *s = sample.get()[kFrameMask - (uint64_t(key) & kFrameMask)];
            T *p = o + std::ptrdiff_t(x) * oc;
            p[0] = s[0], p[1] = s[1], p[2] = s[2];
            if (mrow != nullptr) put_bit(mrow, x);
        }
    }
    return true;
}

// The same code for AVX2 machines (the rank count then takes four keys at a time) and for
// any other.
template <class T>
[[gnu::target("avx2")]] bool extract_avx2(const MedianFilterImage *median, Plx_Window win, Plx_Image *output,
                                          Plx_Image *output_mask, const char *fn)
{
    return extract_body<T>(median, win, output, output_mask, fn);
}

template <class T>
bool extract_baseline(const MedianFilterImage *median, Plx_Window win, Plx_Image *output, Plx_Image *output_mask,
                      const char *fn)
{
    return extract_body<T>(median, win, output, output_mask, fn);
}

template <class T>
bool extract(const MedianFilterImage *median, Plx_Window win, Plx_Image *output, Plx_Image *output_mask, const char *fn)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return (avx2 ? extract_avx2<T> : extract_baseline<T>)(median, win, output, output_mask, fn);
}

template <class F>
bool dispatch(Plx_PixelType type, F &&f)
{
    switch (type) {
    case PLX_TYPE_UCHAR: return f(uint8_t{});
    case PLX_TYPE_USHORT: return f(uint16_t{});
    default: return f(float{});
    }
}

}  // namespace

extern "C" {

PLANO_API MedianFilterImage *pCreateMedianFilterImage(int32_t height, int32_t width, Plx_PixelType type,
                                                      uint32_t capacity)
{
    if (height < 0 || width < 0 || capacity == 0 || capacity > (uint32_t(1) << kFrameBits)) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "needs a size and a capacity of 1 to 2^29 frames", capacity);
        return nullptr;
    }
    if (!accepted_type(type)) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_PIXEL_TYPE, "median images hold 8-bit, 16-bit or float pixels", type);
        return nullptr;
    }
    plx::HeapPtr<MedianFilterImage> median(PLX_ALLOC(MedianFilterImage, 1));
    if (!median) return nullptr;
    FrameSamples *frames = PLX_ALLOC(FrameSamples, capacity);
    if (frames == nullptr) return nullptr;
    std::uninitialized_fill_n(frames, capacity, FrameSamples{});
    *median = MedianFilterImage{height, width, type, capacity, 0, frames};
    return median.release();
}

PLANO_API Plx_Bool bAccumulateMedianFilterImage(MedianFilterImage *median, const Plx_Image *frame,
                                                const Plx_Image *mask, const Plx_Image *a, const Plx_Image *b,
                                                float threshold)
{
    if (!check_median_and_image(median, frame, __func__)) return 0;
    if (mask != nullptr && !plate::check_mask(mask, median->height, median->width, __func__)) return 0;
    Plx_Window win{0, 0, median->width, median->height};
    uint64_t considered = uint64_t(win.width) * uint64_t(win.height);
    if (mask != nullptr) {
        if (!plx_image_get_active_subwindow_b(mask, &win)) {
            PLX_ERR_PASS();
            return 0;
        }
        considered = plx_image_bit_count(mask);
    }
    if (win.width <= 0 || win.height <= 0 || considered == 0) return 1;
    if (frame->type != median->type) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "pixel type differs from the median image's", frame->type);
        return 0;
    }
    if (median->count >= median->capacity) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "the median image is full", median->capacity);
        return 0;
    }
    return dispatch(median->type, [&](auto tag) -> bool {
        using T = decltype(tag);
        const Wide<T> limit = limit_of<T>(threshold);
        if (limit > 0) {
            if (a == nullptr || b == nullptr) {
                PLX_ERR_START_AS("bAccumulateMedianFilterImage", PLX_ERROR_ILLEGAL_ARGUMENT,
                                 "a threshold needs both comparison images", 0);
                return false;
            }
            if (!check_colour_image(a, median->height, median->width, median->type, "bAccumulateMedianFilterImage") ||
                !check_colour_image(b, median->height, median->width, median->type, "bAccumulateMedianFilterImage"))
                return false;
        }
        return accumulate<T>(median, frame, mask, a, b, limit, win, considered, "bAccumulateMedianFilterImage");
    });
}

PLANO_API Plx_Bool bExtractMedianImage(const MedianFilterImage *median, const Plx_Window *window, Plx_Image *output,
                                       Plx_Image *output_mask)
{
    if (!check_median_and_image(median, output, __func__)) return 0;
    if (!accepted_type(output->type)) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_PIXEL_TYPE, "unsupported pixel type", output->type);
        return 0;
    }
    if (output->type != median->type) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "pixel type differs from the median image's", output->type);
        return 0;
    }
    if (output_mask != nullptr && !plate::check_mask(output_mask, median->height, median->width, __func__)) return 0;
    Plx_Window win{0, 0, median->width, median->height};
    if (window != nullptr) {
        win = *window;
        if (win.x < 0 || win.y < 0 || win.width < 0 || win.height < 0 || win.x > median->width - win.width ||
            win.y > median->height - win.height) {
            PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "window outside the median image", 0);
            return 0;
        }
    }
    if (output_mask != nullptr && !plx_image_fill_zero(output_mask)) {
        PLX_ERR_PASS();
        return 0;
    }
    if (median->count == 0 || win.width == 0 || win.height == 0) return 1;
    return dispatch(median->type, [&](auto tag) {
        return extract<decltype(tag)>(median, win, output, output_mask, "bExtractMedianImage");
    });
}

PLANO_API void vClearMedianFilterImage(MedianFilterImage *median)
{
    if (median == nullptr) return;
    for (uint32_t k = 0; k < median->count; ++k) median->frames[k].release();
    median->count = 0;
}

PLANO_API void vFreeMedianFilterImage(MedianFilterImage *median)
{
    if (median == nullptr) return;
    vClearMedianFilterImage(median);
    std::free(median->frames);
    std::free(median);
}

}  // extern "C"
