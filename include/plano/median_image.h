/* Median-filter images: clean plates as the per-pixel median of aligned frames.
 *
 * The host warps frames into one view and accumulates them; each pixel collects the RGB
 * triples the frames offer there, optionally rejecting a frame's pixel where two comparison
 * images disagree. Extraction writes, per pixel, the median sample: the samples ordered by
 * squared RGB magnitude (equal magnitudes: the later frame first), the one at position
 * count / 2 from 0 (with an even count the upper of the middle two).
 *
 * Pixel types: unsigned char, unsigned short and float; frames and outputs are RGB or RGBA
 * (alpha is never stored, and left as it was in the output). Samples are kept per frame in
 * one block each, so accumulating costs no allocation per pixel. */
#ifndef PLANO_MEDIAN_IMAGE_H
#define PLANO_MEDIAN_IMAGE_H

#include "pellux/image.h"
#include "plano/plano_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MedianFilterImage MedianFilterImage;

/* An empty median image of height x width (not negative: code 32) for up to capacity frames
 * (1 to 2^29: code 32 otherwise). Other pixel types: code 38. */
PLANO_API MedianFilterImage *pCreateMedianFilterImage(int32_t height, int32_t width, Plx_PixelType type,
                                                      uint32_t capacity);

/* Adds one frame of the median image's size (code 7) and pixel type (code 7), RGB or RGBA
 * (code 39). mask (optional): a bit image of that size (codes 38, 7) whose set pixels are the
 * ones taken; an empty mask adds nothing and succeeds. A full median image fails with code
 * 7. threshold t becomes a limit in the type's units (8-bit: 0 below 0, 255 from 1, else
 * trunc(256 t) mod 256; 16-bit the same with 65536; float: t itself); when 3 t^2 is positive,
 * a pixel whose squared RGB distance between comparison images a and b (both then needed:
 * code 32; the frame's size, type (code 7) and an RGB or RGBA format (code 39)) reaches it is
 * rejected. A failure adds nothing. */
PLANO_API Plx_Bool bAccumulateMedianFilterImage(MedianFilterImage *median, const Plx_Image *frame,
                                                const Plx_Image *mask, const Plx_Image *a, const Plx_Image *b,
                                                float threshold);

/* Writes the median of every pixel of the window (optional, inside the image: code 32; null
 * for the whole image) that has samples into output, an RGB or RGBA image (code 39) of the
 * median image's pixel type (code 38 for an unsupported type, 7 for another) and size (code
 * 7). Pixels without samples are left as they are. output_mask (optional), a bit image of
 * the same size (codes 38, 7), is cleared and then set where a median was written. */
PLANO_API Plx_Bool bExtractMedianImage(const MedianFilterImage *median, const Plx_Window *window,
                                       Plx_Image *output, Plx_Image *output_mask);

/* Drops every sample; the image can be filled again. Null is ignored. */
PLANO_API void vClearMedianFilterImage(MedianFilterImage *median);
/* Releases everything. Null is ignored. */
PLANO_API void vFreeMedianFilterImage(MedianFilterImage *median);

#ifdef __cplusplus
}
#endif

#endif
