/* The pass applied to pixels in a babl format, the drawable's own, as both
 * shells and a GEGL operation get them.  Needs babl, not libgimp. */
#pragma once

#include <stddef.h>

#include <babl/babl.h>

#include "pass/lightness_pass.h"

/* How alpha's perceptual copy of the colour is made. */
enum ToalphaPerceptual
{
  TOALPHA_AS_STORED,    /* the pixels have a tone curve already */
  TOALPHA_BY_BABL,      /* linear in a space with a curve of its own: babl
                           makes the perceptual form, same type */
  TOALPHA_SRGB_CURVE    /* linear: the exact sRGB curve (pass/srgb_curve.h) */
};

struct ToalphaFormat
{
  ToalphaSampleType  type;
  size_t             pixel_size;     /* bytes */
  ToalphaPerceptual  perceptual;
  const Babl        *to_perceptual;  /* for TOALPHA_BY_BABL */
};

/* Fills *format for pixels in `native`.  Returns 0 for a format that is not
 * RGBA of a known sample type. */
int toalpha_format_prepare (ToalphaFormat *format,
                            const Babl    *native);

/* Transforms `width` pixels of one row.  `scratch` holds `width` pixels and
 * receives the perceptual copy; it is unused for pixels used as stored. */
void toalpha_render_pixels (const ToalphaFormat *format,
                            const void          *src,
                            void                *dest,
                            void                *scratch,
                            size_t               width);
