/* Colour lookup tables, bit-depth conversion and colour balance of plates.
 *
 * Film scans come as 10-bit logarithmic code values (printing density), in the Panalog curve,
 * or with a display gamma; the tables built here turn them into linear light and back. The
 * logarithmic side is always counted in 10-bit code values 0..1023: a table for b source bits
 * steps through the code range in units of 1024 / 2^b.
 *
 * Tables are plain arrays the caller owns. A table for b source bits (1 to 16) has 2^b
 * entries; a table for a float source (b = 32) has COLOUR_FLOAT_TABLE_ENTRIES. Entries have
 * the destination's type: 0..255, 0..65535, or floats with 1.0 as full scale.
 *
 * Float sources index their table in two halves of 32768 entries, each covering a linear
 * range of input values given by the caller's breakpoints (at least 130 floats; only four are
 * read): the first half starts at breakpoints[0] and runs 128 steps of
 * breakpoints[1] - breakpoints[0], each step 256 entries; the second half likewise from
 * breakpoints[128] with steps of breakpoints[129] - breakpoints[128]. Both steps must be
 * positive. The builder returns the two scales and offsets and the split (breakpoints[128]):
 * an input x reads entry (x - offset) * scale + 0.5 below the split, else
 * (x - offset2) * scale2 + 0.5, truncated and kept inside the table. A float log or Panalog
 * image holds its code divided by 1024; its table (b = 32 in the log-to-linear and
 * Panalog-to-linear builders) spans the code range evenly and is read with scale 65536,
 * offset 0 and a split above every value.
 *
 * Film parameters: white W and black B in code values (W clamped to [0, 1024], B to at most
 * W - 1 and to [0, 1024]), display gamma g (> 0: the density per code value 0.002 is divided
 * by it), soft clip S in code values (negative counts as 0; 0 is a hard clip at white), and a
 * start code: the logarithmic image holds code minus start code, in its own units.
 *
 * Every builder returns 1; a null table or out value, an unsupported number of bits, a
 * gamma that is not positive and finite or breakpoints without positive steps give 0 with
 * code 32, the table untouched. */
#ifndef PLANO_COLOUR_H
#define PLANO_COLOUR_H

#include "pellux/image.h"
#include "plano/plano_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COLOUR_FLOAT_TABLE_ENTRIES 65536u

/* Panalog code to linear: entry i is P(code) with code = i * 1024 / 2^b, where P runs from 0
 * at code 64 to 6 at code 1019, scaled so that 6 is the table's full scale and rounded
 * (integer tables). Without normalise P is held to [0, 6] below code 64 and above 1019; with
 * it the curve is continued past both ends (integer tables then keep their range). */
PLANO_API Plx_Bool gbCreate8BitPanalogLinLookup(uint32_t bits, uint8_t *table, uint32_t normalise);
PLANO_API Plx_Bool gbCreate16BitPanalogLinLookup(uint32_t bits, uint16_t *table, uint32_t normalise);
PLANO_API Plx_Bool gbCreate32BitFloatPanalogLinLookup(uint32_t bits, float *table, uint32_t normalise);

/* Linear to Panalog code, the inverse curve: entry i is the code of the linear value
 * 6 i / (2^b - 1) (float sources: 6 x), held to [64, 1019] and scaled from 1024 codes to the
 * table's range (floats: code / 1024). The five out values are written for b = 32 only and
 * may be null otherwise. */
PLANO_API Plx_Bool gbCreate8BitLinPanalogLookup(uint32_t bits, uint8_t *table, float *scale, float *offset,
                                                float *split, float *scale2, float *offset2,
                                                const float *breakpoints);
PLANO_API Plx_Bool gbCreate16BitLinPanalogLookup(uint32_t bits, uint16_t *table, float *scale, float *offset,
                                                 float *split, float *scale2, float *offset2,
                                                 const float *breakpoints);
PLANO_API Plx_Bool gbCreate32BitFloatLinPanalogLookup(uint32_t bits, float *table, float *scale, float *offset,
                                                      float *split, float *scale2, float *offset2,
                                                      const float *breakpoints);

/* Log code to linear: with k = 10^((B - W) 0.002 / g), codes up to B give 0, codes from B to
 * the knee K = W - S give full * (10^((c - W) 0.002 / g) - k) / (1 - k), and codes above the
 * knee rise from there towards full scale as (c - K)^(S / 100), reaching it at W + 4 S.
 * Integer tables round to nearest. */
