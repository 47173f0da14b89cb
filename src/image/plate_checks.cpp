// Argument checks and destinations shared by the plate operations.
#include "common/internal.hpp"
#include "image/plate_internal.hpp"

namespace plano::plate {

bool check_value_image(const Plx_Image *image, const char *function)
{
    if (!check_image(image, function)) return false;
    if (image->type != PLX_TYPE_BIT && image->type != PLX_TYPE_POINTER && image->type != PLX_TYPE_NONE) return true;
    PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_PIXEL_TYPE, "not a numeric image", image->type);
    return false;
}

bool check_size(const Plx_Image *image, int32_t height, int32_t width, const char *function)
{
    if (image->height == height && image->width == width) return true;
    // The reported value packs both sizes: height 3, width 5 gives 3 * 65536 + 5 = 196613.
    PLX_ERR_START_AS(function, PLX_ERROR_INCOMPATIBLE, "image size differs", int64_t(image->height) * 65536 + image->width);
    return false;
}

bool check_mask(const Plx_Image *mask, int32_t height, int32_t width, const char *function)
{
    if (!check_image(mask, function)) return false;
    // Either a non-bit type or a non-grey format rejects the mask.
    if (mask->type != PLX_TYPE_BIT || mask->format != PLX_FORMAT_GREY) {
        PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_PIXEL_TYPE, "mask is not a bit image", mask->type);
        return false;
    }
    return check_size(mask, height, width, function);
}

Plx_Image *acquire_dest(Plx_Image *dest, Plx_ImageFormat format, Plx_PixelType type, int32_t height, int32_t width,
                        const char *function, bool &made)
{
    // Cleared first so that every failure path reports false.
    made = false;
    // A null destination, or a record with no pixels and no format, is formed with the requested
    // format, type and size; anything else must already be a usable image.
    if (dest == nullptr || (dest->data == nullptr && dest->format == PLX_FORMAT_NONE)) {
        Plx_Image *image = plx_image_form_gen(dest, format, type, height, width);
        if (image == nullptr) {
            plx_err_register_fileline(function, PLX_ERROR_CALLEE, __FILE__, __LINE__, "", 0);
            return nullptr;
        }
        // Made is true only when the image was allocated from a null destination, so release_dest
        // frees nothing the caller passed in.
        made = dest == nullptr;
        return image;
    }
    if (!check_image(dest, function)) return nullptr;
    // A formed destination must match format and type exactly; size is checked last.
    if (dest->format != format || dest->type != type) {
        PLX_ERR_START_AS(function, PLX_ERROR_INCOMPATIBLE, "destination format or type differs", dest->type);
        return nullptr;
    }
    return check_size(dest, height, width, function) ? dest : nullptr;
}

}  // namespace plano::plate
