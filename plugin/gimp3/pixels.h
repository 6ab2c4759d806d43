/* The GIMP 3 plug-in's pixel side: the pass applied to pixels in a babl
 * format, the drawable's own.  Needs babl, not libgimp. */
#pragma once

#include <stddef.h>

#include <babl/babl.h>

#include "pass/lightness_pass.h"

struct ToalphaFormat
{
  ToalphaSampleType type;
  size_t            pixel_size;  /* bytes */
  /* Native pixels to the perceptual form of the same type and space, which
   * alpha is taken from; NULL when the pixels already are in that form. */
  const Babl       *to_perceptual;
};

/* Fills *format for pixels in `native`.  Returns 0 for a format that is not
 * RGBA of a known sample type. */
int toalpha_format_prepare (ToalphaFormat *format,
                            const Babl    *native);

/* Transforms `width` pixels of one row.  `scratch` holds `width` pixels and
 * receives the perceptual copy; it is unused when the format needs none. */
void toalpha_render_pixels (const ToalphaFormat *format,
                            const void          *src,
                            void                *dest,
                            void                *scratch,
                            size_t               width);
