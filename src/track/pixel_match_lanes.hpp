// The fused pixel-match kernel: a block's chi-squared and normal-equation terms computed
// eight pixels at a time, with a portable lane pack and an AVX2 one that give the same bits
// (the same IEEE single-precision operations per lane, in the same order, and no fused
// multiply-add). The AVX2 pack runs when the machine has it.
#ifndef PLANO_SRC_TRACK_PIXEL_MATCH_LANES_HPP
#define PLANO_SRC_TRACK_PIXEL_MATCH_LANES_HPP

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "pellux/detail/cpu.hpp"
#include "pellux/image.h"

namespace plano::pixel_match {

enum class Warp { affine, proj, translate, trans_rot_scale, trans_scale };

template <Warp W>
constexpr uint32_t warp_params()
{
    switch (W) {
    case Warp::affine: return 6;
    case Warp::proj: return 9;
    case Warp::translate: return 2;
    case Warp::trans_rot_scale: return 4;
    case Warp::trans_scale: return 3;
    }
    return 0;
}

inline bool bit_at(const Plx_Image *mask, int32_t r, int32_t c)
{
    const auto *row = static_cast<const uint32_t *>(plx_image_row(mask, r));
    return (row[c >> 5] >> (c & 31)) & 1u;
}

// One block's inputs to the lane kernel.
struct BlockArgs {
    float p[9];
    float gain, offset, zh;
    const float *data;   // search row 0
    const float *grad_x, *grad_y;  // gradient rows 0 at the search image's stride, or null
    int32_t stride;      // floats per search row
    int32_t step;        // floats per search pixel
    float wlim, hlim;    // width - 1, height - 1
    const Plx_Image *mask;
    const float *positions;
    uint32_t no_pixels;
    const double *z;
    const double *info;
    uint32_t info_step;
    bool terms;          // false: chi-squared only
};

// Per-lane sums of one block: the lower triangle of sum w j j^T (row by row), sum w j r and
// sum w r^2.
template <uint32_t P>
struct Lanes {
    // Rows [0, kTriangle) hold the triangle, the next P the gradient, the rest (zeros) round
    // the count up to whole groups of eight, which the reduction takes at once.
    static constexpr uint32_t kTriangle = P * (P + 1) / 2, kRows = (kTriangle + P + 7) / 8 * 8;
    alignas(32) float rows[kRows][8];
    alignas(32) double chi[8];
    float *a(uint32_t e) { return rows[e]; }
    float *g(uint32_t i) { return rows[kTriangle + i]; }
    Lanes()
    {
        for (uint32_t r = kTriangle + P; r < kRows; ++r)
            for (float &v : rows[r]) v = 0.f;
    }
};

// The lanes (bits of `lanes`) whose four footprint pixels are all set in the mask. The search
// mask is mostly full, so the box around the lanes is tried first.
inline uint32_t footprint_lanes(const Plx_Image *mask, const int32_t *cx, const int32_t *cy, uint32_t lanes)
{
    int32_t x0 = INT32_MAX, x1 = INT32_MIN, y0 = INT32_MAX, y1 = INT32_MIN;
    for (uint32_t l = 0; l < 8; ++l)
        if (lanes >> l & 1u) {
            x0 = std::min(x0, cx[l]), x1 = std::max(x1, cx[l] + 1);
            y0 = std::min(y0, cy[l]), y1 = std::max(y1, cy[l] + 1);
        }
    bool full = true;
    for (int32_t r = y0; full && r <= y1; ++r) {
        const auto *row = static_cast<const uint32_t *>(plx_image_row(mask, r));
        for (int32_t w = x0 >> 5; full && w <= x1 >> 5; ++w) {
            const uint32_t lo = w == x0 >> 5 ? uint32_t(x0 & 31) : 0u, hi = w == x1 >> 5 ? uint32_t(x1 & 31) : 31u;
            const uint32_t want = (hi == 31 ? ~0u : (2u << hi) - 1u) & ~((1u << lo) - 1u);
            full = (row[w] & want) == want;
        }
    }
    if (full) return lanes;
    uint32_t kept = 0;
    for (uint32_t l = 0; l < 8; ++l)
        if ((lanes >> l & 1u) && bit_at(mask, cy[l], cx[l]) && bit_at(mask, cy[l], cx[l] + 1) &&
            bit_at(mask, cy[l] + 1, cx[l]) && bit_at(mask, cy[l] + 1, cx[l] + 1))
            kept |= 1u << l;
    return kept;
}

namespace portable {

// Eight lanes as two halves of GCC's 16-byte vector types: the compiler maps them onto what
// the target offers (SSE2 at least), with the same element-wise IEEE operations.
struct V {
    typedef float F4 __attribute__((vector_size(16)));
    typedef int32_t I4 __attribute__((vector_size(16)));
    struct F {
        F4 h[2];
        float operator[](int l) const { return h[l >> 2][l & 3]; }
    };
    struct I {
        I4 h[2];
        int32_t operator[](int l) const { return h[l >> 2][l & 3]; }
    };
    using M = I;  // -1 in the lanes where true

    static F splat(float x) { return F{{F4{x, x, x, x}, F4{x, x, x, x}}}; }
    static F load(const float *p)
    {
        F r{};
        std::memcpy(&r, p, sizeof r);
        return r;
    }
    static void store(float *p, F a) { std::memcpy(p, &a, sizeof a); }
    static I load_i(const int32_t *p)
    {
        I r;
        std::memcpy(&r, p, sizeof r);
        return r;
    }
    static F add(F a, F b) { return F{{a.h[0] + b.h[0], a.h[1] + b.h[1]}}; }
    static F sub(F a, F b) { return F{{a.h[0] - b.h[0], a.h[1] - b.h[1]}}; }
    static F mul(F a, F b) { return F{{a.h[0] * b.h[0], a.h[1] * b.h[1]}}; }
    // a * b + c rounded once, as the AVX2 pack's fused multiply-add.
    static F fma(F a, F b, F c)
    {
        F r;
        for (int h = 0; h < 2; ++h)
            for (int l = 0; l < 4; ++l) r.h[h][l] = std::fmaf(a.h[h][l], b.h[h][l], c.h[h][l]);
        return r;
    }
    static F div(F a, F b) { return F{{a.h[0] / b.h[0], a.h[1] / b.h[1]}}; }
    static F neg(F a) { return F{{-a.h[0], -a.h[1]}}; }
    static M ge(F a, F b) { return M{{a.h[0] >= b.h[0], a.h[1] >= b.h[1]}}; }
    static M lt(F a, F b) { return M{{a.h[0] < b.h[0], a.h[1] < b.h[1]}}; }
    static M ne(F a, F b) { return M{{a.h[0] != b.h[0], a.h[1] != b.h[1]}}; }
    static M all() { return M{{I4{-1, -1, -1, -1}, I4{-1, -1, -1, -1}}}; }
    static M both(M a, M b) { return M{{a.h[0] & b.h[0], a.h[1] & b.h[1]}}; }
    static uint32_t bits(M m)
    {
        uint32_t b = 0;
        for (int l = 0; l < 8; ++l) b |= m[l] != 0 ? 1u << l : 0u;
        return b;
    }
    static M from_bits(uint32_t b)
    {
        int32_t m[8];
        for (int l = 0; l < 8; ++l) m[l] = (b >> l & 1u) ? -1 : 0;
        return load_i(m);
    }
    static F keep(M m, F a) { return F{{F4(I4(a.h[0]) & m.h[0]), F4(I4(a.h[1]) & m.h[1])}}; }
    static I keep_i(M m, I a) { return I{{a.h[0] & m.h[0], a.h[1] & m.h[1]}}; }
    // Truncation toward zero; values outside int range only occur in lanes kept out later
    // (INT32_MIN, as the AVX2 conversion gives).
    static I trunc(F a)
    {
        int32_t r[8];
        for (int l = 0; l < 8; ++l) r[l] = a[l] >= -2147483648.f && a[l] < 2147483648.f ? int32_t(a[l]) : INT32_MIN;
        return load_i(r);
    }
    static F to_float(I a) { return F{{__builtin_convertvector(a.h[0], F4), __builtin_convertvector(a.h[1], F4)}}; }
    static void store_i(int32_t *p, I a) { std::memcpy(p, &a, sizeof a); }
    static I index(I y, int32_t stride, I x, int32_t step)
    {
        return I{{y.h[0] * stride + x.h[0] * step, y.h[1] * stride + x.h[1] * step}};
    }
    static F gather(const float *base, I at)
    {
        float r[8];
        for (int l = 0; l < 8; ++l) r[l] = base[at[l]];
        return load(r);
    }
    // a = base[at], b = base[at + 1].
    static void gather_pair(const float *base, I at, F &a, F &b)
    {
        float ra[8], rb[8];
        for (int l = 0; l < 8; ++l) ra[l] = base[at[l]], rb[l] = base[at[l] + 1];
        a = load(ra), b = load(rb);
    }
    static void deinterleave(const float *xy, F &x, F &y)
    {
        float rx[8], ry[8];
        for (int l = 0; l < 8; ++l) rx[l] = xy[2 * l], ry[l] = xy[2 * l + 1];
        x = load(rx), y = load(ry);
    }
    static F load_d(const double *p)
    {
        float r[8];
        for (int l = 0; l < 8; ++l) r[l] = float(p[l]);
        return load(r);
    }
    // The first n (1 to 7) of eight lanes' positions or values, zeros after them.
    static void deinterleave_first(const float *xy, uint32_t n, F &x, F &y)
    {
        float r[16] = {};
        for (uint32_t l = 0; l < 2 * n; ++l) r[l] = xy[l];
        deinterleave(r, x, y);
    }
    static F load_d_first(const double *p, uint32_t n)
    {
        float r[8] = {};
        for (uint32_t l = 0; l < n; ++l) r[l] = float(p[l]);
        return load(r);
    }
    template <bool set>
    static void acc_chi(double *sum, F wr, F r)
    {
        for (int l = 0; l < 8; ++l) {
            const double t = double(wr[l]) * double(r[l]);
            sum[l] = set ? t : sum[l] + t;
        }
    }
    // The lane sums, each as the fixed tree ((0 + 4) + (1 + 5)) + ((2 + 6) + (3 + 7)), times s.
    static double reduce_chi(const double *v) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }
    // The lane sums of `count` single-precision entries, each as the fixed tree ((0 + 1) +
    // (2 + 3)) + ((4 + 5) + (6 + 7)) in single precision (the lanes hold single-precision
    // sums already), then widened and multiplied by s.
    static void reduce(const float (*v)[8], uint32_t count, double s, double *out)
    {
        for (uint32_t e = 0; e < count; ++e) {
            const float *x = v[e];
            const float sum = ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
            out[e] = s * double(sum);
        }
    }
};

#include "track/pixel_match_block.inc"

}  // namespace portable

