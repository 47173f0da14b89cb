// Halving an image: each pixel of the result is the mean of a 2x2 block (bits: their AND).
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image_internal.hpp"
#include "image_ops.hpp"
#include "pellux/detail/cpu.hpp"
#include "pellux/detail/pixel_traits.hpp"

namespace {

// Sum type of four values and the rounded mean; integers round halves upwards. 8- and 16-bit
// values sum in 32 bits, so the loops stay in lanes the vector units have.
template <class T>
struct Mean4 {
    using Sum = std::conditional_t<
        std::is_floating_point_v<T>, T,
        std::conditional_t<(sizeof(T) <= 2), uint32_t, std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>>;
    static T of(Sum s)
    {
        if constexpr (std::is_floating_point_v<T>)
            return s * T(0.25);
        else
            return static_cast<T>((s + 2) >> 2);  // arithmetic shift: floor((s + 2) / 4)
    }
};

// One result row of C-channel pixels. C is a constant, so each pixel's block is a fixed
// pattern of loads the compiler can vectorise (a channel count read at run time kept these
// loops scalar); the sum keeps the order a0 + a1 + b0 + b1, so float results are those of
// the plain loop.
template <class T, std::size_t C>
[[gnu::always_inline]] inline void halve_row(const T *__restrict a, const T *__restrict b, T *__restrict d,
                                             std::size_t n)
{
    using M = Mean4<T>;
    using S = typename M::Sum;
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t k = 0; k < C; ++k) {
            const std::size_t i = 2 * c * C + k;
            d[c * C + k] = M::of(S(a[i]) + S(a[i + C]) + S(b[i]) + S(b[i + C]));
        }
}

// 8-bit rows in two steps over blocks of pixels: the rounded mean of every value with its
// right-hand neighbour pixel's and the two below (contiguous, so it runs in full vectors;
// half of them are not needed), then the means of the blocks' first pixels picked out. A
// three-byte pixel is moved as four bytes, the fourth overwritten by the next pixel.
template <std::size_t C>
[[gnu::always_inline]] inline void halve_row_u8(const uint8_t *__restrict a, const uint8_t *__restrict b,
                                                uint8_t *__restrict d, std::size_t n)
{
    constexpr std::size_t kBlock = 256;
    uint8_t mean[2 * kBlock * C];
    for (std::size_t c0 = 0; c0 < n; c0 += kBlock) {
        const std::size_t m = std::min(kBlock, n - c0), len = 2 * m * C - C;
        const uint8_t *pa = a + 2 * c0 * C, *pb = b + 2 * c0 * C;
        for (std::size_t i = 0; i < len; ++i)
            mean[i] = uint8_t((uint16_t(pa[i]) + uint16_t(pa[i + C]) + uint16_t(pb[i]) + uint16_t(pb[i + C]) + 2u) >> 2);
        uint8_t *pd = d + c0 * C;
        if constexpr (C == 3) {
            for (std::size_t c = 0; c + 1 < m; ++c) std::memcpy(pd + 3 * c, mean + 6 * c, 4);
            std::memcpy(pd + 3 * (m - 1), mean + 6 * (m - 1), 3);
        } else {
            for (std::size_t c = 0; c < m; ++c)
                for (std::size_t k = 0; k < C; ++k) pd[c * C + k] = mean[2 * c * C + k];
        }
    }
}

#if defined(__x86_64__)
// 16-bit sums of the horizontal pairs of values in two 128-bit lanes of a row, loaded from p
// and from 2 kLane bytes further: a byte shuffle puts the two values of each pair side by
// side and a multiply-add against ones sums them.
template <std::size_t kLane>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pair_sums(const uint8_t *p, __m256i shuffle)
{
    const __m256i v =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * kLane)), 1);
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, shuffle), _mm256_set1_epi8(1));
}

// The rounded means of the 2x2 blocks those pairs make with the pairs below, as 16 bits.
template <std::size_t kLane>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pair_means(const uint8_t *a, const uint8_t *b,
                                                                       __m256i shuffle)
{
    const __m256i sum = _mm256_add_epi16(pair_sums<kLane>(a, shuffle), pair_sums<kLane>(b, shuffle));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(2)), 2);
}

// 8-bit rows on AVX2 straight from the two source rows. The means of lanes kLane bytes apart
// are packed back to bytes, which leaves four lanes' results in order, so nothing crosses
// lanes before the store. Returns how many of the n result pixels it wrote; the caller does
// the rest, which for three channels is at least two pixels (the last store runs four bytes
// into them).
template <std::size_t C>
[[gnu::target("avx2")]] std::size_t halve_row_u8_avx2(const uint8_t *__restrict a, const uint8_t *__restrict b,
                                                      uint8_t *__restrict d, std::size_t n)
{
    // Bytes each lane takes in (whole pairs of pixels), and the pairs' values side by side.
    constexpr std::size_t kLane = C == 3 ? 12 : 16;
    const __m128i pairs = C == 1   ? _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
                          : C == 2 ? _mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15)
                          : C == 3 ? _mm_setr_epi8(0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1)
                                   : _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i shuffle = _mm256_broadcastsi128_si256(pairs);
    // Result pixels per step, and those left to the caller.
    constexpr std::size_t kStep = C == 3 ? 8 : 32 / C, kLeave = C == 3 ? 2 : 0;
    std::size_t c = 0;
    for (; c + kStep + kLeave <= n; c += kStep) {
        const std::size_t i = 2 * c * C;
        const __m256i packed = _mm256_packus_epi16(pair_means<kLane>(a + i, b + i, shuffle),
                                                   pair_means<kLane>(a + i + kLane, b + i + kLane, shuffle));
        uint8_t *o = d + c * C;
        if constexpr (C == 3) {
            // Each lane holds two runs of six bytes, each followed by two empty ones.
            const __m256i tight = _mm256_shuffle_epi8(
                packed,
                _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(tight));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 12), _mm256_extracti128_si256(tight, 1));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), packed);
        }
    }
    return c;
}
#endif

