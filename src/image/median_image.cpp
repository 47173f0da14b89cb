// Median-filter images: per-pixel medians of aligned frames for clean plates.
//
// Each accumulated frame keeps its accepted RGB triples packed in one block, in row order
// over the frame's working window, with a bit per window pixel saying which pixels gave one
// and the block index where each row's samples begin. Extraction walks the rows of every
// frame side by side with one cursor per frame, so a pixel's samples are found without any
// per-pixel lists or allocations. The median is the sample of rank count / 2 when samples
// are ordered by squared magnitude, later frames first among equals: each sample becomes one
// 64-bit key (magnitude above, reversed frame number below), which makes that order total,
// so the median is simply the key with count / 2 smaller keys. On AVX2 machines, 8-bit rows
// with at most 32 frames take eight pixels at a time through a sorting network instead.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/internal.hpp"
#include "image/plate_internal.hpp"
#include "pellux/detail/cpu.hpp"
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
// The n (1 to 32) bits of a bitmap row from position i on, the first in the lowest bit; the
// row must hold them all.
inline uint32_t bits_at(const uint32_t *row, int32_t i, int32_t n)
{
    const int32_t w = i >> 5, s = i & 31;
    uint64_t v = row[w] >> s;
    if (s + n > 32) v |= uint64_t(row[w + 1]) << (32 - s);
    return n == 32 ? uint32_t(v) : uint32_t(v) & ((1u << n) - 1u);
}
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
        // Thirty-two pixels at a time: their acceptance bits first, then the triples of the
        // accepted ones, a whole run at once when all are.
        for (uint32_t w = 0; w < f.words; ++w) {
            const int32_t c0 = int32_t(w) * 32, n = std::min(32, win.width - c0);
            uint32_t word = n == 32 ? ~0u : (1u << n) - 1u;
            if (m != nullptr) word &= bits_at(m, win.x + c0, n);
            if (limit > 0)
                for (uint32_t left = word; left != 0; left &= left - 1) {
                    const std::ptrdiff_t c = c0 + std::countr_zero(left);
                    if (distance(pa + c * ac, pb + c * bc) >= limit) word &= ~(1u << (c - c0));
                }
            bits[w] = word;
            T *o = out + std::size_t(cursor) * 3;
            const T *p = src + std::ptrdiff_t(c0) * fc;
            if (word == ~0u) {
                if (fc == 3)
                    std::memcpy(o, p, 32 * 3 * sizeof(T));
                else
                    for (int i = 0; i < 32; ++i)
                        for (int k = 0; k < 3; ++k) o[3 * i + k] = p[4 * i + k];
            } else {
                for (uint32_t left = word; left != 0; left &= left - 1, o += 3) {
                    const T *q = p + std::ptrdiff_t(std::countr_zero(left)) * fc;
                    o[0] = q[0], o[1] = q[1], o[2] = q[2];
                }
            }
            cursor += uint32_t(std::popcount(word));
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

// Comparators of Batcher's odd-even merge sort for n keys: the network for the next power of
// two, less every comparator that touches a place at or past n. Places past n would hold
// keys larger than all others, which such comparators never move, so the rest sorts n.
struct SortNetwork {
    static constexpr uint32_t kMaxKeys = 32;
    uint32_t n = 0, size = 0;
    uint8_t lo[192], hi[192];  // 191 comparators for 32 keys

    void build(uint32_t keys)
    {
        n = keys;
        size = 0;
        const uint32_t full = std::bit_ceil(keys);
        for (uint32_t p = 1; p < full; p <<= 1)
            for (uint32_t k = p; k >= 1; k >>= 1)
                for (uint32_t j = k % p; j + k < full; j += 2 * k)
                    for (uint32_t i = 0; i < std::min(k, full - j - k); ++i)
                        if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < keys) {
                            lo[size] = uint8_t(i + j);
                            hi[size++] = uint8_t(i + j + k);
                        }
    }
};

#if defined(__x86_64__)
// The medians of eight neighbouring 8-bit pixels at once, for rows with at most 32 frames.
// A sample's key fits 32 bits: its squared magnitude (18 bits) above its frame's place in the
// row's frame list (5 bits; later frames first), so eight pixels' keys fill one vector and
// the sorting network orders all eight pixels' samples together; a missing sample is the
// largest key and sorts last. The key of rank count / 2 names the frame whose triple is
// written, which is the one the generic path picks.
struct EightPixels {
    alignas(32) int32_t key[SortNetwork::kMaxKeys][8];
    alignas(32) uint32_t rgb[SortNetwork::kMaxKeys][8];
};

