// Whole-image conversion through lookup tables, with or without a change of bit depth, and
// the interlaced-field forms. One row step per (source, destination) type pair does the
// arithmetic; one driver checks the request, maps destination rows to source rows and runs
// the step over them.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/internal.hpp"
#include "image/plate_internal.hpp"
#include "plano/colour.h"

namespace {

using namespace plano;

// ---- the row step ----

// A value converted without a table (see colour.h).
template <class S, class D>
inline D plain(S v)
{
    if constexpr (std::is_same_v<S, D>) {
        return v;
    } else if constexpr (std::is_same_v<S, uint8_t> && std::is_same_v<D, uint16_t>) {
        // Shifting left by 8 puts the 8-bit value in the high byte, so 255 becomes 65280 rather
        // than 65535 and 0 stays 0.
        return D(v << 8);
    } else if constexpr (std::is_same_v<S, uint16_t> && std::is_same_v<D, uint8_t>) {
        // Keeps only the high byte, so every value from 65280 to 65535 becomes 255 and 0 to 255
        // becomes 0.
        return D(v >> 8);
    } else if constexpr (std::is_same_v<D, float>) {
        // Integer sources divide by their own maximum, so an 8-bit 255 or a 16-bit 65535 both give
        // exactly 1.0.
        return float(v) / float(std::numeric_limits<S>::max());
    } else if constexpr (std::is_same_v<D, uint8_t>) {
        // Float to 8-bit truncates rather than rounds: 0.5 gives 127.5 and so 127.
        const float x = v * 255.0f;
        // The negated comparison sends NaN as well as zero and negatives to 0.
        if (!(x > 0.0f)) return 0;
        return x >= 255.0f ? 255 : D(x);
    } else {
        // Below 1.0 the 16-bit code is trunc(v * 65536), full scale from 1.0 up.
        if (!(v > 0.0f)) return 0;
        // 0.5 gives 32768, and 0.99999994 gives 65535.996, truncated to 65535, so nothing below
        // 1.0 can overflow the 16-bit range.
        return v >= 1.0f ? 65535 : D(v * 65536.0f);
    }
}

// The entry a source value reads, held inside the table.
template <class S>
inline uint32_t index_of(S v, const ColourLookup &t, uint32_t last)
{
    if constexpr (std::is_floating_point_v<S>) {
        // The split picks which of the table's two offset and scale pairs applies; adding 0.5
        // before truncation picks the nearest entry.
        const S f = v < S(t.split) ? (v - S(t.offset)) * S(t.scale) + S(0.5) : (v - S(t.offset2)) * S(t.scale2) + S(0.5);
        // NaN, zero and anything that maps below the first entry all read entry 0.
        if (!(f > 0)) return 0;
        return f >= S(last) ? last : uint32_t(f);
    } else if constexpr (std::is_signed_v<S>) {
        // Negative values read entry 0; the comparison is done in uint32_t only after the sign has
        // been ruled out.
        return v <= 0 ? 0 : (uint32_t(v) >= last ? last : uint32_t(v));
    } else {
        // A source wider than the table is held to the last entry: a 16-bit value of 5000 in a
        // 4096-entry table reads entry 4095.
        return v >= last ? last : uint32_t(v);
    }
}

// n values of a row; in and out may be the same memory when S and D are the same type.
template <class S, class D>
void step(const void *in, void *out, std::size_t n, const ColourLookup *table)
{
    const S *s = static_cast<const S *>(in);
    D *d = static_cast<D *>(out);
    // Without a table the values go through plain, or are moved unchanged when the types match.
    if (table == nullptr) {
        if constexpr (std::is_same_v<S, D>) {
            // memmove tolerates overlapping rows, and the call is skipped entirely when the row is
            // converted onto itself.
            if (in != out) std::memmove(out, in, n * sizeof(S));
        } else {
            for (std::size_t i = 0; i < n; ++i) d[i] = plain<S, D>(s[i]);
        }
        return;
    }
    // Table entries are stored in the destination type D, so a lookup is a straight copy with no
    // further conversion.
    const D *e = static_cast<const D *>(table->entries);
    // count must be at least 1, which convert checks before any row is run; a count of 0 would
    // wrap last to the largest uint32_t.
    const uint32_t last = table->count - 1;
    for (std::size_t i = 0; i < n; ++i) d[i] = e[index_of(s[i], *table, last)];
}

using StepFn = void (*)(const void *, void *, std::size_t, const ColourLookup *);

// ---- the driver ----

struct Request {
    Plx_PixelType source_type;  // PLX_TYPE_NONE: any numeric type, converted to itself
    Plx_PixelType dest_type;
    // Null means the step is chosen from the source's own type at call time by same_type_step.
    StepFn step;
};

// Builds the table-or-copy step for a type converted to itself; f stays null if the dispatcher
// never runs the lambda.
StepFn same_type_step(Plx_PixelType t)
{
    StepFn f = nullptr;
    plx::dispatch_numeric_type(t, [&](auto tag) { f = &step<decltype(tag), decltype(tag)>; });
    return f;
}

// The source row that destination row r receives (see colour.h for the field layouts).
struct RowMap {
    bool field, swap, doubled;
    uint32_t first;  // the field on top of a doubled destination: 0 even rows, 1 odd rows
    int32_t height;  // the source's
    int32_t operator()(int32_t r) const
    {
        // Without doubling, swap exchanges each pair of rows, 0 with 1 and 2 with 3; otherwise
        // rows map to themselves.
        if (!doubled) return swap ? r ^ 1 : r;
        // The first height destination rows take field first and the rest take the other field.
        const uint32_t f = r < height ? first : 1 - first;
        // Each field row is used twice: with height 4 and first 0, destination rows 0 to 7 read
        // source rows 0, 0, 2, 2, 1, 1, 3, 3.
        return 2 * ((r % height) / 2) + int32_t(f);
    }
    bool identity() const { return !doubled && !swap; }
};

// Treats each image as the byte span from its first row's start to the end of the pixels in its
// last row, then tests whether the two spans intersect.
bool overlap(const Plx_Image *a, const Plx_Image *b)
{
    auto range = [](const Plx_Image *im, uintptr_t &lo, uintptr_t &hi) {
        const std::size_t row = std::size_t(im->width) * plx_image_format_channels(im->format) *
                                plx_image_type_size(im->type);
        lo = uintptr_t(im->data);
        hi = lo + std::size_t(im->height - 1) * std::size_t(im->stride) + row;
    };
    // A null or zero-height image has no span; this must be tested before height - 1 is used in
    // range.
    if (a->data == nullptr || b->data == nullptr || a->height == 0 || b->height == 0) return false;
    uintptr_t alo, ahi, blo, bhi;
    range(a, alo, ahi);
    range(b, blo, bhi);
    // This is a half-open interval test, so two spans that merely touch end to start do not
    // overlap.
    return alo < bhi && blo < ahi;
}

Plx_Image *convert(const Plx_Image *source, bool field, uint32_t parity, Plx_Image *dest, const ColourLookup *table,
                   bool swap, const Request &req, const char *fn)
{
    // The checks run in this order, and each one fails before any destination is acquired.
    if (!plate::check_value_image(source, fn)) return nullptr;
    if (req.source_type != PLX_TYPE_NONE && source->type != req.source_type) {
        PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_PIXEL_TYPE, "source pixel type does not suit this conversion", source->type);
        return nullptr;
    }
    if (source->format == PLX_FORMAT_POINTER) {
        PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_PIXEL_TYPE, "pointer images hold no values", source->type);
        return nullptr;
    }
    // An empty table is refused here because step computes count - 1.
    if (table != nullptr && (table->entries == nullptr || table->count == 0)) {
        PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_ARGUMENT, "empty lookup table", 0);
        return nullptr;
    }
    if (field && source->height % 2 != 0) {
        PLX_ERR_START_AS(fn, PLX_ERROR_INCOMPATIBLE, "fields need an even number of rows", source->height);
        return nullptr;
    }
    // For kSame the destination keeps the source's type; for every other request it takes the
    // fixed destination type of that request.
    const Plx_PixelType dt = req.source_type == PLX_TYPE_NONE ? source->type : req.dest_type;
    const StepFn run = req.step != nullptr ? req.step : same_type_step(source->type);
    // A doubled destination is only possible in field mode; check for it before making
    // the single-height image that every other case takes.
    const bool doubled = field && dest != nullptr && dest->data != nullptr && dest->height == 2 * source->height &&
                         source->height > 0;
    bool made;
    Plx_Image *out = plate::acquire_dest(dest, source->format, dt, doubled ? 2 * source->height : source->height,
                                         source->width, fn, made);
    if (out == nullptr) return nullptr;
    // first is the parity, inverted by swap: parity 1 with no swap gives 1, and parity 1 with swap
    // gives 0.
    const RowMap map{field, swap, doubled, (parity != 0) != swap ? 1u : 0u, source->height};
    // Writing rows onto the memory they are read from is only safe row for row.
    Plx_Image copy{};
    const Plx_Image *from = source;
    // A separate copy is skipped only for an exact in-place identity with the same data, stride
    // and element size, because step reads each value before writing it. A swap or doubling would
    // otherwise read rows that have already been overwritten.
    if (overlap(source, out) && !(map.identity() && out->data == source->data && out->stride == source->stride &&
                                  plx_image_type_size(out->type) == plx_image_type_size(source->type))) {
        if (plx_image_copy_q(source, &copy) == nullptr) {
            // made is passed on so that release_dest can tell whether the destination was acquired
            // here.
            plx_err_register_fileline(fn, PLX_ERROR_CALLEE, __FILE__, __LINE__, "", 0);
            plate::release_dest(out, made);
            return nullptr;
        }
        from = &copy;
    }
    // The step length counts values, not pixels: a 10-pixel RGB row is 30 values.
    const std::size_t n = std::size_t(source->width) * plx_image_format_channels(source->format);
    // The loop runs over the destination's rows, which is twice the source's height when doubled,
    // and map supplies the source row for each one.
    for (int32_t r = 0; r < out->height; ++r) run(plx_image_row(from, map(r)), plx_image_row(out, r), n, table);
    // This runs on every path out of the loop; copy is still the zero-initialised image when no
    // copy was taken.
    plx_image_free(&copy);
    // The destination takes the source's position.
    out->x = source->x;
    out->y = source->y;
    return out;
}

