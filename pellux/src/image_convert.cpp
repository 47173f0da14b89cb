// Converting pixels between formats and pixel types: the row converter every copying
// operation goes through, window copies, channel extraction and whole-image conversion.
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "image_internal.hpp"
#include "image_ops.hpp"
#include "pellux/detail/cpu.hpp"
#include "pellux/detail/pixel_traits.hpp"

namespace plx {

namespace {

// Tag of the bit pixel type for the templates below.
struct Bit {};

// Calls f(T{}) for the C++ type of any value-carrying pixel type, bits included.
template <class F>
void dispatch_value_type(Plx_PixelType type, F &&f)
{
    // Bits have no numeric C++ type, so they get the Bit tag here; every other type is left to
    // dispatch_numeric_type to map onto its C++ type.
    if (type == PLX_TYPE_BIT)
        f(Bit{});
    else
        dispatch_numeric_type(type, f);
}

// Full scale of a type, and whether conversions rescale it (see image.h).
double type_scale(Plx_PixelType t)
{
    // s keeps 1.0 if the dispatch never calls the lambda, which is how bits come out with a full
    // scale of 1.
    double s = 1.0;
    dispatch_numeric_type(t, [&](auto v) { s = PixelTraits<decltype(v)>::scale; });
    return s;
}
bool type_normalised(Plx_PixelType t)
{
    bool n = true;  // bits: 1 is full scale, like the floating types
    dispatch_numeric_type(t, [&](auto v) { n = PixelTraits<decltype(v)>::normalised; });
    return n;
}

// Reads n pixels from column col into out as doubles, interleaved as in the row (n * channels
// values). A bit row yields one value per pixel, 0.0 or 1.0, and ignores channels.
template <class T>
void unpack(const void *row, int32_t col, int32_t n, uint32_t channels, double *out)
{
    if constexpr (std::is_same_v<T, Bit>) {
        (void)channels;
        const uint32_t *w = static_cast<const uint32_t *>(row);
        // Bits are addressed by absolute pixel index into the row's words, so col need not fall on
        // a word boundary.
        for (int32_t i = 0; i < n; ++i) out[i] = get_bit(w, int64_t{col} + i) ? 1.0 : 0.0;
    } else {
        const T *p = static_cast<const T *>(row) + static_cast<std::size_t>(col) * channels;
        std::size_t m = static_cast<std::size_t>(n) * channels;
        for (std::size_t i = 0; i < m; ++i) out[i] = static_cast<double>(p[i]);
    }
}

// The inverse of unpack: each value is scaled by num / den, saturated into T and written from
// column col on.
template <class T>
void pack(const double *in, double num, double den, int32_t n, uint32_t channels, void *row, int32_t col)
{
    if constexpr (std::is_same_v<T, Bit>) {
        (void)channels;
        // A bit is the value rounded to 0 or 1: set from half of full scale upwards.
        uint32_t *w = static_cast<uint32_t *>(row);
        int32_t i = 0;
        while (i < n) {
            int64_t pos = int64_t{col} + i;
            // Each run stops at a word boundary. For example, col = 30 and n = 40 give runs of 2
            // bits (positions 30 and 31), then 32 bits, then 6 bits, so no run crosses a word.
            int32_t count = 32 - static_cast<int32_t>(pos & 31);
            if (count > n - i) count = n - i;
            uint32_t bits = 0;
            for (int32_t k = 0; k < count; ++k)
                bits |= static_cast<uint32_t>(in[i + k] * num / den >= 0.5) << k;
            put_bits(w, pos, bits, count);
            i += count;
        }
    } else {
        T *p = static_cast<T *>(row) + static_cast<std::size_t>(col) * channels;
        std::size_t m = static_cast<std::size_t>(n) * channels;
        // Multiplying before dividing keeps exact what can be: 51 / 255 is the double
        // nearest 0.2, which 51 * (1 / 255) is not.
        if (num == den) {
            // Equal scales skip the multiply and the divide per element.
            for (std::size_t i = 0; i < m; ++i) p[i] = saturate<T>(in[i]);
        } else {
            for (std::size_t i = 0; i < m; ++i) p[i] = saturate<T>(in[i] * num / den);
        }
    }
}

// Where each role sits in a format's pixel; -1 when the format has no such channel.
struct Layout {
    // Vector formats leave every role at -1 and set vec instead.
    int8_t grey = -1, alpha = -1, r = -1, g = -1, b = -1;
    int8_t vec = 0;  // components of a vector field
};

Layout layout_of(Plx_ImageFormat f)
{
    // Formats not named in the switch keep every role at -1 and vec at 0.
    Layout l;
    switch (f) {
    case PLX_FORMAT_GREY: l.grey = 0; break;
    case PLX_FORMAT_GREY_ALPHA: l.grey = 0; l.alpha = 1; break;
    case PLX_FORMAT_RGB: l.r = 0; l.g = 1; l.b = 2; break;
    case PLX_FORMAT_RGBA: l.r = 0; l.g = 1; l.b = 2; l.alpha = 3; break;
    case PLX_FORMAT_BGR: l.b = 0; l.g = 1; l.r = 2; break;
    case PLX_FORMAT_BGRA: l.b = 0; l.g = 1; l.r = 2; l.alpha = 3; break;
    case PLX_FORMAT_VECTOR2D: l.vec = 2; break;
    case PLX_FORMAT_VECTOR3D: l.vec = 3; break;
    default: break;
    }
    return l;
}

// Rec. 709 weights, the same as plx_rgb_to_luminance.
constexpr double kLumaR = 0.2126, kLumaG = 0.7152, kLumaB = 0.0722;

// One colour pixel's grey as float, with the row converter's arithmetic.
template <class S>
float grey_float(const S *p, const Layout &s, bool rescale, double num, double den)
{
    // The weighted sum is formed in double as (r + g) + b and rescaled before it is saturated to
    // float. RowConverter::convert and pack use the same order, so both paths give the same float.
    const double v = kLumaR * double(p[s.r]) + kLumaG * double(p[s.g]) + kLumaB * double(p[s.b]);
    return saturate<float>(rescale ? v * num / den : v);
}

// Colour rows to grey float, the conversion every tracked frame goes through: the row
// converter's arithmetic, value for value, without its rows of doubles in between.
template <class S>
void colour_to_grey_float(const Plx_Image *source, Plx_Window window, Plx_Image *dest)
{
    const Layout s = layout_of(source->format);
    const uint32_t channels = plx_image_format_channels(source->format);
    const double num = type_scale(PLX_TYPE_FLOAT), den = type_scale(source->type);
    // This mirrors set_types and pack: scaling happens only for a normalised source type, and only
    // when the float scale and the source scale differ.
    const bool rescale = type_normalised(source->type) && num != den;
    for (int32_t r = 0; r < window.height; ++r) {
        // window.x counts pixels, so the element offset into the row is window.x * channels.
        const S *p = static_cast<const S *>(plx_image_row(source, window.y + r)) + std::size_t(window.x) * channels;
        float *o = static_cast<float *>(plx_image_row(dest, r));
        for (int32_t i = 0; i < window.width; ++i, p += channels) o[i] = grey_float(p, s, rescale, num, den);
    }
}

#if defined(__x86_64__)
// Channel c of four pixels of C channels, as doubles.
template <class S, uint32_t C>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d four_of(const S *p, int8_t c)
{
    // Float channels widen to double exactly. Integer channels pass through signed 32-bit lanes,
    // which hold every unsigned char and unsigned short value exactly.
    if constexpr (std::is_same_v<S, float>)
        return _mm256_cvtps_pd(_mm_setr_ps(p[c], p[C + c], p[2 * C + c], p[3 * C + c]));
    else
        return _mm256_cvtepi32_pd(_mm_setr_epi32(p[c], p[C + c], p[2 * C + c], p[3 * C + c]));
}

// The same, four pixels at a time: the same double operations in the same order, so the same
// bits (no fused multiply-add), and saturate<float>'s clamping of finite values past float's
// range as blends.
template <class S, uint32_t C>
[[gnu::target("avx2")]] void colour_to_grey_float_avx2(const Plx_Image *source, Plx_Window window, Plx_Image *dest)
{
    const Layout s = layout_of(source->format);
    const double num = type_scale(PLX_TYPE_FLOAT), den = type_scale(source->type);
    const bool rescale = type_normalised(source->type) && num != den;
    const __m256d kr = _mm256_set1_pd(kLumaR), kg = _mm256_set1_pd(kLumaG), kb = _mm256_set1_pd(kLumaB);
    const __m256d vnum = _mm256_set1_pd(num), vden = _mm256_set1_pd(den);
    const __m256d fmax = _mm256_set1_pd(FLT_MAX), dmax = _mm256_set1_pd(DBL_MAX);
    for (int32_t r = 0; r < window.height; ++r) {
        const S *p = static_cast<const S *>(plx_image_row(source, window.y + r)) + std::size_t(window.x) * C;
        float *o = static_cast<float *>(plx_image_row(dest, r));
        int32_t i = 0;
        for (; i + 4 <= window.width; i += 4, p += 4 * C) {
            // The adds are associated as in grey_float and use separate mul and add instructions
            // rather than fused ones, so each lane matches the scalar result bit for bit.
            __m256d v = _mm256_add_pd(
                _mm256_add_pd(_mm256_mul_pd(kr, four_of<S, C>(p, s.r)), _mm256_mul_pd(kg, four_of<S, C>(p, s.g))),
                _mm256_mul_pd(kb, four_of<S, C>(p, s.b)));
            // This multiplies and then divides, not multiplying by a precomputed ratio, for the
            // exactness reason given in pack.
            if (rescale) v = _mm256_div_pd(_mm256_mul_pd(v, vnum), vden);
            // Only float sources can exceed float's range; sums of integer channels stay far
            // inside it.
            if constexpr (std::is_same_v<S, float>) {
                // mag is |v| with the sign bit cleared. past selects finite lanes beyond FLT_MAX,
                // and those become FLT_MAX with v's sign, so the narrowing cannot make them
                // infinite. Infinities and NaN fail one of the comparisons and pass through
                // unchanged.
                const __m256d mag = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
                const __m256d past = _mm256_and_pd(_mm256_cmp_pd(mag, fmax, _CMP_GT_OQ), _mm256_cmp_pd(mag, dmax, _CMP_LE_OQ));
                v = _mm256_blendv_pd(v, _mm256_or_pd(_mm256_and_pd(v, _mm256_set1_pd(-0.0)), fmax), past);
            }
            _mm_storeu_ps(o + i, _mm256_cvtpd_ps(v));
        }
        // The last width % 4 pixels, or every pixel of a row narrower than four, take the scalar
        // path.
        for (; i < window.width; ++i, p += C) o[i] = grey_float(p, s, rescale, num, den);
    }
}
#endif

// Colour to grey float through the AVX2 rows where the machine has them.
template <class S>
void colour_to_grey_float_any(const Plx_Image *source, Plx_Window window, Plx_Image *dest)
{
#if defined(__x86_64__)
    if (plx::cpu::avx2()) {
        // The only caller has already limited the source to the four colour formats, so 3 channels
        // means RGB or BGR and anything else means the four-channel alpha formats.
        if (plx_image_format_channels(source->format) == 3) return colour_to_grey_float_avx2<S, 3>(source, window, dest);
        return colour_to_grey_float_avx2<S, 4>(source, window, dest);
    }
#endif
    colour_to_grey_float<S>(source, window, dest);
}

bool is_colour(Plx_ImageFormat f)
{
    // Only formats with r, g and b count; grey-alpha and vector formats do not.
    return f == PLX_FORMAT_RGB || f == PLX_FORMAT_RGBA || f == PLX_FORMAT_BGR || f == PLX_FORMAT_BGRA;
}

}  // namespace

// num_ and den_ are set only when both types are normalised; otherwise they keep their earlier
// values.
void RowConverter::set_types(Plx_PixelType st, Plx_PixelType dt)
{
    dispatch_value_type(st, [&](auto v) { unpack_ = &unpack<decltype(v)>; });
    dispatch_value_type(dt, [&](auto v) { pack_ = &pack<decltype(v)>; });
    if (type_normalised(st) && type_normalised(dt)) {
        num_ = type_scale(dt);
        den_ = type_scale(st);
    }
}

// Builds, per destination channel, how to obtain it from a source pixel. Kind 0 copies source
// channel src, kind 1 takes luminance from r, g and b, and kind 2 writes the constant value.
RowConverter::RowConverter(const Plx_Image *source, const Plx_Image *dest)
{
    set_types(source->type, dest->type);
    src_channels_ = plx_image_format_channels(source->format);
    dst_channels_ = plx_image_format_channels(dest->format);
    identity_ = source->format == dest->format;
    // Equal formats need no per-channel plan, because convert then packs the unpacked values
    // directly.
    if (identity_) return;
    Layout s = layout_of(source->format), d = layout_of(dest->format);
    bool s_colour = s.r >= 0;
    // The missing alpha is the destination's full scale, expressed in source units because
    // the packing step rescales every value by num_ / den_.
    double full = type_scale(dest->type) * den_ / num_;
    for (uint32_t c = 0; c < dst_channels_; ++c) {
        Op &op = op_[c];
        int8_t ch = static_cast<int8_t>(c);
        op.kind = 0;
        // A vector destination takes components by index and zero-fills any the source lacks. A
        // non-vector source has vec 0, so every component of such a destination becomes 0.
        if (d.vec > 0) {
            if (ch < s.vec) op.src = ch;
            else { op.kind = 2; op.value = 0.0; }
        } else if (ch == d.alpha) {
            if (s.alpha >= 0) op.src = s.alpha;
            else { op.kind = 2; op.value = full; }
        } else if (ch == d.grey) {
            if (s.grey >= 0) op.src = s.grey;
            else { op.kind = 1; op.r = s.r; op.g = s.g; op.b = s.b; }
        } else {
            // For a colour channel, a colour source supplies the same role, while a grey source
            // has its grey replicated into r, g and b.
            int8_t same = ch == d.r ? s.r : ch == d.g ? s.g : s.b;
            op.src = s_colour ? same : s.grey;
        }
    }
}

// One output channel is copied from source channel channel, with no layout logic. For a
// single-channel source identity_ is set, so convert skips the rearranging step.
RowConverter::RowConverter(const Plx_Image *source, uint32_t channel, const Plx_Image *dest)
{
    set_types(source->type, dest->type);
    src_channels_ = plx_image_format_channels(source->format);
    dst_channels_ = 1;
    identity_ = src_channels_ == 1;
    op_[0].kind = 0;
    op_[0].src = static_cast<int8_t>(channel);
}

// Converts n pixels from row sr, column sc of source into row dr, column dc of dest. scratch holds
// in at offset 0 and out at 4 * n, so it needs 8 * n doubles, room for up to four channels each.
void RowConverter::convert(const Plx_Image *source, int32_t sr, int32_t sc, Plx_Image *dest,
                           int32_t dr, int32_t dc, int32_t n, double *scratch) const
{
    double *in = scratch;
    double *out = scratch + 4 * static_cast<std::size_t>(n);
    unpack_(plx_image_row(source, sr), sc, n, src_channels_, in);
    const double *result = in;
    if (!identity_) {
        const uint32_t si = src_channels_, di = dst_channels_;
        for (uint32_t c = 0; c < di; ++c) {
            const Op &op = op_[c];
            double *o = out + c;
            if (op.kind == 0) {
                const double *p = in + op.src;
                // o steps through destination pixels di values apart and p through source pixels
                // si apart, so each op fills one interleaved channel of the chunk.
                for (int32_t i = 0; i < n; ++i) o[i * di] = p[i * si];
            } else if (op.kind == 1) {
                const double *pr = in + op.r, *pg = in + op.g, *pb = in + op.b;
                for (int32_t i = 0; i < n; ++i)
                    o[i * di] = kLumaR * pr[i * si] + kLumaG * pg[i * si] + kLumaB * pb[i * si];
            } else {
                for (int32_t i = 0; i < n; ++i) o[i * di] = op.value;
            }
        }
        result = out;
    }
    pack_(result, num_, den_, n, dst_channels_, plx_image_row(dest, dr), dc);
}

// Copies the window into dest starting at row 0 and column 0, converting where formats or types
// differ, so dest must be at least the window's size. It returns true on every path, and an empty
// window copies nothing.
bool copy_window_converted(const Plx_Image *source, Plx_Window window, Plx_Image *dest)
{
    if (window.width <= 0 || window.height <= 0) return true;
    if (source->format == dest->format && source->type == dest->type) {
        // Bit rows go through copy_bits because window.x need not fall on a word boundary, which
        // whole-word memcpy could not handle.
        if (source->type == PLX_TYPE_BIT) {
            for (int32_t r = 0; r < window.height; ++r)
                copy_bits(bit_row(source, window.y + r), window.x, bit_row(dest, r), 0, window.width);
            return true;
        }
        std::size_t px = static_cast<std::size_t>(plx_image_format_channels(source->format)) *
                         plx_image_type_size(source->type);
        for (int32_t r = 0; r < window.height; ++r)
            std::memcpy(plx_image_row(dest, r),
                        static_cast<const char *>(plx_image_row(source, window.y + r)) + window.x * px,
                        static_cast<std::size_t>(window.width) * px);
        return true;
    }
    // Colour to grey float takes a dedicated path that bypasses RowConverter; other source types
    // fall through to the general converter.
    if (is_colour(source->format) && dest->format == PLX_FORMAT_GREY && dest->type == PLX_TYPE_FLOAT) {
        switch (source->type) {
        case PLX_TYPE_UCHAR: colour_to_grey_float_any<unsigned char>(source, window, dest); return true;
        case PLX_TYPE_USHORT: colour_to_grey_float_any<unsigned short>(source, window, dest); return true;
        case PLX_TYPE_FLOAT: colour_to_grey_float_any<float>(source, window, dest); return true;
        default: break;
        }
    }
    // Rows go through a fixed scratch in chunks, so conversion never needs the heap.
    constexpr int32_t kChunk = 256;
    // 8 * kChunk doubles is the space convert needs for a chunk of kChunk pixels.
    std::array<double, 8 * kChunk> scratch;
    RowConverter conv(source, dest);
    // Wide rows are converted in pieces: a width of 600 gives chunks of 256, 256 and 88 pixels at
    // columns 0, 256 and 512.
    for (int32_t r = 0; r < window.height; ++r)
        for (int32_t c = 0; c < window.width; c += kChunk) {
            int32_t n = window.width - c < kChunk ? window.width - c : kChunk;
            conv.convert(source, window.y + r, window.x + c, dest, r, c, n, scratch.data());
        }
    return true;
}

}  // namespace plx

