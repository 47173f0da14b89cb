// Helpers shared by the engine's source files.
#ifndef PLANO_SRC_COMMON_INTERNAL_HPP
#define PLANO_SRC_COMMON_INTERNAL_HPP

#include "pellux/detail/util.hpp"
#include "pellux/image.h"
#include "plano/plano_base.h"

namespace plano {

// Registers code 32 under function when image is null or has no pixels while claiming a
// size; images of size 0 pass.
bool check_image(const Plx_Image *image, const char *function = __builtin_FUNCTION());
// True when the pixel memory of a and b overlaps (images without pixels share nothing).
bool share_pixels(const Plx_Image *a, const Plx_Image *b);

}  // namespace plano

#endif