// These are the request for each exported pair: the fixed source and destination types, and the
// step matching them.
constexpr Request kSame{PLX_TYPE_NONE, PLX_TYPE_NONE, nullptr};
constexpr Request k8To16{PLX_TYPE_UCHAR, PLX_TYPE_USHORT, &step<uint8_t, uint16_t>};
constexpr Request k16To8{PLX_TYPE_USHORT, PLX_TYPE_UCHAR, &step<uint16_t, uint8_t>};
constexpr Request k8To32{PLX_TYPE_UCHAR, PLX_TYPE_FLOAT, &step<uint8_t, float>};
constexpr Request k32To8{PLX_TYPE_FLOAT, PLX_TYPE_UCHAR, &step<float, uint8_t>};
constexpr Request k16To32{PLX_TYPE_USHORT, PLX_TYPE_FLOAT, &step<uint16_t, float>};
constexpr Request k32To16{PLX_TYPE_FLOAT, PLX_TYPE_USHORT, &step<float, uint16_t>};

}  // namespace

extern "C" {

// Each use defines two functions. One routes a nonzero field to the field form, adding its own
// name to the error with PLX_ERR_PASS on failure. The field form always runs convert in field
// mode.
#define PLANO_COLOUR_CONVERTERS(name, field_name, request)                                                             \
    PLANO_API Plx_Image *name(const Plx_Image *source, uint32_t field, uint32_t parity, Plx_Image *dest,               \
                              const ColourLookup *table, uint32_t swap)                                                \
    {                                                                                                                  \
        if (field != 0) {                                                                                              \
            Plx_Image *out = field_name(source, parity, dest, table, swap);                                            \
            if (out == nullptr) PLX_ERR_PASS();                                                                        \
            return out;                                                                                                \
        }                                                                                                              \
        return convert(source, false, parity, dest, table, swap != 0, request, __func__);                             \
    }                                                                                                                  \
    PLANO_API Plx_Image *field_name(const Plx_Image *source, uint32_t parity, Plx_Image *dest,                        \
                                    const ColourLookup *table, uint32_t swap)                                          \
    {                                                                                                                  \
        return convert(source, true, parity, dest, table, swap != 0, request, __func__);                              \
    }

PLANO_COLOUR_CONVERTERS(pgiImageConvert, pgiImageConvertField, kSame)
PLANO_COLOUR_CONVERTERS(pgiImageConvertWith8To16BitDepthChange, pgiImageConvertFieldWith8To16BitDepthChange, k8To16)
PLANO_COLOUR_CONVERTERS(pgiImageConvertWith16To8BitDepthChange, pgiImageConvertFieldWith16To8BitDepthChange, k16To8)
PLANO_COLOUR_CONVERTERS(pgiImageConvertWith8To32BitDepthChange, pgiImageConvertFieldWith8To32BitDepthChange, k8To32)
PLANO_COLOUR_CONVERTERS(pgiImageConvertWith32To8BitDepthChange, pgiImageConvertFieldWith32To8BitDepthChange, k32To8)
PLANO_COLOUR_CONVERTERS(pgiImageConvertWith16To32BitDepthChange, pgiImageConvertFieldWith16To32BitDepthChange, k16To32)
PLANO_COLOUR_CONVERTERS(pgiImageConvertWith32To16BitDepthChange, pgiImageConvertFieldWith32To16BitDepthChange, k32To16)
#undef PLANO_COLOUR_CONVERTERS

PLANO_API Plx_Image *pgiImageConvertInPlace(Plx_Image *image, uint32_t field, uint32_t parity,
                                            const ColourLookup *table, uint32_t swap)
{
    // The image is also the destination, so its height always equals the source's and doubling
    // never applies. kSame keeps its type, and any swap forces a copy.
    if (image == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null image", 0);
        return nullptr;
    }
    return convert(image, field != 0, parity, image, table, swap != 0, kSame, __func__);
}

}  // extern "C"
