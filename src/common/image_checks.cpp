// The image argument checks every subsystem makes.
#include "common/internal.hpp"
#include "pellux/error.h"

namespace plano {

bool check_image(const Plx_Image *image, const char *function)
{
    // A zero width or height may come with null data; negative sizes always fail.
    if (image != nullptr && image->width >= 0 && image->height >= 0 &&
        (image->data != nullptr || image->width == 0 || image->height == 0))
        return true;
    PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_ARGUMENT, "null or unformed image", 0);
    return false;
}

namespace {

// Byte span [lo, hi) covered by an image's rows; empty images cover nothing.
void pixel_span(const Plx_Image *im, uintptr_t *lo, uintptr_t *hi)
{
    *lo = *hi = 0;
    if (im->data == nullptr || im->width <= 0 || im->height <= 0) return;
    const uintptr_t base = reinterpret_cast<uintptr_t>(im->data);
    // The stride may be negative: with height 3 and stride -100, last = -200, so the span runs
    // from base - 200 to base + row.
    const intptr_t last = static_cast<intptr_t>(im->height - 1) * im->stride;
    const uintptr_t row = static_cast<uintptr_t>(im->width) * plx_image_format_channels(im->format) *
                          plx_image_type_size(im->type);
    *lo = last < 0 ? base + last : base;
    *hi = (last < 0 ? base : base + last) + row;
}

}  // namespace

bool share_pixels(const Plx_Image *a, const Plx_Image *b)
{
    uintptr_t alo, ahi, blo, bhi;
    pixel_span(a, &alo, &ahi);
    pixel_span(b, &blo, &bhi);
    // Half-open spans overlap when each starts before the other ends; an empty span (lo = hi = 0)
    // overlaps nothing.
    return alo < ahi && blo < bhi && alo < bhi && blo < ahi;
}

}  // namespace plano