PLANO_API Plx_Bool gbCreate8BitLogLinLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                            float gamma, float soft_clip, uint8_t *table);
PLANO_API Plx_Bool gbCreate16BitLogLinLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                             float gamma, float soft_clip, uint16_t *table);
PLANO_API Plx_Bool gbCreate32BitFloatLogLinLookup(uint32_t bits, int32_t start_code, int32_t white,
                                                  int32_t black, float gamma, float soft_clip, float *table);

/* Linear to log code, the exact inverse of the curve above: 0 gives B, the largest linear
 * value (2^b - 1, or 1.0 for float sources) gives W, with the soft-clip region above the
 * linear image of the knee. Entries hold code minus start code in the table's units (256 or
 * 65536 per 1024 codes, rounded; floats: divided by 1024), kept inside the table's range. */
PLANO_API Plx_Bool gbCreate8BitLinLogLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                            float gamma, float soft_clip, uint8_t *table, float *scale,
                                            float *offset, float *split, float *scale2, float *offset2,
                                            const float *breakpoints);
PLANO_API Plx_Bool gbCreate16BitLinLogLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                             float gamma, float soft_clip, uint16_t *table, float *scale,
                                             float *offset, float *split, float *scale2, float *offset2,
                                             const float *breakpoints);
PLANO_API Plx_Bool gbCreate32BitFloatLinLogLookup(uint32_t bits, int32_t start_code, int32_t white,
                                                  int32_t black, float gamma, float soft_clip, float *table,
                                                  float *scale, float *offset, float *split, float *scale2,
                                                  float *offset2, const float *breakpoints);

/* Gamma coding: entry i is full * (i / M)^(1 / gamma), M = 2^b - 1 (float sources: x in
 * place of i / M, 0 at and below 0), rounded for integer tables, which also stop at their
 * full scale. Gamma 1 gives the identity. */
PLANO_API Plx_Bool gbCreate8BitGammaLookup(uint32_t bits, float gamma, uint8_t *table, float *scale, float *offset,
                                           float *split, float *scale2, float *offset2, const float *breakpoints);
PLANO_API Plx_Bool gbCreate16BitGammaLookup(uint32_t bits, float gamma, uint16_t *table, float *scale,
                                            float *offset, float *split, float *scale2, float *offset2,
                                            const float *breakpoints);
PLANO_API Plx_Bool gbCreate32BitFloatGammaLookup(uint32_t bits, float gamma, float *table, float *scale,
                                                 float *offset, float *split, float *scale2, float *offset2,
                                                 const float *breakpoints);

/* A table as the conversions read it. Integer sources read the entry of their value, float
 * and double sources the entry of their float index; either is held to [0, count - 1], so a
 * short table (1024 entries for 10-bit codes in 16-bit pixels, say) is safe. A table without
 * entries fails with code 32. */
typedef struct ColourLookup {
    const void *entries; /* of the destination's pixel type */
    uint32_t count;      /* number of entries */
    float scale, offset, split, scale2, offset2; /* float and double sources only */
} ColourLookup;

/* Image conversions. Every value of every channel (alpha included) goes through the row step:
 *
 *   source -> dest      without a table                  with a table
 *   same type           copy                             entries[value]
 *   8 -> 16             value * 256                      256 16-bit entries
 *   16 -> 8             value >> 8                       65536 8-bit entries
 *   8 -> float          value / 255                      256 float entries
 *   16 -> float         value / 65535                    65536 float entries
 *   float -> 8          trunc(value * 255) in [0, 255]   entries at the float index
 *   float -> 16         0 below 0, trunc(value * 65536)  entries at the float index
 *                       below 1, 65535 from 1 up
 *
 * NaN gives 0. Without a destination a new image of the source's format and size is made; a
 * zeroed record is formed; a formed destination must have the source's format, the
 * converter's destination type and the source's size (field mode: its height or twice it),
 * else code 7. The destination takes the source's frame offset. The source's pixel type must
 * be the converter's (code 38); pointer and bit images are refused (code 38).
 *
 * Field mode (field nonzero) treats the rows as two interlaced fields, even rows and odd
 * rows; the source's height must be even (code 7). A destination of the source's height keeps
 * every row in place, or exchanges the two rows of every pair when swap is nonzero. A
 * destination of twice the height receives each field line-doubled to the full height, one
 * above the other: the even-row field on top when parity is 0 (the odd-row field when it is
 * 1), the other way round when swap is nonzero. */