// Everything of the AVX2 pack is compiled for AVX2 and FMA; each compiler has its own spelling.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
// With FMA on, GCC would fuse the intrinsics' products and sums on its own; only the
// explicit fused multiply-adds may be fused, as in the portable pack.
#pragma GCC optimize("fp-contract=off")
#endif
namespace avx2 {

// Eight lanes in AVX2 registers: the same operations as the portable pack, fused
// multiply-adds only where both packs fuse them.
struct V {
    using F = __m256;
    using I = __m256i;
    using M = __m256;

    static F splat(float x) { return _mm256_set1_ps(x); }
    static F load(const float *p) { return _mm256_load_ps(p); }
    static void store(float *p, F a) { _mm256_store_ps(p, a); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F neg(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.f)); }
    static M ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    // Unordered not-equal, as the scalar != (NaN compares unequal).
    static M ne(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }
    static M all() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
    static M both(M a, M b) { return _mm256_and_ps(a, b); }
    static uint32_t bits(M m) { return uint32_t(_mm256_movemask_ps(m)); }
    static M from_bits(uint32_t b)
    {
        const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi32(int32_t(b)), lane);
        return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, lane));
    }
    static F keep(M m, F a) { return _mm256_and_ps(m, a); }
    static I keep_i(M m, I a) { return _mm256_and_si256(_mm256_castps_si256(m), a); }
    // cvtt gives INT32_MIN for out-of-range values and NaN, as the portable pack.
    static I trunc(F a) { return _mm256_cvttps_epi32(a); }
    static F to_float(I a) { return _mm256_cvtepi32_ps(a); }
    static void store_i(int32_t *p, I a) { _mm256_store_si256(reinterpret_cast<__m256i *>(p), a); }
    static I index(I y, int32_t stride, I x, int32_t step)
    {
        return _mm256_add_epi32(_mm256_mullo_epi32(y, _mm256_set1_epi32(stride)),
                                _mm256_mullo_epi32(x, _mm256_set1_epi32(step)));
    }
    // The lanes' elements are read one by one: the gather instructions are microcoded, and
    // slower than plain loads, on recent AMD cores and on Intel cores with the gather data
    // sampling fix (grey tracks of whole 720p and 1080p shots about 5 % faster on one thread,
    // the colour kernel about a third faster).
    static F gather(const float *base, I at)
    {
        alignas(32) int32_t i[8];
        store_i(i, at);
        return _mm256_setr_ps(base[i[0]], base[i[1]], base[i[2]], base[i[3]], base[i[4]], base[i[5]], base[i[6]],
                              base[i[7]]);
    }
    // a = base[at], b = base[at + 1]: each pair read as one 64-bit element.
    static void gather_pair(const float *base, I at, F &a, F &b)
    {
        alignas(32) int32_t i[8];
        store_i(i, at);
        // (Pairs of floats are only 4-byte aligned: unaligned 64-bit loads.)
        auto two = [base, &i](int k) {
            return _mm_unpacklo_epi64(_mm_loadu_si64(base + i[k]), _mm_loadu_si64(base + i[k + 1]));
        };
        auto quad = [&two](int k) { return _mm256_castsi256_ps(_mm256_set_m128i(two(k + 2), two(k))); };
        const __m256 lo = quad(0), hi = quad(4);
        // lo = a0 b0 a1 b1 | a2 b2 a3 b3, hi = a4 b4 a5 b5 | a6 b6 a7 b7
        const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
        a = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), order);
        b = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)), order);
    }
    // a = x0 y0 x1 y1 | x2 y2 x3 y3, b = x4 y4 x5 y5 | x6 y6 x7 y7
    static void deinterleave(__m256 a, __m256 b, F &x, F &y)
    {
        const __m256 xs = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // x0 x1 x4 x5 | x2 x3 x6 x7
        const __m256 ys = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
        x = _mm256_permutevar8x32_ps(xs, order);
        y = _mm256_permutevar8x32_ps(ys, order);
    }
    static void deinterleave(const float *xy, F &x, F &y)
    {
        deinterleave(_mm256_loadu_ps(xy), _mm256_loadu_ps(xy + 8), x, y);
    }
    static F load_d(const double *p)
    {
        return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(p + 4)), _mm256_cvtpd_ps(_mm256_loadu_pd(p)));
    }
    // The first n (1 to 7) of eight lanes' positions or values, zeros after them, by masked
    // loads, which touch nothing past the n. (Copying them into a zeroed array and reading
    // that back whole stalled on the copy's stores: a sixth of the kernel's time on one-pixel
    // blocks.)
    static __m256i first32(uint32_t n)
    {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static __m256i first64(uint32_t n)
    {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    static void deinterleave_first(const float *xy, uint32_t n, F &x, F &y)
    {
        const __m256 a = _mm256_maskload_ps(xy, first32(2 * n));
        const __m256 b = n > 4 ? _mm256_maskload_ps(xy + 8, first32(2 * n - 8)) : _mm256_setzero_ps();
        deinterleave(a, b, x, y);
    }
    static F load_d_first(const double *p, uint32_t n)
    {
        const __m256d lo = _mm256_maskload_pd(p, first64(n));
        const __m256d hi = n > 4 ? _mm256_maskload_pd(p + 4, first64(n - 4)) : _mm256_setzero_pd();
        return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    }
    template <bool set>
    static void acc_chi(double *sum, F wr, F r)
    {
        const __m256d w0 = _mm256_cvtps_pd(_mm256_castps256_ps128(wr)), w1 = _mm256_cvtps_pd(_mm256_extractf128_ps(wr, 1));
        const __m256d r0 = _mm256_cvtps_pd(_mm256_castps256_ps128(r)), r1 = _mm256_cvtps_pd(_mm256_extractf128_ps(r, 1));
        const __m256d t0 = _mm256_mul_pd(w0, r0), t1 = _mm256_mul_pd(w1, r1);
        _mm256_store_pd(sum, set ? t0 : _mm256_add_pd(_mm256_load_pd(sum), t0));
        _mm256_store_pd(sum + 4, set ? t1 : _mm256_add_pd(_mm256_load_pd(sum + 4), t1));
    }
    // Four sums at once: for entry e the lane pairs p_e = (0 + 4, 1 + 5, 2 + 6, 3 + 7), then
    // (p0 + p1) + (p2 + p3), as the portable tree.
    static __m256d tree4(__m256d p0, __m256d p1, __m256d p2, __m256d p3)
    {
        const __m256d h01 = _mm256_hadd_pd(p0, p1), h23 = _mm256_hadd_pd(p2, p3);
        return _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20), _mm256_permute2f128_pd(h01, h23, 0x31));
    }
    static double reduce_chi(const double *v)
    {
        const __m256d p = _mm256_add_pd(_mm256_load_pd(v), _mm256_load_pd(v + 4));
        return _mm256_cvtsd_f64(tree4(p, p, p, p));
    }
    // Eight entries' lane sums at once, each the portable pack's tree: two rounds of pairwise
    // sums within the 128-bit halves, then the halves added.
    static __m256 sums8(const float (*v)[8])
    {
        const __m256 t0 = _mm256_hadd_ps(_mm256_load_ps(v[0]), _mm256_load_ps(v[1]));
        const __m256 t1 = _mm256_hadd_ps(_mm256_load_ps(v[2]), _mm256_load_ps(v[3]));
        const __m256 t2 = _mm256_hadd_ps(_mm256_load_ps(v[4]), _mm256_load_ps(v[5]));
        const __m256 t3 = _mm256_hadd_ps(_mm256_load_ps(v[6]), _mm256_load_ps(v[7]));
        const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
        return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
    }
    static void reduce(const float (*v)[8], uint32_t count, double s, double *out)
    {
        const __m256d scale = _mm256_set1_pd(s);
        auto put = [&](__m256 sums, double *to) {
            _mm256_storeu_pd(to, _mm256_mul_pd(scale, _mm256_cvtps_pd(_mm256_castps256_ps128(sums))));
            _mm256_storeu_pd(to + 4, _mm256_mul_pd(scale, _mm256_cvtps_pd(_mm256_extractf128_ps(sums, 1))));
        };
        uint32_t e = 0;
        for (; e + 8 <= count; e += 8) put(sums8(v + e), out + e);
        if (e == count) return;
        alignas(32) float rest[8][8] = {};
        std::memcpy(rest, v + e, sizeof(float) * 8 * (count - e));
        alignas(32) double last[8];
        put(sums8(rest), last);
        std::memcpy(out + e, last, sizeof(double) * (count - e));
    }
};

#include "track/pixel_match_block.inc"

}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

inline bool avx2_available()
{
    return plx::cpu::avx2_fma();
}

}  // namespace plano::pixel_match

#endif
