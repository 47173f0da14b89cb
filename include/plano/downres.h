/* Down-resolution: proxies and pyramid levels of plates, with a filter chosen by name.
 *
 *   box       exact halving, the mean of each 2x2 block (plx_image_halve_size)
 *   Gaussian  any reduction ratio, separable Gaussian weights about each output sample
 *   Blackman  integer ratios, a radial (not separable) Blackman-windowed sinc
 *
 * The result's frame offset is the source's scaled by the reduction (rounded down). */
#ifndef PLANO_DOWNRES_H
#define PLANO_DOWNRES_H

#include "pellux/image.h"
#include "plano/plano_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum DownResFilter {
    DOWNRES_FILTER_BOX = 0,
    DOWNRES_FILTER_GAUSSIAN = 1,
    DOWNRES_FILTER_BLACKMAN = 2,
    DOWNRES_FILTER_UNKNOWN = 3
} DownResFilter;

/* The filter a user setting names: the first of "box" or "BOX", "blackman" or "BLACKMAN",
 * "gauss" or "GAUSS" found anywhere in the text (so "Gaussian" is unknown). Unknown or null
 * text gives DOWNRES_FILTER_UNKNOWN with code 12 (32 for null). */
PLANO_API DownResFilter eInterpretFilterTypeString(const char *text);

/* Reduces source to height x width (each nonzero and at most the source's, else code 7).
 * dest: null makes a new image; a zeroed record is formed; a formed one must have the
 * source's format and type and exactly the output size (code 7). Then by filter:
 *   box: the source must be exactly twice the output in both directions (code 7).
 *   Gaussian: pgiDownResImageGaussian with parameter as sigma.
 *   Blackman: parameter is the window's width in source pixels (1 to 65536, else code
 *     32); parameter2 is kept for callers and changes nothing. When the source
 *     is not a whole multiple of the output, its centre is cut to the largest size
 *     divisible by twice the output in both directions; the ratio r must then be the same
 *     whole number in both directions (code 7). Pixel types: unsigned char, unsigned short
 *     and float (code 38). Each output pixel is the normalised sum over the r x r block's
 *     surroundings of sin(pi d / r) / d times the window 0.42 + 0.5 cos(pi t) + 0.08 cos(2 pi t),
 *     t = 2 d / width < 1, d the distance of a source pixel's centre from the block's;
 *     integer results are value * (full + 1) truncated and held to the type's range.
 *   any other value: code 12. */
PLANO_API Plx_Image *pgiDownResImage(const Plx_Image *source, int32_t height, int32_t width, DownResFilter filter,
                                     float parameter, float parameter2, Plx_Image *dest);

/* Gaussian reduction of source to dest's size (dest formed, same format and type, nonzero
 * and at most the source's size: code 7; null dest: code 32); bit and pointer images: code
 * 38. sigma (>= 0 and finite, else code 32) is in output pixels. Per direction, with n the
 * source size and m the output size: output sample i sits at (2i + 1) n / (2m) source pixels
 * and takes 2 trunc(4 s + 0.5) + 1 taps (s = sigma n / m) starting half that count before
 * it, weighted exp(-x^2 / (2 s^2)) by their offset x from it; sizes that do not change use one
 * tap. Taps outside the source are left out and the weights renormalised. Integer types round
 * to nearest. */
PLANO_API Plx_Image *pgiDownResImageGaussian(const Plx_Image *source, float sigma, Plx_Image *dest);

/* The Gaussian weights of one direction, from input to output samples (both nonzero, output
 * at most input: code 32): one float mask per output sample (*count = output), or a single
 * one when input is a whole multiple of output (*count = 1), each of the tap count above.
 * Output sample i reads its first tap at source sample (2i + 1) input / (2 output) - size / 2
 * (integer divisions; it may lie outside the source). Weights are not normalised. Free each
 * mask with plx_mask1D_free and the array with free(). Null on failure (code 5 when the list
 * cannot be allocated). */
PLANO_API Plx_Mask1D **apCreateMasks(uint32_t input, uint32_t output, float sigma, uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif
