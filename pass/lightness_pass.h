/* The lightness-to-alpha pass: each pixel keeps its colour and gets the
 * lightness of its colour, (max + min) / 2 of R'G'B', as alpha.  Integer
 * samples floor the half, floating-point samples halve exactly.
 *
 * Pixels are RGBA, four samples of one type.  Rows must not overlap the
 * destination.  No libgimp here: both shells link this. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Copies the colour of `width` pixels and sets each alpha to its lightness.
 * Pixels are `bpp` bytes apart in both rows. */
void toalpha_render_row (const uint8_t *src_row,
                         uint8_t       *dest_row,
                         int            width,
                         int            bpp);

/* The sample types of GIMP 3 drawables. */
enum ToalphaSampleType
{
  TOALPHA_U8,
  TOALPHA_U16,
  TOALPHA_U32,
  TOALPHA_HALF,   /* IEEE binary16, held as its bit pattern */
  TOALPHA_FLOAT,
  TOALPHA_DOUBLE
};

/* Bytes in one sample of `type`. */
size_t toalpha_sample_size (ToalphaSampleType type);

/* The rows of each precision.  `src` gives the colour, copied bit for bit;
 * `perceptual` holds the same pixels with a perceptual tone curve and gives
 * the alpha; it is `src` itself when the pixels already have that curve.
 *
 * Floating-point alpha is the midpoint of the largest and smallest colour
 * sample rounded once to the type, held to 0..1; a NaN sample is ignored,
 * and a midpoint that is not a number (three NaNs, +inf with -inf) gives 0. */
void toalpha_row_u8    (const uint8_t  *src, const uint8_t  *perceptual,
                        uint8_t  *dest, size_t width);
void toalpha_row_u16   (const uint16_t *src, const uint16_t *perceptual,
                        uint16_t *dest, size_t width);
void toalpha_row_u32   (const uint32_t *src, const uint32_t *perceptual,
                        uint32_t *dest, size_t width);
void toalpha_row_half  (const uint16_t *src, const uint16_t *perceptual,
                        uint16_t *dest, size_t width);
void toalpha_row_float (const float    *src, const float    *perceptual,
                        float    *dest, size_t width);
void toalpha_row_double (const double  *src, const double   *perceptual,
                         double   *dest, size_t width);

/* The row of `type`, on untyped rows. */
void toalpha_row (ToalphaSampleType  type,
                  const void        *src,
                  const void        *perceptual,
                  void              *dest,
                  size_t             width);
