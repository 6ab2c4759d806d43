/* The pixel-region walk of the GIMP 2.10 plug-in. */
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
