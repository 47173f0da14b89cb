// Gaussian down-resolution for any ratio: per direction, each output sample is a Gaussian-
// weighted mean of the source samples about its centre. The weights of both directions are
// worked out once per call as tables of (first sample, count, normalised weights); the image
// is then filtered down its columns into one row of accumulators per output row, and that row
// along its length, so the wide vertical pass runs over contiguous memory and the narrow
// horizontal one only for the output rows.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/internal.hpp"
#include "image/downres_internal.hpp"
#include "image/plate_internal.hpp"
#include "pellux/detail/cpu.hpp"
#include "plano/downres.h"

namespace plano::downres {

namespace {

// Tap count and sigma in source samples of one direction.
struct Shape {
    uint32_t taps;
    double sigma;  // 0: a single unit tap
};

Shape shape_of(uint32_t in, uint32_t out, double sigma)
{
    if (in == out) return {1, 0.0};
    const double s = double(in) * sigma / out;
    // Taps more than the source's size away can never fall inside it, so stopping there
    // changes no result and bounds the tables for any sigma.
    const double half = std::min(std::trunc(4.0 * s + 0.5), double(in));
    return {uint32_t(2 * half + 1), s};
}

// Source sample of output o's first tap (may lie outside the source).
int64_t first_tap(uint32_t in, uint32_t out, uint32_t o, uint32_t taps)
{
    return int64_t((2 * uint64_t(o) + 1) * in / (2 * uint64_t(out))) - int64_t(taps / 2);
}

// Raw weights of output o's taps: exp(-x^2 / (2 sigma^2)) at each tap's offset x from the
// exact centre, pixel p's centre lying at p + 0.5.
void raw_weights(uint32_t in, uint32_t out, uint32_t o, const Shape &s, float *w)
{
    const double centre = (2.0 * o + 1.0) * in / (2.0 * out);
    const double f = s.sigma > 0.0 ? 0.5 / (s.sigma * s.sigma) : 1.0;
    const int64_t first = first_tap(in, out, o, s.taps);
    for (uint32_t j = 0; j < s.taps; ++j) {
        const double x = double(first + j) + 0.5 - centre;
        w[j] = float(std::exp(-x * x * f));
    }
    // An even whole ratio puts the taps at half-pixel offsets with one more on the far side;
    // dropping that one keeps the mask symmetric. A single tap is kept, or nothing would
    // remain.
    if (s.taps > 1 && in % out == 0 && (in / out) % 2 == 0) w[s.taps - 1] = 0.0f;
}

// The taps of one direction clipped to the source and normalised: output o reads count[o]
// samples from start[o] with weights weight[o * size ...]. count 0: no positive weight.
struct Resampler {
    uint32_t size = 0;
    plx::HeapPtr<int32_t> start, count;
    plx::HeapPtr<float> weight;
    // Outputs [same_first, same_end) all have same_count taps with the very same weights (the
    // inner outputs of a whole ratio), so a loop over them can keep the weights in registers.
    int32_t same_first = 0, same_end = 0, same_count = 0;
};

// The longest run of outputs from the first one with the most taps whose taps and weights
// equal its.
void find_same_weights(uint32_t out, Resampler &r)
{
    const int32_t n = int32_t(out);
    const int32_t *count = r.count.get();
    const int32_t most = n > 0 ? *std::max_element(count, count + n) : 0;
    int32_t first = 0;
    while (first < n && count[first] != most) ++first;
    int32_t end = first;
    const float *w0 = r.weight.get() + std::size_t(first) * r.size;
    while (end < n && count[end] == most &&
           std::memcmp(w0, r.weight.get() + std::size_t(end) * r.size, sizeof(float) * r.size) == 0)
        ++end;
    r.same_first = first;
    r.same_end = end;
    r.same_count = most;
}

bool build_resampler(uint32_t in, uint32_t out, double sigma, Resampler &r, const char *fn)
{
    const Shape s = shape_of(in, out, sigma);
    r.size = std::min(s.taps, in);
    r.start.reset(plx::heap_alloc<int32_t>(out, fn, __FILE__, __LINE__));
    r.count.reset(plx::heap_alloc<int32_t>(out, fn, __FILE__, __LINE__));
    r.weight.reset(plx::heap_alloc<float>(std::size_t(out) * r.size, fn, __FILE__, __LINE__));
    plx::HeapPtr<float> raw(plx::heap_alloc<float>(s.taps, fn, __FILE__, __LINE__));
    if (!r.start || !r.count || !r.weight || !raw) return false;
    for (uint32_t o = 0; o < out; ++o) {
        raw_weights(in, out, o, s, raw.get());
        const int64_t first = first_tap(in, out, o, s.taps);
        int64_t lo = std::max<int64_t>(first, 0), hi = std::min<int64_t>(first + s.taps, in);
        // Weights that underflowed to zero only sit at the ends; leaving them out means a
        // zero weight never meets a non-finite float pixel.
        while (lo < hi && raw.get()[lo - first] == 0.0f) ++lo;
        while (hi > lo && raw.get()[hi - 1 - first] == 0.0f) --hi;
        double sum = 0.0;
        for (int64_t p = lo; p < hi; ++p) sum += raw.get()[p - first];
        r.start.get()[o] = int32_t(lo);
        r.count.get()[o] = sum > 0.0 ? int32_t(hi - lo) : 0;
        float *w = r.weight.get() + std::size_t(o) * r.size;
        for (int64_t p = lo; p < hi; ++p) w[p - lo] = float(raw.get()[p - first] / sum);
        // Slots past the count are never read; zeroing them lets outputs be compared whole.
        std::fill(w + (hi - lo), w + r.size, 0.0f);
    }
    find_same_weights(out, r);
    return true;
}

template <class T, class A>
inline T store(A v)
{
    if constexpr (std::is_floating_point_v<T>) {
        return T(v);
    } else {
        constexpr A lo = A(std::numeric_limits<T>::lowest()), hi = A(std::numeric_limits<T>::max());
        if (!(v > lo)) return std::numeric_limits<T>::lowest();
        if (v >= hi) return std::numeric_limits<T>::max();
        return T(v < 0 ? v - A(0.5) : v + A(0.5));
    }
}

// Up to eight taps of the vertical pass over a row: row[k] = (row[k] +) w0 s0[k] + w1 s1[k]
// + ..., added left to right.
template <int G, bool First, class T, class A>
[[gnu::always_inline]] inline void taps(const T *const *s, const float *w, A *__restrict row, std::size_t n)
{
    const T *src[G];
    A wt[G];
    for (int g = 0; g < G; ++g) src[g] = s[g], wt[g] = A(w[g]);
    for (std::size_t k = 0; k < n; ++k) {
        A r = First ? wt[0] * A(src[0][k]) : row[k] + wt[0] * A(src[0][k]);
        for (int g = 1; g < G; ++g) r += wt[g] * A(src[g][k]);
        row[k] = r;
    }
}

template <bool First, class T, class A>
[[gnu::always_inline]] inline void tap_group(int32_t g, const T *const *s, const float *w, A *row, std::size_t n)
{
    switch (g) {
    case 1: taps<1, First>(s, w, row, n); break;
    case 2: taps<2, First>(s, w, row, n); break;
    case 3: taps<3, First>(s, w, row, n); break;
    case 4: taps<4, First>(s, w, row, n); break;
    case 5: taps<5, First>(s, w, row, n); break;
    case 6: taps<6, First>(s, w, row, n); break;
    case 7: taps<7, First>(s, w, row, n); break;
    default: taps<8, First>(s, w, row, n); break;
    }
}

// row[k] = sum over t of w[t] * rows[t][k], for the n values of a row. Taps are taken up to
// eight at a time, so the row is read and written once per eight taps; every value adds its
// taps in order, so every instruction set gives the same bits.
template <class T, class A>
[[gnu::always_inline]] inline void vertical_body(const T *const *rows, int32_t count, const float *w, A *row,
                                                 std::size_t n)
{
    tap_group<true>(std::min(count, 8), rows, w, row, n);
    for (int32_t t = 8; t < count; t += 8) tap_group<false>(std::min(count - t, 8), rows + t, w + t, row, n);
}

#if defined(__SSE2__)
// Eight outputs of K taps each with the same weights, held in registers: each lane adds its
// taps in the order of the general loop, so the bits are the same.
template <int K, int C>
[[gnu::always_inline]] inline void same_weight_taps(const float *row, const Resampler &rx, int32_t x0, __m128 *acc)
{
    const float *w = rx.weight.get() + std::size_t(x0) * rx.size;
    __m128 wv[K];
    for (int t = 0; t < K; ++t) wv[t] = _mm_set1_ps(w[t]);
    const float *p[8];
    for (int i = 0; i < 8; ++i) {
        p[i] = row + std::size_t(rx.start.get()[x0 + i]) * C;
        acc[i] = _mm_mul_ps(wv[0], _mm_loadu_ps(p[i]));
    }
    for (int t = 1; t < K; ++t)
        for (int i = 0; i < 8; ++i) acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(wv[t], _mm_loadu_ps(p[i] + t * C)));
}

// The same-weight group for the tap counts of usual ratios; false for others.
template <int C>
[[gnu::always_inline]] inline bool same_weight_group(const float *row, const Resampler &rx, int32_t x0, __m128 *acc)
{
    switch (rx.same_count) {
    case 3: same_weight_taps<3, C>(row, rx, x0, acc); return true;
    case 4: same_weight_taps<4, C>(row, rx, x0, acc); return true;
    case 5: same_weight_taps<5, C>(row, rx, x0, acc); return true;
    case 6: same_weight_taps<6, C>(row, rx, x0, acc); return true;
    case 7: same_weight_taps<7, C>(row, rx, x0, acc); return true;
    case 8: same_weight_taps<8, C>(row, rx, x0, acc); return true;
    case 9: same_weight_taps<9, C>(row, rx, x0, acc); return true;
    case 10: same_weight_taps<10, C>(row, rx, x0, acc); return true;
    case 11: same_weight_taps<11, C>(row, rx, x0, acc); return true;
    default: return false;
    }
}

// Stores g four-lane sums as pixels of C channels of T.
template <class T, int C>
[[gnu::always_inline]] inline void store_group(const __m128 *acc, int32_t g, T *d)
{
    for (int32_t i = 0; i < g; ++i) {
        T *out = d + std::size_t(i) * C;
        if constexpr (std::is_integral_v<T>) {
            // store<T>: NaN and negatives to 0, full scale and above to the maximum,
            // otherwise trunc(v + 0.5).
            const __m128 hi = _mm_set1_ps(float(std::numeric_limits<T>::max()));
            const __m128 v = _mm_add_ps(_mm_min_ps(_mm_max_ps(acc[i], _mm_setzero_ps()), hi), _mm_set1_ps(0.5f));
            alignas(16) int32_t q[4];
            _mm_store_si128(reinterpret_cast<__m128i *>(q), _mm_cvttps_epi32(v));
            for (int c = 0; c < C; ++c) out[c] = T(std::min<int32_t>(q[c], std::numeric_limits<T>::max()));
        } else {
            alignas(16) float v[4];
            _mm_store_ps(v, acc[i]);
            for (int c = 0; c < C; ++c) out[c] = store<T>(v[c]);
        }
    }
}
#endif

// One output row from the vertically filtered row: each output pixel is the weighted sum
// of its taps along the row.
template <class T, int C>
[[gnu::always_inline]] inline void horizontal(const typename plx::PixelTraits<T>::Accum *row, const Resampler &rx,
                                              T *d, int32_t width)
{
    using A = typename plx::PixelTraits<T>::Accum;
#if defined(__SSE2__)
    // Three or four float channels are summed as one four-lane vector per tap (with three,
    // the fourth lane reads the next pixel or the row's padding and is dropped), four output
    // pixels side by side so their chains of additions overlap. Each lane adds its taps in
    // the scalar order, so the result is the scalar one.
    if constexpr ((C == 3 || C == 4) && std::is_same_v<A, float>) {
        constexpr int32_t kGroup = 4;
        for (int32_t x0 = 0; x0 < width; x0 += kGroup) {
            const int32_t g = std::min(kGroup, width - x0);
            __m128 acc[kGroup];
            // Eight outputs at a time where they share weights: eight chains of additions in
            // flight instead of four.
            if (x0 >= rx.same_first && x0 + 2 * kGroup <= rx.same_end) {
                __m128 acc8[2 * kGroup];
                if (same_weight_group<C>(row, rx, x0, acc8)) {
                    store_group<T, C>(acc8, 2 * kGroup, d + std::size_t(x0) * C);
                    x0 += kGroup;
                    continue;
                }
            }
            const float *w[kGroup], *p[kGroup];
            int32_t cx[kGroup], common = std::numeric_limits<int32_t>::max();
            for (int32_t i = 0; i < g; ++i) {
                const int32_t x = x0 + i;
                cx[i] = rx.count.get()[x];
                w[i] = rx.weight.get() + std::size_t(x) * rx.size;
                p[i] = row + std::size_t(rx.start.get()[x]) * C;
                acc[i] = cx[i] > 0 ? _mm_mul_ps(_mm_set1_ps(w[i][0]), _mm_loadu_ps(p[i])) : _mm_setzero_ps();
                common = std::min(common, cx[i]);
            }
            if (g == kGroup)
                for (int32_t t = 1; t < common; ++t)
                    for (int32_t i = 0; i < kGroup; ++i)
                        acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(_mm_set1_ps(w[i][t]), _mm_loadu_ps(p[i] + std::size_t(t) * C)));
            else
                common = 1;
            for (int32_t i = 0; i < g; ++i)
                for (int32_t t = std::max(common, 1); t < cx[i]; ++t)
                    acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(_mm_set1_ps(w[i][t]), _mm_loadu_ps(p[i] + std::size_t(t) * C)));
            store_group<T, C>(acc, g, d + std::size_t(x0) * C);
        }
        return;
    }