constexpr int32_t kNoSample = INT32_MAX;

// Keys and triples of frame slot i for the eight pixels from column x, advancing the frame's
// cursor over the samples used.
[[gnu::target("avx2")]] inline void gather_frame(const FrameSamples &f, int32_t y, int32_t x, uint32_t i,
                                                 uint32_t &cursor, EightPixels &px)
{
    const int32_t c = x - f.window.x;
    const uint32_t *bits = f.accepted + std::size_t(y - f.window.y) * f.words;
    const uint8_t *s = static_cast<const uint8_t *>(f.samples) + std::size_t(cursor) * 3;
    const bool inside = c >= 0 && c + 8 <= f.window.width;
    const uint32_t here = inside ? bits_at(bits, c, 8) : 0;
    if (here == 0xFFu) {
        // Eight consecutive triples: 24 bytes read as two overlapping halves, each spread to
        // one byte-triple per 32-bit lane, and their squared magnitudes by 16-bit products.
        const __m256i raw = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 8)), 1);
        const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1, 7,
                                                8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
        const __m256i rgb = _mm256_shuffle_epi8(raw, spread);
        const __m256i rb = _mm256_and_si256(rgb, _mm256_set1_epi32(0x00FF00FF));
        const __m256i g = _mm256_and_si256(_mm256_srli_epi32(rgb, 8), _mm256_set1_epi32(0xFF));
        const __m256i mag = _mm256_add_epi32(_mm256_madd_epi16(rb, rb), _mm256_madd_epi16(g, g));
        _mm256_store_si256(reinterpret_cast<__m256i *>(px.key[i]),
                           _mm256_or_si256(_mm256_slli_epi32(mag, 5), _mm256_set1_epi32(int32_t(i))));
        _mm256_store_si256(reinterpret_cast<__m256i *>(px.rgb[i]), rgb);
        cursor += 8;
        return;
    }
    if (inside && here == 0) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(px.key[i]), _mm256_set1_epi32(kNoSample));
        return;
    }
    // Some pixels without a sample, or the frame's window ends among the eight.
    for (int32_t l = 0; l < 8; ++l) {
        const int32_t cl = c + l;
        if (cl < 0 || cl >= f.window.width || !test_bit(bits, cl)) {
            px.key[i][l] = kNoSample;
            continue;
        }
        px.key[i][l] = int32_t((magnitude_key(s) << 5) | i);
        px.rgb[i][l] = uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16;
        s += 3;
        ++cursor;
    }
}

