// Down-resolution by named filter: the name parser and the entry point that checks the
// request and hands it to the box, Gaussian or Blackman filter.
#include <cmath>
#include <cstring>

#include "common/internal.hpp"
#include "image/downres_internal.hpp"
#include "image/plate_internal.hpp"
#include "plano/downres.h"

namespace {

using namespace plano;

// Checks the kind-specific geometry before anything is allocated, so a refused request
// leaves the caller's destination as it was.
bool check_filter(const Plx_Image *source, int32_t height, int32_t width, DownResFilter filter, float parameter,
                  Plx_Image &window, int32_t &ratio, const char *fn)
{
    // Each kind checks its own rules. Only the Blackman case fills window and ratio; the other
    // kinds leave them as the caller set them.
    switch (filter) {
    case DOWNRES_FILTER_BOX:
        // The box filter needs exactly half the size in both directions, so 640x480 needs 320x240.
        // The error value is the truncated width ratio.
        if (source->width != 2 * width || source->height != 2 * height) {
            PLX_ERR_START_AS(fn, PLX_ERROR_INCOMPATIBLE, "the box filter only halves", source->width / width);
            return false;
        }
        return true;
    case DOWNRES_FILTER_GAUSSIAN:
        return plate::check_value_image(source, fn);
    case DOWNRES_FILTER_BLACKMAN:
        // Written as a negated range test, so a NaN width is refused as well.
        if (!(parameter >= 1.0f && parameter <= 65536.0f)) {
            PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_ARGUMENT, "Blackman width must be in [1, 65536]", 0);
            return false;
        }
        // These three types are the only ones the Blackman filter converts to and from the unit
        // range.
        if (source->type != PLX_TYPE_UCHAR && source->type != PLX_TYPE_USHORT && source->type != PLX_TYPE_FLOAT) {
            PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_PIXEL_TYPE, "Blackman filter: unsupported pixel type", source->type);
            return false;
        }
        // The geometry check may narrow the window to a centred crop. For example, width 1000 to
        // 300 does not divide evenly, so it crops to 600 columns from column 200, giving a ratio
        // of 2.
        return downres::blackman_geometry(source, height, width, window, ratio, fn);
    default:
        PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_TYPE, "unknown filter", filter);
        return false;
    }
}

}  // namespace

extern "C" {

// Matching is by substring and case-sensitive, against only the all-lower and all-upper spellings.
// The first table entry found wins, so text containing both "box" and "gauss" gives the box
// filter.
PLANO_API DownResFilter eInterpretFilterTypeString(const char *text)
{
    if (text == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null text", 0);
        return DOWNRES_FILTER_UNKNOWN;
    }
    struct Name {
        const char *lower, *upper;
        DownResFilter filter;
    };
    static constexpr Name kNames[] = {{"box", "BOX", DOWNRES_FILTER_BOX},
                                      {"blackman", "BLACKMAN", DOWNRES_FILTER_BLACKMAN},
                                      {"gauss", "GAUSS", DOWNRES_FILTER_GAUSSIAN}};
    for (const Name &n : kNames)
        if (std::strstr(text, n.lower) != nullptr || std::strstr(text, n.upper) != nullptr) return n.filter;
    // The rejected text itself is the error message.
    PLX_ERR_START(PLX_ERROR_ILLEGAL_TYPE, text, 0);
    return DOWNRES_FILTER_UNKNOWN;
}

// Every check runs before the destination is acquired. parameter2 is ignored.
PLANO_API Plx_Image *pgiDownResImage(const Plx_Image *source, int32_t height, int32_t width, DownResFilter filter,
                                     float parameter, float /*parameter2*/, Plx_Image *dest)
{
    if (!plate::check_image(source, __func__)) return nullptr;
    // The error value packs both sizes: 100 rows by 200 columns gives 100 * 65536 + 200 = 6553800.
    if (height <= 0 || width <= 0 || height > source->height || width > source->width) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "output size must be nonzero and at most the source's",
                      int64_t(height) * 65536 + width);
        return nullptr;
    }
    Plx_Image window{};
    int32_t ratio = 0;
    if (!check_filter(source, height, width, filter, parameter, window, ratio, __func__)) return nullptr;
    bool made;
    // If the filter later fails, out and made are both passed to release_dest.
    Plx_Image *out = plate::acquire_dest(dest, source->format, source->type, height, width, __func__, made);
    if (out == nullptr) return nullptr;
    bool ok;
    switch (filter) {
    case DOWNRES_FILTER_BOX:
        ok = plx_image_halve_size(source, out) != nullptr;
        // Passes on the error raised by the halving routine.
        if (!ok) PLX_ERR_PASS();
        break;
    case DOWNRES_FILTER_GAUSSIAN:
        ok = downres::gaussian(source, parameter, out, __func__);
        break;
    // Only Blackman can reach here, since check_filter refuses unknown filters.
    default:
        ok = downres::blackman(window, ratio, parameter, out, __func__);
        break;
    }
    if (!ok) {
        plate::release_dest(out, made);
        return nullptr;
    }
    return out;
}

// The output size comes from an existing destination, which must have the source's format and type
// and be no larger than the source. sigma is checked inside gaussian.
PLANO_API Plx_Image *pgiDownResImageGaussian(const Plx_Image *source, float sigma, Plx_Image *dest)
{
    if (!plate::check_value_image(source, __func__)) return nullptr;
    if (dest == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "the destination gives the output size", 0);
        return nullptr;
    }
    if (!plate::check_image(dest, __func__)) return nullptr;
    if (dest->format != source->format || dest->type != source->type || dest->height <= 0 || dest->width <= 0 ||
        dest->height > source->height || dest->width > source->width) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "destination must match the source and be no larger", 0);
        return nullptr;
    }
    return downres::gaussian(source, sigma, dest, __func__) ? dest : nullptr;
}

}  // extern "C"