#endif
    for (int32_t x = 0; x < width; ++x) {
        const int32_t cx = rx.count.get()[x];
        A acc[C] = {};
        if (cx > 0) {
            const float *w = rx.weight.get() + std::size_t(x) * rx.size;
            const A *p = row + std::size_t(rx.start.get()[x]) * C;
            for (int c = 0; c < C; ++c) acc[c] = A(w[0]) * p[c];
            for (int32_t t = 1; t < cx; ++t)
                for (int c = 0; c < C; ++c) acc[c] += A(w[t]) * p[std::size_t(t) * C + c];
        }
        for (int c = 0; c < C; ++c) d[std::size_t(x) * C + c] = store<T>(acc[c]);
    }
}

// Working memory of one reduction: the vertically filtered row, the source rows of the
// current output row and, for 8- and 16-bit sources, a ring of source rows already converted
// to float, so each source row is converted once however many output rows read it.
template <class T>
struct Scratch {
    using A = typename plx::PixelTraits<T>::Accum;
    static constexpr bool kRing = sizeof(T) < sizeof(A) && std::is_integral_v<T>;
    using Row = std::conditional_t<kRing, A, T>;  // what the vertical pass reads
    plx::HeapPtr<A> row;
    plx::HeapPtr<const Row *> rows;
    plx::HeapPtr<A> ring;
    plx::HeapPtr<int64_t> held;  // source row in each ring slot, -1 for none

