/* Grain removal: takes film grain out of one colour channel of a plate while keeping edges
 * and texture, and the spatial median filter it starts from.
 *
 * The channel is median-filtered, measured for local texture (the Gaussian-weighted standard
 * deviation of the median image, in units of full scale), smoothed at a fine and a coarse
 * scale, and filtered with a median gathered along the local isophote. The result blends the
 * coarse-smoothed median (flat areas) with the directional median (textured areas) by a
 * per-pixel weight, optionally through a matte. Intermediate images stay in the caller's
 * GrainSettings between calls, so frames of one size reuse them.
 *
 * Images are grey unless stated; windows are in the image's own pixel coordinates and must
 * lie inside it (code 32); a null window means the whole image. Optional destinations: null
 * makes a new image, otherwise the image is (re)formed to the result's format, type and size
 * (a view of another shape fails with code 7), and it must not share pixels with an input
 * (code 7). The host interface is optional: its progress (slot 1) and interrupt (slot 2)
 * callbacks are used when set, and with its thread slots the work is split by rows into its
 * thread count of jobs; results are the same bits for any number of jobs. An interrupt is not
 * a failure: the operation stops early and returns success. */
#ifndef PLANO_GRAIN_H
#define PLANO_GRAIN_H

#include "pellux/image.h"
#include "plano/plano_base.h"
#include "plano/threads.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GrainSettings {
    uint32_t channel;           /* 1, 2, 3: red, green, blue (code 12 otherwise) */
    uint32_t texture_window;    /* n in [2, 4095]: texture Gaussian of 2(n/2)+1 taps, sigma (n/2)/2 */
    uint32_t median_size;       /* odd side of the first median filter, at most 1023 */
    float fine_sigma;           /* > 0: the first smoothing */
    float coarse_sigma;         /* > 0: the second smoothing (composed with the first) */
    float directional_length;   /* (0, 100]: major half-axis of the directional median */
    float gradient_gain;        /* >= 0: how fast its minor axis narrows with the gradient */
    float texture_offset;       /* added to ln(texture) to make the texture score */
    float texture_threshold;    /* pixels scoring below it keep the coarse smoothing */
    uint32_t weight_parameter;  /* side of the weight window (rounded up to odd), at most 255 */
    Plx_Window window;          /* region to process; zero width or height: nothing to do */
    /* Cached images: null until first use, then reused; the caller frees them (see
     * vGrainSettingsFreeImages below). */
    Plx_Image *weight_image;
    Plx_Image *channel_image;
    Plx_Image *texture_image;
    Plx_Image *directional_image;
    Plx_Image *score_image;     /* the directional median's texture scores */
    Plx_Image *median_image;
    Plx_Image *fine_image;
    Plx_Image *coarse_image;
} GrainSettings;

