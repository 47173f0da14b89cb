// Helpers shared by the plate operations (colour tables and conversion, down-resolution,
// median images): argument checks, destination images, and the numeric pixel dispatch.
#ifndef PLANO_SRC_IMAGE_PLATE_INTERNAL_HPP
#define PLANO_SRC_IMAGE_PLATE_INTERNAL_HPP

#include <cstdint>

#include "common/internal.hpp"
#include "pellux/detail/pixel_traits.hpp"
#include "pellux/detail/util.hpp"
#include "pellux/error.h"
#include "pellux/image.h"

namespace plano::plate {

using plano::check_image;
// check_image, then a pixel type that carries numbers (not bits or pointers): code 38.
bool check_value_image(const Plx_Image *image, const char *function);
// check_image, then a grey bit image (code 38) of height x width (code 7).
bool check_mask(const Plx_Image *mask, int32_t height, int32_t width, const char *function);
// Registers code 7 under function unless image has the given height and width.
bool check_size(const Plx_Image *image, int32_t height, int32_t width, const char *function);

// The destination of an operation that makes an image of a known format, type and size:
// null makes a new image (made = true), a zeroed record (no pixels, no format) is formed, and
// a formed image must already have that format, type and size (code 7 under function).
// Returns null after registering the failure.
Plx_Image *acquire_dest(Plx_Image *dest, Plx_ImageFormat format, Plx_PixelType type, int32_t height, int32_t width,
                        const char *function, bool &made);
// Frees what acquire_dest made when the operation then fails.
inline void release_dest(Plx_Image *image, bool made)
{
    if (made) plx_image_free(image);
}

// floor(offset * num / den): a frame offset carried through a change of scale.
inline int32_t scale_offset(int32_t offset, int64_t num, int64_t den)
{
    const int64_t p = int64_t(offset) * num;
    return int32_t(p >= 0 ? p / den : -((-p + den - 1) / den));
}

}  // namespace plano::plate

#endif
