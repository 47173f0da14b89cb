// The 2-3 chamfer distance map of a mask: how far each set pixel lies inside the mask.
// Two raster passes (forward with the upper and left neighbours, backward with the lower
// and right ones) give the exact 2-3 chamfer distance; outside the image counts as outside
// the mask, so a mask that fills its image still grows inward from the image's edge.
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "plano/track_correlation.h"
#include "track/track_pixels_internal.hpp"

namespace {

using namespace plano::track;

constexpr uint16_t kUnreached = 65535;
constexpr uint16_t kLargest = 65534;

// Distances stay in 16 bits with saturating steps: anything at 65534 or past it is 65534.
inline uint16_t step(uint16_t from, uint16_t by) { return uint16_t(std::min<uint32_t>(from + uint32_t(by), kLargest)); }

#if defined(__SSE2__)
// Unsigned 16-bit minimum in SSE2: a - (a -sat b).
inline __m128i min16(__m128i a, __m128i b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
#endif

// A row's candidates from the row behind it (padded with a zero on either side, the image's
// outside): d = min(d, straight + 2, either diagonal + 3, 65534).
void from_behind(uint16_t *d, const uint16_t *b, int32_t w)
{
    int32_t c = 0;
#if defined(__SSE2__)
    const __m128i two = _mm_set1_epi16(2), three = _mm_set1_epi16(3), largest = _mm_set1_epi16(int16_t(kLargest));
    for (; c + 8 <= w; c += 8) {
        auto at = [&](int32_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + c + i)); };
        __m128i v = min16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(d + c)), largest);
        v = min16(v, _mm_adds_epu16(at(0), two));
        v = min16(v, _mm_adds_epu16(at(-1), three));
        v = min16(v, _mm_adds_epu16(at(1), three));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + c), v);
    }
#endif
    for (; c < w; ++c) d[c] = std::min({d[c], step(b[c], 2), step(b[c - 1], 3), step(b[c + 1], 3), kLargest});
}

#if defined(__SSE2__)
// One doubling step of the scan along eight pixels: each against the one N pixels before it
// in the run's direction, plus 2N; a pixel with none that far back within the eight is
// offered the unreached value.
template <int N>
__m128i scan_step(__m128i x, bool forward)
{
    const __m128i all = _mm_set1_epi16(-1);
    const __m128i before = forward ? _mm_or_si128(_mm_bslli_si128(x, 2 * N), _mm_bsrli_si128(all, 16 - 2 * N))
                                   : _mm_or_si128(_mm_bsrli_si128(x, 2 * N), _mm_bslli_si128(all, 16 - 2 * N));
    return min16(x, _mm_adds_epu16(before, _mm_set1_epi16(int16_t(2 * N))));
}
#endif

// The run along a row: d[c] = min(d[c], the pixel before it + 2), forwards (left to right) or
// backwards, from the image's outside (0) before the first pixel. Eight pixels at a time with
// SSE2: a minimum scan over the eight in three doubling steps, then the carry from the
// pixels before them.
void along(uint16_t *d, int32_t w, bool forward)
{
    int32_t done = 0;
    uint16_t carry = 0;  // the last pixel finished, or the outside
#if defined(__SSE2__)
    const __m128i ramp = forward ? _mm_setr_epi16(2, 4, 6, 8, 10, 12, 14, 16) : _mm_setr_epi16(16, 14, 12, 10, 8, 6, 4, 2);
    const __m128i largest = _mm_set1_epi16(int16_t(kLargest));
    for (; done + 8 <= w; done += 8) {
        __m128i *at = reinterpret_cast<__m128i *>(forward ? d + done : d + w - done - 8);
        __m128i x = scan_step<4>(scan_step<2>(scan_step<1>(_mm_loadu_si128(at), forward), forward), forward);
        x = min16(min16(x, _mm_adds_epu16(_mm_set1_epi16(int16_t(carry)), ramp)), largest);
        _mm_storeu_si128(at, x);
        carry = uint16_t(forward ? _mm_extract_epi16(x, 7) : _mm_extract_epi16(x, 0));
    }
#endif
    for (; done < w; ++done) {
        uint16_t &v = d[forward ? done : w - 1 - done];
        v = carry = std::min(v, step(carry, 2));
    }
}

}  // namespace

extern "C" {

PLANO_API Plx_Bool bImageChamferMap(const Plx_Image *mask, Plx_Image *distance)
{
    if (mask == nullptr || distance == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null mask or distance image", 0);
        return 0;
    }
    if (mask->type != PLX_TYPE_BIT) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_PIXEL_TYPE, "the mask must be a bit image", mask->type);
        return 0;
    }
    if (distance == mask) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "the distance image cannot be the mask", 0);
        return 0;
    }
    const int32_t h = mask->height, w = mask->width;
    if (!plx_image_set_gen(distance, PLX_FORMAT_GREY, PLX_TYPE_USHORT, h, w)) {
        PLX_ERR_PASS();
        return 0;
    }
    distance->x = mask->x;
    distance->y = mask->y;
    auto row = [&](int32_t r) { return static_cast<uint16_t *>(plx_image_row(distance, r)); };
    // Set pixels start unreached, a 32-pixel word at a time where it is all set or all clear.
    for (int32_t r = 0; r < h; ++r) {
        const uint32_t *bits = bit_row(mask, r);
        uint16_t *d = row(r);
        for (int32_t c = 0; c < w; c += 32) {
            const int32_t n = std::min<int32_t>(32, w - c);
            const uint32_t word = bits[c >> 5], all = n == 32 ? ~0u : (1u << n) - 1u;
            if ((word & all) == all || (word & all) == 0)
                std::fill(d + c, d + c + n, word & 1u ? kUnreached : uint16_t(0));
            else
                for (int32_t i = 0; i < n; ++i) d[c + i] = (word >> i) & 1u ? kUnreached : uint16_t(0);
        }
    }
    // Each pass takes a row's three neighbours in the row behind it first, all at once (the
    // row behind is final), then runs along the row for the neighbour before it. A clear
    // pixel stays 0 through every minimum.
    plx::HeapPtr<uint16_t> behind_row(PLX_ALLOC(uint16_t, size_t(w) + 2));
    if (!behind_row) return 0;
    uint16_t *const behind = behind_row.get();
    auto pass = [&](int32_t r, bool forward) {
        uint16_t *d = row(r);
        from_behind(d, behind + 1, w);
        along(d, w, forward);
        std::copy(d, d + w, behind + 1);
    };
    if (w > 0) {
        std::fill(behind, behind + w + 2, uint16_t(0));
        for (int32_t r = 0; r < h; ++r) pass(r, true);
        std::fill(behind, behind + w + 2, uint16_t(0));
        for (int32_t r = h - 1; r >= 0; --r) pass(r, false);
    }
    return 1;
}

}  // extern "C"
