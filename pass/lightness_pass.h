/* The lightness-to-alpha pass: every pixel inside the drawable's selection
 * bounds gets its lightness, floor((max + min) / 2) of its colour, as alpha. */
#pragma once

#include <libgimp/gimp.h>

/* Works through the selection bounds chunk by chunk, writes the drawable's
 * shadow buffer and merges it into the drawable as one undo step.  The
 * drawable must be an RGB layer with an alpha channel. */
void toalpha (GimpDrawable *drawable);

/* Transforms the chunk both regions stand on, row by row.  A source chunk
 * that is not 4 bytes a pixel ends the process with exit status 1. */
void toalpha_render_region (GimpPixelRgn src,
                            GimpPixelRgn dest);

/* Copies the colour of `width` pixels and sets each alpha to its lightness.
 * Pixels are `bpp` bytes apart in both rows; the rows must not overlap. */
void toalpha_render_row (const guchar *src_row,
                         guchar       *dest_row,
                         gint          width,
                         gint          bpp);
