// The down-resolution filters behind pgiDownResImage.
#ifndef PLANO_SRC_IMAGE_DOWNRES_INTERNAL_HPP
#define PLANO_SRC_IMAGE_DOWNRES_INTERNAL_HPP

#include <cstdint>

#include "pellux/image.h"

namespace plano::downres {

// Gaussian reduction of source into dest (formed, same format and type, checked sizes).
// Registers failures under function.
bool gaussian(const Plx_Image *source, float sigma, Plx_Image *dest, const char *function);

// The part of source the Blackman filter reduces to height x width, and its whole ratio;
// code 7 under function when the ratio is not the same whole number in both directions.
bool blackman_geometry(const Plx_Image *source, int32_t height, int32_t width, Plx_Image &window, int32_t &ratio,
                       const char *function);
// Reduces the window by ratio into dest (formed to the output size) with a kernel of the
// given width (already checked).
bool blackman(const Plx_Image &window, int32_t ratio, float kernel_width, Plx_Image *dest, const char *function);

}  // namespace plano::downres

#endif