// Writes the medians of whole groups of eight pixels of row y from column x on, over the
// frames listed in slots (at most 32, later first), and returns the column where it stopped.
[[gnu::target("avx2")]] int32_t extract_eights_u8(const MedianFilterImage *median, const uint32_t *slots,
                                                  uint32_t active, uint32_t *cursor, const SortNetwork &net,
                                                  int32_t y, int32_t x, int32_t end, uint8_t *o, int oc,
                                                  uint32_t *mrow)
{
    EightPixels px;
    __m256i *keys = reinterpret_cast<__m256i *>(px.key);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i none = _mm256_set1_epi32(kNoSample);
    for (; x + 8 <= end; x += 8) {
        __m256i count = _mm256_setzero_si256();
        for (uint32_t i = 0; i < active; ++i) {
            const uint32_t k = slots[i];
            gather_frame(median->frames[k], y, x, i, cursor[k], px);
            count = _mm256_sub_epi32(count, _mm256_cmpgt_epi32(none, keys[i]));
        }
        const __m256i sampled = _mm256_cmpgt_epi32(count, _mm256_setzero_si256());
        const uint32_t has = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(sampled)));
        if (has == 0) continue;
        for (uint32_t c = 0; c < net.size; ++c) {
            const __m256i a = keys[net.lo[c]], b = keys[net.hi[c]];
            keys[net.lo[c]] = _mm256_min_epi32(a, b);
            keys[net.hi[c]] = _mm256_max_epi32(a, b);
        }
        // The key of rank count / 2 in every lane: one place when the counts agree (no masks
        // or rejections here), else picked place by place.
        const __m256i half = _mm256_srli_epi32(count, 1);
        const int32_t half0 = _mm256_extract_epi32(half, 0);
        __m256i chosen;
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(half, _mm256_set1_epi32(half0))) == -1) {
            chosen = keys[half0];
        } else {
            chosen = keys[0];
            for (uint32_t j = 1; j < active; ++j)
                chosen = _mm256_blendv_epi8(chosen, keys[j], _mm256_cmpeq_epi32(half, _mm256_set1_epi32(int32_t(j))));
        }
        const __m256i slot = _mm256_and_si256(chosen, _mm256_set1_epi32(31));
        const __m256i rgb = _mm256_i32gather_epi32(reinterpret_cast<const int *>(px.rgb),
                                                   _mm256_add_epi32(_mm256_slli_epi32(slot, 3), lane), 4);
        uint8_t *p = o + std::ptrdiff_t(x) * oc;
        if (has == 0xFFu && oc == 3) {
            const __m256i packed = _mm256_permutevar8x32_epi32(
                _mm256_shuffle_epi8(rgb, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1,
                                                          2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)),
                _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(packed));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 16), _mm256_extracti128_si256(packed, 1));
        } else if (has == 0xFFu && oc == 4) {
            // Alpha stays as it was.
            __m256i *q = reinterpret_cast<__m256i *>(p);
            _mm256_storeu_si256(q, _mm256_blendv_epi8(_mm256_loadu_si256(q), rgb, _mm256_set1_epi32(0x00FFFFFF)));
        } else {
            alignas(32) uint32_t v[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(v), rgb);
            for (int32_t l = 0; l < 8; ++l)
                if (has >> l & 1u)
                    for (int k = 0; k < 3; ++k) p[l * oc + k] = uint8_t(v[l] >> (8 * k));
        }
        if (mrow != nullptr) {
            const int32_t w = x >> 5, s = x & 31;
            mrow[w] |= has << s;
            if (s > 24) mrow[w + 1] |= has >> (32 - s);
        }
    }
    return x;
}
#endif

template <class T, bool kNetwork>
[[gnu::always_inline]] inline bool extract_body(const MedianFilterImage *median, Plx_Window win, Plx_Image *output,
                                                Plx_Image *output_mask, const char *fn)
{
    const uint32_t n = median->count;
    plx::HeapPtr<int64_t> keys(plx::heap_alloc<int64_t>(n, fn, __FILE__, __LINE__));
    plx::HeapPtr<const T *> sample(plx::heap_alloc<const T *>(n, fn, __FILE__, __LINE__));
    plx::HeapPtr<uint32_t> cursor(plx::heap_alloc<uint32_t>(n, fn, __FILE__, __LINE__));
    plx::HeapPtr<uint32_t> rows(plx::heap_alloc<uint32_t>(n, fn, __FILE__, __LINE__));
    if (!keys || !sample || !cursor || !rows) return false;
    [[maybe_unused]] SortNetwork net;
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
        int32_t x = win.x;
#if defined(__x86_64__)
        if constexpr (kNetwork && std::is_same_v<T, uint8_t>)
            if (active <= SortNetwork::kMaxKeys) {
                if (net.n != active) net.build(active);
                x = extract_eights_u8(median, rows.get(), active, cursor.get(), net, y, x, win.x + win.width, o, oc,
                                      mrow);
            }
#endif
        for (; x < win.x + win.width; ++x) {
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

// The same code for AVX2 machines (the rank count then takes four keys at a time, and 8-bit
// pixels go eight at a time through a sorting network) and for any other.
template <class T>
[[gnu::target("avx2")]] bool extract_avx2(const MedianFilterImage *median, Plx_Window win, Plx_Image *output,
                                          Plx_Image *output_mask, const char *fn)
{
    return extract_body<T, true>(median, win, output, output_mask, fn);
}

template <class T>
bool extract_baseline(const MedianFilterImage *median, Plx_Window win, Plx_Image *output, Plx_Image *output_mask,
                      const char *fn)
{
    return extract_body<T, false>(median, win, output, output_mask, fn);
}

template <class T>
bool extract(const MedianFilterImage *median, Plx_Window win, Plx_Image *output, Plx_Image *output_mask, const char *fn)
{
    return (plx::cpu::avx2() ? extract_avx2<T> : extract_baseline<T>)(median, win, output, output_mask, fn);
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