/* Settings that suit 8-bit film scans at video resolution, with no cached images. */
static inline GrainSettings grain_settings_default(void)
{
    GrainSettings s = {2, 25, 5, 1.0f, 3.0f, 3.0f, 5.0f, 4.0f, 0.5f, 9, {0, 0, 0, 0},
                       NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    return s;
}

/* Frees the cached images of settings and sets them to null. */
static inline void vGrainSettingsFreeImages(GrainSettings *settings)
{
    Plx_Image **slots[8] = {&settings->weight_image,      &settings->channel_image,
                            &settings->texture_image,     &settings->directional_image,
                            &settings->score_image,       &settings->median_image,
                            &settings->fine_image,        &settings->coarse_image};
    for (int i = 0; i < 8; ++i) {
        plx_image_free(*slots[i]);
        *slots[i] = NULL;
    }
}

/* Removes grain from settings->channel of source inside settings->window, writing that
 * channel of dest (every other channel and alpha untouched). source and dest: RGB or RGBA
 * (code 12) of unsigned char, unsigned short or float (code 12), of one type and size (code
 * 7); dest may be source. Settings out of the ranges above: code 32. image_window (optional,
 * in/out; null: the whole source) bounds what is read: the processing window grown by the
 * filters' reach is intersected with it and with the source, and image_window becomes that
 * grown region. matte (optional): grey unsigned char (codes 39, 38) of the source's size
 * (code 7); a matte value a blends the result over the current channel as a/255. Per pixel,
 * with weight w, coarse-smoothed median m and directional median d: v = (1 - w) m + w d,
 * then v a + (1 - a) current; integer types keep trunc(v). The weight is the pixel's texture
 * score lowered by its neighbours' (within the weight window) lower scores, each difference
 * scaled by exp(-0.01 (dx^2 + dy^2)), held to [0, 1]. Progress: 40..100 (after each
 * smoothing, then along the directional median and the weights). An interrupt between steps
 * returns 1 with dest unchanged. */
PLANO_API Plx_Bool bRemoveGrainImage(const Plx_Image *source, Plx_Image *dest, Plx_Window *image_window,
                                     GrainSettings *settings, const Plx_Image *matte,
                                     const ThreadHostInterface *host);

/* Texture of a grey unsigned char, unsigned short or float image (code 12 otherwise) inside
 * window: the standard deviation of its values over full scale, weighted by a Gaussian of
 * 2(n/2)+1 taps and sigma (n/2)/2 (texture_window n >= 2, else code 32), edges replicated.
 * A float grey image of the source's size; zero outside the window. */
PLANO_API Plx_Image *pgiComputeTextureness(const Plx_Image *median, const Plx_Window *window,
                                           uint32_t texture_window, Plx_Image *dest,
                                           const ThreadHostInterface *host);

/* Gaussian smoothing of image (any format; unsigned char, unsigned short or float: code 12)
 * inside window with 2 trunc(4 sigma) + 1 taps (sigma > 0 and finite: code 32), cut to the
 * largest odd count not above the image's smaller side, edges replicated; integer types
 * round to nearest. channel < 0 smooths every channel, else only that one (code 32 past the
 * last) and the others are copied. dest has image's format, type and size; pixels outside
 * the window are zero. weight is accepted for callers and changes nothing. Reports
 * progress_base + progress_span when done. */
PLANO_API Plx_Image *pgiComputeGaussianSmoothedImage(int32_t channel, const Plx_Image *image,
                                                     const Plx_Window *window, float sigma,
                                                     const Plx_Image *weight, Plx_Image *dest,
                                                     const ThreadHostInterface *host,
                                                     int32_t progress_base, int32_t progress_span);

/* Median of channel (grey unsigned char, unsigned short or float: code 12) along the local
 * structure, for each pixel of window. texture: grey float, and fine (the first smoothing):
 * channel's type, both of channel's size (code 7). coarse is accepted for callers and may be
 * null. Per pixel: score s = min(ln(texture) + offset, 1); below threshold (or NaN) the pixel
 * is skipped. Otherwise the values of the pixels within trunc(length) + 1 whose offset lies
 * in the ellipse of half-axes length (along the isophote of fine) and
 * max(length / (|gradient| gain + 1), min(length, 1.5)) are gathered (twice inside 0.3 of
 * its quadratic form); the gradient is taken over full scale. dest (channel's type) gets
 * their median (the mean of the middle two for an even count, halved down for integers),
 * *score (in/out, float; null *score makes a new image) gets s; both are zero elsewhere.
 * length in (0, 100], gain >= 0, offset and threshold finite: code 32. Progress 50..90. */
PLANO_API Plx_Image *pgiComputeDirectionalMedianFilter(const Plx_Image *channel, const Plx_Window *window,
                                                       const Plx_Image *texture, const Plx_Image *fine,
                                                       const Plx_Image *coarse, float length, float gain,
                                                       float offset, float threshold, Plx_Image *dest,
                                                       Plx_Image **score, const ThreadHostInterface *host);

/* Spatial median: each pixel of window (null: the whole image) becomes, per channel, the
 * median of the width x height square about it (sides odd, else code 32 "filter size must be
 * odd"), the image's edge pixels repeated outward; pixels outside the window are copied.
 * Any format of a numeric pixel type (bit and pointer images: code 38); float NaNs order
 * above every number. dest has source's format, type and size; dest sharing source's pixels
 * fails with code 7 "can't do spatial median in-place". */
PLANO_API Plx_Image *pgiMedian(const Plx_Image *source, const Plx_Window *window, uint32_t width,
                               uint32_t height, Plx_Image *dest, const ThreadHostInterface *host);

#ifdef __cplusplus
}
#endif

#endif