extern "C" {

// Copies one channel into a grey image of the given type, using the source's type when it is
// PLX_TYPE_NONE. dest is reused or created through acquire_dest, and the function returns the
// image written, or null on error.
PLX_API Plx_Image *plx_image_extract_channel_q(const Plx_Image *source, uint32_t channel,
                                               Plx_PixelType type, Plx_Image *dest)
{
    if (!plx::check_value_image(source, __func__)) return nullptr;
    if (channel >= plx_image_format_channels(source->format)) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "no such channel", channel);
        return nullptr;
    }
    if (type == PLX_TYPE_NONE) type = source->type;
    if (!plx::check_format_type(PLX_FORMAT_GREY, type, __func__)) return nullptr;
    if (dest == source) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "dest is the source", 0);
        return nullptr;
    }
    bool made;
    Plx_Image *out = plx::acquire_dest(dest, PLX_FORMAT_GREY, type, source->height, source->width,
                                       __func__, made);
    if (out == nullptr) return nullptr;
    // The same chunked scratch scheme as copy_window_converted, here over the whole image.
    constexpr int32_t kChunk = 256;
    std::array<double, 8 * kChunk> scratch;
    plx::RowConverter conv(source, channel, out);
    for (int32_t r = 0; r < source->height; ++r)
        for (int32_t c = 0; c < source->width; c += kChunk) {
            int32_t n = source->width - c < kChunk ? source->width - c : kChunk;
            conv.convert(source, r, c, out, r, c, n, scratch.data());
        }
    out->x = source->x;
    out->y = source->y;
    return out;
}

// PLX_FORMAT_NONE and PLX_TYPE_NONE keep the source's format and type. check_conversion rejects
// unsupported pairs before any destination is acquired, and the whole image then goes through
// copy_window_converted.
PLX_API Plx_Image *plx_image_convert_q(const Plx_Image *source, Plx_ImageFormat format,
                                       Plx_PixelType type, Plx_Image *dest)
{
    if (!plx::check_image(source, __func__)) return nullptr;
    if (format == PLX_FORMAT_NONE) format = source->format;
    if (type == PLX_TYPE_NONE) type = source->type;
    if (!plx::check_conversion(source->format, source->type, format, type, __func__)) return nullptr;
    if (dest == source) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "dest is the source", 0);
        return nullptr;
    }
    bool made;
    Plx_Image *out = plx::acquire_dest(dest, format, type, source->height, source->width, __func__, made);
    if (out == nullptr) return nullptr;
    plx::copy_window_converted(source, Plx_Window{0, 0, source->width, source->height}, out);
    out->x = source->x;
    out->y = source->y;
    return out;
}

}  // extern "C"