    bool allocate(std::size_t n, uint32_t slots, const char *fn)
    {
        // One value of padding for the four-lane sums of three-channel pixels.
        row.reset(plx::heap_alloc<A>(n + 1, fn, __FILE__, __LINE__));
        rows.reset(plx::heap_alloc<const Row *>(slots, fn, __FILE__, __LINE__));
        if (!row || !rows) return false;
        row.get()[n] = A(0);
        if constexpr (kRing) {
            ring.reset(plx::heap_alloc<A>(n * slots, fn, __FILE__, __LINE__));
            held.reset(plx::heap_alloc<int64_t>(slots, fn, __FILE__, __LINE__));
            if (!ring || !held) return false;
            std::fill_n(held.get(), slots, int64_t(-1));
        }
        return true;
    }
};

template <class T, int C>
[[gnu::always_inline]] inline void resample_body(const Plx_Image *src, Plx_Image *dst, const Resampler &ry,
                                                 const Resampler &rx, Scratch<T> &scratch)
{
    using A = typename plx::PixelTraits<T>::Accum;
    const std::size_t n = std::size_t(src->width) * C;
    A *row = scratch.row.get();
    for (int32_t y = 0; y < dst->height; ++y) {
        T *d = static_cast<T *>(plx_image_row(dst, y));
        const int32_t cy = ry.count.get()[y];
        if (cy == 0) {
            std::memset(static_cast<void *>(d), 0, std::size_t(dst->width) * C * sizeof(T));
            continue;
        }
        for (int32_t t = 0; t < cy; ++t) {
            const int64_t r = int64_t(ry.start.get()[y]) + t;
            const T *s = static_cast<const T *>(plx_image_row(src, int32_t(r)));
            if constexpr (Scratch<T>::kRing) {
                const std::size_t slot = std::size_t(r % ry.size);
                A *f = scratch.ring.get() + slot * n;
                if (scratch.held.get()[slot] != r) {
                    for (std::size_t k = 0; k < n; ++k) f[k] = A(s[k]);
                    scratch.held.get()[slot] = r;
                }
                scratch.rows.get()[t] = f;
            } else {
                scratch.rows.get()[t] = s;
            }
        }
        vertical_body(scratch.rows.get(), cy, ry.weight.get() + std::size_t(y) * ry.size, row, n);
        horizontal<T, C>(row, rx, d, dst->width);
    }
}