#define PLANO_COLOUR_CONVERTER(name)                                                                                   \
    PLANO_API Plx_Image *name(const Plx_Image *source, uint32_t field, uint32_t parity, Plx_Image *dest,               \
                              const ColourLookup *table, uint32_t swap);
#define PLANO_COLOUR_FIELD_CONVERTER(name)                                                                             \
    PLANO_API Plx_Image *name(const Plx_Image *source, uint32_t parity, Plx_Image *dest, const ColourLookup *table,     \
                              uint32_t swap);
/* Any numeric type to itself. */
PLANO_COLOUR_CONVERTER(pgiImageConvert)
PLANO_COLOUR_CONVERTER(pgiImageConvertWith8To16BitDepthChange)
PLANO_COLOUR_CONVERTER(pgiImageConvertWith16To8BitDepthChange)
PLANO_COLOUR_CONVERTER(pgiImageConvertWith8To32BitDepthChange)
PLANO_COLOUR_CONVERTER(pgiImageConvertWith32To8BitDepthChange)
PLANO_COLOUR_CONVERTER(pgiImageConvertWith16To32BitDepthChange)
PLANO_COLOUR_CONVERTER(pgiImageConvertWith32To16BitDepthChange)
/* The field forms the converters above call when field is set. */
PLANO_COLOUR_FIELD_CONVERTER(pgiImageConvertField)
PLANO_COLOUR_FIELD_CONVERTER(pgiImageConvertFieldWith8To16BitDepthChange)
PLANO_COLOUR_FIELD_CONVERTER(pgiImageConvertFieldWith16To8BitDepthChange)
PLANO_COLOUR_FIELD_CONVERTER(pgiImageConvertFieldWith8To32BitDepthChange)
PLANO_COLOUR_FIELD_CONVERTER(pgiImageConvertFieldWith32To8BitDepthChange)
PLANO_COLOUR_FIELD_CONVERTER(pgiImageConvertFieldWith16To32BitDepthChange)
PLANO_COLOUR_FIELD_CONVERTER(pgiImageConvertFieldWith32To16BitDepthChange)
#undef PLANO_COLOUR_CONVERTER
#undef PLANO_COLOUR_FIELD_CONVERTER
/* pgiImageConvert with the image as its own destination. */
PLANO_API Plx_Image *pgiImageConvertInPlace(Plx_Image *image, uint32_t field, uint32_t parity,
                                            const ColourLookup *table, uint32_t swap);

/* Colour balance by tonal range. Each range has a hue angle in radians and a strength (the
 * share of full scale its tint adds at full weight). A hue becomes a tint through the hue
 * ramp of HSL colour, less the tint's own luminance, so that the balance moves colour and not
 * brightness. A pixel's luminance L (Rec. 709, in [0, 1]) weighs the ranges as
 * shadows (1 - L)^2, midtones 2 L (1 - L), highlights L^2. */
typedef struct ColourBalance {
    float shadow_hue, shadow_strength;
    float midtone_hue, midtone_strength;
    float highlight_hue, highlight_strength;
} ColourBalance;

/* Balances an RGB, RGBA, BGR or BGRA image (code 39 for other formats) of unsigned char,
 * unsigned short or float pixels (code 38). The optional mask, a grey bit or unsigned-char
 * image of the image's height and width (code 7 otherwise), scales the change per pixel
 * (bit set or 255: all of it). Alpha is kept. dest: null makes a new image; it may be the
 * source; a formed one must match the source's format, type and size (code 7). */
PLANO_API Plx_Image *pgiColourCorrectImage(const Plx_Image *source, const Plx_Image *mask,
                                           const ColourBalance *balance, Plx_Image *dest);

/* Writes channels values (1 to 4, full scale 1.0) into an 8-bit pixel, each held to [0, 1]
 * and rounded to nearest (NaN gives 0). Null pointers or a bad channel count: 0, code 32. */
PLANO_API Plx_Bool bColourOutputPixel_uc8(const float *values, uint32_t channels, uint8_t *pixel);

#ifdef __cplusplus
}
#endif

#endif