template <class T, std::size_t C, bool kAvx2>
[[gnu::always_inline]] inline void halve_rows_body(const Plx_Image *src, Plx_Image *dst)
{
    const std::size_t n = static_cast<std::size_t>(dst->width);
    for (int32_t r = 0; r < dst->height; ++r) {
        const T *a = static_cast<const T *>(plx_image_row(src, 2 * r));
        const T *b = static_cast<const T *>(plx_image_row(src, 2 * r + 1));
        T *d = static_cast<T *>(plx_image_row(dst, r));
        if constexpr (std::is_same_v<T, uint8_t>) {
            std::size_t c = 0;
#if defined(__x86_64__)
            if constexpr (kAvx2) c = halve_row_u8_avx2<C>(a, b, d, n);
#endif
            halve_row_u8<C>(a + 2 * c * C, b + 2 * c * C, d + c * C, n - c);
        } else {
            halve_row<T, C>(a, b, d, n);
        }
    }
}

template <class T, std::size_t C>
void halve_rows_baseline(const Plx_Image *src, Plx_Image *dst)
{
    halve_rows_body<T, C, false>(src, dst);
}

#if defined(__x86_64__)
// The same loops for AVX2 machines, with wider vectors and, for 8-bit rows, the byte
// shuffles above; every path gives the same values.
template <class T, std::size_t C>
[[gnu::target("avx2")]] void halve_rows_avx2(const Plx_Image *src, Plx_Image *dst)
{
    halve_rows_body<T, C, true>(src, dst);
}
#endif

template <class T, std::size_t C>
void halve_rows(const Plx_Image *src, Plx_Image *dst)
{
#if defined(__x86_64__)
    if (plx::cpu::avx2()) return halve_rows_avx2<T, C>(src, dst);
#endif
    halve_rows_baseline<T, C>(src, dst);
}

template <class T>
void halve_rows(const Plx_Image *src, Plx_Image *dst)
{
    switch (plx_image_format_channels(src->format)) {
    case 1: halve_rows<T, 1>(src, dst); break;
    case 2: halve_rows<T, 2>(src, dst); break;
    case 3: halve_rows<T, 3>(src, dst); break;
    default: halve_rows<T, 4>(src, dst); break;
    }
}

// The even bits of x packed into its low 16 bits.
inline uint32_t even_bits(uint32_t x)
{
    x &= 0x55555555u;
    x = (x | (x >> 1)) & 0x33333333u;
    x = (x | (x >> 2)) & 0x0F0F0F0Fu;
    x = (x | (x >> 4)) & 0x00FF00FFu;
    x = (x | (x >> 8)) & 0x0000FFFFu;
    return x;
}

void halve_bits(const Plx_Image *src, Plx_Image *dst)
{
    const int32_t sw = plx::bit_words(src->width);
    const int32_t dw = plx::bit_words(dst->width);
    if (dw == 0) return;
    const uint32_t tail = plx::bit_tail_mask(dst->width);
    for (int32_t r = 0; r < dst->height; ++r) {
        const uint32_t *a = plx::bit_row(src, 2 * r), *b = plx::bit_row(src, 2 * r + 1);
        uint32_t *d = plx::bit_row(dst, r);
        // Source words 2w and 2w+1 give result word w. Bits past the source width only meet
        // bits past the result width, which the tail mask keeps out.
        auto pair = [&](int32_t w) -> uint32_t {
            if (w >= sw) return 0;
            uint32_t v = a[w] & b[w];
            return even_bits(v & (v >> 1));
        };
        for (int32_t w = 0; w < dw; ++w) {
            uint32_t v = pair(2 * w) | (pair(2 * w + 1) << 16);
            d[w] = w + 1 < dw ? v : (d[w] & ~tail) | (v & tail);
        }
    }
}

}  // namespace

extern "C" {

PLX_API Plx_Image *plx_image_halve_size(const Plx_Image *source, Plx_Image *dest)
{
    if (!plx::check_value_image(source, __func__)) return nullptr;
    if (dest == source) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "dest is the source", 0);
        return nullptr;
    }
    bool made;
    Plx_Image *out = plx::acquire_dest(dest, source->format, source->type, source->height / 2,
                                       source->width / 2, __func__, made);
    if (out == nullptr) return nullptr;
    if (out->height > 0 && out->width > 0) {
        if (source->type == PLX_TYPE_BIT)
            halve_bits(source, out);
        else
            plx::dispatch_numeric_type(source->type, [&](auto tag) { halve_rows<decltype(tag)>(source, out); });
    }
    // Pixel (r, c) covers source pixels (2r, 2c) to (2r+1, 2c+1): the frame offset halves
    // with it, rounding down so odd offsets keep pixels in their coarser cell.
    out->x = source->x >> 1;
    out->y = source->y >> 1;
    return out;
}

}  // extern "C"