// The same code twice: for AVX2 machines and for any x86-64 (or other) machine. Neither
// fuses a product into a sum, so both give the same bits.
template <class T, int C>
[[gnu::target("avx2")]] void resample_avx2(const Plx_Image *src, Plx_Image *dst, const Resampler &ry,
                                           const Resampler &rx, Scratch<T> &scratch)
{
    resample_body<T, C>(src, dst, ry, rx, scratch);
}

template <class T, int C>
void resample_baseline(const Plx_Image *src, Plx_Image *dst, const Resampler &ry, const Resampler &rx,
                       Scratch<T> &scratch)
{
    resample_body<T, C>(src, dst, ry, rx, scratch);
}

template <class T, int C>
void resample(const Plx_Image *src, Plx_Image *dst, const Resampler &ry, const Resampler &rx, Scratch<T> &scratch)
{
    (plx::cpu::avx2() ? resample_avx2<T, C> : resample_baseline<T, C>)(src, dst, ry, rx, scratch);
}

template <class T>
bool run(const Plx_Image *src, Plx_Image *dst, const Resampler &ry, const Resampler &rx, const char *fn)
{
    const uint32_t channels = plx_image_format_channels(src->format);
    Scratch<T> scratch;
    if (!scratch.allocate(std::size_t(src->width) * channels, ry.size, fn)) return false;
    switch (channels) {
    case 1: resample<T, 1>(src, dst, ry, rx, scratch); break;
    case 2: resample<T, 2>(src, dst, ry, rx, scratch); break;
    case 3: resample<T, 3>(src, dst, ry, rx, scratch); break;
    default: resample<T, 4>(src, dst, ry, rx, scratch); break;
    }
    return true;
}

}  // namespace

bool gaussian(const Plx_Image *source, float sigma, Plx_Image *dest, const char *function)
{
    if (!(sigma >= 0.0f) || !std::isfinite(sigma)) {
        PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_ARGUMENT, "sigma must be finite and not negative", 0);
        return false;
    }
    if (!plate::check_value_image(source, function)) return false;
    Resampler ry, rx;
    if (!build_resampler(uint32_t(source->height), uint32_t(dest->height), sigma, ry, function) ||
        !build_resampler(uint32_t(source->width), uint32_t(dest->width), sigma, rx, function))
        return false;
    bool ok = false;
    plx::dispatch_numeric_type(source->type, [&](auto tag) { ok = run<decltype(tag)>(source, dest, ry, rx, function); });
    if (!ok) return false;
    dest->x = plate::scale_offset(source->x, dest->width, source->width);
    dest->y = plate::scale_offset(source->y, dest->height, source->height);
    return true;
}

}  // namespace plano::downres

extern "C" {

PLANO_API Plx_Mask1D **apCreateMasks(uint32_t input, uint32_t output, float sigma, uint32_t *count)
{
    using namespace plano::downres;
    if (count == nullptr || output == 0 || output > input || !(sigma >= 0.0f) || !std::isfinite(sigma)) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "needs 0 < output <= input, sigma >= 0 and a count", output);
        return nullptr;
    }
    const uint32_t n = input % output == 0 ? 1 : output;
    const Shape s = shape_of(input, output, sigma);
    plx::HeapPtr<Plx_Mask1D *> masks(PLX_ALLOC(Plx_Mask1D *, n));
    if (!masks) return nullptr;
    std::fill_n(masks.get(), n, nullptr);
    auto release = [&] {
        for (uint32_t i = 0; i < n; ++i) plx_mask1D_free(masks.get()[i]);
    };
    for (uint32_t o = 0; o < n; ++o) {
        plx::HeapPtr<Plx_Mask1D> mask(PLX_ALLOC(Plx_Mask1D, 1));
        float *taps = PLX_ALLOC(float, s.taps);
        if (!mask || taps == nullptr) {
            std::free(taps);
            release();
            return nullptr;
        }
        *mask = Plx_Mask1D{PLX_TYPE_FLOAT, s.taps, taps};
        raw_weights(input, output, o, s, taps);
        masks.get()[o] = mask.release();
    }
    *count = n;
    return masks.release();
}

}  // extern "C"
